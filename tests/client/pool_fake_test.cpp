// The pool against the stand-in helper, under the sanitizers: calls from
// several threads at once, helpers that cannot start, that die on every
// request or while warming up, that stop reading or hang; and the pool's
// lifetime: moved over, destroyed from a callback, beside a blocking call
// and with helpers busy, and where callbacks are destroyed.
#include <poll.h>
#include <signal.h>
#include <stdlib.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "qor_webview/pool.hpp"
#include "qor_webview/protocol.hpp"

namespace qor_webview {
namespace {

using namespace std::chrono_literals;

PoolOptions fake_pool(std::string_view mode, std::size_t helpers) {
    PoolOptions options;
    options.client.helper = QOR_FAKE_HELPER;
    options.client.environment = {{"QOR_FAKE_MODE", std::string(mode)}};
    options.client.start_timeout = 10s;
    options.client.call_timeout = 10s;
    options.client.stop_timeout = 500ms;
    options.client.on_stderr = [](std::string_view) {};
    options.max_helpers = helpers;
    return options;
}

using Clock = std::chrono::steady_clock;

// Dispatches until `done` holds or `limit` passes; false then.
bool pump(Pool& pool, const std::function<bool()>& done, Clock::duration limit = 20s) {
    const auto deadline = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() >= deadline) return false;
        pollfd ready{pool.fd(), POLLIN, 0};
        ::poll(&ready, 1, 20);
        pool.dispatch();
    }
    return true;
}

bool eventually(const std::function<bool()>& done, Clock::duration limit = 10s) {
    const auto deadline = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// What the stand-in helpers of a test were asked and answered.
struct Records {
    std::filesystem::path folder;
    Records() {
        std::string name = (std::filesystem::temp_directory_path() / "qor-pool-XXXXXX").string();
        folder = ::mkdtemp(name.data());
    }
    Records(const Records&) = delete;
    Records& operator=(const Records&) = delete;
    ~Records() { std::filesystem::remove_all(folder); }

    void attach(PoolOptions& options) const { options.client.environment.emplace_back("QOR_FAKE_RECORD", folder.string()); }
    // Lines that start with `what` and hold `text`, over every helper.
    int count(std::string_view what, std::string_view text = {}) const {
        int n = 0;
        for (const auto& file : std::filesystem::directory_iterator(folder)) {
            std::ifstream in(file.path());
            for (std::string line; std::getline(in, line);)
                n += line.starts_with(what) && line.find(text) != std::string::npos;
        }
        return n;
    }
};

// Where an object captured by a callback was destroyed.
struct Mark {
    std::atomic<std::thread::id>* where;
    explicit Mark(std::atomic<std::thread::id>* w) : where(w) {}
    Mark(const Mark&) = delete;
    Mark& operator=(const Mark&) = delete;
    ~Mark() { *where = std::this_thread::get_id(); }
};

TEST(PoolFake, CallsFromSeveralThreadsAllCompleteOnTheDispatchingOne) {
    auto pool = Pool::start(fake_pool("serve", 2));
    ASSERT_TRUE(pool.has_value()) << pool.error().text();
    std::atomic<int> good{0}, bad{0};
    const auto dispatcher = std::this_thread::get_id();
    std::atomic<bool> elsewhere{false};
    const auto count = [&](bool ok) {
        (ok ? good : bad)++;
        if (std::this_thread::get_id() != dispatcher) elsewhere = true;
    };
    std::vector<std::thread> callers;
    for (int t = 0; t < 4; ++t) {
        callers.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                CallOptions options;
                options.priority = i % 3;
                if (i % 3 == 0)
                    pool->render_image_async("<p>x</p>", 1, [&](auto png) { count(png && !png->empty()); }, options);
                else if (i % 3 == 1)
                    pool->evaluate_async({}, "'t" + std::to_string(t) + "'",
                                         [&, t](auto text) { count(text && *text == "'t" + std::to_string(t) + "'"); },
                                         options);
                else
                    pool->render_log_async("<p>x</p>", 300, 1, [&](auto log) { count(log && log->bands.size() == 1); },
                                           options);
            }
        });
    }
    for (auto& c : callers) c.join();
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (good + bad < 200 && std::chrono::steady_clock::now() < deadline) {
        pollfd ready{pool->fd(), POLLIN, 0};
        ::poll(&ready, 1, 100);
        pool->dispatch();
    }
    EXPECT_EQ(good, 200);
    EXPECT_EQ(bad, 0);
    EXPECT_FALSE(elsewhere);
    // Destroyed with calls still waiting: their callbacks never run.
    for (int i = 0; i < 100; ++i) pool->render_log_async("<p>x</p>", 300, 1, [&](auto) { count(false); });
}

TEST(PoolFake, AHelperThatCannotStartFailsTheCallsWithItsReason) {
    auto pool = Pool::start(fake_pool("exit", 2));
    ASSERT_TRUE(pool.has_value()) << pool.error().text();
    for (int attempt = 0; attempt < 2; ++attempt) {  // and once more after the pause between tries
        const auto log = pool->render_log("<p>x</p>", 300, 1);
        ASSERT_FALSE(log.has_value());
        EXPECT_TRUE(log.error().is<Error::Start>()) << log.error().text();
        EXPECT_NE(log.error().text().find("exited with status 3"), std::string::npos) << log.error().text();
    }
    auto nowhere = fake_pool("serve", 1);
    nowhere.client.helper = "/nonexistent/qor_webview_helper";
    const auto none = Pool::start(nowhere);  // said at once, not by every call
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error().text(), Error(Error::Start{"cannot run /nonexistent/qor_webview_helper: " +
                                                      protocol::os_error_text(ENOENT)})
                                       .text());
}

TEST(PoolFake, OnAHelperThatDiesOnEveryRequestCallsEndStopped) {
    auto pool = Pool::start(fake_pool("crash", 1));
    ASSERT_TRUE(pool.has_value()) << pool.error().text();
    // A render request is given to a second helper, then gives up.
    const auto log = pool->render_log("<p>x</p>", 300, 1);
    ASSERT_FALSE(log.has_value());
    EXPECT_TRUE(log.error().is<Error::Stopped>()) << log.error().text();
    const auto text = pool->evaluate({}, "1");
    ASSERT_FALSE(text.has_value());
    EXPECT_TRUE(text.error().is<Error::Stopped>()) << text.error().text();
}

TEST(PoolFake, AHelperThatDiesWhileWarmingUpIsStartedAgainAndCallsEndInTheirTime) {
    auto options = fake_pool("exit-when-ready", 1);
    options.warm_scales = {1, 2, 3};
    auto pool = Pool::start(std::move(options));
    ASSERT_TRUE(pool.has_value()) << pool.error().text();
    CallOptions call;
    call.timeout = 1500ms;
    const auto log = pool->render_log("<p>x</p>", 300, 1, call);
    ASSERT_FALSE(log.has_value());
    EXPECT_TRUE(log.error().is<Error::Call>()) << log.error().text();
}

TEST(PoolFake, MovingOverARunningPoolEndsItAndTakesTheOther) {
    auto a = Pool::start(fake_pool("serve", 1));
    auto b = Pool::start(fake_pool("serve", 1));
    ASSERT_TRUE(a && b);
    int ran = 0;
    a->render_log_async("<p>hang-here</p>", 300, 1, [&ran](auto) { ++ran; });
    *a = std::move(*b);  // once ended the program: a running scheduler thread dropped
    const auto log = a->render_log("<p>x</p>", 300, 1);
    EXPECT_TRUE(log.has_value()) << log.error().text();
    a->dispatch();
    EXPECT_EQ(ran, 0);
}

TEST(PoolFake, DestroyedFromItsOwnCallbackOrBesideABlockingCall) {
    std::optional<Pool> pool(*Pool::start(fake_pool("serve", 1)));
    int ran = 0, nested = -1;
    for (int i = 0; i < 5; ++i)
        pool->render_log_async("<p>x</p>", 300, 1, [&](auto) {
            ++ran;
            nested = static_cast<int>(pool->dispatch());  // completions run one dispatch at a time
            pool.reset();
        });
    ASSERT_TRUE(eventually([&] { return pool->status().in_flight == 0 && pool->status().waiting == 0; }));
    pollfd ready{pool->fd(), POLLIN, 0};
    ASSERT_EQ(::poll(&ready, 1, 5000), 1);
    std::this_thread::sleep_for(100ms);  // all five completed
    Pool& p = *pool;
    EXPECT_EQ(p.dispatch(), 1u);  // the first callback ended the pool: the other four are dropped
    EXPECT_EQ(ran, 1);
    EXPECT_EQ(nested, 0);
    EXPECT_FALSE(pool.has_value());

    // A blocking call on another thread returns when the pool goes.
    auto options = fake_pool("ignore-eof", 1);
    options.client.call_timeout = 30s;
    pool.emplace(*Pool::start(std::move(options)));
    std::optional<Expected<LogPicture, Error>> blocked;
    std::thread caller([&] { blocked.emplace(pool->render_log("<p>x</p>", 300, 1)); });
    ASSERT_TRUE(eventually([&] { return pool->status().in_flight == 1; }));
    pool.reset();
    caller.join();
    ASSERT_TRUE(blocked.has_value());
    ASSERT_FALSE(blocked->has_value());
    EXPECT_TRUE(blocked->error().is<Error::Stopped>()) << blocked->error().text();
}

TEST(PoolFake, ACallbackMayCallCancelAndReorderAndEachCallEndsOnce) {
    auto options = fake_pool("serve", 1);
    options.in_flight = 1;
    options.client.environment.emplace_back("QOR_FAKE_DELAY_MS", "50");
    auto pool = Pool::start(std::move(options));
    ASSERT_TRUE(pool.has_value());
    std::vector<std::string> order;
    std::vector<CallHandle> later;
    const auto note = [&order](std::string name) {
        return [&order, name](Expected<std::string, Error> text) { order.push_back(text ? name : "failed " + name); };
    };
    pool->evaluate_async({}, "1", [&](Expected<std::string, Error>) {
        order.push_back("first");
        later.push_back(pool->evaluate_async({}, "2", note("b")));
        while (!later[0].written()) std::this_thread::sleep_for(1ms);  // the others wait behind it
        later.push_back(pool->evaluate_async({}, "3", note("c")));
        later.push_back(pool->evaluate_async({}, "4", note("d")));
        later.push_back(pool->evaluate_async({}, "5", note("e")));
        EXPECT_TRUE(later[1].cancel());
        EXPECT_TRUE(later[3].set_priority(5));
    });
    ASSERT_TRUE(pump(*pool, [&] { return order.size() == 4; }));
    std::this_thread::sleep_for(200ms);
    pool->dispatch();
    EXPECT_EQ(order, (std::vector<std::string>{"first", "b", "e", "d"}));
    EXPECT_FALSE(later[1].pending());
}

TEST(PoolFake, DestroyingReturnsAtOnceAndTheBusyHelpersAreStillReaped) {
    // Helpers that ignore the end of their input and SIGTERM, with long
    // stop and start limits: a destructor that waited for them would take
    // ten seconds.
    auto options = fake_pool("ignore-eof", 2);
    options.min_helpers = 2;
    options.client.stop_timeout = 10s;
    std::optional<Pool> pool(*Pool::start(std::move(options)));
    for (int i = 0; i < 6; ++i) pool->render_log_async("<p>x</p>", 300, 1, [](auto) {});
    ASSERT_TRUE(eventually([&] { return pool->status().in_flight == 4; }));
    const auto pids = pool->status().pids;
    ASSERT_EQ(pids.size(), 2u);
    Records records;
    auto starting = fake_pool("silent", 1);  // never ready
    starting.client.start_timeout = 30s;
    records.attach(starting);
    std::optional<Pool> still_starting(*Pool::start(std::move(starting)));
    ASSERT_TRUE(eventually([&] { return records.count("silent") == 1; }));
    int silent = 0;
    for (const auto& file : std::filesystem::directory_iterator(records.folder)) silent = std::stoi(file.path().filename().string());

    const auto t0 = Clock::now();
    pool.reset();
    still_starting.reset();
    EXPECT_LT(Clock::now() - t0, 1s);
    // Killed and reaped in the background: the process ids are gone.
    EXPECT_TRUE(eventually([&] {
        return std::all_of(pids.begin(), pids.end(), [](int pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; });
    }));
    // The one still starting too, long before its start time limit.
    EXPECT_TRUE(eventually([&] { return ::kill(silent, 0) != 0 && errno == ESRCH; }, 5s));
}

TEST(PoolFake, CallbacksAreDestroyedOnTheApplicationsThread) {
    auto options = fake_pool("serve", 1);
    options.client.environment.emplace_back("QOR_FAKE_DELAY_MS", "300");
    auto pool = Pool::start(std::move(options));
    ASSERT_TRUE(pool.has_value());
    std::atomic<std::thread::id> cancelled{}, dropped{}, never_written{};
    auto a = pool->render_log_async("<p>a</p>", 300, 1, [m = std::make_shared<Mark>(&cancelled)](auto) {});
    auto b = pool->render_log_async("<p>b</p>", 300, 1, [m = std::make_shared<Mark>(&dropped)](auto) {});
    auto c = pool->render_log_async("<p>c</p>", 300, 1, [m = std::make_shared<Mark>(&never_written)](auto) {});
    ASSERT_TRUE(eventually([&] { return a.written() && b.written(); }));
    EXPECT_FALSE(c.written());
    EXPECT_TRUE(c.cancel());
    EXPECT_FALSE(c.written());
    EXPECT_EQ(never_written.load(), std::this_thread::get_id());
    // Written, its answer still to come: released by cancel(), not when
    // the answer comes on the pool's thread.
    EXPECT_TRUE(a.cancel());
    EXPECT_EQ(cancelled.load(), std::this_thread::get_id());
    EXPECT_TRUE(b.pending());
    std::thread([&] { Pool gone = std::move(*pool); }).join();
    EXPECT_NE(dropped.load(), std::thread::id{});
    EXPECT_NE(dropped.load(), std::this_thread::get_id());  // the destroying thread, an application's
    EXPECT_FALSE(b.pending());
    EXPECT_FALSE(b.cancel() && b.pending());
}

TEST(PoolFake, AHelperThatStopsReadingStillDeliversWhatItAnswered) {
    Records records;
    auto options = fake_pool("close-input-then-answer", 1);
    records.attach(options);
    auto pool = Pool::start(std::move(options));
    ASSERT_TRUE(pool.has_value());
    std::optional<Expected<LogPicture, Error>> log;
    pool->render_log_async("<p>only once</p>", 300, 1, [&](auto result) { log.emplace(std::move(result)); });
    ASSERT_TRUE(eventually([&] { return records.count("got", "only once") == 1; }));
    std::this_thread::sleep_for(50ms);  // its input is closed now
    pool->warm_up(2);                  // a write that fails while the answer is still to come
    ASSERT_TRUE(pump(*pool, [&] { return log.has_value(); }));
    EXPECT_TRUE(log->has_value()) << log->error().text();
    EXPECT_EQ(records.count("got", "only once"), 1);  // not rendered again elsewhere
    EXPECT_EQ(pool->status().given_again, 0u);
}

TEST(PoolFake, HelpersThatDieAtStartAreGivenUpOnAndTheWaitingCallsEnd) {
    Records records;
    auto options = fake_pool("exit-when-ready", 2);
    options.warm_scales = {1, 2};  // they die while warming up: no call is ever written
    records.attach(options);
    auto pool = Pool::start(std::move(options));
    ASSERT_TRUE(pool.has_value());
    int stopped = 0, other = 0;
    for (int i = 0; i < 3; ++i)
        pool->render_log_async("<p>x</p>", 300, 1, [&](Expected<LogPicture, Error> log) {
            (!log && log.error().is<Error::Stopped>() ? stopped : other)++;
        });
    EXPECT_TRUE(pump(*pool, [&] { return stopped + other == 3; }));
    EXPECT_EQ(stopped, 3);
    ASSERT_TRUE(eventually([&] { return pool->status().helpers == 0; }));  // a start under way has ended too
    const int starts = records.count("start");
    EXPECT_GE(starts, 5);
    EXPECT_LE(starts, 7);  // once over a thousand in five seconds
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(records.count("start"), starts);  // given up: nothing starts until the next call
    const auto next = pool->render_log("<p>x</p>", 300, 1);
    EXPECT_FALSE(next.has_value());
    EXPECT_GT(records.count("start"), starts);
}

TEST(PoolFake, AHelperPastATimeLimitIsReplacedAndNoCallWaitsForever) {
    auto options = fake_pool("serve", 1);
    options.in_flight = 1;
    auto pool = Pool::start(std::move(options));
    ASSERT_TRUE(pool.has_value());
    CallOptions short_limit;
    short_limit.timeout = 1s;
    std::vector<std::optional<Expected<LogPicture, Error>>> results(4);
    pool->render_log_async("<p>hang-here</p>", 300, 1, [&](auto r) { results[0].emplace(std::move(r)); }, short_limit);
    for (int i = 1; i < 3; ++i)
        pool->render_log_async("<p>x</p>", 300, 1, [&, i](auto r) { results[i].emplace(std::move(r)); });
    CallOptions impatient;
    impatient.wait_timeout = 300ms;
    pool->render_log_async("<p>x</p>", 300, 1, [&](auto r) { results[3].emplace(std::move(r)); }, impatient);
    ASSERT_TRUE(pump(*pool, [&] { return std::all_of(results.begin(), results.end(), [](auto& r) { return r.has_value(); }); }));
    ASSERT_FALSE(results[0]->has_value());
    EXPECT_EQ(results[0]->error().text(), Error(Error::Call{"render_log", "no answer within 1000 ms"}).text());
    EXPECT_TRUE(timed_out(results[0]->error()));
    EXPECT_TRUE(results[1]->has_value());  // served by the helper started in its place
    EXPECT_TRUE(results[2]->has_value());
    ASSERT_FALSE(results[3]->has_value());
    EXPECT_EQ(results[3]->error().text(),
              Error(Error::Call{"render_log", "not taken by a helper within 300 ms"}).text());
    EXPECT_TRUE(timed_out(results[3]->error()));
    // Only the texts as the library writes them: a message that goes on
    // after them, or other cases, are not time limits.
    EXPECT_FALSE(timed_out(Error::Call{"render_log", "not taken by a helper within 300 ms, then stopped"}));
    EXPECT_FALSE(timed_out(Error::Call{"render_log", "no answer within  ms"}));
    EXPECT_FALSE(timed_out(Error::Start{"no answer within 300 ms"}));
    EXPECT_FALSE(timed_out(Error::Stopped{}));
    EXPECT_EQ(pool->status().starts, 2u);

    // Every helper hangs: five calls with a limit of one second all end.
    auto hung = Pool::start(fake_pool("ignore-eof", 1));
    ASSERT_TRUE(hung.has_value());
    int ended = 0;
    for (int i = 0; i < 5; ++i)
        hung->render_log_async("<p>x</p>", 300, 1, [&](Expected<LogPicture, Error> r) { ended += !r && r.error().is<Error::Call>(); }, short_limit);
    EXPECT_TRUE(pump(*hung, [&] { return ended == 5; }));
}

// A colour scheme switch in the middle of a burst: no call fails, the
// answers change scheme once, in the order the calls were written, and the
// old helpers go once new ones are up.
TEST(PoolFake, ASwitchOfColourSchemeReplacesTheHelpersWithoutFailingACall) {
    auto options = fake_pool("serve", 2);
    options.min_helpers = 2;
    options.client.environment.emplace_back("QOR_FAKE_DELAY_MS", "20");
    auto pool = Pool::start(std::move(options));
    ASSERT_TRUE(pool.has_value());
    ASSERT_TRUE(eventually([&] { return pool->status().helpers == 2; }));
    constexpr int n = 40;
    std::vector<std::string> themes(n);
    int done = 0, renders_done = 0, failures = 0;
    for (int i = 0; i < n; ++i) {
        pool->evaluate_async({}, "env:GTK_THEME", [&, i](Expected<std::string, Error> text) {
            ++done;
            if (text) themes[i] = *text;
            else ++failures;
        });
        pool->render_log_async("<p>x</p>", 100, 1, [&](Expected<LogPicture, Error> log) {
            ++renders_done;
            failures += log ? 0 : 1;
        });
    }
    ASSERT_TRUE(pump(*pool, [&] { return done >= 5; }));
    pool->set_color_scheme(ColorScheme::Dark);
    pool->set_color_scheme(ColorScheme::Dark);  // no second switch
    ASSERT_TRUE(pump(*pool, [&] { return done == n && renders_done == n; }));
    EXPECT_EQ(failures, 0);
    const auto first_dark = std::find(themes.begin(), themes.end(), "Adwaita:dark") - themes.begin();
    EXPECT_GE(first_dark, 5);
    EXPECT_LT(first_dark, n);
    for (int i = 0; i < n; ++i) EXPECT_EQ(themes[i], i < first_dark ? "Adwaita" : "Adwaita:dark") << i;
    EXPECT_TRUE(eventually([&] { return pool->status().pids.size() == 2 && pool->status().starts == 4; }))
        << pool->status().pids.size() << " helpers, " << pool->status().starts << " starts";
    // Back to light while idle: a new call is served light.
    pool->set_color_scheme(ColorScheme::Light);
    std::string theme;
    pool->evaluate_async({}, "env:GTK_THEME", [&](Expected<std::string, Error> text) { theme = text ? *text : "failed"; });
    ASSERT_TRUE(pump(*pool, [&] { return !theme.empty(); }));
    EXPECT_EQ(theme, "Adwaita");
}

TEST(PoolFake, StandardErrorComesOneLineAtATimeAcrossHelpers) {
    auto options = fake_pool("chatty", 2);
    options.min_helpers = 2;
    std::atomic<bool> inside{false}, overlapped{false};
    std::atomic<int> lines{0};
    options.client.on_stderr = [&](std::string_view) {
        if (inside.exchange(true)) overlapped = true;
        ++lines;
        std::this_thread::sleep_for(std::chrono::microseconds(5));
        inside = false;
    };
    auto pool = Pool::start(std::move(options));
    ASSERT_TRUE(pool.has_value());
    EXPECT_TRUE(eventually([&] { return lines >= 2 * 40000; }, 60s));
    EXPECT_FALSE(overlapped);
}

}  // namespace
}  // namespace qor_webview
