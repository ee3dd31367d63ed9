// The chat view under the tests' Xvfb: --screenshot renders the first screen
// through the pool and the real helper, and writes what the window shows.
#include <algorithm>
#include <filesystem>

#include "fixture.hpp"
#include "run.hpp"

namespace qor_webview::e2e {
namespace {

// The window's default size, in CSS pixels.
constexpr int window_width = 600;
constexpr int window_height = 500;

struct Ink {
    int text = 0;    // dark pixels: glyphs
    int colour = 0;  // saturated ones: avatars, links, emoji
    int rows = 0;    // rows of the picture with any text pixel
};

Ink ink(const Picture& picture) {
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

// Runs the view with --screenshot at a scale and reads the picture it wrote.
std::optional<Picture> screenshot(int scale, const EnvOverrides& extra = {}) {
    const auto status = display_status(DisplayKind::X11);
    if (status.display == nullptr) {
        ADD_FAILURE() << status.reason;
        return std::nullopt;
    }
    const TempDir dir;
    const std::string file = dir / "screen.png";
    RunOptions options;
    options.env = status.display->env;
    options.env.emplace_back("GDK_SCALE", std::to_string(scale));
    // Software drawing, so that no GL driver is needed.
    options.env.emplace_back("GSK_RENDERER", "cairo");
    options.env.insert(options.env.end(), extra.begin(), extra.end());
    const auto result = run_program({QOR_CHAT_VIEW_PATH, "--helper", helper_path(), "--screenshot", file}, options);
    EXPECT_EQ(result.status, 0) << result.command << "\n" << result.err;
    EXPECT_EQ(result.out, "");  // links are printed only when clicked
    EXPECT_EQ(result.err.find("entry "), std::string::npos) << result.err;
    const std::string bytes = read_whole_file(file);
    auto picture = decode_png(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    EXPECT_TRUE(picture) << file << " is not a PNG picture (" << bytes.size() << " bytes)";
    return picture;
}

TEST(ChatView, ScreenshotShowsTheFirstEntriesRendered) {
    QOR_E2E_NEED_DISPLAY(DisplayKind::X11);
    const auto picture = screenshot(1);
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->width(), window_width);
    EXPECT_EQ(picture->height(), window_height);
    // Placeholders are pale grey: text and colour come from rendered entries,
    // and from top to bottom of the window.
    const auto found = ink(*picture);
    EXPECT_GT(found.text, window_width * window_height / 100);
    EXPECT_GT(found.colour, window_width * window_height / 200);
    EXPECT_GT(found.rows, window_height / 4);
}

TEST(ChatView, ScreenshotAtScaleTwoHasTwiceThePixelsEachWay) {
    QOR_E2E_NEED_DISPLAY(DisplayKind::X11);
    const auto picture = screenshot(2);
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->width(), 2 * window_width);
    EXPECT_EQ(picture->height(), 2 * window_height);
    const auto found = ink(*picture);
    EXPECT_GT(found.text, 4 * window_width * window_height / 100);
    EXPECT_GT(found.colour, 4 * window_width * window_height / 200);
    EXPECT_GT(found.rows, 2 * window_height / 4);
}

// Lit pixels: light text on a dark screen.
double mean_light(const Picture& picture) {
    double sum = 0;
    for (int y = 0; y < picture.height(); ++y)
        for (int x = 0; x < picture.width(); ++x) {
            const auto p = picture.pixel(x, y);
            sum += (Picture::red(p) + Picture::green(p) + Picture::blue(p)) / 3.0;
        }
    return sum / (picture.width() * picture.height());
}

// With the desktop preferring dark (GTK's settings file), the window and its
// entries are dark: the entries' dark rules applied, their text light.
TEST(ChatView, InADarkDesktopTheEntriesAreDarkToo) {
    QOR_E2E_NEED_DISPLAY(DisplayKind::X11);
    const TempDir config;
    std::filesystem::create_directories(config / "gtk-4.0");
    write_whole_file(config / "gtk-4.0/settings.ini", "[Settings]\ngtk-application-prefer-dark-theme=true\n");
    const auto dark = screenshot(1, {{"XDG_CONFIG_HOME", config.path()}});
    const auto light = screenshot(1);
    ASSERT_TRUE(dark && light);
    EXPECT_LT(mean_light(*dark), 80) << mean_light(*dark);
    EXPECT_GT(mean_light(*light), 180) << mean_light(*light);
    // The text is lit: many more light pixels than a dark screen of
    // placeholders would have.
    int lit = 0;
    for (int y = 0; y < dark->height(); ++y)
        for (int x = 0; x < dark->width(); ++x)
            lit += std::min({Picture::red(dark->pixel(x, y)), Picture::green(dark->pixel(x, y)),
                             Picture::blue(dark->pixel(x, y))}) > 180;
    EXPECT_GT(lit, window_width * window_height / 100);
}

}  // namespace
}  // namespace qor_webview::e2e
