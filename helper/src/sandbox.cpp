#include "sandbox.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "qor_webview/internal/sandbox_traces.hpp"
#include "qor_webview/protocol.hpp"

extern char** environ;

namespace qor_webview_helper::sandbox {

namespace {

using qor_webview::detail::Fd;
using Clock = std::chrono::steady_clock;

// What bubblewrap may say before it counts as said: its error is one line.
constexpr std::size_t kOutputLimit = 1024;

std::string number(long long value) {
    char buffer[24];
    auto r = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, r.ptr);
}

// Its first line, without bubblewrap's own name before it.
std::string first_line(std::string_view text) {
    text = text.substr(0, text.find('\n'));
    if (text.starts_with("bwrap: ")) text.remove_prefix(7);
    return std::string(text);
}

// A process that has ended but that nobody has reaped yet (its parent gone,
// it waits for an init that may be slow to) counts as ended.
bool running(pid_t pid) {
    if (pid <= 0) return false;
    std::ifstream in("/proc/" + number(pid) + "/stat");
    std::string stat;
    std::getline(in, stat);
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// The pid that WebKit's sandboxed process has outside its namespace, from
// its bwrapinfo.json ("child-pid": N); 0 when it cannot be read.
pid_t child_pid(const std::string& folder) {
    std::ifstream in(folder + "/bwrapinfo.json");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto key = text.find("\"child-pid\"");
    if (key == std::string::npos) return 0;
    auto at = text.find_first_of("0123456789", key);
    if (at == std::string::npos) return 0;
    pid_t pid = 0;
    std::from_chars(text.data() + at, text.data() + text.size(), pid);
    return pid;
}

}  // namespace

bool switched_off(const char* value) noexcept { return value != nullptr && std::strcmp(value, "0") != 0; }

Check Check::start(const char* switch_value, const char* program) {
    Check check;
    if (switched_off(switch_value)) {
        check.known_ = Decision{false, std::string(kWebKitSwitch) + " is set", true};
        return check;
    }
    if (::access(program, X_OK) != 0) {
        check.known_ = Decision{false, std::string("cannot run ") + program + ": " +
                                           qor_webview::protocol::os_error_text(errno)};
        return check;
    }
    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC) != 0) {
        check.known_ = Decision{false, "cannot make a pipe: " + qor_webview::protocol::os_error_text(errno)};
        return check;
    }
    Fd read_end(pipe[0]), write_end(pipe[1]);

    // The namespaces and mounts WebKit asks for a web process; the program
    // run inside is the root's own `true`.
    std::vector<const char*> argv = {program,         "--die-with-parent", "--unshare-pid", "--unshare-uts",
                                     "--unshare-net", "--unshare-ipc",     "--ro-bind",     "/",
                                     "/",             "--dev",             "/dev",          "--proc",
                                     "/proc",         "--tmpfs",           "/tmp",          "true",
                                     nullptr};
    const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const pid_t parent = ::getpid();
    // Forked rather than spawned, to tie bubblewrap's life to the helper's:
    // a helper killed while it checks must not leave a bubblewrap waiting
    // for ever on a child that was killed with it.
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Only calls that are safe in the child of a threaded process.
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(127);
        if (null < 0 || ::dup2(null, 0) < 0 || ::dup2(write_end.get(), 1) < 0 || ::dup2(write_end.get(), 2) < 0)
            ::_exit(127);
        ::close_range(3, ~0U, 0);
        ::execve(program, const_cast<char* const*>(argv.data()), environ);
        static constexpr char message[] = "cannot run it\n";
        (void)!::write(2, message, sizeof message - 1);
        ::_exit(127);
    }
    const int fork_error = errno;
    if (null >= 0) ::close(null);
    if (pid < 0) {
        check.known_ =
            Decision{false, std::string("cannot run ") + program + ": " + qor_webview::protocol::os_error_text(fork_error)};
        return check;
    }
    check.pid_ = pid;
    check.output_ = std::move(read_end);
    return check;
}

Check::~Check() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

Decision Check::finish(std::chrono::milliseconds limit) {
    if (known_) return *std::exchange(known_, std::nullopt);
    const auto deadline = Clock::now() + limit;
    const auto left_ms = [&] {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        return static_cast<int>(left < 0 ? 0 : left);
    };
    // Its output until the end of it, which comes when bubblewrap and what
    // it ran have ended.
    std::string said;
    bool timed_out = false;
    while (output_) {
        pollfd ready{output_.get(), POLLIN, 0};
        const int n = ::poll(&ready, 1, left_ms());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            timed_out = true;
            break;
        }
        char buffer[512];
        const ssize_t got = ::read(output_.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        if (said.size() < kOutputLimit) said.append(buffer, static_cast<std::size_t>(got));
    }
    output_.reset();
    int status = 0;
    pid_t reaped = 0;
    while (!timed_out && (reaped = ::waitpid(pid_, &status, WNOHANG)) == 0) {
        if (left_ms() == 0) {
            timed_out = true;
            break;
        }
        ::usleep(1000);
    }
    if (timed_out || reaped < 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
        return {false, timed_out ? std::string(kBubblewrap) + " did not end within " + number(limit.count()) + " ms"
                                 : std::string("lost ") + kBubblewrap};
    }
    pid_ = -1;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {true, {}};
    std::string reason = WIFEXITED(status) ? std::string(kBubblewrap) + " failed (status " +
                                                 number(WEXITSTATUS(status)) + ")"
                                           : std::string(kBubblewrap) + " was killed by signal " +
                                                 number(WTERMSIG(status));
    if (auto line = first_line(said); !line.empty()) reason += ": " + line;
    return {false, std::move(reason)};
}

std::string info_root(std::string_view runtime_dir) { return std::string(runtime_dir) + "/.flatpak"; }

int sweep(const std::string& root, pid_t self, bool all_of_self) {
    int removed = 0;
    for (const auto& name : qor_webview::detail::folder_entries(root)) {
        const auto launcher = qor_webview::detail::sandbox_trace_launcher(name);
        if (!launcher) continue;
        const std::string folder = root + "/" + name;
        bool ended = false;
        if (*launcher == self) {
            // One whose file is not written yet is being launched.
            const pid_t child = all_of_self ? 0 : child_pid(folder);
            ended = all_of_self || (child > 0 && !running(child));
        } else {
            ended = !running(*launcher);
        }
        if (ended && qor_webview::detail::remove_sandbox_trace(folder)) ++removed;
    }
    return removed;
}

}  // namespace qor_webview_helper::sandbox
