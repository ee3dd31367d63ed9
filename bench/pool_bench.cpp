// What the pool gives an application: the wall time of a burst of entries
// submitted at once with pools of 1 to 4 helpers against the blocking
// client, how long each dispatch() holds the application's thread, the
// first entry after a warmed-up start against a warm one, the memory of
// pools of 1 and 2 after a chat-like run, the idle stop, and how long
// destroying a busy pool takes and leaves processes behind.
//
//   pool_bench [--helper PATH] [--corpus DIR] [--files N] [--entries N]
//              [--pools 1,2,3,4] [--chat N] [--destroys N]
//   pool_bench --only-destroy [--destroys N]
//   pool_bench --only-kill [--rounds N]
//   pool_bench --only-burst [--corpus DIR] [--entries N] [--pools 2]
//
// --only-kill kills both helpers of a pool in the middle of a burst, N
// times (20 unless told), and checks that every call is answered once and
// no entry is rendered twice but those the killed helpers had not
// answered. It needs bash and tee, and is not part of the full run.
//
// --only-burst measures the timed bursts alone, one line each, for other
// benchmarks to run beside theirs (bench/gobject_bench.py).
//
// The entries are the first N .html files of the corpus folder (sorted by
// name), repeated in turn, at width 600 and scale 2.

#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "private_display.hpp"
#include "proc.hpp"
#include "qor_webview/client.hpp"
#include "qor_webview/pool.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using qor_webview::Error;
using qor_webview::Expected;
using qor_webview::LogPicture;

constexpr float width = 600;
constexpr float scale = 2;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The helpers' processes: every descendant of this program but its X
// server and what that runs (xkbcomp when a client connects).
std::vector<pid_t> helper_tree() {
    std::vector<pid_t> tree = qor_bench::process_tree(::getpid());
    std::vector<pid_t> helpers, x_server;
    for (std::size_t i = 1; i < tree.size(); ++i) {
        const std::string stat = qor_bench::read_small_file("/proc/" + std::to_string(tree[i]) + "/stat");
        const std::size_t close = stat.rfind(')');
        if (close == std::string::npos || close + 4 >= stat.size()) continue;
        const pid_t parent = pid_t(qor_bench::parse_long(std::string_view(stat).substr(close + 4)));
        const auto name = qor_bench::sample_process(tree[i]).name;
        const bool under_x = std::find(x_server.begin(), x_server.end(), parent) != x_server.end();
        if (under_x || name == "Xvfb" || name == "xauth")
            x_server.push_back(tree[i]);  // parents come before their children
        else if (!name.empty())
            helpers.push_back(tree[i]);
    }
    return helpers;
}

double tree_pss_mb() {
    long kb = 0;
    for (pid_t pid : helper_tree()) kb += qor_bench::sample_process(pid).pss_kb;
    return static_cast<double>(kb) / 1024;
}

void wait_for(const std::function<bool()>& done) {
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (!done() && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// This thread's CPU time: what dispatch() itself costs, apart from the
// time the scheduler gives to the helpers on a busy machine.
double thread_cpu_ms() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// The times this thread gave up its core waiting (on a lock, say), apart
// from the times the scheduler took it away.
long thread_waits() {
    rusage usage{};
    ::getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_nvcsw;
}

struct Burst {
    double wall_ms = 0;
    double longest_dispatch_ms = 0;
    double longest_dispatch_cpu_ms = 0;
    std::size_t failed = 0;
};

// Submits every entry at once, then runs completions as an event loop would.
Burst burst(qor_webview::Pool& pool, const std::vector<std::string>& entries) {
    Burst result;
    std::size_t done = 0;
    const auto started = Clock::now();
    for (const auto& html : entries) {
        pool.render_log_async(html, width, scale, [&](Expected<LogPicture, Error> log) {
            ++done;
            result.failed += log ? 0 : 1;
        });
    }
    while (done < entries.size()) {
        pollfd ready{pool.fd(), POLLIN, 0};
        ::poll(&ready, 1, 1000);
        const auto t = Clock::now();
        const double cpu = thread_cpu_ms();
        pool.dispatch();
        result.longest_dispatch_ms = std::max(result.longest_dispatch_ms, ms_since(t));
        result.longest_dispatch_cpu_ms = std::max(result.longest_dispatch_cpu_ms, thread_cpu_ms() - cpu);
    }
    result.wall_ms = ms_since(started);
    return result;
}

// The entry with the letters of each text run reversed: the same markup,
// styles and faces with other words, as an application's other entries.
std::string other_words(std::string html) {
    std::size_t text = std::string::npos;
    for (std::size_t i = 0; i < html.size(); ++i) {
        if (html[i] == '>') {
            const bool code = (i >= 6 && html.compare(i - 6, 6, "<style") == 0) ||
                              (i >= 7 && html.compare(i - 7, 7, "<script") == 0);
            text = code ? std::string::npos : i + 1;
        } else if (html[i] == '<' && text != std::string::npos) {
            for (std::size_t a = text, b = i; a + 1 < b; ++a, --b) {
                if (std::islower(static_cast<unsigned char>(html[a])) &&
                    std::islower(static_cast<unsigned char>(html[b - 1])))
                    std::swap(html[a], html[b - 1]);
            }
            text = std::string::npos;
        }
    }
    return html;
}

// Whether a process of the pool has ended: it no longer exists, or it is
// a zombie that is not this program's to reap (an orphan that its new
// parent has not reaped yet). A helper the pool has not reaped counts as
// left.
bool process_gone(pid_t pid) {
    const std::string stat = qor_bench::read_small_file("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 4 >= stat.size()) return true;
    const pid_t parent = pid_t(qor_bench::parse_long(std::string_view(stat).substr(close + 4)));
    return stat[close + 2] == 'Z' && parent != ::getpid();
}

// An entry of `lines` lines of text, 20 CSS pixels each: tall, with layout
// and painting to do rather than only a large picture.
std::string tall_entry(int number, int lines) {
    std::string html = "<!DOCTYPE html><html><body style=\"margin:0;font:14px/20px sans-serif\">";
    for (int i = 0; i < lines; ++i) {
        html += "<div>entry " + std::to_string(number) + ", line " + std::to_string(i) +
                ": the quick brown fox jumps over the lazy dog</div>";
    }
    return html + "</body></html>";
}

qor_webview::Pool started_pool(qor_webview::PoolOptions options) {
    auto pool = qor_webview::Pool::start(std::move(options));
    if (!pool) {
        std::cerr << "pool_bench: " << pool.error().text() << "\n";
        std::exit(1);
    }
    return std::move(*pool);
}

// Destroys a pool of two helpers busy on tall entries: the destructor's
// wall time, and how long until no process of the pool is left, the
// helpers' WebKit processes included.
void destroy_busy(const qor_webview::ClientOptions& client, std::size_t times) {
    constexpr auto gone_limit = std::chrono::seconds(5);
    double destructor_min = 1e9, destructor_max = 0, cpu_max = 0, gone_min = 1e9, gone_max = 0;
    std::size_t left_total = 0;
    for (std::size_t round = 0; round < times; ++round) {
        qor_webview::PoolOptions options;
        options.client = client;
        options.max_helpers = options.min_helpers = 2;
        options.in_flight = 2;
        std::optional<qor_webview::Pool> pool(started_pool(options));
        wait_for([&] { return pool->status().pids.size() == 2; });
        for (int i = 0; i < 8; ++i)
            pool->render_log_async(tall_entry(i, 250), width, scale, [](Expected<LogPicture, Error>) {});
        // Both helpers with two requests each, well into them.
        wait_for([&] { return pool->status().in_flight == 4; });
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const std::size_t in_flight = pool->status().in_flight;
        const std::vector<pid_t> tree = helper_tree();
        const long waits = thread_waits();
        const double cpu = thread_cpu_ms();
        const auto t = Clock::now();
        pool.reset();
        const double destructor_ms = ms_since(t);
        const double destructor_cpu_ms = thread_cpu_ms() - cpu;
        const long destructor_waits = thread_waits() - waits;
        // The processes seen before, and any started since under this program.
        const auto left = [&] {
            std::vector<pid_t> all = tree;
            for (pid_t pid : helper_tree()) {
                if (std::find(tree.begin(), tree.end(), pid) == tree.end()) all.push_back(pid);
            }
            std::erase_if(all, process_gone);
            return all;
        };
        while (!left().empty() && Clock::now() - t < gone_limit)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        const double gone_ms = ms_since(t);
        const std::vector<pid_t> left_pids = left();
        const std::size_t left_after = left_pids.size();
        for (pid_t pid : left_pids) {
            std::fprintf(stderr, "pool_bench: left after destroying a busy pool: %d %s\n", pid,
                         qor_bench::read_small_file("/proc/" + std::to_string(pid) + "/stat").c_str());
        }
        std::printf("destroying a busy pool of 2 (%zu processes, %zu in flight): destructor %.2f ms "
                    "(%.2f ms of CPU, %ld waits), ",
                    tree.size(), in_flight, destructor_ms, destructor_cpu_ms, destructor_waits);
        if (left_after == 0)
            std::printf("no process left %.0f ms after it began\n", gone_ms);
        else
            std::printf("%zu processes left %.1f s after it began\n", left_after, gone_ms / 1000);
        destructor_min = std::min(destructor_min, destructor_ms);
        destructor_max = std::max(destructor_max, destructor_ms);
        cpu_max = std::max(cpu_max, destructor_cpu_ms);
        if (left_after == 0) {
            gone_min = std::min(gone_min, gone_ms);
            gone_max = std::max(gone_max, gone_ms);
        }
        left_total += left_after;
        while (!helper_tree().empty() && Clock::now() - t < std::chrono::seconds(30))
            std::this_thread::sleep_for(std::chrono::milliseconds(50));  // none in the next round's count
    }
    if (times == 0) return;
    std::printf("destroying a busy pool of 2, %zu times: destructor %.2f-%.2f ms (at most %.2f ms of CPU), ", times,
                destructor_min, destructor_max, cpu_max);
    if (left_total == 0)
        std::printf("no process left %.0f-%.0f ms after it began\n", gone_min, gone_max);
    else
        std::printf("%zu processes left 5 s after it began, in all\n", left_total);
}

// Runs the helper with its input and output copied to files named by its
// pid, to count the requests each helper received and the answers it
// wrote apart from what the pool says. The wrapper execs the helper, so
// the pid the pool sees, and kills, is the helper's; the copies are made
// by tee processes that outlive a killed helper until the pool closes its
// input (tee -p: a helper gone does not stop the copy to the file).
struct Recorder {
    fs::path dir;
    fs::path wrapper;

    explicit Recorder(const std::string& helper) {
        std::string dir_template = (fs::temp_directory_path() / "pool_bench.XXXXXX").string();
        if (!::mkdtemp(dir_template.data())) {
            std::perror("pool_bench: mkdtemp");
            std::exit(1);
        }
        dir = dir_template;
        wrapper = dir / "recorded-helper";
        const auto quoted = [](const std::string& text) {
            std::string q = "'";
            for (char c : text) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
            return q + "'";
        };
        const std::string records = quoted((dir / "records").string());
        fs::create_directory(dir / "records");
        std::ofstream(wrapper) << "#!/bin/bash\n"
                               << "exec " << quoted(fs::absolute(helper).string()) << " < <(exec tee -p -a "
                               << records << "/$$.in 2>/dev/null) > >(exec tee -p -a " << records
                               << "/$$.out 2>/dev/null)\n";
        ::chmod(wrapper.c_str(), 0755);
    }
    ~Recorder() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    void clear() {
        std::error_code ec;
        fs::remove_all(dir / "records", ec);
        fs::create_directory(dir / "records");
    }

    // The copying tees still running (orphans once their helper has
    // ended, so found by their command line).
    std::vector<pid_t> copying() const {
        std::vector<pid_t> running;
        const std::string records = (dir / "records").string();
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator("/proc", ec)) {
            const std::string name = entry.path().filename().string();
            pid_t pid = 0;
            const auto parsed = std::from_chars(name.data(), name.data() + name.size(), pid);
            if (parsed.ec != std::errc() || parsed.ptr != name.data() + name.size()) continue;
            const std::string cmdline = qor_bench::read_small_file(entry.path().string() + "/cmdline");
            if (cmdline.find(records) != std::string::npos && !process_gone(pid)) running.push_back(pid);
        }
        return running;
    }

    struct Helper {
        std::vector<int> entries;  // the marked entry of each request received, in order; -1 unmarked
        std::size_t answers = 0;   // complete answers written, the start-up answer apart
    };
    std::map<pid_t, Helper> helpers() const {
        std::map<pid_t, Helper> found;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(dir / "records", ec)) {
            const pid_t pid = std::stoi(entry.path().stem());
            const std::string text = read_file(entry.path());
            Helper& helper = found[pid];
            if (entry.path().extension() == ".out") {
                const auto lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
                helper.answers = lines > 0 ? lines - 1 : 0;
                continue;
            }
            std::istringstream in(text);
            for (std::string line; std::getline(in, line);) helper.entries.push_back(entry_mark(line));
        }
        return found;
    }

    static std::string mark(std::size_t index) {
        char digits[8];
        std::snprintf(digits, sizeof digits, "%03zu", index);
        return std::string("pool-bench-mark-") + digits + ";";
    }
    static int entry_mark(const std::string& request) {
        const std::size_t at = request.find("pool-bench-mark-");
        if (at == std::string::npos) return -1;
        return static_cast<int>(qor_bench::parse_long(std::string_view(request).substr(at + 16, 3)));
    }
};

struct KillTotals {
    std::size_t rounds = 0, calls = 0, succeeded = 0, stopped = 0, other_failures = 0, faults = 0;
    std::size_t received = 0, twice = 0, given_again = 0, in_flight = 0, in_flight_max = 0;
};

// A burst of 100 distinct entries through a pool of two; once some are
// answered, both helpers get SIGKILL. Counts the callbacks of each call,
// and the requests the helpers received against the pool's own counts.
void kill_round(const qor_webview::ClientOptions& client, Recorder& recorder,
                const std::vector<std::string>& corpus_html, std::size_t round, KillTotals& totals) {
    constexpr std::size_t calls = 100;
    const std::size_t kill_after = 30 + round * 7 % 21;  // 30 to 50, varied
    recorder.clear();
    qor_webview::PoolOptions options;
    options.client = client;
    options.client.helper = recorder.wrapper.string();
    options.max_helpers = options.min_helpers = 2;
    std::optional<qor_webview::Pool> pool(started_pool(options));
    wait_for([&] { return pool->status().pids.size() == 2; });

    std::vector<std::size_t> runs(calls, 0);
    std::vector<bool> before_kill(calls, false);
    std::size_t ran = 0, succeeded = 0, stopped = 0, other_failures = 0;
    std::string first_failure;
    for (std::size_t i = 0; i < calls; ++i) {
        std::string html = corpus_html[i % corpus_html.size()] + "\n<!-- " + Recorder::mark(i) + " -->\n";
        pool->render_log_async(std::move(html), width, scale, [&, i](Expected<LogPicture, Error> log) {
            ++runs[i];
            ++ran;
            if (log) {
                ++succeeded;
            } else if (log.error().is<Error::Stopped>()) {
                ++stopped;
            } else {
                ++other_failures;
                if (first_failure.empty()) first_failure = log.error().text();
            }
        });
    }
    const auto dispatch_until = [&](const std::function<bool()>& done, std::chrono::seconds limit) {
        const auto deadline = Clock::now() + limit;
        while (!done() && Clock::now() < deadline) {
            pollfd ready{pool->fd(), POLLIN, 0};
            ::poll(&ready, 1, 100);
            pool->dispatch();
        }
    };
    dispatch_until([&] { return ran >= kill_after; }, std::chrono::seconds(120));
    const qor_webview::PoolStatus at_kill = pool->status();
    for (std::size_t i = 0; i < calls; ++i) before_kill[i] = runs[i] > 0;
    for (int pid : at_kill.pids) ::kill(pid, SIGKILL);
    const std::size_t ran_before = ran;
    dispatch_until([&] { return ran >= calls; }, std::chrono::seconds(120));
    // A callback run a second time would come late: look a while longer.
    const auto settled = Clock::now();
    dispatch_until([&] { return Clock::now() - settled > std::chrono::milliseconds(500); }, std::chrono::seconds(1));
    const qor_webview::PoolStatus after = pool->status();
    pool.reset();
    const auto left = [&] {
        std::vector<pid_t> all = recorder.copying();
        for (pid_t pid : helper_tree()) {
            if (!process_gone(pid)) all.push_back(pid);
        }
        return all;
    };
    const auto t = Clock::now();
    while (!left().empty() && Clock::now() - t < std::chrono::seconds(10))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const std::vector<pid_t> left_pids = left();

    std::vector<std::string> faults;
    std::size_t never = 0, more = 0;
    for (std::size_t i = 0; i < calls; ++i) {
        if (runs[i] == 0) ++never;
        if (runs[i] > 1) ++more;
    }
    if (never > 0) faults.push_back(std::to_string(never) + " calls never answered");
    if (more > 0) faults.push_back(std::to_string(more) + " callbacks run more than once");

    // Each entry's receipts: helper and position in its input.
    const auto helpers = recorder.helpers();
    std::vector<std::vector<std::pair<pid_t, std::size_t>>> receipts(calls);
    std::size_t received = 0, unmarked = 0;
    for (const auto& [pid, helper] : helpers) {
        for (std::size_t at = 0; at < helper.entries.size(); ++at) {
            const int entry = helper.entries[at];
            if (entry < 0 || static_cast<std::size_t>(entry) >= calls) {
                ++unmarked;
                continue;
            }
            ++received;
            receipts[static_cast<std::size_t>(entry)].emplace_back(pid, at);
        }
    }
    std::size_t twice = 0, thrice = 0, not_received = 0, answered_again = 0;
    const auto killed = [&](pid_t pid) {
        return std::find(at_kill.pids.begin(), at_kill.pids.end(), pid) != at_kill.pids.end();
    };
    for (std::size_t i = 0; i < calls; ++i) {
        if (receipts[i].empty()) ++not_received;
        if (receipts[i].size() == 2) ++twice;
        if (receipts[i].size() > 2) ++thrice;
        if (receipts[i].size() < 2) continue;
        // Received again: first by a killed helper that had not answered it.
        const auto [pid, at] = receipts[i].front();
        const auto helper = helpers.find(pid);
        if (!killed(pid) || at < helper->second.answers || before_kill[i]) ++answered_again;
    }
    if (unmarked > 0) faults.push_back(std::to_string(unmarked) + " requests without a mark");
    if (not_received > 0) faults.push_back(std::to_string(not_received) + " entries answered but never received");
    if (thrice > 0) faults.push_back(std::to_string(thrice) + " entries received three times or more");
    if (answered_again > 0)
        faults.push_back(std::to_string(answered_again) + " entries received again after their answer");
    if (received != calls + after.given_again)
        faults.push_back("received " + std::to_string(received) + " != 100 + given_again");
    if (twice != after.given_again) faults.push_back("entries received twice != given_again");
    if (twice > at_kill.in_flight) faults.push_back("more entries received twice than were in flight");
    if (after.written != received) faults.push_back("written != received");
    for (pid_t pid : left_pids) {
        faults.push_back("left 10 s after the pool ended: " + std::to_string(pid) + " " +
                         qor_bench::sample_process(pid).name);
    }

    std::printf("kill round %zu: %zu answered, %zu in flight, at the kill; %zu of %zu answered once, %zu failed "
                "(%zu Stopped); received %zu requests, %zu entries twice, given_again %zu, written %zu, %zu starts%s\n",
                round + 1, ran_before, at_kill.in_flight, calls - never - more, calls, calls - succeeded, stopped,
                received, twice, after.given_again, after.written, after.starts, faults.empty() ? "" : "; FAULT");
    if (!first_failure.empty()) std::printf("  first failure other than Stopped: %s\n", first_failure.c_str());
    for (const auto& fault : faults) {
        std::printf("  fault: %s (pool of 2, burst of 100 distinct entries, both helpers killed with SIGKILL after "
                    "%zu answers)\n",
                    fault.c_str(), kill_after);
    }
    ++totals.rounds;
    totals.calls += calls;
    totals.succeeded += succeeded;
    totals.stopped += stopped;
    totals.other_failures += other_failures;
    totals.faults += faults.size();
    totals.received += received;
    totals.twice += twice;
    totals.given_again += after.given_again;
    totals.in_flight += at_kill.in_flight;
    totals.in_flight_max = std::max(totals.in_flight_max, at_kill.in_flight);
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each figure as soon as it is measured
    std::string helper, corpus = QOR_BENCH_CORPUS;
    std::size_t files = 10, entries_n = 500, chat = 200, destroys = 5;
    std::size_t rounds = 20;
    bool only_destroy = false, only_kill = false, only_burst = false;
    std::vector<std::size_t> pools = {1, 2, 3, 4};
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        if (arg == "--helper") helper = next();
        else if (arg == "--corpus") corpus = next();
        else if (arg == "--files") files = std::stoul(next());
        else if (arg == "--entries") entries_n = std::stoul(next());
        else if (arg == "--chat") chat = std::stoul(next());
        else if (arg == "--destroys") destroys = std::stoul(next());
        else if (arg == "--only-destroy") only_destroy = true;
        else if (arg == "--rounds") rounds = std::stoul(next());
        else if (arg == "--only-kill") only_kill = true;
        else if (arg == "--only-burst") only_burst = true;
        else if (arg == "--pools") {
            pools.clear();
            std::stringstream list(next());
            for (std::string n; std::getline(list, n, ',');) pools.push_back(std::stoul(n));
        } else {
            std::cerr << "usage: pool_bench [--helper PATH] [--corpus DIR] [--files N] [--entries N] "
                         "[--pools 1,2,3,4] [--chat N] [--destroys N]\n"
                         "       pool_bench --only-destroy [--destroys N]\n"
                         "       pool_bench --only-kill [--rounds N]\n"
                         "       pool_bench --only-burst [--corpus DIR] [--entries N] [--pools 2]\n";
            return 2;
        }
    }
    std::vector<fs::path> paths;
    for (const auto& entry : fs::directory_iterator(corpus)) {
        if (entry.path().extension() == ".html") paths.push_back(entry.path());
    }
    std::sort(paths.begin(), paths.end());
    if (paths.size() > files) paths.resize(files);
    std::vector<std::string> corpus_html;
    for (const auto& p : paths) corpus_html.push_back(read_file(p));
    if (corpus_html.empty()) {
        std::cerr << "pool_bench: no .html files in " << corpus << "\n";
        return 1;
    }
    const auto entries = [&](std::size_t n) {
        std::vector<std::string> list;
        for (std::size_t i = 0; i < n; ++i) list.push_back(corpus_html[i % corpus_html.size()]);
        return list;
    };

    qor_webview_cli::PrivateDisplay display;
    qor_webview::ClientOptions client;
    client.helper = helper.empty() ? QOR_BENCH_HELPER : helper;
    client.rust_log = "warn";
    if (!qor_webview_cli::has_display()) {
        std::string error;
        if (!display.start(error)) {
            std::cerr << "pool_bench: " << error << "\n";
            return 1;
        }
        client.environment = display.helper_environment();
    }
    if (only_destroy) {
        destroy_busy(client, destroys);
        return 0;
    }
    if (only_kill) {
        std::cout << "entries: " << corpus_html.size() << " files of " << corpus << ", width 600, scale 2\n";
        Recorder recorder(client.helper);
        KillTotals totals;
        for (std::size_t round = 0; round < rounds; ++round) kill_round(client, recorder, corpus_html, round, totals);
        std::printf("SIGKILL in a burst, %zu rounds: %zu calls, %zu succeeded, %zu Stopped, %zu other failures; "
                    "received %zu requests, %zu entries twice, given_again %zu, %zu in flight at the kills "
                    "(at most %zu in a round); %zu faults\n",
                    totals.rounds, totals.calls, totals.succeeded, totals.stopped, totals.other_failures,
                    totals.received, totals.twice, totals.given_again, totals.in_flight, totals.in_flight_max,
                    totals.faults);
        return totals.faults == 0 ? 0 : 1;
    }
    std::cout << "entries: " << corpus_html.size() << " files of " << corpus << ", width 600, scale 2\n";
    const auto burst_entries = entries(entries_n);

    // Pools of each size, warmed up as below, and nothing else.
    if (only_burst) {
        for (std::size_t n : pools) {
            qor_webview::PoolOptions options;
            options.client = client;
            options.max_helpers = options.min_helpers = n;
            options.warm_scales = {scale};
            auto pool = started_pool(options);
            wait_for([&] { return pool.status().pids.size() == n && pool.status().in_flight == 0; });
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            (void)burst(pool, corpus_html);
            const Burst b = burst(pool, burst_entries);
            std::printf("pool of %zu: %zu entries in %.0f ms, longest dispatch() %.3f ms (%.3f ms of CPU), %zu failed\n",
                        n, burst_entries.size(), b.wall_ms, b.longest_dispatch_ms, b.longest_dispatch_cpu_ms, b.failed);
        }
        return 0;
    }

    // The blocking client, one entry after another, after a warm-up.
    {
        auto c = qor_webview::Client::start(client);
        if (!c) {
            std::cerr << "pool_bench: " << c.error().text() << "\n";
            return 1;
        }
        for (const auto& html : corpus_html) (void)c->render_log(html, width, scale);
        const auto started = Clock::now();
        std::size_t failed = 0;
        for (const auto& html : burst_entries) failed += c->render_log(html, width, scale) ? 0 : 1;
        std::printf("blocking client: %zu entries in %.0f ms (%zu failed)\n", burst_entries.size(), ms_since(started),
                    failed);
    }

    // Pools of each size, their helpers started and warmed up first.
    double one_helper_ms = 0;
    for (std::size_t n : pools) {
        qor_webview::PoolOptions options;
        options.client = client;
        options.max_helpers = options.min_helpers = n;
        options.warm_scales = {scale};
        auto pool = started_pool(options);
        wait_for([&] { return pool.status().pids.size() == n && pool.status().in_flight == 0; });
        std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the warm-ups answered
        (void)burst(pool, corpus_html);
        const Burst b = burst(pool, burst_entries);
        if (n == 1) one_helper_ms = b.wall_ms;
        std::printf("pool of %zu: %zu entries in %.0f ms", n, burst_entries.size(), b.wall_ms);
        if (one_helper_ms > 0) std::printf(" (%.2fx a pool of 1)", b.wall_ms / one_helper_ms);
        std::printf(", longest dispatch() %.3f ms (%.3f ms of CPU), %zu failed\n", b.longest_dispatch_ms,
                    b.longest_dispatch_cpu_ms, b.failed);
    }

    // Each entry of the corpus as the first one, one second after a start,
    // against its own warm median: warmed up with the built-in entry, with
    // the same entry's words changed (an application's own template as
    // `warm_entry`), and not at all.
    {
        const auto first_entries = [&](const char* what, bool warm, bool own_template) {
            double log_sum = 0, worst = 0;
            for (const auto& html : corpus_html) {
                qor_webview::PoolOptions options;
                options.client = client;
                options.max_helpers = 1;
                if (warm) options.warm_scales = {scale};
                if (own_template) options.warm_entry = other_words(html);
                auto pool = started_pool(options);
                std::this_thread::sleep_for(std::chrono::seconds(1));
                auto t = Clock::now();
                (void)pool.render_log(html, width, scale);
                const double first = ms_since(t);
                std::vector<double> warm_ms;
                for (int i = 0; i < 7; ++i) {
                    t = Clock::now();
                    (void)pool.render_log(html, width, scale);
                    warm_ms.push_back(ms_since(t));
                }
                std::sort(warm_ms.begin(), warm_ms.end());
                const double ratio = first / warm_ms[warm_ms.size() / 2];
                log_sum += std::log(ratio);
                worst = std::max(worst, ratio);
            }
            std::printf("first entry 1 s after a start %s: %.2fx a warm one (geometric mean), worst %.2fx\n", what,
                        std::exp(log_sum / static_cast<double>(corpus_html.size())), worst);
        };
        first_entries("warmed up with the built-in entry", true, false);
        first_entries("warmed up with its own template", true, true);
        first_entries("without warming up", false, false);
    }

    // Memory after a chat-like run of entries, with one and two helpers.
    double one_mb = 0;
    for (std::size_t n : {std::size_t{1}, std::size_t{2}}) {
        qor_webview::PoolOptions options;
        options.client = client;
        options.max_helpers = options.min_helpers = n;
        auto pool = started_pool(options);
        (void)burst(pool, entries(chat));
        std::this_thread::sleep_for(std::chrono::seconds(2));
        const double mb = tree_pss_mb();
        if (n == 1) one_mb = mb;
        std::printf("memory after %zu entries, pool of %zu: %.0f MB PSS", chat, n, mb);
        if (n == 2 && one_mb > 0) std::printf(" (%.2fx a pool of 1)", mb / one_mb);
        std::printf("\n");
    }

    // The idle stop with none kept: nothing is left running.
    {
        qor_webview::PoolOptions options;
        options.client = client;
        options.max_helpers = 2;
        options.min_helpers = 0;
        options.idle_stop = std::chrono::seconds(1);
        auto pool = started_pool(options);
        (void)burst(pool, entries(20));
        const std::size_t during = helper_tree().size();
        const auto t = Clock::now();
        wait_for([&] { return helper_tree().empty(); });
        std::printf("idle stop: %zu processes while busy, %zu left %.1f s after the last answer\n", during,
                    helper_tree().size(), ms_since(t) / 1000);
    }

    destroy_busy(client, destroys);
    return 0;
}
