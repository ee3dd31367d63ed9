// A program run against the build's GObject library, its typelib and the
// helper, as an installed system would provide them, on the tests' Xvfb.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "fixture.hpp"
#include "run.hpp"

namespace qor_webview::e2e {

inline RunResult run_with_typelib(const std::vector<std::string>& argv, const std::string& directory = {},
                                  const EnvOverrides& extra = {}) {
    RunOptions options;
    options.env = display_status(DisplayKind::X11).display->env;
    options.env.emplace_back("GI_TYPELIB_PATH", QOR_TYPELIB_DIR);
    options.env.emplace_back("LD_LIBRARY_PATH", std::string(QOR_TYPELIB_DIR) + ":" + QOR_CORE_DIR);
    options.env.emplace_back("QOR_WEBVIEW_HELPER", helper_path());
    options.env.emplace_back("RUST_LOG", "warn");
    options.env.insert(options.env.end(), extra.begin(), extra.end());
    options.directory = directory;
    options.timeout = std::chrono::seconds(180);
    return run_program(argv, options);
}

}  // namespace qor_webview::e2e
