// The web processes' sandbox, through the real helper: where they run and
// what they see, the helper where bubblewrap cannot run and where WebKit's
// switch turns the sandbox off, the same pictures either way, and nothing
// left behind.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "fixture.hpp"
#include "real_helper.hpp"
#include "qor_webview/client.hpp"

namespace qor_webview::e2e {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// An entry with a link, CJK text and an emoji.
const char* const entry =
    "<p style=\"font:16px sans-serif\">Deploy <a href=\"https://ci.example/7\">#7</a> 完了 \U0001F680</p>";

// Skips unless there is an X display and bubblewrap can make namespaces on this machine.
#define QOR_NEED_SANDBOX()                                                                        \
    do {                                                                                          \
        QOR_E2E_NEED_DISPLAY(DisplayKind::X11);                                                   \
        if (!sandbox_works()) GTEST_SKIP() << "bubblewrap cannot make namespaces on this machine"; \
    } while (false)

// A client whose helper's log lines are kept.
struct Logged {
    // Shared pointers let the stderr callback and this object share one list and mutex. The mutex
    // guards against the callback running on another thread while has() reads.
    std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
    std::shared_ptr<std::vector<std::string>> lines = std::make_shared<std::vector<std::string>>();

    // Defaults to real_helper(). Log level info is needed so that INFO lines such as the sandbox
    // notice reach on_stderr.
    ClientOptions options(ClientOptions o = real_helper()) const {
        o.rust_log = "info";
        o.on_stderr = [mutex = mutex, lines = lines](std::string_view line) {
            std::lock_guard lock(*mutex);
            lines->emplace_back(line);
        };
        return o;
    }
    // Searches for a substring in any kept line, under the same lock as the callback.
    bool has(std::string_view text) const {
        std::lock_guard lock(*mutex);
        return std::any_of(lines->begin(), lines->end(),
                           [&](const std::string& l) { return l.find(text) != std::string::npos; });
    }
};

// The error_code overload returns an empty string for a missing or unreadable link instead of
// throwing.
std::string link_of(const std::string& path) {
    std::error_code ec;
    return fs::read_symlink(path, ec).string();
}

// The helper's WebKit web processes themselves, not the bubblewrap
// processes around them.
std::vector<pid_t> web_processes(pid_t helper) {
    std::vector<pid_t> out;
    // Keeps only descendants whose executable path ends in WebKitWebProcess.
    for (const pid_t p : descendants(helper))
        if (link_of("/proc/" + std::to_string(p) + "/exe").ends_with("/WebKitWebProcess")) out.push_back(p);
    return out;
}

bool same_namespace(pid_t a, pid_t b, const char* kind) {
    const auto ns = [kind](pid_t p) { return link_of("/proc/" + std::to_string(p) + "/ns/" + kind); };
    // Compares the /proc namespace links of the two processes. An unreadable link gives an empty
    // string, which counts as not the same.
    return !ns(a).empty() && ns(a) == ns(b);
}

Client start(ClientOptions options) {
    auto client = Client::start(std::move(options));
    // Throws so a failed start ends the test with the client's error text.
    if (!client) throw std::runtime_error("the helper did not start: " + client.error().text());
    return std::move(*client);
}

TEST(Sandbox, WebProcessesRunInNamespacesOfTheirOwnWithoutTheHome) {
    QOR_NEED_SANDBOX();
    // A file in the home folder, named with this test's pid, that sandboxed web processes must not
    // see.
    const fs::path secret = fs::path(std::getenv("HOME") ? std::getenv("HOME") : "/root") /
                            ("qor-sandbox-test-" + std::to_string(::getpid()));
    std::ofstream(secret) << "not for entries";
    ASSERT_TRUE(fs::exists(secret));
    Logged log;
    {
        Client client = start(log.options());
        ASSERT_TRUE(client.render_log(entry, 400, 1).has_value());
        EXPECT_FALSE(log.has("without a sandbox"));
        const pid_t helper = client.pid();
        const auto web = web_processes(helper);
        ASSERT_FALSE(web.empty());
        for (const pid_t p : web) {
            EXPECT_FALSE(same_namespace(p, helper, "mnt"));
            EXPECT_FALSE(same_namespace(p, helper, "net"));
            EXPECT_FALSE(same_namespace(p, helper, "pid"));
            const std::string root = "/proc/" + std::to_string(p) + "/root";
            // Its root holds the system's files, but not the user's.
            EXPECT_TRUE(fs::exists(root + "/usr/share")) << root;
            // The same absolute path seen through the web process's root must not exist.
            EXPECT_FALSE(fs::exists(root + secret.string())) << root + secret.string();
        }
    }
    fs::remove(secret);
}

// No namespace can be made (as in a container that forbids them): the
// helper says so once and renders unsandboxed, unless told to insist.
TEST(Sandbox, WhereBubblewrapCannotRunItRendersUnsandboxedOrFailsToStartIfToldTo) {
    QOR_E2E_NEED_DISPLAY(DisplayKind::X11);
    ClientOptions options = real_helper();
    // The helper path points at QOR_NO_NAMESPACES_PATH, with the real helper's path passed in
    // QOR_NO_NAMESPACES_EXEC. Under it, bwrap fails, as the expected warning shows.
    options.helper = QOR_NO_NAMESPACES_PATH;
    options.environment.emplace_back("QOR_NO_NAMESPACES_EXEC", helper_path());
    options.require_sandbox = false;
    Logged log;
    {
        Client client = start(log.options(options));
        const auto picture = client.render_log(entry, 400, 2);
        ASSERT_TRUE(picture.has_value()) << picture.error().text();
        EXPECT_FALSE(picture->bands.empty());
        EXPECT_TRUE(log.has(" WARN qor_webview_helper: web processes run without a sandbox: /usr/bin/bwrap failed"));
        const auto web = web_processes(client.pid());
        ASSERT_FALSE(web.empty());
        // Unsandboxed web processes share the helper's mount namespace.
        for (const pid_t p : web) EXPECT_TRUE(same_namespace(p, client.pid(), "mnt"));
    }
    // With the sandbox required, the same setup must fail at start with an Error::Start that names
    // the reason.
    options.require_sandbox = true;
    const auto refused = Client::start(options);
    ASSERT_FALSE(refused.has_value());
    EXPECT_NE(std::get_if<Error::Start>(&refused.error().get()), nullptr) << refused.error().text();
    EXPECT_NE(refused.error().text().find("web processes cannot be sandboxed"), std::string::npos)
        << refused.error().text();
}

TEST(Sandbox, WebKitsSwitchTurnsItOff) {
    QOR_NEED_SANDBOX();
    ClientOptions options = real_helper();
    options.environment.emplace_back("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1");
    options.require_sandbox = false;
    Logged log;
    {
        Client client = start(log.options(options));
        ASSERT_TRUE(client.render_log(entry, 400, 1).has_value());
        // Turning the sandbox off on purpose is logged at INFO, and no WARN may appear.
        EXPECT_TRUE(log.has(" INFO qor_webview_helper: web processes run without a sandbox: "
                            "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS is set"));
        EXPECT_FALSE(log.has(" WARN "));
        for (const pid_t p : web_processes(client.pid())) EXPECT_TRUE(same_namespace(p, client.pid(), "mnt"));
    }
    options.require_sandbox = true;
    // The switch and a required sandbox cannot be met together, so start fails.
    EXPECT_FALSE(Client::start(options).has_value());
}

// Every band of every entry, byte for byte, at both scales.
TEST(Sandbox, PicturesAreTheSameWithAndWithoutIt) {
    QOR_NEED_SANDBOX();
    std::vector<std::string> entries = {entry};
    for (const char* name : {"bench/corpus/short.html", "bench/corpus/medium.html"}) {
        std::ifstream in(fs::path(QOR_SOURCE_DIR) / name);
        entries.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    ClientOptions unsandboxed = real_helper();
    unsandboxed.environment.emplace_back("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1");
    unsandboxed.require_sandbox = false;
    // a runs sandboxed and b unsandboxed. Every entry is compared band by band at scales 1 and 2,
    // byte for byte, and link lists must also match.
    Client a = start(real_helper());
    Client b = start(unsandboxed);
    for (const auto& html : entries) {
        for (const float scale : {1.0f, 2.0f}) {
            const auto in = a.render_log(html, 600, scale);
            const auto out = b.render_log(html, 600, scale);
            ASSERT_TRUE(in.has_value() && out.has_value());
            ASSERT_EQ(in->bands.size(), out->bands.size());
            for (std::size_t i = 0; i < in->bands.size(); ++i)
                EXPECT_TRUE(in->bands[i].png == out->bands[i].png) << "band " << i << " at scale " << scale;
            EXPECT_EQ(in->links, out->links);
        }
    }
}

// Lists folder names in root that start with `webkit-<pid>-`. The error_code overload makes a
// missing root give an empty list.
std::vector<std::string> traces_of(const fs::path& root, pid_t launcher) {
    std::vector<std::string> out;
    const std::string prefix = "webkit-" + std::to_string(launcher) + "-";
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(root, ec))
        if (e.path().filename().string().starts_with(prefix)) out.push_back(e.path().filename().string());
    return out;
}

fs::path make_trace(const fs::path& root, pid_t launcher) {
    // A folder shaped like WebKit's, whose bwrapinfo.json names the launcher's pid as child-pid.
    const fs::path folder = root / ("webkit-" + std::to_string(launcher) + "-1");
    fs::create_directories(folder);
    std::ofstream(folder / "bwrapinfo.json") << "{\"child-pid\": " << launcher << "}\n";
    return folder;
}

// Polls every 20 ms until done() holds, and returns false once the deadline passes first.
bool within(std::chrono::seconds limit, const std::function<bool()>& done) {
    const auto deadline = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// WebKit leaves a folder for each sandboxed web process: the helper removes
// those whose process ended, its own as it exits, those of helpers that
// were killed when it starts; the client those of a helper it killed.
TEST(Sandbox, NothingIsLeftBehind) {
    QOR_NEED_SANDBOX();
    // A private runtime folder, so only this test's traces are under `.flatpak`.
    char runtime_template[] = "/tmp/qor-runtime-XXXXXX";
    ASSERT_NE(::mkdtemp(runtime_template), nullptr);
    const fs::path runtime = runtime_template;
    const fs::path root = runtime / ".flatpak";
    // A launcher that has ended, and one that runs (this test).
    const pid_t ended = ::fork();
    if (ended == 0) ::_exit(0);
    ASSERT_EQ(::waitpid(ended, nullptr, 0), ended);
    const fs::path stale = make_trace(root, ended);
    const fs::path live = make_trace(root, ::getpid());

    ClientOptions options = real_helper();
    // XDG_RUNTIME_DIR points the helper at the private folder.
    options.environment.emplace_back("XDG_RUNTIME_DIR", runtime.string());
    pid_t helper = -1;
    {
        Client client = start(options);
        helper = client.pid();
        ASSERT_TRUE(client.render_log(entry, 400, 1).has_value());
        // At start the helper removed the ended launcher's trace and kept the one for this running
        // test.
        EXPECT_FALSE(fs::exists(stale));
        EXPECT_TRUE(fs::exists(live));
        EXPECT_EQ(traces_of(root, helper).size(), 1u);
        // Web processes that crash are replaced, and what they left goes.
        for (int round = 0; round < 3; ++round) {
            // Killing the web processes makes the next render fail or start a replacement. Its
            // result is ignored, and the render after it must succeed.
            for (const pid_t p : web_processes(helper)) ::kill(p, SIGKILL);
            (void)client.render_log(entry, 400, 1);
            ASSERT_TRUE(client.render_log(entry, 400, 1).has_value());
        }
        // After three crashes at most two traces remain, so the crashed processes' folders do not
        // pile up.
        EXPECT_LE(traces_of(root, helper).size(), 2u);
    }
    // Once the client is destroyed and the helper exits, none of its traces remain.
    EXPECT_TRUE(traces_of(root, helper).empty());

    {
        Client client = start(options);
        helper = client.pid();
        ASSERT_TRUE(client.render_log(entry, 400, 1).has_value());
        ASSERT_EQ(traces_of(root, helper).size(), 1u);
        ::kill(helper, SIGKILL);
        EXPECT_TRUE(within(std::chrono::seconds(10), [&] { return traces_of(root, helper).empty(); }));
    }
    // This test's own trace stays, because its launcher pid is still running.
    EXPECT_TRUE(fs::exists(live));
    fs::remove_all(runtime);
}

}  // namespace
}  // namespace qor_webview::e2e
