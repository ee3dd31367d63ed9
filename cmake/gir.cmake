# qor_add_gir(TARGET library NAMESPACE ns VERSION v PACKAGE pkg C_INCLUDE header
#             HEADERS ... SOURCES ... INCLUDES gir... LIBRARY_PATHS dirs...
#             DEFINES ... VAPI_PACKAGES ...)
# Generates <ns>-<v>.gir with g-ir-scanner (every warning an error), its
# typelib with g-ir-compiler and <pkg>.vapi with vapigen (when found), with
# <pkg>.deps naming the VAPI_PACKAGES that valac then adds by itself, in
# the current binary folder, as the target <library>-gir. Sets
# <library>_GIR, <library>_TYPELIB, <library>_VAPI and <library>_VAPI_DEPS
# in the caller's scope.
function(qor_add_gir)
  cmake_parse_arguments(GIR "" "TARGET;NAMESPACE;VERSION;PACKAGE;C_INCLUDE"
    "HEADERS;SOURCES;INCLUDES;LIBRARY_PATHS;VAPI_PACKAGES;DEFINES" ${ARGN})
  set(name ${GIR_NAMESPACE}-${GIR_VERSION})
  set(gir ${CMAKE_CURRENT_BINARY_DIR}/${name}.gir)
  set(typelib ${CMAKE_CURRENT_BINARY_DIR}/${name}.typelib)
  set(includes)
  foreach(include IN LISTS GIR_INCLUDES)
    list(APPEND includes --include=${include})
  endforeach()
  set(paths)
  foreach(path IN LISTS GIR_LIBRARY_PATHS)
    list(APPEND paths --library-path=${path})
  endforeach()
  set(defines)
  foreach(define IN LISTS GIR_DEFINES)
    list(APPEND defines -D${define})
  endforeach()
  get_target_property(include_dirs ${GIR_TARGET} INCLUDE_DIRECTORIES)
  set(cflags)
  foreach(dir IN LISTS include_dirs)
    if(NOT dir MATCHES "^\\$<")
      list(APPEND cflags -I${dir})
    endif()
  endforeach()
  add_custom_command(OUTPUT ${gir}
    COMMAND ${G_IR_SCANNER} --quiet --warn-all --warn-error --no-libtool
      --namespace=${GIR_NAMESPACE} --nsversion=${GIR_VERSION}
      --identifier-prefix=${GIR_NAMESPACE} --symbol-prefix=qor_webview
      ${includes} --pkg-export=${GIR_PACKAGE} --c-include=${GIR_C_INCLUDE}
      --library=$<TARGET_FILE_BASE_NAME:${GIR_TARGET}> ${paths}
      -L$<TARGET_FILE_DIR:${GIR_TARGET}> ${defines} ${cflags}
      --output=${gir} ${GIR_HEADERS} ${GIR_SOURCES}
    DEPENDS ${GIR_TARGET} ${GIR_HEADERS} ${GIR_SOURCES}
    COMMAND_EXPAND_LISTS
    VERBATIM)
  add_custom_command(OUTPUT ${typelib}
    COMMAND ${G_IR_COMPILER} --output=${typelib} ${gir}
    DEPENDS ${gir}
    VERBATIM)
  set(outputs ${gir} ${typelib})
  if(VAPIGEN)
    set(vapi ${CMAKE_CURRENT_BINARY_DIR}/${GIR_PACKAGE}.vapi)
    set(vapi_packages)
    foreach(package IN LISTS GIR_VAPI_PACKAGES)
      list(APPEND vapi_packages --pkg=${package})
    endforeach()
    add_custom_command(OUTPUT ${vapi}
      COMMAND ${VAPIGEN} --quiet --library=${GIR_PACKAGE} --directory=${CMAKE_CURRENT_BINARY_DIR}
        ${vapi_packages} ${gir}
      DEPENDS ${gir}
      VERBATIM)
    list(APPEND outputs ${vapi})
    set(${GIR_TARGET}_VAPI ${vapi} PARENT_SCOPE)
    # The packages the VAPI's types come from, one a line: with them a
    # program says --pkg=<pkg> alone.
    set(deps ${CMAKE_CURRENT_BINARY_DIR}/${GIR_PACKAGE}.deps)
    list(JOIN GIR_VAPI_PACKAGES "\n" deps_text)
    file(CONFIGURE OUTPUT ${deps} CONTENT "${deps_text}\n" @ONLY)
    set(${GIR_TARGET}_VAPI_DEPS ${deps} PARENT_SCOPE)
  endif()
  add_custom_target(${GIR_TARGET}-gir ALL DEPENDS ${outputs})
  set(${GIR_TARGET}_GIR ${gir} PARENT_SCOPE)
  set(${GIR_TARGET}_TYPELIB ${typelib} PARENT_SCOPE)
endfunction()
