/*
 * Turns the pool's state into decisions with no side effects beyond the Restarts record. Helper
 * states and counts of unread requests drive the start, stop and dispatch choices. Failure counts
 * set a doubling wait before each start, and after give_up_after failures in a row they block
 * starts until a call clears given_up.
 */
#include "pool_rules.hpp"

#include <algorithm>

namespace qor_webview::detail::pool_rules {

std::size_t room(const Helper& h, std::size_t in_flight) {
    if (h.state == Helper::State::Starting) return in_flight;
    if (h.state != Helper::State::Ready) return 0;
    // Warming, Ending and Stopping helpers get 0. A ready helper with 3 unread warm-ups and
    // in_flight 2 also gets 0.
    return h.written >= in_flight ? 0 : in_flight - h.written;
}

std::vector<std::size_t> to_start(std::span<const Helper> helpers, const Demand& demand, const Limits& limits) {
    std::vector<std::size_t> start;
    if (helpers.empty()) return start;
    std::size_t running = 0, total_room = 0;
    for (const auto& h : helpers) {
        if (h.counts()) ++running;
        total_room += room(h, limits.in_flight);
    }
    const bool anything = demand.evaluations || demand.renders > 0;
    if (helpers[evaluation_helper].state == Helper::State::Off && (anything || limits.min_helpers > 0)) {
        start.push_back(evaluation_helper);
        ++running;
        total_room += limits.in_flight;
    }
    for (std::size_t i = 0; i < helpers.size(); ++i) {
        if (i == evaluation_helper || helpers[i].state != Helper::State::Off) continue;
        // Each start adds in_flight of room. Take in_flight 2, min 1, all helpers off and 5
        // renders: helper 0 brings the room to 2, helper 1 to 4 and helper 2 to 6, after which no
        // more start.
        if (running < limits.min_helpers || demand.renders > total_room) {
            start.push_back(i);
            ++running;
            total_room += limits.in_flight;
        }
    }
    return start;
}

bool stoppable(std::span<const Helper> helpers, std::size_t i, const Demand& demand, const Limits& limits) {
    const Helper& h = helpers[i];
    if (h.state != Helper::State::Ready || h.written != 0) return false;
    const auto up = static_cast<std::size_t>(std::count_if(helpers.begin(), helpers.end(), [](const Helper& x) { return x.up(); }));
    // up counts Warming and Ready helpers. The evaluation helper stops only when it is the sole
    // one up.
    if (up <= limits.min_helpers || (i == evaluation_helper && up > 1)) return false;
    return demand.renders == 0 && (i != evaluation_helper || !demand.evaluations);
}

Take next_take(std::size_t i, const Helper& h, std::size_t in_flight, bool render_waiting, bool evaluation_waiting,
               bool evaluation_first) {
    if (h.state != Helper::State::Ready || h.written >= in_flight) return Take::Nothing;
    const bool evaluation = i == evaluation_helper && evaluation_waiting;
    if (evaluation && (!render_waiting || evaluation_first)) return Take::Evaluation;
    return render_waiting ? Take::Render : Take::Nothing;
}

Fate after_end(bool evaluates, bool given_again_before) {
    return evaluates || given_again_before ? Fate::Stopped : Fate::Again;
}

Clock::duration backoff(unsigned failures) {
    if (failures == 0) return Clock::duration::zero();
    Clock::duration wait = first_backoff;
    // Doubles once for each failure beyond the first. 1 failure gives 250 ms, 3 give 1 s, and from
    // 5 the loop ends at the 4 s cap.
    for (unsigned i = 1; i < failures && wait < longest_backoff; ++i) wait *= 2;
    return std::min(wait, longest_backoff);
}

bool on_end(Restarts& r, bool answered, Clock::time_point now) {
    if (answered) {
        r.failures = 0;
        r.not_before = now;
        return false;
    }
    ++r.failures;
    // The count resets, and given_up holds starts off until on_call. not_before is set to now, so
    // that later start is not delayed.
    if (r.failures >= give_up_after) {
        r.failures = 0;
        r.given_up = true;
        r.not_before = now;
        return true;
    }
    r.not_before = now + backoff(r.failures);
    return false;
}

void on_answer(Restarts& r) { r.failures = 0; }

void on_call(Restarts& r) { r.given_up = false; }

bool may_start(const Restarts& r, Clock::time_point now) { return !r.given_up && r.not_before <= now; }

}  // namespace qor_webview::detail::pool_rules
