/*
 * Builds the timeline's entries by reading every .html file in a folder, sorting them by path, and
 * cycling through their texts until there are entry_count entries. Each copy gets a small stamp
 * with its number and a clock time, inserted just after "<body>" or, when that tag is absent, at
 * the very start. Directory errors only end the listing through the error_code, so a missing
 * folder gives an empty result.
 */
#include "entries.hpp"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>

namespace timeline {
namespace {

// Decimal text of n, left-padded with zeros to at least `digits` characters: number(7, 2) gives
// "07", while number(123, 2) stays "123".
std::string number(int n, int digits = 1) {
    char text[16];
    const auto end = std::to_chars(text, text + sizeof text, n).ptr;
    std::string out(text, end);
    const auto wanted = static_cast<std::size_t>(digits);
    if (out.size() < wanted) out.insert(0, wanted - out.size(), '0');
    return out;
}

}  // namespace

std::vector<std::string> entries(const std::string& folder) {
    std::vector<std::filesystem::path> files;
    std::error_code ec;
    for (const auto& item : std::filesystem::directory_iterator(folder, ec)) {
        if (item.path().extension() == ".html") files.push_back(item.path());
    }
    // Sorting makes the cycle follow the file names, whatever order the directory lists them in.
    std::sort(files.begin(), files.end());
    std::vector<std::string> examples;
    for (const auto& file : files) {
        std::ostringstream text;
        text << std::ifstream(file).rdbuf();
        examples.push_back(text.str());
    }
    std::vector<std::string> out;
    // Returning here keeps the modulo below from dividing by zero.
    if (examples.empty()) return out;
    for (int i = 0; i < entry_count; ++i) {
        std::string html = examples[static_cast<std::size_t>(i) % examples.size()];
        // Entries are three minutes apart from 09:00, with hours kept in 9..23. For i = 25 the
        // stamp is "#26 · 10:15": hour 9 + 75/60%15 = 10, minute 75%60 = 15.
        const std::string stamp = "<div style=\"font: 11px 'DejaVu Sans', sans-serif; color: #8c959f\">#" +
                                  number(i + 1) + " &middot; " + number(9 + i * 3 / 60 % 15, 2) + ":" +
                                  number(i * 3 % 60, 2) + "</div>";
        const auto body = html.find("<body>");
        // body + 6 is just past "<body>". Only that exact lowercase form without attributes is
        // found.
        html.insert(body == std::string::npos ? 0 : body + 6, stamp);
        out.push_back(std::move(html));
    }
    return out;
}

}  // namespace timeline
