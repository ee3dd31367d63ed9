/*
 * Scans the arguments left to right: --scroll-bench is the only flag, every other option takes the
 * next argument as its value, and the first problem stops the scan with `options` partly filled.
 */
#include "options.hpp"

namespace timeline {

std::optional<std::string> read_options(std::span<const std::string> args, Options& options) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--scroll-bench") {
            options.scroll_bench = true;
            continue;
        }
        // The check comes before the name is compared, so even a known option given last without a
        // value gets this message.
        if (i + 1 >= args.size()) return "unknown option or missing value: " + arg;
        const std::string& value = args[++i];
        if (arg == "--helper")
            options.helper = value;
        else if (arg == "--examples")
            options.examples = value;
        else if (arg == "--screenshot")
            options.screenshot = value;
        else
            return "unknown option: " + arg;
    }
    return std::nullopt;
}

}  // namespace timeline
