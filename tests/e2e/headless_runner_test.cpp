// The headless runner as a process, against hostile peers on 127.0.0.1, and its secret
// file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/process.hpp"

namespace orvik {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct TempDir {
    fs::path dir;
    TempDir() {
        std::string templ = (fs::temp_directory_path() / "orvik-runner-XXXXXX").string();
        dir = mkdtemp(templ.data());
    }
    ~TempDir() { fs::remove_all(dir); }
};

// The runner with its standard error on the pipe that the test reads.
std::vector<std::string> runner_argv(const std::vector<std::string>& env, const fs::path& secret) {
    std::vector<std::string> argv{"/usr/bin/env"};
    argv.insert(argv.end(), env.begin(), env.end());
    argv.insert(argv.end(),
                {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1", ORVIK_HEADLESS, secret.string()});
    return argv;
}

// The process's resident memory at its peak so far, in KiB.
long peak_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (test::starts_with(line, "VmHWM:")) {
            return std::stol(line.substr(6));
        }
    }
    return 0;
}

// Reads the runner's lines until one contains `text`; false when none comes in time.
bool output_contains(test::ChildProcess& runner, const std::string& text,
                     std::chrono::seconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        const auto line = runner.read_line(1s);
        if (line && line->find(text) != std::string::npos) {
            return true;
        }
    }
    return false;
}

std::string fixture_path(const std::string& name) {
    return std::string(ORVIK_FIXTURES_DIR) + "/" + name;
}

// Waits on a busy machine: generous, as they bound only how long a failure takes to show.
constexpr auto kStartWait = 60s;
constexpr auto kStallWait = 180s;

TEST(HeadlessRunner, AStalledRelayFloodingLargeFramesKeepsMemoryBounded) {
#ifdef ORVIK_SANITIZED
    GTEST_SKIP() << "memory and the 10 s send time-out mean nothing under a sanitizer's cost";
#endif
    test::Peer game{"game_peer.py", {"--file", fixture_path("live_match.json")}};
    test::Peer relay{"relay_peer.py"};
    TempDir folder;
    test::ChildProcess runner(
        runner_argv({"ORVIK_LIVE_URL=https://127.0.0.1:" + std::to_string(game.port) +
                         "/liveclientdata/allgamedata",
                     "ORVIK_RELAY_URL=ws://127.0.0.1:" + std::to_string(relay.port)},
                    folder.dir / "secret"));
    ASSERT_FALSE(relay.await_line("connect ", kStartWait).empty());
    // The snapshot may come before the peer's acknowledgement: looked for from before.
    const auto before = relay.count();
    relay.command("viewers 1");
    ASSERT_TRUE(relay.wait_for(
        [](const std::string& l) { return test::starts_with(l, "text {\"type\":\"snapshot\""); },
        before, kStartWait));

    // The relay stops reading its socket and floods counts 0, 1, ... with 15 MB frames
    // among them: every rise resends the snapshot until the socket buffers are full and a
    // send blocks, which times out after 10 s. Until then the runner reads only as fast as
    // its session takes messages.
    relay.command("stall");
    relay.command("flood big");
    EXPECT_TRUE(output_contains(runner, "relay: send timed out", kStallWait))
        << "the runner's sends never blocked";
    relay.command("flood off");
    // At most one message held and one being read (16 MiB each at most), far below what
    // queueing the flood would take.
    EXPECT_LT(peak_kib(runner.pid()), 160 * 1024);
}

TEST(HeadlessRunner, TheSecretFileIsMadeForTheOwnerAlone) {
    TempDir folder;
    const fs::path secret = folder.dir / "secret";
    test::ChildProcess runner(runner_argv(
        {"ORVIK_LIVE_URL=https://127.0.0.1:1/", "ORVIK_RELAY_URL=ws://127.0.0.1:1"}, secret));
    ASSERT_TRUE(output_contains(runner, "core starting", kStartWait));
    struct stat info {};
    ASSERT_EQ(::stat(secret.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(HeadlessRunner, ASecretFileOthersCanReadIsRefused) {
    TempDir folder;
    const fs::path secret = folder.dir / "secret";
    std::ofstream(secret) << std::string(64, 'a') << '\n';
    fs::permissions(secret, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                fs::perms::others_read);
    test::ChildProcess runner(runner_argv(
        {"ORVIK_LIVE_URL=https://127.0.0.1:1/", "ORVIK_RELAY_URL=ws://127.0.0.1:1"}, secret));
    EXPECT_TRUE(
        output_contains(runner, "can be read by other users; refusing to use it", kStartWait));
    EXPECT_FALSE(runner.read_line(5s).has_value());  // and it has ended
}

}  // namespace
}  // namespace orvik
