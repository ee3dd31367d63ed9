// The pool: calls wait in priority order until a helper has room, one
// scheduler thread writes them to the helpers and takes their answers, and
// completions wait in a queue whose descriptor the application polls. The
// decisions (which helper takes what, when helpers start, stop, back off
// or are given up on) are pool_rules'; this file carries them out.
//
// Locks: `Impl::mutex` guards the waiting calls, the completions, the
// calls not yet ended and each call's phase. The scheduler never holds it
// while it writes to a helper, decodes an answer or starts or stops one,
// so that the application's calls never wait on a helper. The clients'
// reader threads wake the scheduler through `Impl::wake_mutex` alone,
// which nobody holds while taking another lock.
//
// A call's callback is only ever moved out under `Impl::mutex`, by the
// thread that runs it, cancels it or ends the pool, and destroyed there.

#include "qor_webview/pool.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <any>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <thread>
#include <unordered_map>
#include <utility>

#include "client_access.hpp"
#include "offline.hpp"
#include "pool_rules.hpp"
#include "qor_webview/internal/fd.hpp"
#include "replies.hpp"
#include "wire_types.hpp"

namespace qor_webview {

using Clock = std::chrono::steady_clock;
namespace rules = detail::pool_rules;

namespace {

// A call's life: Waiting -> Written -> Settling -> Completed -> Running ->
// Done, with Written -> Waiting when its helper ends and it is given again.
// Settling is held by whoever sets its result, so that only one does;
// Cancelled ends it from any phase before Running.
enum class Phase : std::uint8_t {
    Waiting,    // in the pool, not yet written
    Written,    // written to a helper, answer not yet read
    Settling,   // its result is being set
    Completed,  // result waiting for dispatch()
    Running,    // its callback runs
    Done,
    Cancelled,  // by cancel(), or dropped with the pool
};

// How long a helper that no longer takes requests (its input closed) may
// take to end its answers before it is killed.
constexpr auto ending_grace = std::chrono::seconds(1);

// The entry a helper renders at each scale to warm up when the application
// gives none; the page of a kind and scale serves every width. Text in the
// usual faces and weights, a rounded box with a shadow, a link, an emoji
// and a symbol, some of it tagged English: fonts are chosen per language,
// and the first choice for each costs a real entry about as much as its
// own drawing.
constexpr float warm_width = 600;
constexpr std::string_view built_in_warm_entry =
    "<div style=\"font:13px system-ui,sans-serif;border-radius:4px;box-shadow:0 1px 3px #0004\">"
    "a <b>b</b> <i>c</i> <code>d</code> <a href=\"#\">e</a> \xF0\x9F\x99\x82 <span lang=en>f "
    "<b style=\"font-weight:600\">\xE2\x9C\x93</b> <span style=\"font-variant-numeric:tabular-nums\">1</span>"
    "</span></div>";

// The application's standard error callback, called one line at a time
// across all helpers, and taken away when the pool ends.
struct StderrSink {
    std::mutex mutex;
    std::function<void(std::string_view)> line;
};

}  // namespace

// A call: its request, its place in the order, and its result once known.
struct CallHandle::State {
    State(protocol::Request r, CallOptions o) : request(std::move(r)), options(o), priority(o.priority) {}
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    virtual ~State() = default;

    // The answer line becomes the call's result; may throw (memory).
    // Only by the holder of Settling.
    virtual void finish(std::string line) = 0;
    virtual void fail(Error error) = 0;
    // Hands the result to the callback, which is destroyed before this
    // returns, on this thread. Only by the holder of Running.
    virtual void run() = 0;
    // The callback, moved out, to be destroyed where the caller is.
    // Under Impl::mutex.
    virtual std::any take_callback() = 0;

    bool evaluates() const { return std::holds_alternative<protocol::Evaluate>(request); }

    protocol::Request request;  // made sendable once, when the call is made
    const CallOptions options;
    int priority = 0;  // under Impl::mutex: it may change while the call waits
    std::uint64_t order = 0;
    bool direct = false;       // a blocking call: completes on the scheduler, not through dispatch()
    bool given_again = false;  // given to a second helper after the first ended
    bool warm_up = false;      // the pool's own, no callback, never in the queues
    bool was_written = false;  // under Impl::mutex
    Phase phase = Phase::Waiting;  // under Impl::mutex
    // Under Impl::mutex: when it fails if still waiting; set again when it
    // is given again.
    Clock::time_point wait_until = Clock::time_point::max();
    std::weak_ptr<Pool::Impl> pool;
};

namespace {

// The public value of each request's answer.
LogPicture public_value(LogPicture picture) { return picture; }
std::vector<std::uint8_t> public_value(ImagePicture picture) { return std::move(picture.png); }
std::string public_value(ScriptText text) { return std::move(text.text); }

template <class R, class T>
struct Call final : CallHandle::State {
    Call(R r, CallOptions o, Completion<T> d) : State(protocol::Request(std::move(r)), o), done(std::move(d)) {}

    void finish(std::string line) override {
        auto answer = detail::decode_reply<R>(line);
        if (!answer) return fail(std::move(answer).error());
        result.emplace(public_value(std::move(*answer)));
    }
    void fail(Error error) override { result.emplace(unexpected(std::move(error))); }
    void run() override {
        auto callback = std::move(done);
        done = nullptr;
        if (callback) callback(std::move(*result));
    }
    std::any take_callback() override {
        std::any callback(std::move(done));
        done = nullptr;
        return callback;
    }

    Completion<T> done;
    std::optional<Expected<T, Error>> result;
};

// Waiting calls, best first: higher priority, then earlier. Transparent,
// so that a call is found from the handle's reference to it.
struct Earlier {
    using is_transparent = void;
    using Call = CallHandle::State;
    static bool before(const Call& a, const Call& b) {
        if (a.priority != b.priority) return a.priority > b.priority;
        return a.order < b.order;
    }
    bool operator()(const std::shared_ptr<Call>& a, const std::shared_ptr<Call>& b) const { return before(*a, *b); }
    bool operator()(const Call& a, const std::shared_ptr<Call>& b) const { return before(a, *b); }
    bool operator()(const std::shared_ptr<Call>& a, const Call& b) const { return before(*a, b); }
};
using Waiting = std::set<std::shared_ptr<CallHandle::State>, Earlier>;

// A request written to a helper.
struct Flight {
    std::shared_ptr<CallHandle::State> call;
    Clock::time_point deadline;
    bool expired = false;  // failed for its time; the answer is dropped
};

// One place for a helper. Only the scheduler touches it.
struct Slot {
    using State = rules::Helper::State;
    State state = State::Off;
    std::unique_ptr<Client> client;
    std::deque<Flight> flights;  // in the order written
    Clock::time_point idle_since{};
    Clock::time_point end_by{};  // Ending: killed if its answers have not ended by then
    bool answered = false;       // answered a call since it became ready
    // Starting or stopping happens on a thread of its own.
    std::thread worker;
    std::atomic<bool> worker_done{false};
    std::optional<Expected<Client, Error>> started;
    // The colour scheme its helper was started with, as a count of
    // switches: one of an older scheme takes no more calls.
    unsigned generation = 0;

    bool up() const { return state == State::Warming || state == State::Ready; }
};

// Which pool's completions this thread is running, so that a dispatch()
// inside a callback runs nothing.
thread_local const void* dispatching = nullptr;

}  // namespace

struct Pool::Impl : std::enable_shared_from_this<Pool::Impl> {
    Impl(PoolOptions o, std::string helper)
        : options(std::move(o)), allow_network(options.client.allow_network), sink(std::make_shared<StderrSink>()) {
        options.client.helper = std::move(helper);
        // Each call carries its own network choice in its HTML; the
        // helpers' clients send it as it is.
        options.client.allow_network = true;
        if (options.max_helpers == 0)
            options.max_helpers = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 4);
        options.min_helpers = std::min(options.min_helpers, options.max_helpers);
        options.in_flight = std::max<std::size_t>(options.in_flight, 1);
        if (options.warm_entry.empty()) options.warm_entry = built_in_warm_entry;
        else if (!allow_network) options.warm_entry = detail::without_network(options.warm_entry);
        if (options.client.on_stderr) {
            sink->line = std::move(options.client.on_stderr);
            options.client.on_stderr = [sink = sink](std::string_view line) {
                std::lock_guard lock(sink->mutex);
                if (sink->line) sink->line(line);
            };
        }
        limits = rules::Limits{options.max_helpers, options.min_helpers, options.in_flight, options.idle_stop};
        slots = std::deque<Slot>(options.max_helpers);
        completions_fd = detail::Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    }

    PoolOptions options;
    const bool allow_network;  // the calls' default
    rules::Limits limits;
    std::shared_ptr<StderrSink> sink;

    // ------------------------------------------------ shared with callers
    std::mutex mutex;
    Waiting renders;
    Waiting evaluations;
    std::multimap<Clock::time_point, std::weak_ptr<CallHandle::State>> wait_deadlines;
    std::unordered_map<const CallHandle::State*, std::shared_ptr<CallHandle::State>> live;  // not yet ended
    std::uint64_t next_order = 0;
    std::deque<std::shared_ptr<CallHandle::State>> completed;
    detail::Fd completions_fd;
    std::vector<float> added_warm_scales;
    std::optional<ColorScheme> asked_scheme;  // a switch the scheduler has not made yet
    PoolStatus snapshot;
    std::size_t written_count = 0;
    std::size_t given_again_count = 0;
    bool new_call = false;  // since the scheduler last looked
    bool stopping = false;
    std::atomic<bool> abandon_starts{false};  // set once stopping: starts under way give up

    std::mutex wake_mutex;
    std::condition_variable wake_changed;
    bool woken = false;

    // ------------------------------------------------- the scheduler's own
    // The first max_helpers are the pool's places; those after them hold
    // helpers of an older colour scheme that finish what was written to
    // them while new ones take their places (a deque: a slot never moves,
    // as its start or stop thread holds it).
    std::deque<Slot> slots;
    unsigned generation = 0;
    rules::Restarts restarts;
    std::size_t starts = 0;

    void wake() {
        {
            std::lock_guard lock(wake_mutex);
            woken = true;
        }
        wake_changed.notify_one();
    }

    // ------------------------------------------- the calls' state machine

    void add(const std::shared_ptr<CallHandle::State>& call) {
        call->pool = weak_from_this();
        auto why = detail::unsendable(call->request);
        {
            std::lock_guard lock(mutex);
            if (stopping) {
                call->phase = Phase::Cancelled;
                return;
            }
            live.emplace(call.get(), call);
            if (why) {
                call->phase = Phase::Settling;
            } else {
                call->order = next_order++;
                (call->evaluates() ? evaluations : renders).insert(call);
                arm_wait(call);
                new_call = true;
            }
        }
        if (why) {
            call->fail(detail::call_error(detail::call_name(call->request), std::move(*why)));
            complete(call);
            return;
        }
        wake();
    }

    std::optional<Milliseconds> wait_limit(const CallHandle::State& call) const {
        if (call.direct) return std::nullopt;  // its own time limit covers its waiting
        return call.options.wait_timeout ? call.options.wait_timeout : options.wait_timeout;
    }

    // Under mutex: a call starts waiting.
    void arm_wait(const std::shared_ptr<CallHandle::State>& call) {
        const auto wait = wait_limit(*call);
        if (!wait) return;
        call->wait_until = Clock::now() + *wait;
        wait_deadlines.emplace(call->wait_until, call);
    }

    // Takes the call to set its result; false when it has ended meanwhile.
    bool claim(CallHandle::State& call) {
        std::lock_guard lock(mutex);
        if (call.phase != Phase::Waiting && call.phase != Phase::Written) return false;
        call.phase = Phase::Settling;
        return true;
    }

    // The answer line becomes the result of a call still wanted.
    void settle(const std::shared_ptr<CallHandle::State>& call, std::string line) {
        if (call->warm_up || !claim(*call)) return;
        try {
            call->finish(std::move(line));
        } catch (const std::bad_alloc&) {
            line = std::string();
            call->fail(detail::call_error(detail::call_name(call->request), "out of memory while decoding the answer"));
        }
        complete(call);
    }

    void fail_call(const std::shared_ptr<CallHandle::State>& call, Error error) {
        if (call->warm_up || !claim(*call)) return;
        call->fail(std::move(error));
        complete(call);
    }

    // A call whose result is set (it holds Settling): to its waiter, or to
    // the queue.
    void complete(const std::shared_ptr<CallHandle::State>& call) {
        if (call->direct) {
            {
                std::lock_guard lock(mutex);
                if (call->phase != Phase::Settling) return;
                call->phase = Phase::Running;
            }
            call->run();  // the library's own waiter
            end(*call, Phase::Done);
            return;
        }
        std::lock_guard lock(mutex);
        if (call->phase != Phase::Settling) return;
        call->phase = Phase::Completed;
        if (completed.empty()) {
            const std::uint64_t one = 1;
            (void)!::write(completions_fd.get(), &one, sizeof one);
        }
        completed.push_back(call);
    }

    void end(CallHandle::State& call, Phase phase) {
        std::lock_guard lock(mutex);
        end_locked(call, phase);
    }
    // Under mutex.
    void end_locked(CallHandle::State& call, Phase phase) {
        call.phase = phase;
        live.erase(&call);
    }

    std::size_t dispatch(std::size_t most) {
        if (dispatching == this) return 0;
        struct Guard {
            const void* outer;
            explicit Guard(const void* self) : outer(std::exchange(dispatching, self)) {}
            Guard(const Guard&) = delete;
            Guard& operator=(const Guard&) = delete;
            ~Guard() { dispatching = outer; }
        } guard(this);
        std::size_t limit = 0;
        {
            std::lock_guard lock(mutex);
            limit = std::min(most, completed.size());
        }
        std::size_t ran = 0;
        for (std::size_t taken = 0; taken < limit; ++taken) {
            std::shared_ptr<CallHandle::State> call;
            {
                std::lock_guard lock(mutex);
                if (stopping || completed.empty()) break;
                call = std::move(completed.front());
                completed.pop_front();
                // The descriptor stays readable while completions are left.
                if (completed.empty()) {
                    std::uint64_t count = 0;
                    (void)!::read(completions_fd.get(), &count, sizeof count);
                }
                if (call->phase != Phase::Completed) continue;
                call->phase = Phase::Running;
            }
            try {
                call->run();
            } catch (...) {
                end(*call, Phase::Done);
                throw;
            }
            end(*call, Phase::Done);
            ++ran;
        }
        return ran;
    }

    bool cancel(CallHandle::State& call) {
        std::any callback;  // destroyed on this thread, after the lock
        std::lock_guard lock(mutex);
        switch (call.phase) {
            case Phase::Waiting: {
                auto& queue = call.evaluates() ? evaluations : renders;
                if (const auto it = queue.find(call); it != queue.end()) queue.erase(it);
                [[fallthrough]];
            }
            case Phase::Written:
            case Phase::Settling:
            case Phase::Completed:
                callback = call.take_callback();
                end_locked(call, Phase::Cancelled);
                return true;
            case Phase::Cancelled: return true;
            case Phase::Running:
            case Phase::Done: return false;
        }
        return false;
    }

    bool set_priority(CallHandle::State& call, int priority) {
        std::lock_guard lock(mutex);
        if (call.phase != Phase::Waiting) return false;
        auto& queue = call.evaluates() ? evaluations : renders;
        const auto it = queue.find(call);
        if (it == queue.end()) return false;
        auto node = queue.extract(it);
        call.priority = priority;
        queue.insert(std::move(node));
        return true;
    }

    // The end of the pool, on the application's thread: every call not yet
    // ended is dropped here, and the scheduler told to stop the helpers.
    void close() {
        std::vector<std::any> callbacks;
        std::vector<std::shared_ptr<CallHandle::State>> waiters;
        {
            std::lock_guard lock(mutex);
            if (stopping) return;
            stopping = true;
            abandon_starts = true;
            for (auto& [_, call] : live) {
                if (call->direct) {
                    if (call->phase == Phase::Waiting || call->phase == Phase::Written) {
                        call->phase = Phase::Settling;
                        waiters.push_back(call);
                    }
                    continue;
                }
                callbacks.push_back(call->take_callback());
                call->phase = Phase::Cancelled;
            }
            live.clear();
            renders.clear();
            evaluations.clear();
            wait_deadlines.clear();
            completed.clear();
            std::uint64_t count = 0;
            (void)!::read(completions_fd.get(), &count, sizeof count);
        }
        for (auto& call : waiters) {
            call->fail(Error::Stopped{});
            complete(call);
        }
        std::function<void(std::string_view)> on_stderr;
        {
            std::lock_guard lock(sink->mutex);
            on_stderr = std::move(sink->line);
            sink->line = nullptr;
        }
        wake();
    }

    void warm_up(float scale) {
        {
            std::lock_guard lock(mutex);
            added_warm_scales.push_back(scale);
        }
        wake();
    }

    std::shared_ptr<CallHandle::State> warm_call(float scale) const {
        auto call = std::make_shared<Call<protocol::RenderLog, LogPicture>>(
            protocol::RenderLog{options.warm_entry, warm_width, scale}, CallOptions{}, nullptr);
        call->warm_up = true;
        call->phase = Phase::Written;
        return call;
    }

    // ------------------------------------------------------ the scheduler

    void run_scheduler() {
        for (;;) {
            const auto deadline = next_deadline();
            {
                std::unique_lock lock(wake_mutex);
                if (deadline)
                    wake_changed.wait_until(lock, *deadline, [this] { return woken; });
                else
                    wake_changed.wait(lock, [this] { return woken; });
                woken = false;
            }
            {
                std::lock_guard lock(mutex);
                if (stopping) break;
                if (std::exchange(new_call, false)) rules::on_call(restarts);
            }
            for (std::size_t i = 0; i < slots.size(); ++i) settle_worker(i);
            take_color_scheme();
            take_warm_scales();
            for (std::size_t i = 0; i < slots.size(); ++i) take_answers(i);
            expire_flights();
            expire_waiting();
            for (std::size_t i = 0; i < slots.size(); ++i) feed(i);
            start_what_is_needed();
            stop_idle();
            retire();
            publish();
        }
        shut_down();
    }

    // The pool's places, as the rules see them; retiring helpers are not
    // among them.
    std::vector<rules::Helper> helpers() const {
        std::vector<rules::Helper> view(options.max_helpers);
        for (std::size_t i = 0; i < view.size(); ++i)
            view[i] = rules::Helper{slots[i].state, slots[i].flights.size(), slots[i].idle_since};
        return view;
    }

    rules::Demand demand() {
        std::lock_guard lock(mutex);
        return rules::Demand{renders.size(), !evaluations.empty()};
    }

    std::optional<Clock::time_point> next_deadline() {
        std::optional<Clock::time_point> next;
        const auto consider = [&next](Clock::time_point t) {
            if (!next || t < *next) next = t;
        };
        const auto view = helpers();
        const auto wanted = demand();
        bool off = false;
        for (std::size_t i = 0; i < slots.size(); ++i) {
            const auto& slot = slots[i];
            for (const auto& flight : slot.flights) {
                if (!flight.expired) consider(flight.deadline);
            }
            if (i < view.size() && rules::stoppable(view, i, wanted, limits))
                consider(slot.idle_since + options.idle_stop);
            if (slot.state == Slot::State::Ending) consider(slot.end_by);
            off = off || slot.state == Slot::State::Off;
        }
        if (off && !restarts.given_up && restarts.not_before > Clock::now()) consider(restarts.not_before);
        std::lock_guard lock(mutex);
        if (!wait_deadlines.empty()) consider(wait_deadlines.begin()->first);
        return next;
    }

    // Scales asked for since the pool started: the helpers running now
    // render their entry at once, the later ones when they start.
    void take_warm_scales() {
        std::vector<float> added;
        {
            std::lock_guard lock(mutex);
            added.swap(added_warm_scales);
        }
        for (float scale : added) {
            if (std::find(options.warm_scales.begin(), options.warm_scales.end(), scale) != options.warm_scales.end())
                continue;
            options.warm_scales.push_back(scale);
            for (std::size_t i = 0; i < slots.size(); ++i) {
                if (slots[i].up()) write(i, warm_call(scale));
            }
        }
    }

    // A slot's start or stop has ended: take what it gave.
    void settle_worker(std::size_t i) {
        Slot& slot = slots[i];
        if (!slot.worker.joinable() || !slot.worker_done.load(std::memory_order_acquire)) return;
        slot.worker.join();
        if (slot.state == Slot::State::Stopping) {
            slot.state = Slot::State::Off;
            return;
        }
        auto started = std::move(*slot.started);
        slot.started.reset();
        if (started && slot.generation != generation) {
            // Started in a scheme that has been switched from meanwhile: it
            // goes at once, and a new one takes its place.
            slot.client = std::make_unique<Client>(std::move(*started));
            return stop(i);
        }
        if (!started) {
            slot.state = Slot::State::Off;
            const Error error = std::move(started).error();
            if (rules::on_end(restarts, false, Clock::now())) return fail_waiting(error, false);
            // Calls that nothing else can serve fail as the start did: all
            // of them when no other helper runs, else the evaluations.
            const bool others = std::any_of(slots.begin(), slots.end(), [](const Slot& s) {
                return s.up() || s.state == Slot::State::Starting;
            });
            if (!others || i == rules::evaluation_helper) fail_waiting(error, others);
            return;
        }
        slot.client = std::make_unique<Client>(std::move(*started));
        detail::ClientAccess::set_hook(*slot.client, [this] { wake(); });
        slot.answered = false;
        slot.state = Slot::State::Warming;
        for (float scale : options.warm_scales) {
            if (slot.state != Slot::State::Warming) return;  // it ended while taking them
            write(i, warm_call(scale));
        }
        if (slot.state == Slot::State::Warming && slot.flights.empty()) ready(slot);
    }

    static void ready(Slot& slot) {
        slot.state = Slot::State::Ready;
        slot.idle_since = Clock::now();
    }

    void fail_waiting(const Error& error, bool evaluations_only) {
        std::vector<std::shared_ptr<CallHandle::State>> failed;
        {
            std::lock_guard lock(mutex);
            for (auto* queue : {&evaluations, &renders}) {
                if (evaluations_only && queue == &renders) continue;
                failed.insert(failed.end(), queue->begin(), queue->end());
                queue->clear();
            }
        }
        for (auto& call : failed) fail_call(call, error);
    }

    // Delivers the answers that have come, in order; a helper whose
    // answers have ended, ends.
    void take_answers(std::size_t i) {
        Slot& slot = slots[i];
        if (!slot.client || !(slot.up() || slot.state == Slot::State::Ending)) return;
        for (;;) {
            if (slot.flights.empty()) {
                // One that died idle is noticed too, so that the fewest keep running.
                if (slot.state == Slot::State::Ending || !slot.client->running()) helper_ended(i);
                return;
            }
            auto line = detail::ClientAccess::take(*slot.client);
            if (!line) return;
            if (!*line) return helper_ended(i);  // the answers ended: the rest are lost
            Flight flight = std::move(slot.flights.front());
            slot.flights.pop_front();
            if (!flight.call->warm_up) {
                slot.answered = true;
                rules::on_answer(restarts);
            }
            if (!flight.expired) settle(flight.call, std::move(**line));
            if (slot.flights.empty()) {
                if (slot.state == Slot::State::Warming)
                    ready(slot);
                else
                    slot.idle_since = Clock::now();
            }
        }
    }

    // The helper of slot i has ended (its answers are all read): its calls
    // go on as the rules say, and its process is disposed of.
    void helper_ended(std::size_t i) {
        Slot& slot = slots[i];
        std::vector<std::shared_ptr<CallHandle::State>> stopped;
        {
            std::lock_guard lock(mutex);
            for (auto& flight : slot.flights) {
                auto& call = flight.call;
                if (flight.expired || call->warm_up || call->phase != Phase::Written) continue;
                if (rules::after_end(call->evaluates(), call->given_again) == rules::Fate::Again) {
                    call->given_again = true;
                    call->phase = Phase::Waiting;
                    renders.insert(call);
                    arm_wait(call);
                    ++given_again_count;
                } else {
                    stopped.push_back(call);
                }
            }
        }
        slot.flights.clear();
        for (auto& call : stopped) fail_call(call, Error::Stopped{});
        const bool gave_up = rules::on_end(restarts, slot.answered, Clock::now());
        stop(i);
        if (gave_up) fail_waiting(Error::Stopped{}, false);
    }

    // A helper that no longer takes requests: its answers already written
    // are still read, then it ends; one that does not end in time is killed.
    void ending(std::size_t i, bool kill) {
        Slot& slot = slots[i];
        if (kill) detail::ClientAccess::kill(*slot.client);
        if (slot.state == Slot::State::Ending) return;
        slot.state = Slot::State::Ending;
        slot.end_by = Clock::now() + ending_grace;
    }

    void expire_flights() {
        const auto now = Clock::now();
        for (std::size_t i = 0; i < slots.size(); ++i) {
            Slot& slot = slots[i];
            if (slot.state == Slot::State::Ending && slot.end_by <= now) {
                detail::ClientAccess::kill(*slot.client);
                slot.end_by = Clock::time_point::max();
            }
            bool hung = false;
            for (auto& flight : slot.flights) {
                if (flight.expired || flight.deadline > now) continue;
                flight.expired = true;
                hung = true;
                const auto limit = flight.call->options.timeout.value_or(options.client.call_timeout);
                fail_call(flight.call, detail::timeout_error(detail::call_name(flight.call->request),
                                                             detail::TimeLimit::Answer, limit));
            }
            // A helper past a time limit may be hung: it would hold its
            // room for good. Its other calls go elsewhere once it has ended.
            if (hung && slot.client && slot.state != Slot::State::Ending) ending(i, true);
        }
    }

    void expire_waiting() {
        const auto now = Clock::now();
        std::vector<std::shared_ptr<CallHandle::State>> overdue;
        {
            std::lock_guard lock(mutex);
            while (!wait_deadlines.empty() && wait_deadlines.begin()->first <= now) {
                auto call = wait_deadlines.begin()->second.lock();
                wait_deadlines.erase(wait_deadlines.begin());
                if (!call || call->phase != Phase::Waiting || call->wait_until > now) continue;
                (call->evaluates() ? evaluations : renders).erase(call);
                overdue.push_back(std::move(call));
            }
        }
        for (auto& call : overdue) {
            fail_call(call, detail::timeout_error(detail::call_name(call->request), detail::TimeLimit::Wait,
                                                  *wait_limit(*call)));
        }
    }

    // Writes the best waiting calls this helper may take while it has room.
    void feed(std::size_t i) {
        for (;;) {
            std::shared_ptr<CallHandle::State> call;
            {
                std::lock_guard lock(mutex);
                const bool evaluation_first = !evaluations.empty() && !renders.empty() &&
                                              Earlier{}(*evaluations.begin(), *renders.begin());
                // Waiting calls get the scheme in force, also one asked for
                // since this turn began (the next turn makes the switch).
                if (slots[i].generation != generation || asked_scheme) return;
                const rules::Helper h{slots[i].state, slots[i].flights.size(), slots[i].idle_since};
                const auto take =
                    rules::next_take(i, h, options.in_flight, !renders.empty(), !evaluations.empty(), evaluation_first);
                if (take == rules::Take::Nothing) return;
                auto& from = take == rules::Take::Evaluation ? evaluations : renders;
                call = *from.begin();
                from.erase(from.begin());
                call->phase = Phase::Written;
                call->was_written = true;
                ++written_count;
            }
            write(i, std::move(call));
        }
    }

    void write(std::size_t i, std::shared_ptr<CallHandle::State> call) {
        Slot& slot = slots[i];
        const auto limit = call->options.timeout.value_or(options.client.call_timeout);
        slot.flights.push_back(Flight{call, Clock::now() + limit});
        auto sent = slot.client->submit(call->request, limit);
        if (sent) return;
        slot.flights.pop_back();
        if (sent.error().is<Error::Stopped>()) {
            // The helper no longer reads: the call was not taken, and waits
            // again; the answers the helper wrote before are read first.
            std::lock_guard lock(mutex);
            if (!call->warm_up && call->phase == Phase::Written) {
                --written_count;
                call->phase = Phase::Waiting;
                (call->evaluates() ? evaluations : renders).insert(call);
                arm_wait(call);
            }
        } else {
            // Not taken in time: the client has killed the helper, whose
            // input holds half a line.
            fail_call(call, std::move(sent).error());
        }
        ending(i, false);
    }

    void start_what_is_needed() {
        if (!rules::may_start(restarts, Clock::now())) return;
        for (std::size_t i : rules::to_start(helpers(), demand(), limits)) start(i);
    }

    void start(std::size_t i) {
        Slot& slot = slots[i];
        slot.state = Slot::State::Starting;
        slot.generation = generation;
        ++starts;
        slot.worker_done.store(false);
        // Its own copy of the options: a switch changes the pool's meanwhile.
        slot.worker = std::thread([this, &slot, client = options.client] {
            slot.started.emplace(detail::ClientAccess::start(client, &abandon_starts));
            slot.worker_done.store(true, std::memory_order_release);
            wake();
        });
    }

    void stop(std::size_t i) {
        Slot& slot = slots[i];
        slot.state = Slot::State::Stopping;
        slot.worker_done.store(false);
        slot.worker = std::thread([this, &slot, old = std::move(slot.client)]() mutable {
            old.reset();  // closes its input, waits for its end, reaps it
            slot.worker_done.store(true, std::memory_order_release);
            wake();
        });
    }

    // A switch of colour scheme: every helper up in the old one moves to a
    // retiring slot of its own, where it finishes what was written to it,
    // and its place is free for a new one in the new scheme. Calls not yet
    // written wait for the new ones.
    void take_color_scheme() {
        std::optional<ColorScheme> asked;
        {
            std::lock_guard lock(mutex);
            asked = std::exchange(asked_scheme, std::nullopt);
        }
        if (!asked || *asked == options.client.color_scheme) return;
        options.client.color_scheme = *asked;
        ++generation;
        for (std::size_t i = 0; i < options.max_helpers; ++i) {
            Slot& place = slots[i];
            if (!place.up()) continue;  // one starting goes once started
            Slot& retiring = slots.emplace_back();
            retiring.state = place.state;
            retiring.client = std::move(place.client);
            retiring.flights = std::move(place.flights);
            retiring.idle_since = place.idle_since;
            retiring.end_by = place.end_by;
            retiring.answered = place.answered;
            retiring.generation = place.generation;
            place.state = Slot::State::Off;
            place.flights.clear();
            place.answered = false;
        }
    }

    // Retiring helpers stop once what was written to them is answered and
    // a helper of the new scheme is up (or none can start), so that the
    // pool is never without one; their slots go once stopped.
    void retire() {
        const bool replaced =
            restarts.given_up || std::any_of(slots.begin(), slots.begin() + static_cast<std::ptrdiff_t>(options.max_helpers),
                                             [this](const Slot& s) { return s.up() && s.generation == generation; });
        for (std::size_t i = options.max_helpers; i < slots.size(); ++i) {
            Slot& slot = slots[i];
            if (slot.up() && slot.flights.empty() && replaced) stop(i);
        }
        while (slots.size() > options.max_helpers && slots.back().state == Slot::State::Off &&
               !slots.back().worker.joinable())
            slots.pop_back();
    }

    void stop_idle() {
        const auto now = Clock::now();
        for (std::size_t i = options.max_helpers; i-- > 0;) {
            if (rules::stoppable(helpers(), i, demand(), limits) && now - slots[i].idle_since >= options.idle_stop)
                stop(i);
        }
    }

    void publish() {
        PoolStatus status;
        for (const auto& slot : slots) {
            if (slot.up() || slot.state == Slot::State::Starting) ++status.helpers;
            status.in_flight += slot.flights.size();
            if (slot.client && slot.up()) status.pids.push_back(slot.client->pid());
        }
        status.starts = starts;
        std::lock_guard lock(mutex);
        status.waiting = renders.size() + evaluations.size();
        status.written = written_count;
        status.given_again = given_again_count;
        snapshot = std::move(status);
    }

    // The pool has ended: nobody wants the answers, so the helpers are
    // killed rather than let finish, side by side.
    void shut_down() {
        for (auto& slot : slots) {
            if (!slot.worker.joinable()) continue;
            slot.worker.join();
            if (slot.started && *slot.started) slot.client = std::make_unique<Client>(std::move(**slot.started));
            slot.started.reset();
        }
        std::vector<std::thread> ends;
        for (auto& slot : slots) {
            if (!slot.client) continue;
            detail::ClientAccess::kill(*slot.client);
            ends.emplace_back([client = std::move(slot.client)]() mutable { client.reset(); });
        }
        for (auto& t : ends) t.join();
    }

    template <class R, class T>
    CallHandle call_async(R request, Completion<T> done, CallOptions call_options);
    template <class R, class T>
    Expected<T, Error> call_and_wait(R request, CallOptions call_options);
};

// ------------------------------------------------------------ the handle

bool CallHandle::cancel() const {
    if (!state_) return false;
    auto pool = state_->pool.lock();
    return pool && pool->cancel(*state_);
}

bool CallHandle::set_priority(int priority) const {
    if (!state_) return false;
    auto pool = state_->pool.lock();
    return pool && pool->set_priority(*state_, priority);
}

bool CallHandle::pending() const {
    if (!state_) return false;
    auto pool = state_->pool.lock();
    if (!pool) return false;
    std::lock_guard lock(pool->mutex);
    switch (state_->phase) {
        case Phase::Waiting:
        case Phase::Written:
        case Phase::Settling:
        case Phase::Completed: return true;
        default: return false;
    }
}

bool CallHandle::written() const {
    if (!state_) return false;
    auto pool = state_->pool.lock();
    if (!pool) return false;
    std::lock_guard lock(pool->mutex);
    return state_->was_written;
}

// -------------------------------------------------------------- the pool

Pool::Pool(std::shared_ptr<Impl> impl) noexcept : impl_(std::move(impl)) {}
Pool::Pool(Pool&& other) noexcept = default;

Pool& Pool::operator=(Pool&& other) noexcept {
    if (this != &other) {
        if (impl_) impl_->close();
        impl_ = std::move(other.impl_);
    }
    return *this;
}

Pool::~Pool() {
    if (impl_) impl_->close();
}

Expected<Pool, Error> Pool::start(PoolOptions options) {
    auto path = detail::find_helper(options.client.helper);
    if (!path) return unexpected(std::move(path).error());
    // Helpers start later, on the pool's threads: a path that cannot run
    // is said now, once, rather than by every call.
    if (::access(path->c_str(), X_OK) != 0)
        return unexpected(Error(Error::Start{"cannot run " + *path + ": " + protocol::os_error_text(errno)}));
    // Shared: a handle that outlives the pool sees it gone, and the
    // scheduler keeps what it needs until it has stopped every helper, in
    // the background, after the pool is destroyed.
    auto core = std::make_shared<Impl>(std::move(options), std::move(*path));
    if (!core->completions_fd)
        return unexpected(
            Error(Error::Start{"cannot make the completions' descriptor: " + protocol::os_error_text(errno)}));
    std::thread([core] { core->run_scheduler(); }).detach();
    core->wake();
    return Pool(std::move(core));
}

template <class R, class T>
CallHandle Pool::Impl::call_async(R request, Completion<T> done, CallOptions call_options) {
    detail::restrict_network(request, call_options.allow_network.value_or(allow_network));
    auto call = std::make_shared<Call<R, T>>(std::move(request), call_options, std::move(done));
    add(call);
    return CallHandle(std::move(call));
}

template <class R, class T>
Expected<T, Error> Pool::Impl::call_and_wait(R request, CallOptions call_options) {
    detail::restrict_network(request, call_options.allow_network.value_or(allow_network));
    struct Waiter {
        std::mutex mutex;
        std::condition_variable changed;
        std::optional<Expected<T, Error>> result;
    };
    auto waiter = std::make_shared<Waiter>();
    auto call = std::make_shared<Call<R, T>>(std::move(request), call_options, [waiter](Expected<T, Error> r) {
        std::lock_guard lock(waiter->mutex);
        waiter->result.emplace(std::move(r));
        waiter->changed.notify_all();
    });
    call->direct = true;
    const auto limit = call_options.timeout.value_or(options.client.call_timeout);
    const auto deadline = Clock::now() + limit;
    add(call);
    std::unique_lock lock(waiter->mutex);
    const auto has_result = [&waiter] { return waiter->result.has_value(); };
    if (!waiter->changed.wait_until(lock, deadline, has_result)) {
        lock.unlock();
        if (cancel(*call))
            return unexpected(detail::timeout_error(detail::call_name(call->request), detail::TimeLimit::Answer, limit));
        lock.lock();
        waiter->changed.wait(lock, has_result);
    }
    if (!waiter->result) return unexpected(Error(Error::Stopped{}));
    return std::move(*waiter->result);
}

CallHandle Pool::render_log_async(std::string html, float width, float scale, Completion<LogPicture> done,
                                  CallOptions options) {
    if (!impl_) return {};
    return impl_->call_async(protocol::RenderLog{std::move(html), width, scale}, std::move(done), options);
}

CallHandle Pool::render_image_async(std::string html, float scale, Completion<std::vector<std::uint8_t>> done,
                                    CallOptions options) {
    if (!impl_) return {};
    return impl_->call_async(protocol::RenderImage{std::move(html), scale}, std::move(done), options);
}

CallHandle Pool::evaluate_async(std::vector<std::string> scripts, std::string result, Completion<std::string> done,
                                CallOptions options) {
    if (!impl_) return {};
    return impl_->call_async(protocol::Evaluate{std::move(scripts), std::move(result)}, std::move(done), options);
}

// The blocking calls hold the pool's state while they wait: another
// thread may destroy the pool meanwhile, and they then return `Stopped`.
Expected<LogPicture, Error> Pool::render_log(std::string_view html, float width, float scale, CallOptions options) {
    const auto impl = impl_;
    if (!impl) return unexpected(Error(Error::Stopped{}));
    return impl->call_and_wait<protocol::RenderLog, LogPicture>(protocol::RenderLog{std::string(html), width, scale},
                                                                options);
}

Expected<std::vector<std::uint8_t>, Error> Pool::render_image(std::string_view html, float scale,
                                                              CallOptions options) {
    const auto impl = impl_;
    if (!impl) return unexpected(Error(Error::Stopped{}));
    return impl->call_and_wait<protocol::RenderImage, std::vector<std::uint8_t>>(
        protocol::RenderImage{std::string(html), scale}, options);
}

Expected<std::string, Error> Pool::evaluate(const std::vector<std::string>& scripts, std::string_view result,
                                            CallOptions options) {
    const auto impl = impl_;
    if (!impl) return unexpected(Error(Error::Stopped{}));
    return impl->call_and_wait<protocol::Evaluate, std::string>(protocol::Evaluate{scripts, std::string(result)},
                                                                options);
}

int Pool::fd() const { return impl_ ? impl_->completions_fd.get() : -1; }

// Holds the state while callbacks run: one of them may destroy the pool.
std::size_t Pool::dispatch(std::size_t most) {
    const auto impl = impl_;
    return impl ? impl->dispatch(most) : 0;
}

void Pool::warm_up(float scale) {
    if (impl_) impl_->warm_up(scale);
}

void Pool::set_color_scheme(ColorScheme scheme) {
    if (!impl_) return;
    {
        std::lock_guard lock(impl_->mutex);
        impl_->asked_scheme = scheme;
    }
    impl_->wake();
}

PoolStatus Pool::status() const {
    if (!impl_) return {};
    std::lock_guard lock(impl_->mutex);
    return impl_->snapshot;
}

}  // namespace qor_webview
