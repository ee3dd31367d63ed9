/*
 * Process helpers for end-to-end tests: a cached probe of whether bubblewrap can run a sandboxed
 * command, a /proc walk for a process's descendants, a search for which of its descriptors refer
 * to the same file as one of ours, and a read of a descriptor's open flags. The detail helpers
 * support spawning children: finding programs on PATH, building a filtered environment with
 * overrides, turning strings into a null-terminated array for exec, and steps for the forked child
 * before exec. Stopping sends SIGTERM, then SIGKILL, and polls waitpid against deadlines, while
 * exited_within reads an exit status without reaping it.
 */
#include "processes.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <map>
#include <thread>

#include "text.hpp"

// child_environment walks the current process environment through this POSIX global.
extern char** environ;

namespace qor_webview::e2e {

using namespace std::chrono_literals;

bool sandbox_works() {
    // The probe runs once, in a thread-safe static initializer, and every later call returns the
    // cached answer.
    static const bool works = [] {
        const pid_t pid = ::fork();
        if (pid == 0) {
            // The child silences its stdio so bwrap's errors stay out of test output; if the exec
            // fails, exit code 127 makes the probe report false.
            const int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(null, 2);
            ::execl("/usr/bin/bwrap", "bwrap", "--die-with-parent", "--unshare-pid", "--unshare-uts",
                    "--unshare-net", "--unshare-ipc", "--ro-bind", "/", "/", "--dev", "/dev", "--proc", "/proc",
                    "--tmpfs", "/tmp", "true", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        int status = 0;
        // True only if the fork succeeded, this child was waited for, and it exited normally with
        // status 0; death by a signal counts as false.
        return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }();
    return works;
}

// Builds a parent-to-child map from every numeric /proc entry, then walks it depth-first from pid;
// the result excludes pid itself and is not sorted.
std::vector<pid_t> descendants(pid_t pid) {
    std::multimap<pid_t, pid_t> children;
    if (DIR* d = ::opendir("/proc")) {
        while (const dirent* e = ::readdir(d)) {
            pid_t child = 0;
            const std::string_view name = e->d_name;
            const auto [ptr, ec] = std::from_chars(name.data(), name.data() + name.size(), child);
            // Non-numeric entries such as "self" are skipped, and the whole name must parse so
            // names like "12abc" are rejected.
            if (ec != std::errc{} || ptr != name.data() + name.size()) continue;
            const std::string stat = detail::read_file("/proc/" + std::string(name) + "/stat");
            // The command name may hold anything; the fields follow its last ')'.
            const auto close = stat.rfind(')');
            // Example: for "42 (a) b) S 7 ...", rfind finds the ')' before " S ", and close + 4
            // lands on the parent field "7".
            if (close == std::string::npos || close + 4 >= stat.size()) continue;
            const char* p = stat.data() + close + 4;  // ") S " then the parent
            pid_t parent = 0;
            if (std::from_chars(p, stat.data() + stat.size(), parent).ec == std::errc{}) {
                children.emplace(parent, child);
            }
        }
        ::closedir(d);
    }
    std::vector<pid_t> out;
    std::vector<pid_t> todo = {pid};
    while (!todo.empty()) {
        const pid_t p = todo.back();
        todo.pop_back();
        const auto [first, last] = children.equal_range(p);
        for (auto it = first; it != last; ++it) {
            out.push_back(it->second);
            todo.push_back(it->second);
        }
    }
    return out;
}

// Matches by device and inode, since stat follows each /proc fd link to its target; returns sorted
// fd numbers, or an empty list if ours is invalid or the directory can't be opened.
std::vector<int> descriptors_on(pid_t pid, int ours) {
    struct stat target {};
    if (::fstat(ours, &target) != 0) return {};
    std::vector<int> out;
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    if (DIR* d = ::opendir(dir.c_str())) {
        while (const dirent* e = ::readdir(d)) {
            const std::string_view name = e->d_name;
            int fd = 0;
            const auto [ptr, ec] = std::from_chars(name.data(), name.data() + name.size(), fd);
            if (ec != std::errc{} || ptr != name.data() + name.size()) continue;
            struct stat st {};
            if (::stat((dir + "/" + std::string(name)).c_str(), &st) != 0) continue;
            if (st.st_dev == target.st_dev && st.st_ino == target.st_ino) out.push_back(fd);
        }
        ::closedir(d);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// The fdinfo flags field is octal, so "flags:\t04002" parses to 2050; returns nullopt when no
// flags line parses.
std::optional<int> descriptor_flags(pid_t pid, int fd) {
    const std::string info = detail::read_file("/proc/" + std::to_string(pid) + "/fdinfo/" + std::to_string(fd));
    for (const auto& line : split_lines(info)) {
        std::string_view l = line;
        if (!l.starts_with("flags:")) continue;
        l.remove_prefix(6);
        while (!l.empty() && (l.front() == ' ' || l.front() == '\t')) l.remove_prefix(1);
        int flags = 0;
        if (std::from_chars(l.data(), l.data() + l.size(), flags, 8).ec == std::errc{}) return flags;
    }
    return std::nullopt;
}

namespace detail {

std::string find_program(std::string_view name) {
    const char* path = std::getenv("PATH");
    // When PATH is unset, a fixed default list is searched; an empty entry means the current
    // directory, and an empty string is returned if nothing executable is found.
    std::string_view dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
    while (!dirs.empty()) {
        const auto colon = dirs.find(':');
        const auto dir = dirs.substr(0, colon);
        dirs = colon == std::string_view::npos ? std::string_view{} : dirs.substr(colon + 1);
        std::string candidate = std::string(dir.empty() ? "." : dir) + "/" + std::string(name);
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return {};
}

// The four dropped names never reach the child unless an override sets them; an override with a
// value replaces any existing entry and moves it to the end, and one holding nullopt only removes
// it.
std::vector<std::string> child_environment(const EnvOverrides& overrides) {
    static constexpr std::array<std::string_view, 4> dropped = {"DISPLAY", "WAYLAND_DISPLAY", "GDK_BACKEND",
                                                                "RUST_LOG"};
    std::vector<std::pair<std::string, std::string>> vars;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string_view entry = *e;
        const auto eq = entry.find('=');
        if (eq == std::string_view::npos) continue;
        const auto name = entry.substr(0, eq);
        if (std::find(dropped.begin(), dropped.end(), name) != dropped.end()) continue;
        vars.emplace_back(std::string(name), std::string(entry.substr(eq + 1)));
    }
    for (const auto& [name, value] : overrides) {
        const std::string& key = name;
        std::erase_if(vars, [&](const auto& v) { return v.first == key; });
        if (value) vars.emplace_back(name, *value);
    }
    std::vector<std::string> out;
    out.reserve(vars.size());
    for (auto& [name, value] : vars) out.push_back(name + "=" + value);
    return out;
}

// The pointers alias the strings' buffers, so the vector must outlive them and not be resized; the
// trailing nullptr ends the array for exec.
std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> out;
    out.reserve(strings.size() + 1);
    for (auto& s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// Runs in the forked child before exec; the getppid check catches a parent that died before the
// death signal was armed.
void child_prepare(pid_t parent) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    // The test program ignores SIGPIPE; a child must start with the defaults.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &dfl, nullptr);
    // The signal mask is inherited across fork and exec, so it is cleared here.
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

// dup2 onto itself would keep close-on-exec.
void child_move_fd(int from, int to) {
    // With distinct descriptors, dup2 gives the target without close-on-exec.
    if (from == to) {
        ::fcntl(to, F_SETFD, 0);
    } else {
        ::dup2(from, to);
    }
}

void child_close_from(unsigned first) {
    if (::close_range(first, ~0U, 0) != 0) {
        // If close_range fails, descriptors are closed one by one up to 4096.
        for (int fd = static_cast<int>(first); fd < 4096; ++fd) ::close(fd);
    }
}

void set_nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Polls every 5 ms; true once reaped or once waitpid fails with something other than EINTR, false
// if the child is still there at the deadline.
bool reap_within(pid_t pid, Duration timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        int status = 0;
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) return true;
        if (r < 0 && errno != EINTR) return true;  // not ours any more
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
}

std::optional<int> exited_within(pid_t pid, Duration timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        siginfo_t info{};
        const int r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
        if (r == 0 && info.si_pid == pid) {
            // WNOWAIT leaves the child waitable for a later reap; a signal death maps to 128 plus
            // its number, so SIGKILL (9) gives 137.
            return info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
        }
        if (r < 0 && errno != EINTR) return std::nullopt;
        if (Clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(5ms);
    }
}

void stop_process(pid_t pid) {
    // Non-positive pids are ignored because kill would then target a process group or every
    // permitted process.
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    if (!reap_within(pid, 5s)) {
        ::kill(pid, SIGKILL);
        reap_within(pid, 5s);
    }
}

}  // namespace detail
}  // namespace qor_webview::e2e
