// The timeline both example views show: a few hundred entries made of the
// example HTML files, apart from any toolkit so that the GTK and Qt views
// show the same ones.
#pragma once

#include <string>
#include <vector>

namespace timeline {

constexpr int entry_count = 300;

// `entry_count` entries from the .html files of `folder`, taken in the
// order of their names over and over, each with its number and time
// inserted at the top of its body so that no two look alike. Empty when
// the folder has no such file.
std::vector<std::string> entries(const std::string& folder);

}  // namespace timeline
