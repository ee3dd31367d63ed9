/*
 * Turns row heights into a render plan. The visible rows come first, then rows reached by walking
 * outward from the visible span until their heights add up to the given number of screens, on the
 * scrolling side first. The same walks, widened by reach.keep, set the range that stays alive.
 */
#include "schedule.hpp"

#include <algorithm>

namespace timeline {

Plan plan(std::span<const double> heights, std::size_t first, std::size_t last, double screen, bool upward,
          Reach reach) {
    const std::size_t n = heights.size();
    // The clamps keep a stale range inside heights; if first > last, the visible span becomes
    // empty at last.
    last = std::min(last, n);
    first = std::min(first, last);
    // One past the last entry below the visible ones within `screens`, and
    // the first entry above them within `screens`.
    const auto below = [&](double screens) {
        std::size_t i = last;
        // The walk stops only after the entry whose height makes the sum reach the target, so the
        // last entry may stick out past it. With rows of 100, a screen of 500 and 1 screen, it
        // takes five entries; with 0 screens it takes none.
        for (double h = 0; i < n && h < screens * screen; ++i) h += heights[i];
        return i;
    };
    const auto above = [&](double screens) {
        std::size_t i = first;
        for (double h = 0; i > 0 && h < screens * screen;) h += heights[--i];
        return i;
    };
    // When scrolling down, "ahead" lies below the visible rows; when scrolling up, it lies above
    // them.
    const double down = upward ? reach.behind : reach.ahead;
    const double up = upward ? reach.ahead : reach.behind;

    Plan p;
    for (std::size_t i = first; i < last; ++i) p.order.push_back(i);
    p.visible = p.order.size();
    const auto take_below = [&, end = below(down)] {
        for (std::size_t i = last; i < end; ++i) p.order.push_back(i);
    };
    const auto take_above = [&, begin = above(up)] {
        // Counts down from first - 1 to begin, so the nearest rows above come first.
        for (std::size_t i = first; i-- > begin;) p.order.push_back(i);
    };
    if (upward) {
        take_above();
        take_below();
    } else {
        take_below();
        take_above();
    }
    // The keep walks start from the visible span, so the kept range covers the rendered one plus
    // reach.keep more screens on each side.
    p.keep_first = above(up + reach.keep);
    p.keep_last = below(down + reach.keep);
    return p;
}

}  // namespace timeline
