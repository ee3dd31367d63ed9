// A pool of helpers with asynchronous calls, for programs with an event
// loop of their own.
//
//     auto pool = qor_webview::Pool::start();
//     auto call = pool->render_log_async("<p>hello</p>", 600, 2,
//                                        [](qor_webview::Expected<qor_webview::LogPicture, qor_webview::Error> log) {
//                                            /* on the thread that called dispatch() */
//                                        });
//     // in the event loop: poll pool->fd() for reading, then pool->dispatch()
//
// Calls wait in the pool, by priority and then in the order they were made,
// until a helper has room for them: each helper has at most
// `PoolOptions::in_flight` requests written to it, enough to keep it busy.
// A waiting call can be cancelled at no cost; a cancelled call already
// written is answered by its helper and the answer dropped.
//
// Completions never run on a thread of the pool's: they wait until
// `dispatch()` runs them, on the thread that calls it, in the order the
// pool took their answers (helper by helper, each in its own order).
// `fd()` is readable while completions wait, so any event loop can watch
// it; qor_webview/glib.hpp attaches a pool to a GLib main context.
// Everything heavy (writing requests, reading answers, base64 decoding,
// starting and stopping helpers) happens on the pool's threads.
//
// Render requests go to any helper. `evaluate` requests always go to the
// first helper, where the evaluation page and its script state live.
//
// Helpers that fail heal: a helper that dies, or is killed because a
// request passed its time limit, is started again. The answers it had
// already written are delivered first; the render requests it had not
// answered are given to a helper once more (they have no side effects; a
// second end of a helper under the same request ends it with `Stopped`);
// an `evaluate` it had been given ends with `Stopped`, since its script
// state is gone. Helpers that fail in a row (a start that fails, a death
// before any answer) are started again after a growing pause (0.25 s,
// 0.5 s, 1 s, 2 s); after the fifth, the pool gives up: the calls waiting
// fail with the last error, and no helper starts until the next call.
//
// The contract:
// - Every call ends exactly once: its callback runs (once), or `cancel()`
//   returned true, or the pool was destroyed (or moved over) first.
// - A callback, and everything it captured, is destroyed on the thread
//   that ran it (`dispatch()`), that cancelled it (`cancel()` returning
//   true) or that destroyed the pool; never on one of the pool's threads.
//   So is `client.on_stderr`, when the pool is destroyed.
// - Inside a callback the application may make new calls, `cancel()` and
//   `set_priority()` any call, and destroy or move over the pool (its
//   other completions are then dropped, their callbacks destroyed there).
//   A `dispatch()` inside a callback returns 0 at once: completions run
//   one dispatch at a time per thread, as the loop that called it expects.
//   A blocking call inside a callback is allowed and blocks that thread.
// - A callback that throws: the exception leaves `dispatch()` (through
//   glib.hpp it is reported and not thrown into GLib); the completions
//   left wait for the next `dispatch()`.
// - Destroying the pool returns at once, without waiting for helpers:
//   they are killed, and reaped, in the background. A blocking call of
//   the pool waiting on another thread then returns `Stopped`.
//
// Thread safety: every member function may be called from any thread at
// once. Destroying or moving over the pool must not overlap with the start
// of another of its calls; a blocking call or `dispatch()` already running
// on another thread is fine.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qor_webview/client.hpp"
#include "qor_webview/error.hpp"
#include "qor_webview/expected.hpp"
#include "qor_webview/export.hpp"

namespace qor_webview {

struct PoolOptions {
    // How each helper is started and its calls timed: the helper's path,
    // its environment, `start_timeout`, `call_timeout`, `stop_timeout`,
    // the standard error callback (called from the pool's threads, one
    // line at a time across all helpers), and `allow_network`, the calls'
    // default.
    ClientOptions client;

    // The most helpers running at once. 0: the number of cores, at most 4.
    std::size_t max_helpers = 0;
    // The fewest kept running, started with the pool. With 0 the pool
    // stops every helper once idle and starts one on the next request (and
    // the evaluation page's script state goes with it).
    std::size_t min_helpers = 1;
    // How long a helper above the fewest may stay without requests before
    // it is stopped.
    Milliseconds idle_stop{30'000};
    // The device scales to warm up: each helper, once started, renders a
    // tiny entry at each of them before it takes work, so that the first
    // real request at that scale finds its page ready.
    std::vector<float> warm_scales;
    // The entry they render to warm up. Best one typical of the
    // application's own (its markup, faces, symbols and `lang`): a first
    // entry still pays for the fonts and fallbacks it is the first to use.
    // Empty: a small built-in entry. It gets `client.allow_network`.
    std::string warm_entry;
    // Requests written to one helper at a time (at least 1).
    std::size_t in_flight = 2;
    // How long a call may wait in the pool before a helper takes it (a
    // `Call` error when it passes), whatever the helpers do; the calls'
    // default. Unset: as long as it takes.
    std::optional<Milliseconds> wait_timeout;
};

// How one call is made.
struct CallOptions {
    // Higher first; calls of one priority in the order they were made.
    int priority = 0;
    // The time limit of the call from the moment it is written to a
    // helper (a `Call` error when it passes). Unset: the pool's
    // `client.call_timeout`. The blocking calls count their time from the
    // call itself, waiting included.
    std::optional<Milliseconds> timeout;
    // Whether the entry may fetch what it names (see
    // `ClientOptions::allow_network`). Unset: the pool's
    // `client.allow_network`. Ignored by `evaluate`.
    std::optional<bool> allow_network;
    // How long the call may wait in the pool before it is written. Unset:
    // the pool's `wait_timeout`. Ignored by the blocking calls, whose
    // `timeout` covers their waiting.
    std::optional<Milliseconds> wait_timeout;
};

// A call in the pool, to cancel it. Copyable; a default one refers to no
// call. Dropping it does not cancel the call.
class QOR_WEBVIEW_API CallHandle {
public:
    CallHandle() = default;
    // Cancels the call: its callback will not run, and is destroyed on this
    // thread before this returns. Returns false when it is too late: the
    // callback has run or is running (or the call ended otherwise).
    bool cancel() const;
    // Moves a call that still waits to another priority; among the calls
    // of that priority it keeps its place in the order the calls were
    // made. Returns false when the call is no longer waiting.
    bool set_priority(int priority) const;
    // Whether the call has not ended: its callback has not run, and it was
    // neither cancelled nor dropped with the pool.
    bool pending() const;
    // Whether the call's request has been written to a helper (a call that
    // failed or was cancelled before, never was).
    bool written() const;

    struct State;
    explicit CallHandle(std::shared_ptr<State> state) noexcept : state_(std::move(state)) {}

private:
    std::shared_ptr<State> state_;
};

template <class T>
using Completion = std::function<void(Expected<T, Error>)>;

// What a pool is doing, for tests and monitors.
struct PoolStatus {
    std::size_t helpers = 0;   // running or starting
    std::size_t waiting = 0;   // calls not yet written
    std::size_t in_flight = 0; // requests written, answers not yet read
    std::vector<int> pids;     // of the running helpers; the first is the evaluation helper's, if it runs
    std::size_t starts = 0;    // helpers started since the pool started
    std::size_t written = 0;   // requests of calls written since the pool started (warm-ups not counted)
    std::size_t given_again = 0;  // of those, written once more after their helper ended
};

class QOR_WEBVIEW_API Pool {
public:
    // Finds the helper (as `Client::start` does), starts the fewest helpers
    // in the background and returns at once. Errors: `Start` when no helper
    // can be found or the one named cannot be run. A helper that cannot start later fails the calls
    // waiting for it with the error `Client::start` would give.
    static Expected<Pool, Error> start(PoolOptions options = {});

    Pool(Pool&& other) noexcept;
    // Ends this pool as the destructor does, then takes the other's.
    Pool& operator=(Pool&& other) noexcept;
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;
    // Returns at once: the calls not yet ended are dropped (their callbacks
    // destroyed on this thread, never run), blocking calls on other
    // threads return `Stopped`, and the helpers, those still starting
    // too, are killed and reaped in the background.
    ~Pool();

    // Asynchronous calls: they return at once; `done` receives what the
    // blocking call would return, when `dispatch()` runs it.
    CallHandle render_log_async(std::string html, float width, float scale, Completion<LogPicture> done,
                                CallOptions options = {});
    CallHandle render_image_async(std::string html, float scale, Completion<std::vector<std::uint8_t>> done,
                                  CallOptions options = {});
    CallHandle evaluate_async(std::vector<std::string> scripts, std::string result, Completion<std::string> done,
                              CallOptions options = {});

    // Blocking calls, built on the asynchronous ones; their answers do not
    // go through `dispatch()`. Errors as `Client`'s, but `Stopped` only for
    // an `evaluate` whose helper ended, a render request whose helper ended
    // twice, calls failed when the pool gave up, and calls waiting when the
    // pool is destroyed.
    Expected<LogPicture, Error> render_log(std::string_view html, float width, float scale, CallOptions options = {});
    Expected<std::vector<std::uint8_t>, Error> render_image(std::string_view html, float scale,
                                                            CallOptions options = {});
    Expected<std::string, Error> evaluate(const std::vector<std::string>& scripts, std::string_view result,
                                          CallOptions options = {});

    // A descriptor that is readable while completions wait for `dispatch()`.
    // Owned by the pool; poll it, never read or close it.
    int fd() const;
    // Runs the callbacks of the completions waiting now (at most `most` of
    // them; the descriptor stays readable while some are left), on this
    // thread, and returns how many ran. Never blocks on the helpers.
    // Completions that come meanwhile wait for the next dispatch(). Inside
    // a callback of this pool on the same thread: returns 0.
    std::size_t dispatch(std::size_t most = static_cast<std::size_t>(-1));

    // Adds a scale to warm up: the helpers running now render their small
    // entry at it at once, those started later before they take work.
    // For a scale known only once the window is shown.
    void warm_up(float scale);

    // Switches the colour scheme entries see. Calls not yet written to a
    // helper, those waiting now included, are served in the new scheme;
    // calls already written end in the old one. The helpers are replaced in
    // the background: those of the old scheme finish what was written to
    // them and stop once a new one is up, so no call fails and the pool is
    // never without a helper. The evaluation page's state goes with its
    // helper, as with any replacement.
    void set_color_scheme(ColorScheme scheme);

    PoolStatus status() const;

    struct Impl;

private:
    explicit Pool(std::shared_ptr<Impl> impl) noexcept;
    std::shared_ptr<Impl> impl_;
};

}  // namespace qor_webview
