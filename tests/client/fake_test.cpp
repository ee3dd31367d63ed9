// The client against a stand-in helper that misbehaves on purpose: start-up
// faults, answers that do not fit, processes that crash, hang, close their
// answers or flood their standard error. No display is needed.
#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "qor_webview/client.hpp"
#include "qor_webview/wire.hpp"

namespace qor_webview {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Builds options that run the fake helper from the path the build provides, with QOR_FAKE_MODE
// choosing its misbehaviour. The start and call limits are generous, so only tests that shorten
// them run into a time limit; tests adjust fields on the returned copy before starting.
ClientOptions fake(std::string_view mode) {
    ClientOptions options;
    options.helper = QOR_FAKE_HELPER;
    // Assigning the list leaves exactly this one entry, so a test that needs another variable must
    // add it after calling fake().
    options.environment = {{"QOR_FAKE_MODE", std::string(mode)}};
    options.start_timeout = 10s;
    options.call_timeout = 10s;
    // Only the misbehaving modes ever wait for it.
    options.stop_timeout = 500ms;
    // A sink that drops every line, so chatty modes print nothing; the tests that check forwarded
    // lines install their own.
    options.on_stderr = [](std::string_view) {};
    return options;
}

// Truncates to whole milliseconds, so a check such as EXPECT_GE(took, 300ms) passes only once 300
// full milliseconds have gone by.
Milliseconds since(Clock::time_point start) {
    return std::chrono::duration_cast<Milliseconds>(Clock::now() - start);
}

// Our open descriptors.
std::size_t open_descriptors() {
    // Counts the entries of /proc/self/fd, skipping the two names that start with a dot. The count
    // includes the descriptor the listing itself holds while open, which the return removes: with
    // only the three standard streams open, four entries are seen and 3 is returned.
    std::size_t n = 0;
    DIR* dir = ::opendir("/proc/self/fd");
    while (const dirent* entry = ::readdir(dir)) n += entry->d_name[0] != '.';
    ::closedir(dir);
    return n - 1;  // the listing's own
}

// The processes whose parent is this one, zombies included.
std::vector<int> children() {
    // Each numeric folder in /proc is a process; its stat line gives the parent id, and only
    // processes whose parent is this test program are kept.
    std::vector<int> found;
    const std::string self = std::to_string(::getpid());
    DIR* dir = ::opendir("/proc");
    while (const dirent* entry = ::readdir(dir)) {
        // Skips entries such as "self" whose names do not start with a digit.
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
        std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
        std::string text;
        std::getline(stat, text);
        // pid (comm) state ppid ...; comm may hold spaces and parentheses.
        const auto close = text.rfind(')');
        // A process that ended between readdir and the open yields an empty line, which has no ')'
        // and is skipped.
        if (close == std::string::npos) continue;
        // Skipping ") " starts the stream at the state field, so the next two words read are the
        // state and the parent id.
        std::istringstream rest(text.substr(close + 2));
        std::string state, ppid;
        rest >> state >> ppid;
        if (ppid != self) continue;
        const std::string_view name = entry->d_name;
        int pid = 0;
        // The folder name is the process id; its first character was already checked to be a
        // digit.
        std::from_chars(name.data(), name.data() + name.size(), pid);
        found.push_back(pid);
    }
    ::closedir(dir);
    return found;
}

// Whether `pid` is gone and reaped (a zombie still takes signals).
bool gone(int pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// Returns the error alternative C held by result, or nullptr when result holds a value or an error
// of another kind. The tests check the kind with ASSERT_NE against nullptr and then read that
// kind's fields through the pointer.
template <class C, class T>
const C* error_case(const Expected<T, Error>& result) {
    return result ? nullptr : std::get_if<C>(&result.error().get());
}

// A file in a fresh temporary folder, removed with the folder.
class TempFile {
public:
    // mkdtemp replaces the XXXXXX with a unique suffix and creates the folder. TMPDIR is used only
    // when it is set and not empty, otherwise /tmp.
    TempFile(std::string_view name, std::string_view content, mode_t mode) {
        const char* tmp = std::getenv("TMPDIR");
        std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/qor-client-XXXXXX";
        dir_ = ::mkdtemp(templ.data());
        path_ = dir_ + "/" + std::string(name);
        // The temporary stream writes the bytes unchanged and closes at the end of this statement,
        // so the content is flushed before the mode is set and before any test runs the file.
        std::ofstream(path_, std::ios::binary) << content;
        ::chmod(path_.c_str(), mode);
    }
    // rmdir removes only an empty folder, so the file must be unlinked first.
    ~TempFile() {
        ::unlink(path_.c_str());
        ::rmdir(dir_.c_str());
    }
    const std::string& path() const { return path_; }

private:
    // dir_ is the fresh folder; path_ is the single file inside it.
    std::string dir_, path_;
};

// ---------------------------------------------------------------- start-up

TEST(ClientStart, AMissingExecutableIsAStartErrorNamingIt) {
    ClientOptions options = fake("serve");
    // A path that does not exist, so the helper's own process never starts.
    options.helper = "/nonexistent/qor_webview_helper";
    const auto client = Client::start(options);
    const auto* start = error_case<Error::Start>(client);
    ASSERT_NE(start, nullptr);
    // The message joins the path with the system's error text and errno value.
    EXPECT_EQ(start->message, "cannot run /nonexistent/qor_webview_helper: No such file or directory (os error 2)");
    // children() also counts zombies, so this shows that nothing was left behind for the failed
    // start.
    EXPECT_TRUE(children().empty());
}

TEST(ClientStart, AFileThatCannotBeRunIsAStartError) {
    // The script would answer ready, but mode 0644 has no execute bit, so running it fails with
    // EACCES whatever the content.
    const TempFile file("qor_webview_helper", "#!/bin/sh\necho '{\"type\":\"ready\"}'\n", 0644);
    ClientOptions options = fake("serve");
    options.helper = file.path();
    const auto client = Client::start(options);
    const auto* start = error_case<Error::Start>(client);
    ASSERT_NE(start, nullptr);
    EXPECT_EQ(start->message, "cannot run " + file.path() + ": Permission denied (os error 13)");
}

TEST(ClientStart, AnExecutableForAnotherPlatformIsUnsupported) {
    // An executable file that begins with the ELF magic number but holds only filler after a few
    // header bytes. The client is expected to report this as Unsupported rather than as a Start
    // error.
    const TempFile file("qor_webview_helper", std::string("\x7f" "ELF\x02\x01\x01", 7) + std::string(200, '\x5a'), 0755);
    ClientOptions options = fake("serve");
    options.helper = file.path();
    const auto client = Client::start(options);
    // If the kind differs, the error's text is printed with the failure.
    ASSERT_NE(error_case<Error::Unsupported>(client), nullptr) << client.error().text();
    EXPECT_EQ(client.error().text(), "rendering html is not supported on this platform");
}

TEST(ClientStart, TheLoaderMissingWebKitIsMissingWebKitAndItsLineIsForwarded) {
    std::vector<std::string> lines;
    ClientOptions options = fake("missing-webkit");
    // Collects every forwarded standard-error line so the test can check that the loader's line
    // arrived exactly once.
    options.on_stderr = [&lines](std::string_view line) { lines.emplace_back(line); };
    const auto client = Client::start(options);
    ASSERT_NE(error_case<Error::MissingWebKit>(client), nullptr) << client.error().text();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].find("libwebkit2gtk-4.1.so.0: cannot open shared object file") != std::string::npos);
    EXPECT_TRUE(children().empty());
}

TEST(ClientStart, AnExitBeforeReadyGivesTheStatusAndTheLastWords) {
    const auto client = Client::start(fake("exit"));
    const auto* start = error_case<Error::Start>(client);
    ASSERT_NE(start, nullptr);
    // The fake exits with status 3 before answering; the message carries that status and, after
    // the colon, the fake's parting text.
    EXPECT_EQ(start->message, "the helper exited with status 3 before it was ready: last words");
    EXPECT_TRUE(children().empty());
}

TEST(ClientStart, ASilentHelperIsKilledAtTheTimeLimit) {
    ClientOptions options = fake("silent");
    // Shortened so that the wait for the start-up answer, not the 10 s default, decides the
    // result.
    options.start_timeout = 300ms;
    const auto begun = Clock::now();
    const auto client = Client::start(options);
    const auto took = since(begun);
    const auto* start = error_case<Error::Start>(client);
    ASSERT_NE(start, nullptr);
    EXPECT_EQ(start->message, "no start-up answer within 300 ms");
    EXPECT_GE(took, 300ms);
    // The upper bound leaves room for killing and reaping the silent process after the limit.
    EXPECT_LT(took, 2000ms);
    EXPECT_TRUE(children().empty());
}

TEST(ClientStart, AFirstAnswerOtherThanReadyIsAStartError) {
    const auto client = Client::start(fake("not-ready"));
    const auto* start = error_case<Error::Start>(client);
    ASSERT_NE(start, nullptr);
    // The message quotes the whole first line the helper sent.
    EXPECT_EQ(start->message, R"(the start-up answer was not `ready`: {"type":"text","text":"hello"})");
    EXPECT_TRUE(children().empty());
}

TEST(ClientStart, TheEnvironmentVariableNamesTheHelperWhenNoPathIsGiven) {
    ClientOptions options = fake("serve");
    // An empty helper path makes start fall back to the QOR_WEBVIEW_HELPER variable.
    options.helper.clear();
    ::setenv("QOR_WEBVIEW_HELPER", QOR_FAKE_HELPER, 1);
    auto client = Client::start(options);
    ::unsetenv("QOR_WEBVIEW_HELPER");
    ASSERT_TRUE(client.has_value()) << client.error().text();
    // helper_path() reports the path that was actually resolved.
    EXPECT_EQ(client->helper_path(), QOR_FAKE_HELPER);
    EXPECT_EQ(client->evaluate({}, "yes").value(), "yes");
}

// ------------------------------------------------------------------ answers

TEST(ClientAnswers, EachRequestGetsItsTypedResult) {
    auto client = Client::start(fake("serve"));
    ASSERT_TRUE(client.has_value()) << client.error().text();
    const auto log = client->render_log("<p>x</p>", 600, 2);
    ASSERT_TRUE(log.has_value()) << log.error().text();
    // These values come from the fake's fixed answers in serve mode.
    EXPECT_EQ(log->width, 1.0f);
    ASSERT_EQ(log->bands.size(), 1u);
    EXPECT_EQ(log->bands[0].png.size(), 70u);
    // Bytes 1 to 3 of a PNG signature spell "PNG", so this checks that the decoded picture is PNG
    // data.
    EXPECT_EQ(std::string(log->bands[0].png.begin() + 1, log->bands[0].png.begin() + 4), "PNG");
    EXPECT_EQ(log->links, "[]");
    const auto image = client->render_image("<p>x</p>", 1);
    ASSERT_TRUE(image.has_value()) << image.error().text();
    // The fake sends the same picture to both kinds of request.
    EXPECT_EQ(*image, log->bands[0].png);
    EXPECT_EQ(client->evaluate({"a", "b"}, "the result").value(), "the result");
}

// A braced list as the last argument of a render call is its RenderOptions:
// `{}` the defaults, `{5000ms}` a time limit. A duration, an optional one
// and std::nullopt still work as they did.
TEST(ClientAnswers, BracedOptionsAreTheDefaultsOrATimeLimit) {
    auto client = Client::start(fake("serve"));
    ASSERT_TRUE(client.has_value()) << client.error().text();
    EXPECT_TRUE(client->render_log("<p>x</p>", 600, 2, {}).has_value());
    EXPECT_TRUE(client->render_log("<p>x</p>", 600, 2, {5000ms}).has_value());
    EXPECT_TRUE(client->render_image("<p>x</p>", 1, {}).has_value());
    EXPECT_TRUE(client->render_image("<p>x</p>", 1, {5000ms}).has_value());
    // A plain duration converts to RenderOptions as well.
    EXPECT_TRUE(client->render_log("<p>x</p>", 600, 2, 5s).has_value());
    EXPECT_TRUE(client->render_image("<p>x</p>", 1, std::optional<Milliseconds>(5000ms)).has_value());
    EXPECT_TRUE(client->render_image("<p>x</p>", 1, std::nullopt).has_value());

    // Against a helper that never answers, each waits as long as it says.
    ClientOptions options = fake("ignore-eof");
    // The call limit is what `{}` falls back to, as the expected text below shows. The short stop
    // limit keeps the end of the test brief, since this mode outlives its input.
    options.call_timeout = 150ms;
    options.stop_timeout = 100ms;
    auto silent = Client::start(options);
    ASSERT_TRUE(silent.has_value()) << silent.error().text();
    const auto by_default = silent->render_log("x", 100, 1, {});
    ASSERT_NE(error_case<Error::Call>(by_default), nullptr);
    EXPECT_EQ(by_default.error().text(), "the web view call render_log failed: no answer within 150 ms");
    // timed_out separates a missed time limit from other call errors; the wrong-kind test below
    // expects false for those.
    EXPECT_TRUE(timed_out(by_default.error()));
    const auto limited = silent->render_image("x", 1, {250ms});
    ASSERT_NE(error_case<Error::Call>(limited), nullptr);
    EXPECT_EQ(limited.error().text(), "the web view call render_image failed: no answer within 250 ms");
    EXPECT_TRUE(timed_out(limited.error()));
}

TEST(ClientAnswers, AnAnswerOfTheWrongKindIsACallErrorNamingTheRequest) {
    // In this mode the fake answers each evaluate with an image and each render_log with text.
    auto client = Client::start(fake("wrong-kind"));
    ASSERT_TRUE(client.has_value()) << client.error().text();
    const auto text = client->evaluate({}, "1");
    const auto* call = error_case<Error::Call>(text);
    ASSERT_NE(call, nullptr);
    EXPECT_EQ(call->call, "evaluate");
    EXPECT_EQ(call->message, "the helper answered `image`");
    EXPECT_FALSE(timed_out(text.error()));
    // Two rounds, so that an answer left over from a mismatch would show up as a wrong text in the
    // second one.
    for (int i = 0; i < 2; ++i) {
        const auto log = client->render_log("x", 100, 1);
        call = error_case<Error::Call>(log);
        ASSERT_NE(call, nullptr);
        EXPECT_EQ(log.error().text(), "the web view call render_log failed: the helper answered `text`");
    }
    // Each answer went to its own request: the helper still serves.
    EXPECT_TRUE(client->running());
}

TEST(ClientAnswers, AnUnreadableAnswerIsACallErrorAndTheNextOneStillFits) {
    // The fake's first answer is cut-off JSON. Only the start of the message is compared, because
    // the column number is not fixed.
    auto client = Client::start(fake("garbage"));
    ASSERT_TRUE(client.has_value()) << client.error().text();
    const auto text = client->evaluate({}, "1");
    const auto* call = error_case<Error::Call>(text);
    ASSERT_NE(call, nullptr);
    EXPECT_EQ(call->call, "evaluate");
    EXPECT_TRUE(call->message.starts_with("unreadable answer: EOF while parsing a value at line 1 column "))
        << call->message;
    // This html makes the fake answer with an image whose data is not base64.
    const auto image = client->render_image("bad-base64", 1);
    call = error_case<Error::Call>(image);
    ASSERT_NE(call, nullptr);
    EXPECT_EQ(call->message, "the picture is not valid base64");
}

TEST(ClientAnswers, FailedAnswersBecomeTheErrorOfTheirKind) {
    // The script text chooses which failure the fake reports. Each failure becomes its own Error
    // kind, and all but Start put a fixed prefix before the message.
    auto client = Client::start(fake("fail-each"));
    ASSERT_TRUE(client.has_value()) << client.error().text();
    // A JSON string can carry these quotes only escaped, so the comparisons also check that they
    // come back unescaped.
    const std::string message = "it \"broke\"";
    const auto load = client->evaluate({}, "load");
    ASSERT_NE(error_case<Error::Load>(load), nullptr);
    EXPECT_EQ(load.error().text(), "failed to load the html: " + message);
    const auto script = client->evaluate({}, "script");
    ASSERT_NE(error_case<Error::Script>(script), nullptr);
    EXPECT_EQ(script.error().text(), "failed to measure the html: " + message);
    const auto snapshot = client->evaluate({}, "snapshot");
    ASSERT_NE(error_case<Error::Snapshot>(snapshot), nullptr);
    EXPECT_EQ(snapshot.error().text(), "failed to take a snapshot of the html: " + message);
    const auto start = client->evaluate({}, "start");
    ASSERT_NE(error_case<Error::Start>(start), nullptr);
    // A Start failure from an answer keeps the fake's message as it is, with no prefix.
    EXPECT_EQ(std::get<Error::Start>(start.error().get()).message, message);
}

TEST(ClientAnswers, WhatCannotBeSentIsACallErrorAndNothingIsSent) {
    auto client = Client::start(fake("serve"));
    ASSERT_TRUE(client.has_value()) << client.error().text();
    // Non-finite widths are refused before anything is written to the helper.
    const auto nan_width = client->render_log("x", std::nanf(""), 1);
    ASSERT_NE(error_case<Error::Call>(nan_width), nullptr);
    EXPECT_EQ(nan_width.error().text(), "the web view call render_log failed: the width is not a finite number");
    const auto infinite = client->render_log("x", -std::numeric_limits<float>::infinity(), 1);
    ASSERT_NE(error_case<Error::Call>(infinite), nullptr);
    // The string ends in the middle of a UTF-8 sequence, so the html is refused.
    const auto bad_html = client->render_image("caf\xe9", 1);
    ASSERT_NE(error_case<Error::Call>(bad_html), nullptr);
    EXPECT_EQ(std::get<Error::Call>(bad_html.error().get()).message, "the html is not valid UTF-8");
    const auto bad_script = client->evaluate({"ok", "\xc0\xaf"}, "x");
    ASSERT_NE(error_case<Error::Call>(bad_script), nullptr);
    // Scripts are counted from zero: the second script is the one reported.
    EXPECT_EQ(std::get<Error::Call>(bad_script.error().get()).message, "script 1 is not valid UTF-8");
    // Had anything reached the helper, this answer would be another's.
    EXPECT_EQ(client->evaluate({}, "after").value(), "after");
    // A NaN in the last numeric argument is not refused; only the width is checked.
    EXPECT_TRUE(client->render_log("x", 10, std::nanf("")).has_value());
}

TEST(ClientAnswers, SubmittedRequestsAreCollectedInOrder) {
    auto client = Client::start(fake("serve"));
    ASSERT_TRUE(client.has_value()) << client.error().text();
    // With nothing submitted, collect fails as a Call error named "collect".
    const auto nothing = client->collect(100ms);
    ASSERT_NE(error_case<Error::Call>(nothing), nullptr);
    EXPECT_EQ(std::get<Error::Call>(nothing.error().get()).call, "collect");
    // submit only queues a request; the answers wait until collect takes them.
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(client->submit(protocol::Evaluate{{}, "n" + std::to_string(i)}).has_value());
    ASSERT_TRUE(client->submit(protocol::RenderImage{"x", 1}).has_value());
    // A blocking call in between takes its own answer, not one of those.
    EXPECT_EQ(client->evaluate({}, "between").value(), "between");
    // Six submitted requests are still waiting; the blocking call in between is not counted.
    EXPECT_EQ(client->pending(), 6u);
    // collect returns the answers in the order the requests were submitted.
    for (int i = 0; i < 5; ++i) {
        auto reply = client->collect();
        ASSERT_TRUE(reply.has_value()) << reply.error().text();
        EXPECT_EQ(std::get<ScriptText>(*reply).text, "n" + std::to_string(i));
    }
    auto image = client->collect();
    ASSERT_TRUE(image.has_value());
    EXPECT_TRUE(std::holds_alternative<ImagePicture>(*image));
    EXPECT_EQ(client->pending(), 0u);
}

TEST(ClientAnswers, ACollectThatTimesOutLeavesTheRequestPending) {
    auto client = Client::start(fake("ignore-eof"));
    ASSERT_TRUE(client.has_value()) << client.error().text();
    ASSERT_TRUE(client->submit(protocol::Evaluate{{}, "1"}).has_value());
    const auto begun = Clock::now();
    // The helper never answers, so the whole 150 ms is spent waiting.
    const auto reply = client->collect(150ms);
    EXPECT_GE(since(begun), 150ms);
    const auto* call = error_case<Error::Call>(reply);
    ASSERT_NE(call, nullptr);
    EXPECT_EQ(call->call, "collect");
    EXPECT_EQ(call->message, "no answer within 150 ms");
    EXPECT_TRUE(timed_out(reply.error()));
    // The timed-out request stays queued, so a later collect can still take its answer.
    EXPECT_EQ(client->pending(), 1u);
    EXPECT_TRUE(client->running());
}

TEST(ClientAnswers, ACallThatTimesOutNamesTheRequestAndTheHelperStaysUp) {
    ClientOptions options = fake("ignore-eof");
    options.stop_timeout = 100ms;
    auto client = Client::start(options);
    ASSERT_TRUE(client.has_value()) << client.error().text();
    // The per-call limit of 200 ms replaces the 10 s default and appears in the message.
    const auto text = client->evaluate({}, "1", 200ms);
    ASSERT_NE(error_case<Error::Call>(text), nullptr);
    EXPECT_EQ(text.error().text(), "the web view call evaluate failed: no answer within 200 ms");
    EXPECT_TRUE(client->running());
}

// ---------------------------------------------------------------- processes

TEST(ClientProcess, ACrashGivesStoppedUntilRestart) {
    auto client = Client::start(fake("crash"));
    ASSERT_TRUE(client.has_value()) << client.error().text();
    // The first process id, used after the restart to check that a new process replaced it.
    const int first = client->pid();
    ASSERT_GT(first, 0);
    const auto begun = Clock::now();
    // The fake crashes on this request, and the client must report Stopped well before the 10 s
    // call limit.
    EXPECT_NE(error_case<Error::Stopped>(client->evaluate({}, "1")), nullptr);
    EXPECT_LT(since(begun), 1000ms);
    EXPECT_FALSE(client->running());
    EXPECT_NE(error_case<Error::Stopped>(client->render_image("x", 1)), nullptr);
    // Even submit refuses once the helper is stopped.
    EXPECT_NE(error_case<Error::Stopped>(client->submit(protocol::Evaluate{{}, "1"})), nullptr);
    ASSERT_TRUE(client->restart().has_value());
    EXPECT_TRUE(client->running());
    EXPECT_NE(client->pid(), first);
    // The crashed process has been reaped, not left as a zombie.
    EXPECT_TRUE(gone(first));
}

TEST(ClientProcess, ClosedAnswersGiveStoppedAndTheLiveProcessIsKilled) {
    ClientOptions options = fake("close-answers");
    options.stop_timeout = 200ms;
    std::optional<Client> client;
    {
        auto started = Client::start(options);
        ASSERT_TRUE(started.has_value()) << started.error().text();
        client.emplace(std::move(*started));
    }
    const int pid = client->pid();
    const auto begun = Clock::now();
    EXPECT_NE(error_case<Error::Stopped>(client->evaluate({}, "1")), nullptr);
    EXPECT_LT(since(begun), 1000ms);
    // In this mode the fake closes its answer stream but keeps running, so Stopped does not mean
    // that the process is dead.
    EXPECT_FALSE(gone(pid));  // alive, answers closed
    const auto stopping = Clock::now();
    client.reset();
    // The live process gets the full stop limit before it is killed.
    EXPECT_GE(since(stopping), 200ms);
    EXPECT_LT(since(stopping), 2000ms);
    EXPECT_TRUE(gone(pid));
}

TEST(ClientProcess, AHelperThatOutlivesItsInputIsKilledAfterTheStopLimit) {
    ClientOptions options = fake("ignore-eof");
    options.stop_timeout = 300ms;
    std::optional<Client> client;
    {
        auto started = Client::start(options);
        ASSERT_TRUE(started.has_value()) << started.error().text();
        client.emplace(std::move(*started));
    }
    const int pid = client->pid();
    const auto stopping = Clock::now();
    // The fake ignores its closed input, so stopping waits out the 300 ms stop limit before
    // killing it.
    client.reset();
    EXPECT_GE(since(stopping), 300ms);
    EXPECT_LT(since(stopping), 2000ms);
    EXPECT_TRUE(gone(pid));
    EXPECT_TRUE(children().empty());
}

TEST(ClientProcess, WhilePollFailsAnswersStillComeAndStoppingReapsTheHelper) {
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "the sanitizers' own checks need descriptors that the test takes away";
#endif
    std::optional<Client> client;
    {
        auto started = Client::start(fake("serve"));
        ASSERT_TRUE(started.has_value()) << started.error().text();
        client.emplace(std::move(*started));
    }
    const int pid = client->pid();
    // poll refuses more descriptors than the descriptor limit allows: with a
    // limit of 1, every poll of the reader (answers, standard error and the
    // process) fails with EINVAL from its next turn on.
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    const rlimit saved = limit;
    // Lowered while the client's descriptors are already open; they stay valid and only new ones
    // are refused.
    limit.rlim_cur = 1;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
    for (const char* result : {"first", "second", "third"}) {
        // Each call must still get its own answer while every poll fails.
        const auto text = client->evaluate({}, result);
        ASSERT_TRUE(text.has_value()) << text.error().text();
        EXPECT_EQ(*text, result);
    }
    client.reset();  // must return, with the helper reaped
    // Restored before the checks, since children() must open /proc listings and stat files, which
    // a limit of 1 does not allow.
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_TRUE(gone(pid));
    EXPECT_TRUE(children().empty());
}

TEST(ClientProcess, AHelperThatStopsReadingFailsTheWriteAndIsKilled) {
    auto client = Client::start(fake("no-read"));
    ASSERT_TRUE(client.has_value()) << client.error().text();
    const int pid = client->pid();
    // 4 MiB (4 << 20 bytes); the fake reads none of it, so the write blocks once the pipe is full.
    const std::string big(4 << 20, 'x');  // far more than a pipe holds
    const auto begun = Clock::now();
    // The 300 ms limit also covers writing the request, which is how this call ends, as the
    // expected message shows.
    const auto log = client->render_log(big, 100, 1, 300ms);
    EXPECT_LT(since(begun), 2000ms);
    ASSERT_NE(error_case<Error::Call>(log), nullptr);
    EXPECT_EQ(log.error().text(), "the web view call render_log failed: the helper did not take the request within 300 ms");
    EXPECT_TRUE(timed_out(log.error()));
    // Half a line went out: the helper cannot be trusted with another.
    EXPECT_FALSE(client->running());
    EXPECT_NE(error_case<Error::Stopped>(client->evaluate({}, "1")), nullptr);
    ASSERT_TRUE(client->restart().has_value());
    // restart reaped the killed helper as well.
    EXPECT_TRUE(gone(pid));
}

TEST(ClientProcess, AMovedFromClientIsStopped) {
    auto started = Client::start(fake("serve"));
    ASSERT_TRUE(started.has_value()) << started.error().text();
    Client client = std::move(*started);
    // started still holds a Client, now moved from; calls on it report Stopped rather than
    // reaching the helper.
    EXPECT_NE(error_case<Error::Stopped>(started->evaluate({}, "1")), nullptr);
    EXPECT_FALSE(started->running());
    EXPECT_EQ(client.evaluate({}, "moved").value(), "moved");
}

TEST(ClientProcess, AThousandStartStopCyclesLeaveNoDescriptorOrProcess) {
    const std::size_t descriptors = open_descriptors();
    const auto begun = Clock::now();
    // Every tenth cycle also makes a call, to show that each started helper really serves.
    for (int i = 0; i < 1000; ++i) {
        auto client = Client::start(fake("serve"));
        ASSERT_TRUE(client.has_value()) << i << ": " << client.error().text();
        if (i % 10 == 0) {
            ASSERT_EQ(client->evaluate({}, "c" + std::to_string(i)).value(), "c" + std::to_string(i));
        }
    }
    // Records the loop's total time as a property in the test report.
    RecordProperty("cycles_ms", static_cast<int>(since(begun).count()));
    // Descriptors are counted the same way before and after, so any pipe left open by a cycle
    // would change the count.
    EXPECT_EQ(open_descriptors(), descriptors);
    EXPECT_TRUE(children().empty());
}

// ------------------------------------------------------------ standard error

TEST(ClientStderr, EveryLineArrivesInOrderAndTheHelperNeverWaitsForThem) {
    // The sink is held up until the test lets it go; meanwhile 1.4 MB of
    // standard error must not keep the helper from starting or answering.
    std::mutex mutex;
    // Together with the mutex and the flag, this holds every sink call until the answer has come
    // back.
    std::condition_variable released_cv;
    bool released = false;
    std::vector<std::string> lines;
    ClientOptions options = fake("chatty");
    options.on_stderr = [&](std::string_view line) {
        std::unique_lock lock(mutex);
        // The predicate makes the wait hold through spurious wake-ups and return at once after the
        // release.
        released_cv.wait(lock, [&] { return released; });
        lines.emplace_back(line);
    };
    {
        auto client = Client::start(options);
        ASSERT_TRUE(client.has_value()) << client.error().text();
        // Must return within 5 s even though no standard-error line has been taken yet.
        EXPECT_EQ(client->evaluate({}, "answered", 5s).value(), "answered");
        {
            std::lock_guard lock(mutex);
            // Set under the mutex, so a sink that is about to wait cannot miss the notification.
            released = true;
        }
        released_cv.notify_all();
    }
    // 20000 "before" lines, 20000 "after" lines and "the end": all 40001 lines are delivered by
    // the time the client's scope has closed.
    ASSERT_EQ(lines.size(), 40001u);
    for (int i = 0; i < 20000; ++i) {
        ASSERT_EQ(lines[i], "before " + std::to_string(i) + " " + std::string(60, 'x'));
        ASSERT_EQ(lines[20000 + i], "after " + std::to_string(i));
    }
    EXPECT_EQ(lines.back(), "the end");
}

// ------------------------------------------------------------------ threads

TEST(ClientThreads, CallsFromManyThreadsEachGetTheirOwnAnswer) {
    auto client = Client::start(fake("serve"));
    ASSERT_TRUE(client.has_value()) << client.error().text();
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    // Eight threads make 100 calls each, alternating blocking calls with submit and collect pairs.
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 100; ++i) {
                const std::string expected = "t" + std::to_string(t) + "i" + std::to_string(i);
                if (i % 2 == 0) {
                    // A blocking call must get back exactly its own text even while other threads
                    // share the helper.
                    const auto text = client->evaluate({}, expected);
                    if (!text || *text != expected) ++wrong;
                } else {
                    if (!client->submit(protocol::Evaluate{{}, expected})) ++wrong;
                    // Another thread may collect this one: only the kind is known.
                    const auto reply = client->collect();
                    if (!reply || !std::holds_alternative<ScriptText>(*reply)) ++wrong;
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
    // Each submit was matched by one collect somewhere, so nothing is left queued.
    EXPECT_EQ(client->pending(), 0u);
}

}  // namespace
}  // namespace qor_webview
