// A timeline's command line, the same for the GTK and Qt views:
//     [--helper PATH] [--examples DIR] [--screenshot FILE | --scroll-bench]
#pragma once

#include <optional>
#include <span>
#include <string>

namespace timeline {

struct Options {
    std::string helper;      // empty: the helper installed with the library
    std::string examples;    // the folder of entries
    std::string screenshot;  // --screenshot: the file to write
    bool scroll_bench = false;
};

// Reads `args` (the program's name left out; help asked for apart) into
// `options`, which holds the defaults. The text of what does not fit, if
// anything.
std::optional<std::string> read_options(std::span<const std::string> args, Options& options);

}  // namespace timeline
