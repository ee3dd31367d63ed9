// What WebKit leaves behind for each web process it runs in its sandbox: a
// folder "webkit-PID-N" (PID: the process that launched it) with a
// bwrapinfo.json, under .flatpak in the user's runtime folder. WebKit never
// removes them. The helper removes its own as its web processes end and
// when it exits; the client removes those of a helper that was killed.
// Header-only, as the library and the helper each compile their own copy.
#pragma once

#include <dirent.h>
#include <sys/types.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qor_webview::detail {

// The folder that holds them, as GLib finds the runtime folder: from
// XDG_RUNTIME_DIR, else the cache folder (XDG_CACHE_HOME, else HOME/.cache).
// Empty when none can be told.
inline std::string sandbox_traces_root(const char* runtime_dir, const char* cache_home, const char* home) {
    if (runtime_dir != nullptr && *runtime_dir != '\0') return std::string(runtime_dir) + "/.flatpak";
    if (cache_home != nullptr && *cache_home == '/') return std::string(cache_home) + "/.flatpak";
    if (home != nullptr && *home == '/') return std::string(home) + "/.cache/.flatpak";
    return {};
}

// The launcher's process id, when `name` is one of those folders' names.
inline std::optional<pid_t> sandbox_trace_launcher(std::string_view name) {
    if (!name.starts_with("webkit-")) return std::nullopt;
    const char* first = name.data() + 7;
    const char* last = name.data() + name.size();
    pid_t launcher = 0;
    auto [dash, ec] = std::from_chars(first, last, launcher);
    if (ec != std::errc() || dash == first || dash == last || *dash != '-' || launcher <= 0) return std::nullopt;
    std::uint64_t serial = 0;
    auto [end, ec2] = std::from_chars(dash + 1, last, serial);
    if (ec2 != std::errc() || end != last || end == dash + 1) return std::nullopt;
    return launcher;
}

// The names of the entries of a folder, "." and ".." left out.
inline std::vector<std::string> folder_entries(const std::string& folder) {
    std::vector<std::string> names;
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return names;
    while (const dirent* e = ::readdir(dir)) {
        const std::string_view name = e->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    ::closedir(dir);
    return names;
}

// Removes the folder when it holds bwrapinfo.json and nothing else: WebKit's
// and nobody else's.
inline bool remove_sandbox_trace(const std::string& folder) {
    const auto names = folder_entries(folder);
    if (names.size() > 1 || (names.size() == 1 && names[0] != "bwrapinfo.json")) return false;
    if (!names.empty()) ::unlink((folder + "/bwrapinfo.json").c_str());
    return ::rmdir(folder.c_str()) == 0;
}

// Removes those of processes that `launcher` launched; returns how many.
inline int remove_sandbox_traces_of(const std::string& root, pid_t launcher) {
    int removed = 0;
    if (root.empty()) return removed;
    for (const auto& name : folder_entries(root))
        if (sandbox_trace_launcher(name) == launcher && remove_sandbox_trace(root + "/" + name)) ++removed;
    return removed;
}

}  // namespace qor_webview::detail
