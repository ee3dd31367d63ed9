// Real key presses through the X server's XTEST extension, as a user's
// keyboard sends them, and the timelines' windows found by their titles.
// Include it after the others: Xlib's macros (None, Status, Bool) would
// rename theirs.
#pragma once

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#undef None
#undef Status
#undef Bool

#include <cstring>
#include <string>

namespace qor_webview::e2e {

// The top-level window with that title, 0 if there is none yet.
inline Window find_window(::Display* x, Window under, const char* title) {
    char* name = nullptr;
    if (XFetchName(x, under, &name) != 0 && name != nullptr) {
        const bool found = std::strcmp(name, title) == 0;
        XFree(name);
        if (found) return under;
    }
    Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    if (XQueryTree(x, under, &root, &parent, &children, &count) == 0) return 0;
    Window found = 0;
    for (unsigned i = 0; i < count && found == 0; ++i) found = find_window(x, children[i], title);
    if (children != nullptr) XFree(children);
    return found;
}

// A connection to the X server of `env` (its DISPLAY) that has XTEST;
// null, the test failed, when there is none.
inline ::Display* open_xtest(const EnvOverrides& env) {
    std::string name;
    for (const auto& [variable, value] : env)
        if (variable == "DISPLAY" && value) name = *value;
    ::Display* x = XOpenDisplay(name.c_str());
    int event = 0, error = 0, major = 0, minor = 0;
    if (x == nullptr || !XTestQueryExtension(x, &event, &error, &major, &minor)) {
        ADD_FAILURE() << "no X server with XTEST at " << name;
        if (x != nullptr) XCloseDisplay(x);
        return nullptr;
    }
    return x;
}

// Closes the window as a window manager closes it: after what was sent
// before, in order.
inline void close_window(::Display* x, Window window) {
    XEvent close{};
    close.xclient.type = ClientMessage;
    close.xclient.window = window;
    close.xclient.message_type = XInternAtom(x, "WM_PROTOCOLS", False);
    close.xclient.format = 32;
    close.xclient.data.l[0] = static_cast<long>(XInternAtom(x, "WM_DELETE_WINDOW", False));
    close.xclient.data.l[1] = CurrentTime;
    XSendEvent(x, window, False, NoEventMask, &close);
    XSync(x, False);
}

inline void press(::Display* x, const char* key) {
    const KeyCode code = XKeysymToKeycode(x, XStringToKeysym(key));
    XTestFakeKeyEvent(x, code, True, CurrentTime);
    XTestFakeKeyEvent(x, code, False, CurrentTime);
    XSync(x, False);
}

}  // namespace qor_webview::e2e
