// The Qt timeline under the tests' Xvfb: --screenshot renders the first
// screen through the pool and the real helper at device pixel ratios 1 and
// 2; links answer real key presses and clicks sent through XTEST.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "screens.hpp"
#include "xtest.hpp"  // last: Xlib's macros

namespace qor_webview::e2e {
namespace {

using namespace std::chrono_literals;

// The window's size, in device-independent pixels.
constexpr int window_width = 600;
constexpr int window_height = 500;
constexpr const char* title = "qor_webview Qt timeline";
// The link of entry 2 (chat-message.html), the first on screen.
constexpr const char* href = "https://issues.example.org/maps/512";

// Runs the timeline with --screenshot at a device pixel ratio and reads the
// picture it wrote.
std::optional<Picture> screenshot(int ratio) {
    return timeline_screenshot({QOR_QT_TIMELINE_PATH, "--helper", helper_path()},
                               {{"QT_SCALE_FACTOR", std::to_string(ratio)}});
}

TEST(QtTimeline, ScreenshotsAtRatioOneAndTwoShowTheFirstEntriesRendered) {
    QOR_E2E_NEED_DISPLAY(DisplayKind::X11);
    for (const int ratio : {1, 2}) {
        const auto picture = screenshot(ratio);
        ASSERT_TRUE(picture);
        expect_rendered_screen(*picture, window_width, window_height, ratio);
    }
}

// ------------------------------------------------------- keys and clicks

struct Screen {
    bool text = false;  // rendered entries, not only placeholders
    int link_x = -1, link_y = -1;  // a point of the first link's text, in the window
};

// What the window shows: text on a light page, and where the first link's
// underline is (a long run of the links' blue, #0550ae).
Screen look(::Display* x, Window window) {
    Screen seen;
    XWindowAttributes attributes;
    if (XGetWindowAttributes(x, window, &attributes) == 0 || attributes.map_state != IsViewable) return seen;
    XImage* image = XGetImage(x, window, 0, 0, static_cast<unsigned>(attributes.width),
                              static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
    if (image == nullptr) return seen;
    long dark = 0, light = 0;
    for (int y = 0; y < attributes.height; ++y) {
        int run = 0;
        for (int i = 0; i < attributes.width; ++i) {
            const unsigned long p = XGetPixel(image, i, y);
            const int r = static_cast<int>((p >> 16) & 0xff), g = static_cast<int>((p >> 8) & 0xff),
                      b = static_cast<int>(p & 0xff);
            dark += std::max({r, g, b}) < 100 ? 1 : 0;
            light += std::min({r, g, b}) > 200 ? 1 : 0;
            run = std::abs(r - 0x05) < 40 && std::abs(g - 0x50) < 40 && std::abs(b - 0xae) < 40 ? run + 1 : 0;
            if (run == 60 && seen.link_y < 0) seen.link_x = i - 30, seen.link_y = y - 5;
        }
    }
    XDestroyImage(image);
    const long area = static_cast<long>(attributes.width) * attributes.height;
    seen.text = dark > area / 100 && light > area / 3;
    return seen;
}

TEST(QtTimeline, TabFocusesALinkEnterOpensItAndSoDoesAClick) {
    QOR_E2E_NEED_DISPLAY(DisplayKind::X11);
    const auto status = display_status(DisplayKind::X11);
    RunOptions options;
    options.env = status.display->env;
    options.timeout = 90s;
    ::Display* x = open_xtest(options.env);
    ASSERT_NE(x, nullptr);

    RunResult result;
    std::thread program([&] { result = run_program({QOR_QT_TIMELINE_PATH, "--helper", helper_path()}, options); });
    Window window = 0;
    Screen seen;
    for (auto deadline = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < deadline;) {
        if (window == 0) window = find_window(x, DefaultRootWindow(x), title);
        if (window != 0 && (seen = look(x, window)).text && seen.link_y >= 0) break;
        std::this_thread::sleep_for(100ms);
    }
    if (seen.text) {
        // No window manager: focus it as one would. Tab reaches the first
        // link (entry 1 has none); Enter and Space open it.
        XSetInputFocus(x, window, RevertToParent, CurrentTime);
        for (const char* key : {"Tab", "Return", "space"}) press(x, key);
    }
    if (seen.link_y >= 0) {
        // Then a click on the link's text, as a mouse makes it.
        int root_x = 0, root_y = 0;
        Window child = 0;
        XTranslateCoordinates(x, window, DefaultRootWindow(x), seen.link_x, seen.link_y, &root_x, &root_y, &child);
        XTestFakeMotionEvent(x, DefaultScreen(x), root_x, root_y, CurrentTime);
        XTestFakeButtonEvent(x, 1, True, CurrentTime);
        XTestFakeButtonEvent(x, 1, False, CurrentTime);
        // And one beside the entry's text, on no link.
        XTestFakeMotionEvent(x, DefaultScreen(x), root_x, root_y + 60, CurrentTime);
        XTestFakeButtonEvent(x, 1, True, CurrentTime);
        XTestFakeButtonEvent(x, 1, False, CurrentTime);
        XSync(x, False);
    }
    if (window != 0) close_window(x, window);
    program.join();
    XCloseDisplay(x);
    ASSERT_TRUE(seen.text) << "no rendered window\n" << result.err;
    ASSERT_GE(seen.link_y, 0) << "no link on the first screen";
    EXPECT_EQ(result.status, 0) << result.command << "\n" << result.err;
    const std::string line = std::string(href) + "\n";
    EXPECT_EQ(result.out, line + line + line) << result.err;
}

}  // namespace
}  // namespace qor_webview::e2e
