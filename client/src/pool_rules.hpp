// The pool's decisions, as plain functions over plain data: which waiting
// call a helper takes, when helpers start and stop, how long to wait after
// helpers that fail, when to give up, and what becomes of the calls a
// helper had when it ended. The pool's threads and descriptors carry them
// out; every rule is here, and tested without processes.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace qor_webview::detail::pool_rules {

using Clock = std::chrono::steady_clock;

// A place for a helper, as the rules see it.
struct Helper {
    enum class State : std::uint8_t {
        Off,
        Starting,  // its process starts on a thread of its own
        Warming,   // renders the warm-up entries before it takes work
        Ready,
        Ending,    // dead, killed or refusing requests; its answers are still read
        Stopping,  // its process is stopped on a thread of its own
    };
    State state = State::Off;
    std::size_t written = 0;  // requests written, answers not yet read (warm-ups included)
    Clock::time_point idle_since{};

    bool up() const { return state == State::Warming || state == State::Ready; }
    bool counts() const { return up() || state == State::Starting; }
};

struct Limits {
    std::size_t max_helpers = 1;
    std::size_t min_helpers = 1;
    std::size_t in_flight = 2;
    Clock::duration idle_stop{};
};

// What waits in the pool.
struct Demand {
    std::size_t renders = 0;
    bool evaluations = false;
};

// The evaluation page lives in the first helper: evaluations go there only,
// and it is the last to stop.
constexpr std::size_t evaluation_helper = 0;

// Requests helper `h` may still be given. A starting helper counts in full.
// Warm-up requests can outnumber `in_flight`: then there is no room, not a
// wrapped-around lot of it.
std::size_t room(const Helper& h, std::size_t in_flight);

// The helpers to start now, in order: the evaluation helper whenever
// anything waits or the fewest are to be kept, then others while the
// fewest are not running or the waiting renders outnumber the room of
// those running and starting.
std::vector<std::size_t> to_start(std::span<const Helper> helpers, const Demand& demand, const Limits& limits);

// Whether helper `i`, idle, is to stop once idle for `limits.idle_stop`:
// above the fewest, with nothing waiting that it could take, and the
// evaluation helper only as the last one.
bool stoppable(std::span<const Helper> helpers, std::size_t i, const Demand& demand, const Limits& limits);

// Which queue a ready helper with room takes its next call from: the
// better of the two heads (`evaluation_first`: the waiting evaluation
// comes before the waiting render), evaluations only for the evaluation
// helper.
enum class Take : std::uint8_t { Nothing, Render, Evaluation };
Take next_take(std::size_t i, const Helper& h, std::size_t in_flight, bool render_waiting, bool evaluation_waiting,
               bool evaluation_first);

// What becomes of a call that its helper had been given when the helper
// ended (died, or was killed for a call past its time limit) before
// answering it. Renders have no side effects: they are given once more, a
// second time to another helper. An evaluation's script state is gone.
enum class Fate : std::uint8_t { Again, Stopped };
Fate after_end(bool evaluates, bool given_again_before);

// Helpers that fail in a row: each ended without answering a call since it
// became ready (a start that failed, a death right after start or during
// warm-up, a hang). The next start waits a little longer each time; after
// a few, the pool gives up: the calls waiting fail with the last error,
// and no helper starts again until the next call comes.
struct Restarts {
    unsigned failures = 0;
    Clock::time_point not_before{};  // no start before this
    bool given_up = false;
};
constexpr unsigned give_up_after = 5;
constexpr Clock::duration first_backoff = std::chrono::milliseconds(250);
constexpr Clock::duration longest_backoff = std::chrono::seconds(4);

// The wait before the next start after `failures` failures in a row.
Clock::duration backoff(unsigned failures);

// A helper ended; `answered`: it had answered a call since it became ready.
// Returns true when the pool gives up now.
bool on_end(Restarts& r, bool answered, Clock::time_point now);
// A call was answered: the helpers work again.
void on_answer(Restarts& r);
// A new call came: after giving up, starts may be tried again.
void on_call(Restarts& r);
// Whether a helper may start now.
bool may_start(const Restarts& r, Clock::time_point now);

}  // namespace qor_webview::detail::pool_rules
