/*
 * Resolves an entry's link rectangles, where a link that wraps over several lines is a run of
 * consecutive rectangles with the same href. Such a link is named by the index of its first
 * rectangle. link_at hit-tests a point and walks back to that first rectangle. next_link moves the
 * focus along the run starts that starts finds.
 */
#include "links.hpp"

#include <algorithm>
#include <vector>

namespace timeline {
namespace {

// Where each link begins: the rectangles whose href differs from the one before.
std::vector<int> starts(std::span<const qor_webview::LinkArea> links) {
    std::vector<int> out;
    for (std::size_t i = 0; i < links.size(); ++i) {
        if (i == 0 || links[i].href != links[i - 1].href) out.push_back(static_cast<int>(i));
    }
    return out;
}

}  // namespace

int link_at(std::span<const qor_webview::LinkArea> links, double x, double y) {
    for (std::size_t i = 0; i < links.size(); ++i) {
        const auto& link = links[i];
        // The edges are half-open, so a point on a right or bottom edge misses this rectangle.
        // When rectangles overlap, the first one in list order wins.
        if (x >= link.left && x < link.left + link.width && y >= link.top && y < link.top + link.height) {
            // Its first rectangle.
            std::size_t first = i;
            while (first > 0 && links[first - 1].href == link.href) --first;
            return static_cast<int>(first);
        }
    }
    return -1;
}

int next_link(std::span<const qor_webview::LinkArea> links, int focused, bool forward) {
    const auto all = starts(links);
    if (all.empty()) return -1;
    const auto at = std::find(all.begin(), all.end(), focused);
    // Any focus that is not a run start, -1 included, enters the row. For example, with starts {0,
    // 2, 3}, forward from 2 gives 3, forward from 3 gives -1, and backward from 0 gives -1.
    if (at == all.end()) return forward ? all.front() : all.back();
    if (forward) return at + 1 == all.end() ? -1 : *(at + 1);
    return at == all.begin() ? -1 : *(at - 1);
}

}  // namespace timeline
