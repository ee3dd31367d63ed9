# Debian packages with CPack: `runtime` becomes libqor-webviewN (N: the
# library's ABI number), `dev` becomes libqor-webview-dev; with the GObject
# library and its introspection data, `gobject` becomes libqorwebview-1.0-0,
# `gobject-typelib` gir1.2-qorwebview-1.0 and `gobject-dev`
# libqorwebview-1.0-dev (names in cmake/install.cmake). Built by
# scripts/package from a tree configured with the prefix /usr, where
# GNUInstallDirs gives the multiarch libdir.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME qor-webview)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
# Debian packages have no licence field (their copyright file says it);
# the generators that have one get its SPDX identifier.
set(CPACK_RPM_PACKAGE_LICENSE ${QOR_WEBVIEW_LICENSE})
set(CPACK_FREEBSD_PACKAGE_LICENSE ${QOR_WEBVIEW_LICENSE})

set(CPACK_PACKAGE_CONTACT "${QOR_DEB_MAINTAINER}")
set(CPACK_STRIP_FILES ON)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL ${qor_deb_components})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${QOR_DEB_RELEASE})

# Depends from the binaries themselves, and a shlibs file so that packages
# built against this one depend on it in turn.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${QOR_DEB_RUNTIME_PACKAGE})
# dpkg runs ldconfig once after the library comes or goes, through libc's
# trigger. CPack would otherwise write a postinst and a postrm that call it
# themselves; naming scripts of those names, which do not exist, turns that
# off (CPack warns that it cannot add them), so the package has no
# maintainer scripts at all.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA
  ${PROJECT_SOURCE_DIR}/packaging/triggers
  ${PROJECT_BINARY_DIR}/no-maintainer-scripts/postinst
  ${PROJECT_BINARY_DIR}/no-maintainer-scripts/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
# Chat content needs colour emoji and CJK glyphs; the helper works without
# them, drawing boxes.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_RECOMMENDS "fonts-noto-color-emoji, fonts-noto-cjk | fonts-wqy-microhei")
# The helper checks bubblewrap itself before it sandboxes its web processes
# (WebKitGTK depends on it too, for the same sandbox).
set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS "bubblewrap")
# The renderer starts a private X server when there is no display.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SUGGESTS "xvfb, xauth")
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION "headless HTML rendering helper for desktop applications
The shared library qor_webview starts qor_webview_helper, which lays HTML
out with WebKitGTK in offscreen windows and answers with PNG pictures of
log entries, chat messages or notifications, cut into bands, with the
rectangles of their links. Includes the command-line renderer
qor_webview_render.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME ${QOR_DEB_DEV_PACKAGE})
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "${QOR_DEB_RUNTIME_PACKAGE} (= ${QOR_DEB_VERSION})")
set(CPACK_COMPONENT_DEV_DESCRIPTION "headless HTML rendering helper for desktop applications (development files)
Headers of the qor_webview client library, its CMake package
(find_package(qor_webview)) and its pkg-config file.")

if(QOR_GOBJECT_PACKAGES)
  # libqorwebview-1.0.so.0 needs libqor_webview.so.N, which no installed
  # package holds but the runtime package being built. dpkg-shlibdeps
  # takes a library's dependency from the shlibs file of the package tree
  # it lies in: a tree of its own in the build folder stands in for the
  # runtime package's, with the library and the same shlibs line CPack
  # writes for it, and is searched (-l) before the system's folders.
  set(qor_shlibs_tree ${PROJECT_BINARY_DIR}/debian-shlibs/${QOR_DEB_RUNTIME_PACKAGE})
  file(CONFIGURE OUTPUT ${qor_shlibs_tree}/DEBIAN/shlibs
    CONTENT "libqor_webview ${QOR_WEBVIEW_SOVERSION} ${QOR_DEB_RUNTIME_PACKAGE} (${CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY} ${QOR_DEB_VERSION})\n")
  add_custom_target(qor_webview_shlibs_tree ALL
    COMMAND ${CMAKE_COMMAND} -E make_directory ${qor_shlibs_tree}/lib
    COMMAND ${CMAKE_COMMAND} -E create_symlink $<TARGET_FILE:qor_webview>
      ${qor_shlibs_tree}/lib/$<TARGET_SONAME_FILE_NAME:qor_webview>
    VERBATIM)
  add_dependencies(qor_webview_shlibs_tree qor_webview)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${qor_shlibs_tree}/lib)

  set(CPACK_DEBIAN_GOBJECT_PACKAGE_NAME ${QOR_DEB_GOBJECT_PACKAGE})
  set(CPACK_DEBIAN_GOBJECT_PACKAGE_SECTION libs)
  # ldconfig by libc's trigger, as for the runtime package.
  set(CPACK_DEBIAN_GOBJECT_PACKAGE_CONTROL_EXTRA ${CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA})
  set(CPACK_COMPONENT_GOBJECT_DESCRIPTION "headless HTML rendering helper for desktop applications (GObject library)
The shared library qorwebview-1.0 puts the pool of qor_webview helpers
behind GIO's conventions: a QorWebviewPool whose options are properties,
and asynchronous calls that answer in the caller's main context with the
bands and links of a log entry, a PNG picture or a script's result.
C and Vala programs link it; Python, JavaScript and the other languages
bound at run time reach it through its typelib. Its ABI does not change
when new options come.")

  # As dh_girepository gives a gir1.2 package: the library the typelib
  # names (through the library's shlibs line) and the typelibs of the
  # namespaces it includes (Gio-2.0). No binaries, so no dpkg-shlibdeps.
  set(CPACK_DEBIAN_GOBJECT-TYPELIB_PACKAGE_NAME ${QOR_DEB_GOBJECT_TYPELIB_PACKAGE})
  set(CPACK_DEBIAN_GOBJECT-TYPELIB_PACKAGE_SECTION introspection)
  set(CPACK_DEBIAN_GOBJECT-TYPELIB_PACKAGE_DEPENDS
    "gir1.2-glib-2.0, ${QOR_DEB_GOBJECT_PACKAGE} (${CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY} ${QOR_DEB_VERSION})")
  set(CPACK_COMPONENT_GOBJECT-TYPELIB_DESCRIPTION "headless HTML rendering helper for desktop applications (introspection data)
The typelib of the QorWebview 1.0 namespace, through which Python
(PyGObject), JavaScript (GJS) and other languages bound at run time use
the GObject library qorwebview-1.0, its pool of qor_webview helpers and
its asynchronous calls.")

  # lintian wants the GIR's package to depend on its typelib's, this
  # version. The headers include GIO's, the pkg-config file requires
  # gio-2.0, and the VAPI's .deps names it.
  set(CPACK_DEBIAN_GOBJECT-DEV_PACKAGE_NAME ${QOR_DEB_GOBJECT_DEV_PACKAGE})
  set(CPACK_DEBIAN_GOBJECT-DEV_PACKAGE_SECTION libdevel)
  set(CPACK_DEBIAN_GOBJECT-DEV_PACKAGE_DEPENDS
    "${QOR_DEB_GOBJECT_PACKAGE} (= ${QOR_DEB_VERSION}), ${QOR_DEB_GOBJECT_TYPELIB_PACKAGE} (= ${QOR_DEB_VERSION}), libglib2.0-dev (>= 2.74)")
  set(CPACK_COMPONENT_GOBJECT-DEV_DESCRIPTION "headless HTML rendering helper for desktop applications (GObject dev files)
Headers of the GObject library qorwebview-1.0 (qorwebview.h), its
pkg-config file qorwebview-1.0, its GIR QorWebview-1.0.gir and its VAPI
for Vala.")
endif()

include(CPack)
