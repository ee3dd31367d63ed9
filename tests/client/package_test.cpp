// The Debian packages as scripts/package builds them: their names, versions,
// dependencies, files, changelog and control files, what the library
// exports and what lintian says, then unpacked into a folder of their own
// where the renderer draws an example and a parent builds against the -dev
// package and renders an entry, finding the helper through the library.
// The same for the GObject library's three packages, when the build has
// it with its introspection data: unpacked, Python renders through the
// typelib, a C program builds through pkg-config and a Vala program
// through the VAPI.
#include <algorithm>
#include <filesystem>
#include <sstream>

#include "fixture.hpp"
#include "run.hpp"

namespace qor_webview::e2e {
namespace {

namespace fs = std::filesystem;

// The version and ABI number the packages were built with.
const std::string version = QOR_PACKAGE_VERSION;
const std::string abi = QOR_WEBVIEW_ABI;
const std::string runtime_name = "libqor-webview" + abi;
const std::string dev_name = "libqor-webview-dev";

// The GObject library's packages: its soname libqorwebview-API.so.ABI, its
// namespace QorWebview-API.
#ifdef QOR_GOBJECT_API
const bool gobject_packaged = true;
const std::string gobject_api = QOR_GOBJECT_API;
const std::string gobject_abi = QOR_GOBJECT_ABI;
#else
const bool gobject_packaged = false;
const std::string gobject_api = "1.0";
const std::string gobject_abi = "0";
#endif
const std::string gobject_name = "libqorwebview-" + gobject_api + "-" + gobject_abi;
const std::string typelib_name = "gir1.2-qorwebview-" + gobject_api;
const std::string gobject_dev_name = "libqorwebview-" + gobject_api + "-dev";
#define QOR_NEED_GOBJECT_PACKAGES() \
    if (!gobject_packaged) GTEST_SKIP() << "the GObject library is built without its introspection data here"

// Every package of this build.
std::vector<std::string> package_names() {
    std::vector<std::string> names = {runtime_name, dev_name};
    if (gobject_packaged) names.insert(names.end(), {gobject_name, typelib_name, gobject_dev_name});
    return names;
}

std::string output_of(const std::vector<std::string>& argv) {
    const auto result = run_program(argv);
    if (result.status != 0) throw std::runtime_error(result.command + " failed: " + result.err);
    return result.out;
}

std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

// The package file whose name starts with `name` and an underscore.
fs::path package_file(const std::string& name) {
    for (const auto& entry : fs::directory_iterator(QOR_PACKAGE_DIR)) {
        const auto file = entry.path().filename().string();
        if (file.starts_with(name + "_") && file.ends_with(".deb")) return entry.path();
    }
    throw std::runtime_error("no package " + name + " in " + QOR_PACKAGE_DIR);
}

std::string field(const fs::path& deb, const std::string& name) {
    return first_line(output_of({"dpkg-deb", "--field", deb.string(), name}));
}

// Paths in the package, without the leading "." and with a symbolic link's
// target after " -> ".
std::vector<std::string> contents(const fs::path& deb) {
    std::vector<std::string> paths;
    for (const auto& line : split_lines(output_of({"dpkg-deb", "--contents", deb.string()}))) {
        const auto at = line.find(" ./");
        if (at != std::string::npos && !line.ends_with("/")) paths.push_back(line.substr(at + 2));
    }
    return paths;
}

bool has(const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

// The words of a command's output, e.g. pkg-config's flags.
std::vector<std::string> split_words(const std::string& text) {
    std::vector<std::string> words;
    std::istringstream in(text);
    for (std::string word; in >> word;) words.push_back(word);
    return words;
}

std::string multiarch() { return first_line(output_of({"dpkg-architecture", "-qDEB_HOST_MULTIARCH"})); }

// The dependency a package's shlibs file gives for its library, e.g.
// "libqor-webview2 (>= 0.3.0-1)" from "libqor_webview 2 libqor-webview2 (>= 0.3.0-1)".
std::string shlibs_dependency(const std::string& name) {
    const auto line = first_line(output_of({"dpkg-deb", "--info", package_file(name).string(), "shlibs"}));
    const auto at = line.find(' ', line.find(' ') + 1);
    return at == std::string::npos ? line : line.substr(at + 1);
}

TEST(Packages, NamesVersionsAndDependenciesFollowDebian) {
    const auto runtime = package_file(runtime_name);
    const auto dev = package_file(dev_name);
    const std::string arch = first_line(output_of({"dpkg", "--print-architecture"}));
    EXPECT_EQ(runtime.filename().string(), runtime_name + "_" + version + "-1_" + arch + ".deb");
    EXPECT_EQ(field(runtime, "Package"), runtime_name);
    EXPECT_EQ(field(runtime, "Version"), version + "-1");
    EXPECT_EQ(field(runtime, "Architecture"), arch);
    EXPECT_EQ(field(runtime, "Section"), "libs");
    // Computed from the binaries (the C++ runtime, WebKitGTK, GTK, cairo),
    // and the sandbox's bubblewrap.
    const std::string depends = field(runtime, "Depends");
    for (const char* name :
         {"bubblewrap", "libc6 (>=", "libstdc++6 (>=", "libwebkit2gtk-4.1-0 (>=", "libgtk-3-0 (>=", "libcairo2 (>="})
        EXPECT_NE(depends.find(name), std::string::npos) << name << " in " << depends;
    const std::string recommends = field(runtime, "Recommends");
    EXPECT_NE(recommends.find("fonts-noto-color-emoji"), std::string::npos) << recommends;
    EXPECT_NE(recommends.find("fonts-noto-cjk"), std::string::npos) << recommends;

    EXPECT_EQ(field(dev, "Package"), dev_name);
    EXPECT_EQ(field(dev, "Section"), "libdevel");
    EXPECT_EQ(field(dev, "Depends"), runtime_name + " (= " + version + "-1)");

    // Each changelog's first entry is this version, signed by the Maintainer.
    const std::string maintainer = field(runtime, "Maintainer");
    EXPECT_EQ(field(dev, "Maintainer"), maintainer);
    for (const auto& [deb, name] : {std::pair{runtime, runtime_name}, std::pair{dev, dev_name}}) {
        const TempDir root;
        ASSERT_EQ(run_program({"dpkg-deb", "-x", deb.string(), root.path()}).status, 0) << name;
        const auto changelog = output_of({"gzip", "-dc", root / ("usr/share/doc/" + name + "/changelog.Debian.gz")});
        EXPECT_TRUE(changelog.starts_with("qor-webview (" + version + "-1) ")) << changelog;
        EXPECT_NE(changelog.find("\n -- " + maintainer + "  "), std::string::npos) << changelog;
    }
}

// The GObject library's packages, named after its soname and namespace as
// Debian names them. The library's Depends come from dpkg-shlibdeps, the
// core's among them as the core's own shlibs file gives it; the typelib's
// are those dh_girepository would give.
TEST(Packages, GObjectPackagesFollowDebian) {
    QOR_NEED_GOBJECT_PACKAGES();
    const std::string arch = first_line(output_of({"dpkg", "--print-architecture"}));
    const std::string maintainer = field(package_file(runtime_name), "Maintainer");
    for (const auto& [name, section] : {std::pair{gobject_name, "libs"}, std::pair{typelib_name, "introspection"},
                                        std::pair{gobject_dev_name, "libdevel"}}) {
        const auto deb = package_file(name);
        EXPECT_EQ(deb.filename().string(), name + "_" + version + "-1_" + arch + ".deb");
        EXPECT_EQ(field(deb, "Package"), name);
        EXPECT_EQ(field(deb, "Version"), version + "-1");
        EXPECT_EQ(field(deb, "Architecture"), arch) << name;
        EXPECT_EQ(field(deb, "Section"), section) << name;
        EXPECT_EQ(field(deb, "Maintainer"), maintainer) << name;
        const TempDir root;
        ASSERT_EQ(run_program({"dpkg-deb", "-x", deb.string(), root.path()}).status, 0) << name;
        const auto changelog = output_of({"gzip", "-dc", root / ("usr/share/doc/" + name + "/changelog.Debian.gz")});
        EXPECT_TRUE(changelog.starts_with("qor-webview (" + version + "-1) ")) << changelog;
        EXPECT_NE(changelog.find("\n -- " + maintainer + "  "), std::string::npos) << changelog;
    }

    const std::string core = shlibs_dependency(runtime_name);
    EXPECT_EQ(core, runtime_name + " (>= " + version + "-1)");
    const std::string library = shlibs_dependency(gobject_name);
    EXPECT_EQ(library, gobject_name + " (>= " + version + "-1)");
    const std::string depends = field(package_file(gobject_name), "Depends");
    for (const std::string& name : {std::string("libc6 (>="), std::string("libstdc++6 (>="),
                                    std::string("libglib2.0-0 (>="), core})
        EXPECT_NE(depends.find(name), std::string::npos) << name << " in " << depends;
    EXPECT_EQ(depends.find("webkit"), std::string::npos) << depends;
    EXPECT_EQ(field(package_file(typelib_name), "Depends"), "gir1.2-glib-2.0, " + library);
    EXPECT_EQ(field(package_file(gobject_dev_name), "Depends"),
              gobject_name + " (= " + version + "-1), " + typelib_name + " (= " + version + "-1), libglib2.0-dev (>= 2.74)");
}

// libc's trigger runs ldconfig for each shared library's package; no
// maintainer script does anything.
TEST(Packages, LdconfigRunsByTriggerAlone) {
    for (const auto& name : {runtime_name, gobject_name}) {
        if (name == gobject_name && !gobject_packaged) continue;
        EXPECT_EQ(output_of({"dpkg-deb", "--info", package_file(name).string(), "triggers"}),
                  "activate-noawait ldconfig\n")
            << name;
    }
    for (const auto& name : package_names())
        for (const char* script : {"preinst", "postinst", "prerm", "postrm"})
            EXPECT_NE(run_program({"dpkg-deb", "--info", package_file(name).string(), script}).status, 0)
                << name << " has " << script;
}

// Every symbol the packaged library defines for others is a qor_webview
// name (or a qor_webview class's typeinfo, vtable, thunk), in the ABI's
// version node: nothing the standard headers instantiated.
TEST(Packages, LibraryExportsOnlyItsInterface) {
    const TempDir root;
    ASSERT_EQ(run_program({"dpkg-deb", "-x", package_file(runtime_name).string(), root.path()}).status, 0);
    const std::string multiarch = first_line(output_of({"dpkg-architecture", "-qDEB_HOST_MULTIARCH"}));
    const auto lines = split_lines(output_of({"nm", "-D", "--defined-only", "--demangle",
                                              root / ("usr/lib/" + multiarch + "/libqor_webview.so." + abi)}));
    const std::string node = "QOR_WEBVIEW_" + abi;
    const std::vector<std::string> prefixes = {"qor_webview::", "typeinfo for qor_webview::",
                                               "typeinfo name for qor_webview::", "vtable for qor_webview::",
                                               "VTT for qor_webview::", "non-virtual thunk to qor_webview::",
                                               "virtual thunk to qor_webview::"};
    std::vector<std::string> names;
    for (const auto& line : lines) {
        // "ADDRESS TYPE NAME@@NODE", or the node itself: "0 A NODE".
        const auto name = line.substr(std::min(line.size(), line.find(' ', line.find(' ') + 1) + 1));
        if (name == node) continue;
        const auto at = name.rfind("@@");
        EXPECT_NE(at, std::string::npos) << "unversioned: " << line;
        if (at == std::string::npos) continue;
        EXPECT_EQ(name.substr(at + 2), node) << line;
        names.push_back(name.substr(0, at));
        EXPECT_TRUE(std::any_of(prefixes.begin(), prefixes.end(),
                                [&](const std::string& prefix) { return names.back().starts_with(prefix); }))
            << "not the library's interface: " << line;
    }
    EXPECT_TRUE(has(names, "qor_webview::Client::start(qor_webview::ClientOptions)"));
    EXPECT_TRUE(has(names, "qor_webview::Error::text[abi:cxx11]() const"));
    EXPECT_GT(names.size(), 20u);
}

// The GObject library exports its C API alone: qor_webview_ names, none of
// the C++ core's or the standard library's.
TEST(Packages, GObjectLibraryExportsOnlyItsCApi) {
    QOR_NEED_GOBJECT_PACKAGES();
    const TempDir root;
    ASSERT_EQ(run_program({"dpkg-deb", "-x", package_file(gobject_name).string(), root.path()}).status, 0);
    const auto lines = split_lines(output_of({"nm", "-D", "--defined-only", root / ("usr/lib/" + multiarch() +
                                              "/libqorwebview-" + gobject_api + ".so." + gobject_abi)}));
    std::vector<std::string> names;
    for (const auto& line : lines) {
        names.push_back(line.substr(std::min(line.size(), line.find(' ', line.find(' ') + 1) + 1)));
        EXPECT_TRUE(names.back().starts_with("qor_webview_")) << "not the library's interface: " << line;
    }
    for (const char* name : {"qor_webview_pool_get_type", "qor_webview_pool_new", "qor_webview_pool_render_log_async",
                             "qor_webview_pool_render_log_finish", "qor_webview_error_quark"})
        EXPECT_TRUE(has(names, name)) << name;
}

// Debian's checks find neither errors nor warnings.
TEST(Packages, LintianIsClean) {
    if (run_program({"sh", "-c", "command -v lintian"}).status != 0) GTEST_SKIP() << "lintian is not installed";
    RunOptions options;
    options.timeout = std::chrono::seconds(280);
    std::vector<std::string> argv = {"lintian", "--fail-on", "error,warning"};
    for (const auto& name : package_names()) argv.push_back(package_file(name).string());
    const auto result = run_program(argv, options);
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_EQ(result.out, "");
}

TEST(Packages, FilesLieWhereDebianPutsThem) {
    const std::string multiarch = first_line(output_of({"dpkg-architecture", "-qDEB_HOST_MULTIARCH"}));
    const std::string lib = "/usr/lib/" + multiarch;
    const auto runtime = contents(package_file(runtime_name));
    for (const std::string& path : {lib + "/libqor_webview.so." + version, lib + "/libqor_webview.so." + abi + " -> libqor_webview.so." + version,
                                   std::string("/usr/libexec/qor_webview/qor_webview_helper"),
                                   std::string("/usr/bin/qor_webview_render"),
                                   std::string("/usr/share/man/man1/qor_webview_render.1.gz"),
                                   "/usr/share/doc/" + runtime_name + "/copyright",
                                   "/usr/share/doc/" + runtime_name + "/changelog.Debian.gz",
                                   "/usr/share/lintian/overrides/" + runtime_name})
        EXPECT_TRUE(has(runtime, path)) << path;
    EXPECT_EQ(runtime.size(), 8u);

    const auto dev = contents(package_file(dev_name));
    for (const std::string& path :
         {lib + "/libqor_webview.so -> libqor_webview.so." + abi, std::string("/usr/include/qor_webview/client.hpp"),
          std::string("/usr/include/qor_webview/export.hpp"), lib + "/pkgconfig/qor_webview.pc",
          lib + "/cmake/qor_webview/qor_webviewConfig.cmake", lib + "/cmake/qor_webview/qor_webviewTargets.cmake",
          "/usr/share/doc/" + dev_name + "/copyright", "/usr/share/doc/" + dev_name + "/changelog.Debian.gz",
          "/usr/share/lintian/overrides/" + dev_name})
        EXPECT_TRUE(has(dev, path)) << path;
    for (const auto& path : dev) EXPECT_FALSE(path.starts_with("/usr/bin") || path.starts_with("/usr/libexec")) << path;
}

TEST(Packages, GObjectFilesLieWhereDebianPutsThem) {
    QOR_NEED_GOBJECT_PACKAGES();
    const std::string lib = "/usr/lib/" + multiarch();
    const std::string so = "libqorwebview-" + gobject_api + ".so";
    const std::string ns = "QorWebview-" + gobject_api;
    const std::string pkg = "qorwebview-" + gobject_api;
    const auto docs = [](const std::string& name) {
        return std::vector<std::string>{"/usr/share/doc/" + name + "/copyright",
                                        "/usr/share/doc/" + name + "/changelog.Debian.gz",
                                        "/usr/share/lintian/overrides/" + name};
    };
    const std::vector<std::pair<std::string, std::vector<std::string>>> expected = {
        {gobject_name, {lib + "/" + so + "." + gobject_abi + ".0.0", lib + "/" + so + "." + gobject_abi + " -> " + so +
                        "." + gobject_abi + ".0.0"}},
        {typelib_name, {lib + "/girepository-1.0/" + ns + ".typelib"}},
        {gobject_dev_name,
         {lib + "/" + so + " -> " + so + "." + gobject_abi, "/usr/include/" + pkg + "/qorwebview.h",
          "/usr/include/" + pkg + "/qorwebview-error.h", "/usr/include/" + pkg + "/qorwebview-picture.h",
          "/usr/include/" + pkg + "/qorwebview-pool.h", lib + "/pkgconfig/" + pkg + ".pc",
          "/usr/share/gir-1.0/" + ns + ".gir", "/usr/share/vala/vapi/" + pkg + ".vapi",
          "/usr/share/vala/vapi/" + pkg + ".deps"}}};
    for (const auto& [name, files] : expected) {
        auto paths = files;
        for (const auto& doc : docs(name)) paths.push_back(doc);
        const auto listed = contents(package_file(name));
        for (const auto& path : paths) EXPECT_TRUE(has(listed, path)) << name << ": " << path;
        EXPECT_EQ(listed.size(), paths.size()) << name;
    }
}

// No two packages hold the same file: dpkg would refuse to install the
// second.
TEST(Packages, NoFileLiesInTwoPackages) {
    std::vector<std::pair<std::string, std::string>> owners;
    for (const auto& name : package_names())
        for (const auto& path : contents(package_file(name))) owners.emplace_back(path.substr(0, path.find(" -> ")), name);
    std::sort(owners.begin(), owners.end());
    for (std::size_t i = 1; i < owners.size(); ++i)
        EXPECT_NE(owners[i].first, owners[i - 1].first)
            << owners[i].first << " in " << owners[i - 1].second << " and " << owners[i].second;
}

// apt finds every package's Depends on this system or among the packages
// themselves (a simulation: nothing is installed, nor locked; --reinstall
// for a system that has these versions already).
TEST(Packages, TheyInstallTogether) {
    if (run_program({"sh", "-c", "command -v apt-get"}).status != 0) GTEST_SKIP() << "no apt-get";
    std::vector<std::string> argv = {"apt-get", "install", "--simulate", "--reinstall", "--no-install-recommends",
                                     "-o", "Debug::NoLocking=true"};
    for (const auto& name : package_names()) argv.push_back(package_file(name).string());
    const auto result = run_program(argv);
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    for (const auto& name : package_names())
        EXPECT_NE(result.out.find("\nConf " + name + " (" + version + "-1 "), std::string::npos) << name << "\n" << result.out;
}

TEST(Packages, UnpackedTheyRenderAnExampleAndBuildAParent) {
    QOR_E2E_NEED_DISPLAY(DisplayKind::X11);
    const TempDir root;
    for (const auto& name : {runtime_name, dev_name})
        ASSERT_EQ(run_program({"dpkg-deb", "-x", package_file(name).string(), root.path()}).status, 0) << name;
    const std::string multiarch = first_line(output_of({"dpkg-architecture", "-qDEB_HOST_MULTIARCH"}));
    const std::string libdir = root / ("usr/lib/" + multiarch);

    // Outside /usr the library is found through the loader's path; the
    // helper through the library, not the environment.
    RunOptions options;
    options.env = display_status(DisplayKind::X11).display->env;
    options.env.emplace_back("LD_LIBRARY_PATH", libdir);
    options.env.emplace_back("QOR_WEBVIEW_HELPER", std::nullopt);
    options.directory = root.path();
    const auto rendered = run_program({root / "usr/bin/qor_webview_render", "-w", "600", "-o", root / "chat.png",
                                       std::string(QOR_SOURCE_DIR) + "/examples/chat-emoji.html"},
                                      options);
    ASSERT_EQ(rendered.status, 0) << rendered.out << rendered.err;
    EXPECT_NE(rendered.out.find("-> " + (root / "chat.png") + ": 600x"), std::string::npos) << rendered.out;
    EXPECT_TRUE(fs::file_size(root / "chat.png") > 1000);

    const std::string build = root / "parent-build";
    const auto configured = run_program({QOR_CMAKE, "-S", std::string(QOR_SOURCE_DIR) + "/examples/parent", "-B", build,
                                         "-DCMAKE_PREFIX_PATH=" + (root / "usr"),
                                         std::string("-DCMAKE_CXX_COMPILER=") + QOR_CXX});
    ASSERT_EQ(configured.status, 0) << configured.out << configured.err;
    const auto built = run_program({QOR_CMAKE, "--build", build});
    ASSERT_EQ(built.status, 0) << built.out << built.err;
    options.env.pop_back();
    options.env.pop_back();
    options.env.emplace_back("QOR_WEBVIEW_HELPER", std::nullopt);
    const auto ran = run_program({build + "/qor_webview_parent"}, options);
    ASSERT_EQ(ran.status, 0) << ran.out << ran.err;
    EXPECT_EQ(ran.out, "entry.png: height 100, bands 1, links 1\n");
}

// A C program that renders an entry through the GObject library, built
// with the flags of the unpacked qorwebview-1.0.pc.
const char* const c_program = R"(#include <qorwebview.h>

static void rendered(GObject *source, GAsyncResult *result, gpointer data) {
    GError *error = NULL;
    QorWebviewLogPicture *picture = qor_webview_pool_render_log_finish(QOR_WEBVIEW_POOL(source), result, &error);
    if (picture == NULL) {
        g_printerr("%s\n", error->message);
        g_error_free(error);
    } else {
        GPtrArray *links = qor_webview_log_picture_get_links(picture);
        g_print("height %g, bands %u, links %s\n", qor_webview_log_picture_get_height(picture),
                qor_webview_log_picture_get_bands(picture)->len,
                links->len == 1 ? qor_webview_link_get_href(g_ptr_array_index(links, 0)) : "?");
        g_object_unref(picture);
    }
    g_main_loop_quit(data);
}

int main(void) {
    GError *error = NULL;
    QorWebviewPool *pool = qor_webview_pool_new(NULL, &error);
    if (pool == NULL) {
        g_printerr("%s\n", error->message);
        return 1;
    }
    GMainLoop *loop = g_main_loop_new(NULL, FALSE);
    qor_webview_pool_render_log_async(pool, "<p>Build <a href=\"https://ci.example/1\">#1</a> passed</p>", 600, 2,
                                      G_PRIORITY_DEFAULT, NULL, rendered, loop);
    g_main_loop_run(loop);
    g_main_loop_unref(loop);
    g_object_unref(pool);
    return 0;
}
)";

// The same from Python, through the typelib; it says where that was found.
const char* const python_program = R"(import gi
gi.require_version("QorWebview", "1.0")
from gi.repository import GLib, QorWebview

print(gi.Repository.get_default().get_typelib_path("QorWebview"))
pool = QorWebview.Pool(max_helpers=1)
pool.init(None)
loop = GLib.MainLoop()


def rendered(pool, result):
    picture = pool.render_log_finish(result)
    links = [link.get_href() for link in picture.get_links()]
    print("height %g, bands %d, links %s" % (picture.get_height(), len(picture.get_bands()), " ".join(links)))
    loop.quit()


pool.render_log_async('<p>Build <a href="https://ci.example/1">#1</a> passed</p>', 600, 2,
                      GLib.PRIORITY_DEFAULT, None, rendered)
loop.run()
)";

// A Vala program that names --pkg qorwebview-1.0 alone: the VAPI's .deps
// brings GIO, the pkg-config file the flags.
const char* const vala_program = R"(int main () {
    print ("%s\n", typeof (QorWebview.Pool).name ());
    return 0;
}
)";

TEST(Packages, UnpackedGObjectPackagesServePythonCAndVala) {
    QOR_NEED_GOBJECT_PACKAGES();
    QOR_E2E_NEED_DISPLAY(DisplayKind::X11);
    const TempDir root;
    for (const auto& name : package_names())
        ASSERT_EQ(run_program({"dpkg-deb", "-x", package_file(name).string(), root.path()}).status, 0) << name;
    const std::string libdir = root / ("usr/lib/" + multiarch());
    const std::string entry = "height 100, bands 1, links https://ci.example/1\n";

    // Outside /usr the libraries are found through the loader's path (the
    // linker's too, for the core that the GObject library needs), the
    // typelib through GI_TYPELIB_PATH, the pkg-config file through
    // PKG_CONFIG_PATH; the helper through the core library.
    RunOptions options;
    options.env = display_status(DisplayKind::X11).display->env;
    options.env.emplace_back("LD_LIBRARY_PATH", libdir);
    options.env.emplace_back("GI_TYPELIB_PATH", libdir + "/girepository-1.0");
    options.env.emplace_back("PKG_CONFIG_PATH", libdir + "/pkgconfig");
    options.env.emplace_back("QOR_WEBVIEW_HELPER", std::nullopt);
    options.directory = root.path();

    if (run_program({"/usr/bin/python3", "-c", "import gi"}).status == 0) {
        const auto ran = run_program({"/usr/bin/python3", "-c", python_program}, options);
        ASSERT_EQ(ran.status, 0) << ran.out << ran.err;
        EXPECT_EQ(ran.out, libdir + "/girepository-1.0/QorWebview-" + gobject_api + ".typelib\n" + entry);
    } else {
        ADD_FAILURE() << "no PyGObject in /usr/bin/python3 (python3-gi)";
    }

    // The pkg-config file lies where it was unpacked and says so: its
    // directories are relative to its own place.
    const std::string pc = "qorwebview-" + gobject_api;
    const auto prefix = run_program({"pkg-config", "--variable=prefix", pc}, options);
    ASSERT_EQ(prefix.status, 0) << prefix.err;
    EXPECT_EQ(fs::weakly_canonical(first_line(prefix.out)), fs::path(root.path()) / "usr");
    const auto flags = run_program({"pkg-config", "--cflags", "--libs", pc}, options);
    ASSERT_EQ(flags.status, 0) << flags.err;
    EXPECT_NE(flags.out.find("-I" + libdir + "/pkgconfig/../../../include/" + pc), std::string::npos) << flags.out;
    write_whole_file(root / "entry.c", c_program);
    std::vector<std::string> cc = {"cc", "-Wall", "-Werror", "-o", root / "entry", root / "entry.c"};
    for (const auto& word : split_words(flags.out)) cc.push_back(word);
    const auto built = run_program(cc, options);
    ASSERT_EQ(built.status, 0) << built.out << built.err;
    const auto ran = run_program({root / "entry"}, options);
    ASSERT_EQ(ran.status, 0) << ran.out << ran.err;
    EXPECT_EQ(ran.out, entry);

    if (run_program({"sh", "-c", "command -v valac"}).status != 0) {
        ADD_FAILURE() << "no valac";
        return;
    }
    write_whole_file(root / "name.vala", vala_program);
    const auto compiled = run_program({"valac", "--vapidir", root / "usr/share/vala/vapi", "--pkg", pc, "-o",
                                       root / "name", root / "name.vala"},
                                      options);
    ASSERT_EQ(compiled.status, 0) << compiled.out << compiled.err;
    const auto named = run_program({root / "name"}, options);
    ASSERT_EQ(named.status, 0) << named.out << named.err;
    EXPECT_EQ(named.out, "QorWebviewPool\n");
}

}  // namespace
}  // namespace qor_webview::e2e
