// The whole program as a user runs it: the `orvik` binary on an X server of its own
// (Xvfb), fresh XDG folders for every test, the relay test peer; windows are looked at
// and closed from outside with xdotool and a window-manager close request.
#include "core/pairing.hpp"
#include "tests/support/process.hpp"
#include "tests/support/session.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace orvik::test {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// How many processes run the program's own executable with this runtime folder (other
// tests may run the program at the same time, with folders of their own).
int running_copies(const fs::path& runtime_dir) {
    // Counts only processes whose exe link resolves to the program's binary and whose environment
    // names this exact runtime folder, so copies from other tests are not counted.
    int count = 0;
    // canonical resolves ORVIK_BINARY to the absolute path without links that /proc/PID/exe
    // reports, so the comparison below can match at all; it throws if the binary is missing.
    const fs::path binary = fs::canonical(ORVIK_BINARY);
    const std::string marker = "XDG_RUNTIME_DIR=" + runtime_dir.string();
    for (const auto& entry : fs::directory_iterator("/proc")) {
        std::error_code ec;
        // Entries such as /proc/cpuinfo, processes of other users and processes already gone make
        // read_symlink fail; the error-code form skips them instead of throwing.
        auto exe = fs::read_symlink(entry.path() / "exe", ec);
        if (ec || exe != binary) {
            continue;
        }
        const auto environment = read_file(entry.path() / "environ");
        // environ holds NUL-separated NAME=VALUE pairs; appending the NUL makes the match stop at
        // the value's end, so a folder whose path only begins with this one does not count.
        if (environment.find(marker + '\0') != std::string::npos) {
            ++count;
        }
    }
    return count;
}

// Each test gets a fresh temporary root holding its XDG folders and one relay peer process;
// start() launches copies of the binary, and TearDown releases the copies first, then the peer,
// then the whole root.
class Program : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp rewrites the X characters in place, which is why this is a writable char array
        // and not a string literal.
        char pattern[] = "/tmp/orvik-program-XXXXXX";
        root_ = mkdtemp(pattern);
        use_fresh_user_folders(root_);
        // The live-data URL goes to the local machine and the update URL is not a URL at all, so
        // no run reaches an outside service for either.
        setenv("ORVIK_LIVE_URL", "https://127.0.0.1:9/liveclientdata/allgamedata", 1);
        setenv("ORVIK_UPDATE_URL", "not a url", 1);
        // The peer must start before ORVIK_RELAY_URL can be set, because its port is only known
        // once it runs; copies started later see the variable in this process's environment.
        relay_.emplace("relay_peer.py");
        relay_url_ = "ws://127.0.0.1:" + std::to_string(relay_->port);
        setenv("ORVIK_RELAY_URL", relay_url_.c_str(), 1);
    }
    void TearDown() override {
        copies_.clear();
        relay_.reset();
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

    Spawned& start(const std::vector<std::string>& args = {}) {
        std::vector<std::string> argv{ORVIK_BINARY};
        argv.insert(argv.end(), args.begin(), args.end());
        // Each copy is kept in copies_ through a unique_ptr, so the returned reference stays valid
        // when later starts grow the vector.
        copies_.push_back(std::make_unique<Spawned>(argv, root_ / "output.txt"));
        return *copies_.back();
    }
    fs::path data_folder() const { return root_ / "data" / "com.mossgate.orvik"; }
    // The machine-wide entry (the test's machine-wide folder is writable).
    fs::path autostart_entry() const {
        return root_ / "config-dirs" / "autostart" / "Orvik.desktop";
    }
    std::string output() const { return read_file(root_ / "output.txt"); }

    // The id of the next link the relay peer sees connecting.
    std::optional<std::string> next_connect() {
        // wait_for looks at peer lines from seen_ on for up to 30 seconds and gives the index of
        // the first matching line.
        auto at = relay_->wait_for(
            [](const std::string& line) { return starts_with(line, "connect "); }, seen_, 30s);
        if (!at) {
            return std::nullopt;
        }
        // Moving past the matched line makes the next call find the following connect instead of
        // the same one again.
        seen_ = *at + 1;
        // substr(8) drops the 8-character prefix "connect " and keeps only the link id.
        return relay_->lines()[*at].substr(8);
    }

    fs::path root_;
    std::optional<Peer> relay_;
    std::string relay_url_;
    std::size_t seen_ = 0;  // relay peer lines already looked at
    std::vector<std::unique_ptr<Spawned>> copies_;
};

TEST_F(Program, FirstStartCreatesTheStateFileWritesNoLogAndConnectsWithTheStoredLink) {
    // The data folder must not exist yet, so this really is a first start.
    ASSERT_FALSE(fs::exists(data_folder()));
    auto& first = start();
    auto id = next_connect();
    ASSERT_TRUE(id);
    // Start at login was turned on, and that is remembered (the 119-byte form).
    const auto state = read_file(data_folder() / "state.json");
    ASSERT_EQ(state.size(), 119u);
    EXPECT_NE(state.find("\"autostartInitialized\": true"), std::string::npos);
    EXPECT_TRUE(fs::exists(autostart_entry()));
    // The saved form puts 20 bytes (brace, newline, two spaces, "writeSecret":, a space and the
    // opening quote) before the secret, so its 64 characters are bytes 20 to 83.
    auto pairing = Pairing::from_secret(state.substr(20, 64));
    ASSERT_TRUE(pairing);
    // The relay must see the id derived from the stored secret, which shows the connection used
    // the saved link.
    EXPECT_EQ(*id, pairing->id);
    // A run writes its log only when the data folder already exists at start, as the close-request
    // test below relies on, so this first run leaves none.
    EXPECT_FALSE(fs::exists(data_folder() / "orvik.log"));
    EXPECT_TRUE(eventually([] { return visible_windows().size() == 1; }));
    EXPECT_TRUE(first.running());
    first.stop(SIGTERM);

    fs::remove(autostart_entry());  // the user turned start at login off

    auto& second = start();
    // The second start reuses the stored link, so the relay sees the same id.
    EXPECT_EQ(next_connect(), pairing->id);
    // autostartInitialized is already true in the state, so the entry the user removed is not
    // created again.
    EXPECT_FALSE(fs::exists(autostart_entry()));
    // The log may appear only after the connect, so this polls instead of checking once.
    EXPECT_TRUE(eventually([&] { return fs::exists(data_folder() / "orvik.log"); }));
    const auto log = read_file(data_folder() / "orvik.log");
    // Timestamp in UTC with microseconds, two spaces, the level padded to five characters, the
    // target, then the start message ending with this test's relay URL.
    const std::regex start_line(
        R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO orvik_desktop: Orvik 0\.1\.0 starting, relay )" +
        relay_url_ + "\n");
    EXPECT_TRUE(std::regex_search(log, start_line)) << log;
    // Reusing the state must not rewrite it: the bytes stay identical.
    EXPECT_EQ(read_file(data_folder() / "state.json"), state);
    // The secret must reach neither the log file nor the program's output.
    EXPECT_EQ(log.find(pairing->secret), std::string::npos);
    EXPECT_EQ(output().find(pairing->secret), std::string::npos);
    second.stop(SIGTERM);
}

TEST_F(Program, ALostStateFileTurnsStartAtLoginOnAgain) {
    auto& first = start({"--hidden"});
    ASSERT_TRUE(next_connect());
    first.stop(SIGTERM);
    // Without the state file this start counts as a first start again, so the entry removed here
    // comes back.
    fs::remove(autostart_entry());
    fs::remove(data_folder() / "state.json");
    auto& second = start({"--hidden"});
    ASSERT_TRUE(next_connect());
    EXPECT_TRUE(fs::exists(autostart_entry()));
    const auto entry = read_file(autostart_entry());
    // A line of the entry ends in " --hidden", so a start at login opens no window.
    EXPECT_NE(entry.find(std::string(" --hidden\n")), std::string::npos) << entry;
    second.stop(SIGTERM);
}

TEST_F(Program, ASecondCopyShowsTheRunningOneAndEndsWithCodeZero) {
    auto& running = start({"--hidden"});
    ASSERT_TRUE(next_connect());
    // Gives the hidden copy a second to show a window if it were going to, so the empty check that
    // follows means something.
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(visible_windows().empty());
    // Both a hidden and a plain second start hand off to the running copy and end with 0;
    // afterwards the running copy's window is visible.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"--hidden"}, {}}) {
        auto& second = start(args);
        EXPECT_TRUE(exited_with(second.wait_exit(), 0));
    }
    EXPECT_TRUE(eventually([] { return visible_windows().size() == 1; }));
    EXPECT_TRUE(running.running());
    // The second copies are gone; only the first still runs with this runtime folder.
    EXPECT_EQ(running_copies(root_ / "run"), 1);
}

TEST_F(Program, CopiesStartedTogetherEndWithExactlyOneRunning) {
    for (int i = 0; i < 5; ++i) {
        // Five copies race for the same runtime folder.
        start({"--hidden"});
    }
    // wait_exit(0ms) checks without waiting; a copy counts once it has ended with code 0.
    auto ended = [&] {
        return std::count_if(copies_.begin(), copies_.end(),
                             [](auto& copy) { return exited_with(copy->wait_exit(0ms), 0); });
    };
    // Four of the five must give way with code 0, leaving exactly one running.
    EXPECT_TRUE(eventually([&] { return ended() == 4; }));
    EXPECT_EQ(running_copies(root_ / "run"), 1);
}

TEST_F(Program, ACopyKilledWithoutCleanUpDoesNotBlockTheNextStart) {
    auto& crashed = start({"--hidden"});
    ASSERT_TRUE(next_connect());
    // SIGKILL gives the program no chance to remove its socket, so the file stays in the runtime
    // folder, as the next check confirms.
    crashed.stop(SIGKILL);
    ASSERT_TRUE(fs::exists(root_ / "run" / "com.mossgate.orvik.sock"));
    // This start must treat the leftover socket as stale and not as a running copy.
    auto& next = start({"--hidden"});
    EXPECT_TRUE(next_connect());
    EXPECT_TRUE(next.running());
}

// This X server has no notification area: a hidden window could never come back.
// (With one, a close request only hides the window: program_tray_test.cpp.)
TEST_F(Program, WithNoNotificationAreaACloseRequestEndsTheProgramWithCodeZero) {
    fs::create_directories(data_folder());  // so that this first run writes its log
    auto& orvik = start();
    ASSERT_TRUE(eventually([] { return visible_windows().size() == 1; }));
    // close_window.py sends the window-manager close request to the one visible window's id.
    shell("/usr/bin/python3 " ORVIK_TEST_DIR "/close_window.py " + visible_windows().front());
    // The program's output is printed if it did not end with code 0 within 10 seconds.
    EXPECT_TRUE(exited_with(orvik.wait_exit(10s), 0)) << output();
    const auto log = read_file(data_folder() / "orvik.log");
    EXPECT_NE(
        log.find(
            "  INFO orvik_desktop: no notification area to hide in, quitting on window close\n"),
        std::string::npos)
        << log;
}

TEST_F(Program, AStateFileThatCannotBeSavedEndsTheStart) {
    // A folder with contents where state.json belongs makes the first save fail, since a file
    // cannot replace a directory that is not empty.
    fs::create_directories(data_folder() / "state.json" / "in-the-way");
    auto& orvik = start();
    auto status = orvik.wait_exit();
    ASSERT_TRUE(status);
    // Any end other than a normal exit with 0 passes, including an end by signal.
    EXPECT_FALSE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    EXPECT_NE(output().find("Failed to setup app: "), std::string::npos) << output();
}

struct HiddenCase {
    const char* argument;
    bool hidden;
};

class HiddenArgument : public Program, public ::testing::WithParamInterface<HiddenCase> {};

// Only the exact string hides the window; a change of case, a single dash or an attached value all
// show it, as in started_hidden's unit test.
TEST_P(HiddenArgument, OnlyTheExactArgumentKeepsTheWindowHidden) {
    auto& orvik = start({GetParam().argument});
    ASSERT_TRUE(next_connect());
    if (GetParam().hidden) {
        // 1.5 seconds give a window time to appear before concluding that there is none.
        std::this_thread::sleep_for(1500ms);
        EXPECT_TRUE(visible_windows().empty());
    } else {
        EXPECT_TRUE(eventually([] { return visible_windows().size() == 1; }));
    }
    EXPECT_TRUE(orvik.running());
}

INSTANTIATE_TEST_SUITE_P(Arguments, HiddenArgument,
                         ::testing::Values(HiddenCase{"--hidden", true},
                                           HiddenCase{"--Hidden", false},
                                           HiddenCase{"-hidden", false},
                                           HiddenCase{"--hidden=1", false}));

}  // namespace

}  // namespace orvik::test

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new orvik::test::XServer);  // owned by GoogleTest
    return RUN_ALL_TESTS();
}
