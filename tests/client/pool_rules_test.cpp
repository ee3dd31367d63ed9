// The pool's decisions without processes: room, starting, stopping, which
// queue a helper takes from, what becomes of an ended helper's calls, and
// the pauses and giving up after helpers that fail.
#include <vector>

#include <gtest/gtest.h>

#include "pool_rules.hpp"

namespace qor_webview::detail::pool_rules {
namespace {

using State = Helper::State;
using namespace std::chrono_literals;

Helper at(State state, std::size_t written = 0) { return Helper{state, written, {}}; }

TEST(PoolRules, RoomNeverWrapsAndWarmUpsBeyondTheLimitStartAnotherHelper) {
    EXPECT_EQ(room(at(State::Ready, 0), 2), 2u);
    EXPECT_EQ(room(at(State::Ready, 1), 2), 1u);
    EXPECT_EQ(room(at(State::Ready, 5), 2), 0u);  // three warm-up scales added while busy
    EXPECT_EQ(room(at(State::Starting), 2), 2u);
    EXPECT_EQ(room(at(State::Warming, 0), 2), 0u);
    EXPECT_EQ(room(at(State::Ending, 0), 2), 0u);

    // One helper holding more warm-ups than its room, renders waiting: a
    // second one starts (a wrapped room once made this look like plenty).
    const std::vector<Helper> busy{at(State::Ready, 5), at(State::Off), at(State::Off)};
    const Limits limits{3, 1, 2, 30s};
    EXPECT_EQ(to_start(busy, Demand{1, false}, limits), (std::vector<std::size_t>{1}));
    EXPECT_EQ(to_start(busy, Demand{3, false}, limits), (std::vector<std::size_t>{1, 2}));
    EXPECT_TRUE(to_start(busy, Demand{0, false}, limits).empty());
}

TEST(PoolRules, StartingAndStopping) {
    const Limits keep_none{4, 0, 2, 30s};
    const std::vector<Helper> off(4, at(State::Off));
    EXPECT_TRUE(to_start(off, Demand{}, keep_none).empty());
    // The evaluation helper comes first, for evaluations and renders alike.
    EXPECT_EQ(to_start(off, Demand{0, true}, keep_none), (std::vector<std::size_t>{0}));
    EXPECT_EQ(to_start(off, Demand{1, false}, keep_none), (std::vector<std::size_t>{0}));
    EXPECT_EQ(to_start(off, Demand{5, false}, keep_none), (std::vector<std::size_t>{0, 1, 2}));
    EXPECT_EQ(to_start(off, Demand{}, Limits{4, 2, 2, 30s}), (std::vector<std::size_t>{0, 1}));
    // Nothing starts in a place that is not off.
    const std::vector<Helper> mixed{at(State::Ending, 1), at(State::Stopping), at(State::Off)};
    EXPECT_EQ(to_start(mixed, Demand{1, false}, Limits{3, 0, 2, 30s}), (std::vector<std::size_t>{2}));

    const std::vector<Helper> idle{at(State::Ready), at(State::Ready), at(State::Ready, 1)};
    const Limits keep_one{3, 1, 2, 30s};
    EXPECT_TRUE(stoppable(idle, 1, Demand{}, keep_one));
    EXPECT_FALSE(stoppable(idle, 2, Demand{}, keep_one));  // busy
    EXPECT_FALSE(stoppable(idle, 0, Demand{}, keep_one));  // the evaluation helper goes last
    EXPECT_FALSE(stoppable(idle, 1, Demand{1, false}, keep_one));
    const std::vector<Helper> last{at(State::Ready), at(State::Off)};
    EXPECT_TRUE(stoppable(last, 0, Demand{}, Limits{2, 0, 2, 30s}));
    EXPECT_FALSE(stoppable(last, 0, Demand{0, true}, Limits{2, 0, 2, 30s}));
    EXPECT_FALSE(stoppable(last, 0, Demand{}, keep_one));
}

TEST(PoolRules, EvaluationsGoToTheFirstHelperInTheirOrder) {
    const Helper ready = at(State::Ready, 0);
    EXPECT_EQ(next_take(0, ready, 2, true, true, true), Take::Evaluation);
    EXPECT_EQ(next_take(0, ready, 2, true, true, false), Take::Render);
    EXPECT_EQ(next_take(0, ready, 2, false, true, false), Take::Evaluation);
    EXPECT_EQ(next_take(1, ready, 2, false, true, true), Take::Nothing);
    EXPECT_EQ(next_take(1, ready, 2, true, true, true), Take::Render);
    EXPECT_EQ(next_take(0, at(State::Ready, 2), 2, true, true, true), Take::Nothing);
    EXPECT_EQ(next_take(0, at(State::Warming, 0), 2, true, true, true), Take::Nothing);
    EXPECT_EQ(next_take(0, at(State::Ending, 0), 2, true, true, true), Take::Nothing);
}

TEST(PoolRules, AnEndedHelpersRendersGoOnceMoreAndItsEvaluationsStop) {
    EXPECT_EQ(after_end(false, false), Fate::Again);
    EXPECT_EQ(after_end(false, true), Fate::Stopped);
    EXPECT_EQ(after_end(true, false), Fate::Stopped);
}

TEST(PoolRules, HelpersThatFailInARowWaitLongerThenAreGivenUpOnUntilTheNextCall) {
    EXPECT_EQ(backoff(0), Clock::duration::zero());
    EXPECT_EQ(backoff(1), first_backoff);
    EXPECT_EQ(backoff(2), 2 * first_backoff);
    EXPECT_EQ(backoff(40), longest_backoff);

    const auto t0 = Clock::time_point{} + 1h;
    Restarts r;
    EXPECT_TRUE(may_start(r, t0));
    for (unsigned i = 1; i < give_up_after; ++i) {
        EXPECT_FALSE(on_end(r, false, t0));
        EXPECT_FALSE(may_start(r, t0 + backoff(i) - 1ms));
        EXPECT_TRUE(may_start(r, t0 + backoff(i)));
    }
    EXPECT_TRUE(on_end(r, false, t0));  // the fifth in a row
    EXPECT_FALSE(may_start(r, t0 + 1h));
    on_call(r);
    EXPECT_TRUE(may_start(r, t0));
    EXPECT_FALSE(on_end(r, false, t0));  // a fresh series
    EXPECT_EQ(r.failures, 1u);

    // A helper that answered before it ended is no failure, and an answer
    // anywhere ends the series.
    EXPECT_FALSE(on_end(r, true, t0));
    EXPECT_EQ(r.failures, 0u);
    EXPECT_TRUE(may_start(r, t0));
    (void)on_end(r, false, t0);
    (void)on_end(r, false, t0);
    on_answer(r);
    EXPECT_EQ(r.failures, 0u);
}

}  // namespace
}  // namespace qor_webview::detail::pool_rules
