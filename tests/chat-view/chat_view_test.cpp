// The chat view under the tests' Xvfb: --screenshot renders the first screen
// through the pool and the real helper, and writes what the window shows.
#include <algorithm>
#include <filesystem>

#include "screens.hpp"

namespace qor_webview::e2e {
namespace {

// The window's default size, in CSS pixels.
constexpr int window_width = 600;
constexpr int window_height = 500;

// Runs the view with --screenshot at a scale and reads the picture it wrote.
std::optional<Picture> screenshot(int scale, const EnvOverrides& extra = {}) {
    EnvOverrides env = {{"GDK_SCALE", std::to_string(scale)},
                        // Software drawing, so that no GL driver is needed.
                        {"GSK_RENDERER", "cairo"}};
    env.insert(env.end(), extra.begin(), extra.end());
    return timeline_screenshot({QOR_CHAT_VIEW_PATH, "--helper", helper_path()}, env);
}

TEST(ChatView, ScreenshotsAtScaleOneAndTwoShowTheFirstEntriesRendered) {
    QOR_E2E_NEED_DISPLAY(DisplayKind::X11);
    for (const int scale : {1, 2}) {
        const auto picture = screenshot(scale);
        ASSERT_TRUE(picture);
        expect_rendered_screen(*picture, window_width, window_height, scale);
    }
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
