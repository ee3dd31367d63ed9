// What the timelines' end-to-end tests share: a timeline's --screenshot
// under the tests' Xvfb, and what a picture of its screen holds.
#pragma once

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "fixture.hpp"
#include "run.hpp"

namespace qor_webview::e2e {

struct Ink {
    int text = 0;    // dark pixels: glyphs
    int colour = 0;  // saturated ones: avatars, links, emoji
    int rows = 0;    // rows of the picture with any text pixel
};

inline Ink ink(const Picture& picture) {
    Ink found;
    for (int y = 0; y < picture.height(); ++y) {
        bool text_row = false;
        for (int x = 0; x < picture.width(); ++x) {
            const auto p = picture.pixel(x, y);
            const int r = Picture::red(p), g = Picture::green(p), b = Picture::blue(p);
            if (Picture::alpha(p) != 255) continue;
            if (std::max({r, g, b}) < 100) {
                ++found.text;
                text_row = true;
            }
            if (std::max({r, g, b}) - std::min({r, g, b}) > 80) ++found.colour;
        }
        found.rows += text_row ? 1 : 0;
    }
    return found;
}

// A timeline's first screen of `width` x `height` at `factor` device pixels
// a pixel, rendered: placeholders are pale grey, so text and colour come
// from rendered entries, and from top to bottom of the window.
inline void expect_rendered_screen(const Picture& picture, int width, int height, int factor) {
    EXPECT_EQ(picture.width(), factor * width);
    EXPECT_EQ(picture.height(), factor * height);
    const auto found = ink(picture);
    const int area = factor * factor * width * height;
    EXPECT_GT(found.text, area / 100);
    EXPECT_GT(found.colour, area / 200);
    EXPECT_GT(found.rows, factor * height / 4);
}

// Runs `program` (a timeline and its options) with --screenshot on the
// tests' X server, with `extra` in its environment, and reads the picture
// it wrote; a run that prints anything or fails an entry fails the test.
inline std::optional<Picture> timeline_screenshot(std::vector<std::string> program, const EnvOverrides& extra) {
    const auto status = display_status(DisplayKind::X11);
    if (status.display == nullptr) {
        ADD_FAILURE() << status.reason;
        return std::nullopt;
    }
    const TempDir dir;
    const std::string file = dir / "screen.png";
    RunOptions options;
    options.env = status.display->env;
    options.env.insert(options.env.end(), extra.begin(), extra.end());
    program.insert(program.end(), {"--screenshot", file});
    const auto result = run_program(program, options);
    EXPECT_EQ(result.status, 0) << result.command << "\n" << result.err;
    EXPECT_EQ(result.out, "");  // links are printed only when clicked
    EXPECT_EQ(result.err.find("entry "), std::string::npos) << result.err;
    const std::string bytes = read_whole_file(file);
    auto picture = decode_png(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    EXPECT_TRUE(picture) << file << " is not a PNG picture (" << bytes.size() << " bytes)";
    return picture;
}

}  // namespace qor_webview::e2e
