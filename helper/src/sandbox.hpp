// Whether WebKit's web processes run under bubblewrap, and the traces that
// they leave. Neither GTK nor WebKit is needed here.
//
// WebKit runs bubblewrap without asking whether it works, and when it does
// not, launching a web process ends the whole helper. So the helper tries it
// first, with the namespaces and mounts WebKit asks for, and turns the
// sandbox on only when that worked.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "qor_webview/internal/fd.hpp"

namespace qor_webview_helper::sandbox {

// Where WebKit runs bubblewrap from: fixed when WebKit was built, never
// looked up on the PATH.
inline constexpr const char* kBubblewrap = "/usr/bin/bwrap";
// WebKit's own switch: set to anything but "0", no sandbox.
inline constexpr const char* kWebKitSwitch = "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS";
// Set to "1" by a parent that must not have entries rendered unsandboxed:
// then a helper that cannot sandbox fails to start.
inline constexpr const char* kRequire = "QOR_WEBVIEW_REQUIRE_SANDBOX";

// How long the check may take before it counts as failed.
inline constexpr std::chrono::milliseconds kCheckLimit{5000};

struct Decision {
    bool sandboxed = false;
    // Why not, when not: for the log and for a start error.
    std::string reason;
    // WebKit's switch turned it off: the parent's choice, not a failure.
    bool switched_off = false;
};

// Whether the environment value of WebKit's switch turns the sandbox off.
bool switched_off(const char* value) noexcept;

// The check: bubblewrap run once, in the background, while the helper
// starts GTK.
class Check {
public:
    // Starts it, unless WebKit's switch is set (`switch_value`, the
    // environment's). `program` is bubblewrap's path.
    static Check start(const char* switch_value, const char* program = kBubblewrap);
    Check(Check&&) = default;
    Check& operator=(Check&&) = default;
    ~Check();

    // Waits for its end, at most `limit` from now; past it, bubblewrap is
    // killed and the check has failed.
    Decision finish(std::chrono::milliseconds limit = kCheckLimit);

private:
    Check() = default;
    pid_t pid_ = -1;
    qor_webview::detail::Fd output_;  // what bubblewrap says, for the reason
    std::optional<Decision> known_;   // decided without running it
};

// The folder where WebKit leaves one folder per sandboxed process, named
// "webkit-PID-N" after the process that launched it, with a
// bwrapinfo.json that it never removes: `runtime_dir`/.flatpak.
std::string info_root(std::string_view runtime_dir);

// Removes, under `root`, the folders of WebKit processes that have ended:
// those of `self` whose sandboxed process has ended (all of them when
// `all_of_self`), and those of any launcher that is no longer running,
// which nobody can use again (a helper that was killed leaves them).
// Returns how many went.
int sweep(const std::string& root, pid_t self, bool all_of_self);

}  // namespace qor_webview_helper::sandbox
