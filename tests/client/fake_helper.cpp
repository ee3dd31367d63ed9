// A stand-in for the helper that behaves as $QOR_FAKE_MODE says, so that the
// client's handling of start-up faults, odd answers and odd processes can
// be tested quickly and without a display. It speaks the same wire: answers
// on standard output, one line each, after a start-up answer.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <thread>
#include <string>
#include <string_view>

namespace {

// A 1 x 1 transparent PNG picture.
constexpr std::string_view tiny_png =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==";

void answer(std::string_view line) {
    std::cout << line << '\n' << std::flush;
}

void sleep_forever() {
    for (;;) ::pause();
}

// The field "result" of an evaluate line, taken as it stands (no escapes).
std::string result_of(const std::string& line) {
    const std::string key = "\"result\":\"";
    const auto at = line.find(key);
    if (at == std::string::npos) return {};
    const auto end = line.find('"', at + key.size());
    return line.substr(at + key.size(), end - at - key.size());
}

// With $QOR_FAKE_RECORD set, each process keeps a file named after its
// process id in that folder, with a line "start", then "got LINE" for each
// request read and "answered LINE" once its answer is written.
void record(std::string_view what, std::string_view line = {}) {
    const char* folder = std::getenv("QOR_FAKE_RECORD");
    if (folder == nullptr) return;
    std::ofstream(std::string(folder) + "/" + std::to_string(::getpid()), std::ios::app)
        << what << (line.empty() ? "" : " ") << line << '\n';
}

void answer_request(const std::string& line) {
    if (line.find("\"type\":\"render_log\"") != std::string::npos) {
        answer(R"({"type":"log","width":1.0,"height":1.0,"tiles":[{"top":0.0,"height":1.0,"png":")" +
               std::string(tiny_png) + R"("}],"links":"[]"})");
    } else if (line.find("\"type\":\"render_image\"") != std::string::npos) {
        answer(R"({"type":"image","png":")" + std::string(tiny_png) + R"("})");
    } else {
        // "env:NAME": the value of the stand-in's own variable NAME.
        std::string text = result_of(line);
        if (text.starts_with("env:")) {
            const char* value = std::getenv(text.substr(4).c_str());
            text = value ? value : "";
        }
        answer(R"({"type":"text","text":")" + text + R"("})");
    }
}

// Answers each request with the right kind of answer: a log with one tiny
// band, a tiny image, or the result script's own text; $QOR_FAKE_DELAY_MS
// milliseconds after reading it.
void serve_well() {
    const char* delay = std::getenv("QOR_FAKE_DELAY_MS");
    const auto pause = std::chrono::milliseconds(delay ? std::atoi(delay) : 0);
    std::string line;
    while (std::getline(std::cin, line)) {
        record("got", line);
        if (line.find("hang-here") != std::string::npos) sleep_forever();
        std::this_thread::sleep_for(pause);
        answer_request(line);
        record("answered", line);
    }
}

}  // namespace

int main() {
    const char* env = std::getenv("QOR_FAKE_MODE");
    const std::string_view mode = env ? env : "serve";

    if (mode == "missing-webkit") {
        std::cerr << "qor_webview_helper: error while loading shared libraries: libwebkit2gtk-4.1.so.0: "
                     "cannot open shared object file: No such file or directory\n";
        return 127;
    }
    if (mode == "exit") {
        std::cerr << "first words\n\nlast words\n";
        return 3;
    }
    if (mode == "silent") {
        record("silent");
        sleep_forever();
    }
    if (mode == "not-ready") {
        answer(R"({"type":"text","text":"hello"})");
        sleep_forever();
    }
    if (mode == "chatty") {
        // Far more than a pipe holds, before and after the start-up answer;
        // the last line has no line feed.
        for (int i = 0; i < 20000; ++i) std::cerr << "before " << i << " " << std::string(60, 'x') << '\n';
        answer(R"({"type":"ready"})");
        for (int i = 0; i < 20000; ++i) std::cerr << "after " << i << '\n';
        std::cerr << "the end" << std::flush;
        serve_well();
        return 0;
    }

    record("start");
    answer(R"({"type":"ready"})");
    if (mode == "serve") {
        serve_well();
        return 0;
    }
    if (mode == "ignore-eof") {
        // Answers nothing and outlives the end of its input.
        signal(SIGTERM, SIG_IGN);
        std::string line;
        while (std::getline(std::cin, line)) {
        }
        sleep_forever();
    }
    if (mode == "no-read") sleep_forever();
    if (mode == "exit-when-ready") return 0;
    if (mode == "big-image") {
        // Pictures of 3,000,003 bytes (zeros), a size nothing else here asks for.
        const std::string png(4'000'004, 'A');
        std::string line;
        while (std::getline(std::cin, line)) {
            if (line.find("\"type\":\"render_image\"") != std::string::npos)
                answer(R"({"type":"image","png":")" + png + R"("})");
            else
                answer_request(line);
        }
        return 0;
    }
    if (mode == "close-input-then-answer") {
        // Stops reading after the first request, and answers it only later:
        // writing to it fails while that answer is still to come.
        std::string line;
        if (!std::getline(std::cin, line)) return 0;
        record("got", line);
        ::close(0);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        answer_request(line);
        record("answered", line);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return 0;
    }

    std::string line;
    while (std::getline(std::cin, line)) {
        if (mode == "wrong-kind") {
            // Every answer is well formed, and of the wrong kind.
            if (line.find("\"type\":\"evaluate\"") != std::string::npos)
                answer(R"({"type":"image","png":""})");
            else
                answer(R"({"type":"text","text":"x"})");
        } else if (mode == "garbage") {
            answer(line.find("bad-base64") != std::string::npos
                       ? R"({"type":"image","png":"not base64!"})"
                       : R"({"type":"text","text":)");
        } else if (mode == "fail-each") {
            // The kind is the result script's text: load, script, snapshot or start.
            answer(R"({"type":"failed","error":{"kind":")" + result_of(line) + R"(","message":"it \"broke\""}})");
        } else if (mode == "close-answers") {
            ::close(1);
            sleep_forever();
        } else if (mode == "crash") {
            ::raise(SIGKILL);
        }
    }
    return 0;
}
