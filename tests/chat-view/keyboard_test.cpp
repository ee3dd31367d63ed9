// The chat view from the keyboard: real key presses through the X server's
// XTEST extension, as a user's keyboard sends them, and the link's address
// on the program's standard output.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "fixture.hpp"
#include "run.hpp"
#include "xtest.hpp"  // last: Xlib's macros

namespace {

using namespace std::chrono_literals;

// Whether the window shows rendered entries: text, not only placeholders.
bool shows_text(::Display* x, Window window) {
    XWindowAttributes attributes;
    if (XGetWindowAttributes(x, window, &attributes) == 0 || attributes.map_state != IsViewable) return false;
    XImage* image = XGetImage(x, window, 0, 0, static_cast<unsigned>(attributes.width),
                              static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
    if (image == nullptr) return false;
    long dark = 0, light = 0;
    for (int y = 0; y < attributes.height; ++y) {
        for (int i = 0; i < attributes.width; ++i) {
            const unsigned long p = XGetPixel(image, i, y);
            dark += ((p >> 16) & 0xff) < 100 && ((p >> 8) & 0xff) < 100 && (p & 0xff) < 100 ? 1 : 0;
            light += ((p >> 16) & 0xff) > 200 && ((p >> 8) & 0xff) > 200 && (p & 0xff) > 200 ? 1 : 0;
        }
    }
    XDestroyImage(image);
    // Text on a light page; a window not drawn yet is all black.
    const long area = static_cast<long>(attributes.width) * attributes.height;
    return dark > area / 100 && light > area / 3;
}

TEST(ChatView, KeyboardFocusesALinkAndEnterOrSpaceOpensIt) {
    QOR_E2E_NEED_DISPLAY(qor_webview::e2e::DisplayKind::X11);
    using namespace qor_webview::e2e;
    const auto status = display_status(DisplayKind::X11);
    RunOptions options;
    options.env = status.display->env;
    options.env.emplace_back("GSK_RENDERER", "cairo");
    options.timeout = 90s;
    ::Display* x = open_xtest(options.env);
    ASSERT_NE(x, nullptr);

    RunResult result;
    std::thread program([&] { result = run_program({QOR_CHAT_VIEW_PATH, "--helper", helper_path()}, options); });
    Window window = 0;
    for (auto deadline = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < deadline;) {
        if (window == 0) window = find_window(x, DefaultRootWindow(x), "qor_webview chat view");
        if (window != 0 && shows_text(x, window)) break;
        std::this_thread::sleep_for(100ms);
    }
    const bool shown = window != 0 && shows_text(x, window);
    if (shown) {
        // No window manager: focus it as one would. Tab reaches the first
        // link (entry 1 has none; entry 2, chat-message.html, has one).
        XSetInputFocus(x, window, RevertToParent, CurrentTime);
        for (const char* key : {"Tab", "Return", "space"}) press(x, key);
    }
    if (window != 0) close_window(x, window);
    program.join();
    XCloseDisplay(x);
    ASSERT_TRUE(shown) << "no rendered window\n" << result.err;
    EXPECT_EQ(result.status, 0) << result.command << "\n" << result.err;
    EXPECT_EQ(result.out, "https://issues.example.org/maps/512\nhttps://issues.example.org/maps/512\n") << result.err;
}

}  // namespace
