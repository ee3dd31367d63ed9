// An entry's links under the pointer and from Tab and Shift+Tab.
#include <gtest/gtest.h>

#include <vector>

#include "links.hpp"

namespace {

using qor_webview::LinkArea;

// Two links, the first wrapping over two lines, and a third that shares
// the first's address but is a link of its own.
const std::vector<LinkArea> links = {
    {"https://a.example/", 100, 10, 50, 20},
    {"https://a.example/", 0, 30, 40, 20},
    {"https://b.example/", 60, 30, 30, 20},
    {"https://a.example/", 0, 60, 20, 20},
};

TEST(TimelineLinks, PointerFindsTheLinkNotTheLine) {
    EXPECT_EQ(timeline::link_at(links, 120, 15), 0);
    EXPECT_EQ(timeline::link_at(links, 10, 40), 0);  // its second line is the same link
    EXPECT_EQ(timeline::link_at(links, 60, 30), 2);  // the top left corner is in
    EXPECT_EQ(timeline::link_at(links, 90, 40), -1);  // the right edge is not
    EXPECT_EQ(timeline::link_at(links, 70, 50), -1);  // nor the bottom one
    EXPECT_EQ(timeline::link_at(links, 50, 40), -1);  // between two links
    EXPECT_EQ(timeline::link_at(links, 5, 65), 3);
    EXPECT_EQ(timeline::link_at({}, 0, 0), -1);
}

TEST(TimelineLinks, TabEntersAtOneEndStepsOverWrappedLinesAndLeavesAtTheOther) {
    EXPECT_EQ(timeline::next_link(links, -1, true), 0);
    EXPECT_EQ(timeline::next_link(links, 0, true), 2);
    EXPECT_EQ(timeline::next_link(links, 2, true), 3);
    EXPECT_EQ(timeline::next_link(links, 3, true), -1);
    EXPECT_EQ(timeline::next_link(links, -1, false), 3);
    EXPECT_EQ(timeline::next_link(links, 2, false), 0);
    EXPECT_EQ(timeline::next_link(links, 0, false), -1);
    // A focus that is no link's first rectangle (the links changed since):
    // entered again as from outside.
    EXPECT_EQ(timeline::next_link(links, 1, true), 0);
    EXPECT_EQ(timeline::next_link(links, 7, false), 3);
    EXPECT_EQ(timeline::next_link({}, -1, true), -1);
}

}  // namespace
