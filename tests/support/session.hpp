// A user's desktop session for tests of the whole program: an X server (optionally with
// a notification area), fresh per-user folders, processes started with their output in a
// file, and small helpers to look at windows from outside.
#pragma once

#include <gtest/gtest.h>

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace orvik::test {

class ChildProcess;

std::string read_file(const std::filesystem::path& path);
// Runs a shell command and returns its standard output.
std::string shell(const std::string& command);
// The blank-separated words of `text`.
std::vector<std::string> words(const std::string& text);

// Polls `condition` every 100 ms until it holds or `limit` has passed.
template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return condition();
}

// One X server (Xvfb) for a whole test program; sets DISPLAY. With `tray`, a
// notification area (trayer) docks at the top right.
class XServer : public ::testing::Environment {
  public:
    struct Options {
        int width = 1280;
        int height = 900;
        bool tray = false;
    };
    XServer();
    explicit XServer(Options options);
    ~XServer() override;
    void SetUp() override;
    void TearDown() override;

  private:
    Options options_;
    std::unique_ptr<ChildProcess> xvfb_;
    std::unique_ptr<ChildProcess> trayer_;
};

// Fresh XDG folders under `root` (data, state, config, config-dirs, run) set in the
// environment, with the web engine's settings for tests (no sandbox as root, no bus) and
// the X platform.
void use_fresh_user_folders(const std::filesystem::path& root);

// A process started with `argv`, its standard output and error appended to `output` and
// no standard input; killed when the object goes.
class Spawned {
  public:
    Spawned(const std::vector<std::string>& argv, const std::filesystem::path& output);
    ~Spawned();
    Spawned(const Spawned&) = delete;
    Spawned& operator=(const Spawned&) = delete;

    pid_t pid() const { return pid_; }
    // The wait status once the process has ended within `limit`.
    std::optional<int> wait_exit(std::chrono::milliseconds limit = std::chrono::seconds(20));
    bool running();
    // Sends `signal` and waits (up to 10 s) for the end.
    void stop(int signal);

  private:
    pid_t pid_ = -1;
    std::optional<int> status_;
};

bool exited_with(const std::optional<int>& status, int code);

// The ids of the visible top-level windows whose title is exactly `title`.
std::vector<std::string> visible_windows(const std::string& title = "Orvik");

}  // namespace orvik::test
