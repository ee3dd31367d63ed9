// The check of bubblewrap at its edges, with stand-ins for it (the real one
// is tried end to end): a program that fails, one that hangs past the
// limit, one that is missing, WebKit's switch; and which of WebKit's
// folders go.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "sandbox.hpp"

namespace qor_webview_helper::sandbox {
namespace {

namespace fs = std::filesystem;

struct Folder {
    fs::path path;
    Folder() {
        char name[] = "/tmp/qor-sandbox-unit-XXXXXX";
        path = ::mkdtemp(name);
    }
    ~Folder() { fs::remove_all(path); }
    // An executable shell script.
    std::string script(const std::string& name, const std::string& body) const {
        const fs::path file = path / name;
        std::ofstream(file) << "#!/bin/sh\n" << body << "\n";
        fs::permissions(file, fs::perms::owner_all);
        return file.string();
    }
};

TEST(SandboxCheck, TellsWhyBubblewrapFailedAndHowLongItMayTake) {
    Folder folder;
    const auto fails = folder.script("fails", "echo 'bwrap: Creating new namespace failed: Operation not permitted' >&2\nexit 1");
    auto failed = Check::start(nullptr, fails.c_str()).finish();
    EXPECT_FALSE(failed.sandboxed);
    EXPECT_FALSE(failed.switched_off);
    EXPECT_EQ(failed.reason,
              std::string(kBubblewrap) + " failed (status 1): Creating new namespace failed: Operation not permitted");

    const auto works = folder.script("works", "exit 0");
    EXPECT_TRUE(Check::start(nullptr, works.c_str()).finish().sandboxed);

    // Hung: killed at the limit.
    const auto hangs = folder.script("hangs", "exec sleep 30");
    const auto started = std::chrono::steady_clock::now();
    auto hung = Check::start(nullptr, hangs.c_str()).finish(std::chrono::milliseconds(300));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    EXPECT_FALSE(hung.sandboxed);
    EXPECT_EQ(hung.reason, std::string(kBubblewrap) + " did not end within 300 ms");

    const auto missing = Check::start(nullptr, (folder.path / "none").c_str()).finish();
    EXPECT_FALSE(missing.sandboxed);
    EXPECT_NE(missing.reason.find("cannot run"), std::string::npos) << missing.reason;
}

TEST(SandboxCheck, WebKitsSwitchIsTheParentsChoice) {
    for (const char* value : {"1", "yes", ""}) {
        auto d = Check::start(value, "/nonexistent").finish();
        EXPECT_FALSE(d.sandboxed) << value;
        EXPECT_TRUE(d.switched_off) << value;
    }
    EXPECT_FALSE(switched_off("0"));
    EXPECT_FALSE(switched_off(nullptr));
}

TEST(SandboxTraces, OnlyThoseOfEndedProcessesAndOnlyWebKitsGo) {
    Folder folder;
    const fs::path root = folder.path / ".flatpak";
    const auto make = [&](const std::string& name, pid_t child, bool extra = false) {
        fs::create_directories(root / name);
        std::ofstream(root / name / "bwrapinfo.json") << "{\n    \"child-pid\": " << child << ",\n}\n";
        if (extra) std::ofstream(root / name / "info") << "[Application]\n";
    };
    const pid_t ended = ::fork();
    if (ended == 0) ::_exit(0);
    ASSERT_EQ(::waitpid(ended, nullptr, 0), ended);
    const pid_t self = ::getpid();
    const std::string own = "webkit-" + std::to_string(self) + "-";
    make(own + "4", ended);                                             // its process ended: goes
    make(own + "6", self);                                              // still runs: stays
    make("webkit-" + std::to_string(ended) + "-4", self);               // its launcher ended: goes
    make("webkit-" + std::to_string(ended) + "-6", self, true);         // not WebKit's alone: stays
    make("webkit-" + std::to_string(::getppid()) + "-4", ended);        // another running launcher's: stays
    make("app-" + std::to_string(ended), ended);                        // not WebKit's: stays
    EXPECT_EQ(sweep(root.string(), self, false), 2);
    EXPECT_FALSE(fs::exists(root / (own + "4")));
    EXPECT_TRUE(fs::exists(root / (own + "6")));
    EXPECT_TRUE(fs::exists(root / ("webkit-" + std::to_string(ended) + "-6")));
    EXPECT_TRUE(fs::exists(root / ("webkit-" + std::to_string(::getppid()) + "-4")));
    EXPECT_TRUE(fs::exists(root / ("app-" + std::to_string(ended))));
    // Exiting, all of its own go.
    EXPECT_EQ(sweep(root.string(), self, true), 1);
    EXPECT_FALSE(fs::exists(root / (own + "6")));
}

}  // namespace
}  // namespace qor_webview_helper::sandbox
