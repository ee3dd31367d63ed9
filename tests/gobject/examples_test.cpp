// The GObject library's examples run as a newcomer runs them, against a
// real helper on the test run's Xvfb: the first entry from C, Vala, Python
// and GJS prints the same lines and writes the same picture, and the
// Python timeline's --screenshot shows rendered entries.
#include <glib.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>
#include <vector>

#include "fixture.hpp"
#include "run.hpp"
#include "typelib_run.hpp"

namespace qor_webview::e2e {
namespace {

// Runs an example in a folder of its own, with the build's library,
// typelib and helper, as an installed system would provide them.
RunResult run_example(const std::vector<std::string>& argv, const std::string& directory,
                      const EnvOverrides& extra = {}) {
    return run_with_typelib(argv, directory, extra);
}

// Every first-entry program prints "height H", "bands N" and a "link HREF"
// line per link, and writes the first band to entry.png.
void check_first_entry(const std::vector<std::string>& argv) {
    QOR_E2E_NEED_DISPLAY(DisplayKind::X11);
    const TempDir dir;
    const auto result = run_example(argv, dir.path());
    ASSERT_EQ(result.status, 0) << result.command << "\n" << result.out << result.err;

    const auto lines = split_lines(result.out);
    ASSERT_EQ(lines.size(), 3u) << result.out;
    ASSERT_EQ(lines[0].rfind("height ", 0), 0u) << lines[0];
    double height = 0;
    const auto number = std::string_view(lines[0]).substr(7);
    const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), height);
    ASSERT_TRUE(error == std::errc() && end == number.data() + number.size()) << lines[0];
    EXPECT_GT(height, 0);
    EXPECT_EQ(lines[1], "bands 1");
    EXPECT_EQ(lines[2], "link https://ci.example/1");

    // The band of this entry: 600 CSS pixels wide at scale 2, as tall.
    const std::string bytes = read_whole_file(dir / "entry.png");
    const auto picture = decode_png(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    ASSERT_TRUE(picture) << "entry.png is not a PNG picture (" << bytes.size() << " bytes)";
    EXPECT_EQ(picture->width(), 1200);
    EXPECT_EQ(picture->height(), static_cast<int>(std::ceil(2 * height)));
}

TEST(GObjectExamples, FirstEntryFromC) { check_first_entry({QOR_FIRST_ENTRY_C}); }

TEST(GObjectExamples, FirstEntryFromVala) {
#ifndef QOR_FIRST_ENTRY_VALA
    GTEST_SKIP() << "the Vala example was not built (no valac or no VAPI)";
#else
    check_first_entry({QOR_FIRST_ENTRY_VALA});
#endif
}

TEST(GObjectExamples, FirstEntryFromPython) {
    if (!g_file_test("/usr/bin/python3", G_FILE_TEST_IS_EXECUTABLE)) GTEST_SKIP() << "no /usr/bin/python3";
    check_first_entry({"/usr/bin/python3", QOR_EXAMPLES_DIR "/gobject/first-entry.py"});
}

TEST(GObjectExamples, FirstEntryFromJavaScript) {
    gchar* gjs = g_find_program_in_path("gjs");
    if (gjs == nullptr) GTEST_SKIP() << "no gjs";
    const std::string program = gjs;
    g_free(gjs);
    check_first_entry({program, "-m", QOR_EXAMPLES_DIR "/gobject/first-entry.js"});
}

// Placeholders are pale grey: dark pixels (glyphs) over many rows of the
// window come only from rendered entries.
TEST(GObjectExamples, TimelineScreenshotShowsRenderedEntries) {
    QOR_E2E_NEED_DISPLAY(DisplayKind::X11);
    if (!g_file_test("/usr/bin/python3", G_FILE_TEST_IS_EXECUTABLE)) GTEST_SKIP() << "no /usr/bin/python3";
    const TempDir dir;
    const std::string file = dir / "screen.png";
    // Software drawing, so that no GL driver is needed.
    const auto result = run_example({"/usr/bin/python3", QOR_EXAMPLES_DIR "/gobject/timeline.py", "--screenshot", file},
                                    dir.path(), {{"GSK_RENDERER", "cairo"}, {"GDK_SCALE", "1"}});
    ASSERT_EQ(result.status, 0) << result.command << "\n" << result.err;
    EXPECT_EQ(result.out, "");  // links are printed only when clicked
    EXPECT_EQ(result.err.find("Traceback"), std::string::npos) << result.err;
    EXPECT_EQ(result.err.find("entry:"), std::string::npos) << result.err;

    const std::string bytes = read_whole_file(file);
    const auto picture = decode_png(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    ASSERT_TRUE(picture) << file << " is not a PNG picture (" << bytes.size() << " bytes)";
    EXPECT_EQ(picture->width(), 600);
    EXPECT_EQ(picture->height(), 500);
    int text = 0, rows = 0;
    for (int y = 0; y < picture->height(); ++y) {
        bool text_row = false;
        for (int x = 0; x < picture->width(); ++x) {
            const auto p = picture->pixel(x, y);
            if (Picture::alpha(p) == 255 && std::max({Picture::red(p), Picture::green(p), Picture::blue(p)}) < 100) {
                ++text;
                text_row = true;
            }
        }
        rows += text_row ? 1 : 0;
    }
    EXPECT_GT(text, picture->width() * picture->height() / 100);
    EXPECT_GT(rows, picture->height() / 4);
}

}  // namespace
}  // namespace qor_webview::e2e
