// The text a screen reader gets for an entry.
#include <gtest/gtest.h>

#include "text.hpp"

namespace {

using timeline::visible_text;

TEST(TimelineText, TagsAndHiddenContentDroppedBlocksSeparateWords) {
    EXPECT_EQ(visible_text("<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>T</title>"
                           "<style>p { color: red; }</style></head><body><script>let a = '<p>no</p>';</script>"
                           "<div><span class=\"who\">Tomas Berg</span><span>16:20</span></div>"
                           "<p>See <a href=\"https://x.example/1\">the <b>tick</b>et</a>.</p><!-- <p>hidden</p> -->"
                           "<ul><li>one</li><li>two<br>three</li></ul></body></html>"),
              "Tomas Berg 16:20 See the ticket. one two three");
    // Upper-case tags, blanks of every kind, a comment that never ends.
    EXPECT_EQ(visible_text("<P>a\n\t  b</P><STYLE>x</STYLE>c<!-- d"), "a b c");
    EXPECT_EQ(visible_text(""), "");
    EXPECT_EQ(visible_text("<p>   </p>"), "");
}

TEST(TimelineText, CharacterReferences) {
    EXPECT_EQ(visible_text("a &amp; b &lt;c&gt; &quot;d&quot; &apos;e&apos;"), "a & b <c> \"d\" 'e'");
    EXPECT_EQ(visible_text("#1 &middot; 09:00 &ndash; &#9733; 3 &#10003; &#x1F600;"),
              "#1 \u00b7 09:00 \u2013 \u2605 3 \u2713 \U0001F600");
    EXPECT_EQ(visible_text("a&nbsp;&nbsp;b"), "a b");
    // Not references: left as written; code points that cannot be become U+FFFD.
    EXPECT_EQ(visible_text("R&D &unknown; &#; &#12x; & x"), "R&D &unknown; &#; &#12x; & x");
    EXPECT_EQ(visible_text("&#0;&#xD800;&#x110000;"), "\ufffd\ufffd\ufffd");
}

}  // namespace
