/*
 * Sets up and inspects a desktop session for whole-program tests. XServer starts Xvfb, reads the
 * display number that Xvfb prints on its first output line, and exports DISPLAY. Only after that
 * does it start trayer, when the options ask for it. use_fresh_user_folders points the XDG
 * variables at new folders under a root. Spawned starts a process whose output is appended to a
 * file, and it keeps the first wait status it reaps in status_; wait_exit, running and stop all
 * share that field, so the child is reaped once. shell and words feed visible_windows.
 */
#include "tests/support/session.hpp"

#include "tests/support/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

extern char** environ;

namespace orvik::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A file that cannot be opened reads as an empty string, because the iterators meet at once.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string shell(const std::string& command) {
    std::string out;
    // Only standard output is collected. A failed popen or a failing command gives whatever was
    // read, possibly nothing, because pclose's status is dropped.
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[512];
        while (auto n = fread(buffer, 1, sizeof buffer, pipe)) {
            out.append(buffer, n);
        }
        pclose(pipe);
    }
    return out;
}

std::vector<std::string> words(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> out;
    // operator>> skips any run of blanks and newlines, so xdotool's ids come out without empty
    // words, and empty text gives an empty vector.
    for (std::string w; in >> w;) {
        out.push_back(w);
    }
    return out;
}

XServer::XServer() : XServer(Options{}) {}
XServer::XServer(Options options) : options_(options) {}
XServer::~XServer() = default;

void XServer::SetUp() {
    // Xvfb takes its screen as WIDTHxHEIGHTxDEPTH; the default options give 1280x900x24.
    const auto screen =
        std::to_string(options_.width) + "x" + std::to_string(options_.height) + "x24";
    // -displayfd 1 makes Xvfb write the display number it picked to its standard output once it
    // accepts clients. Reading that line therefore both waits for startup and avoids guessing a
    // free number.
    xvfb_ = std::make_unique<ChildProcess>(std::vector<std::string>{
        "/usr/bin/Xvfb", "-displayfd", "1", "-screen", "0", screen, "-nolisten", "tcp"});
    auto display = xvfb_->read_line(20s);
    ASSERT_TRUE(display.has_value()) << "Xvfb did not start";
    // A line such as 99 becomes DISPLAY=:99 for this process and, through environ, for every child
    // started later, trayer included.
    setenv("DISPLAY", (":" + *display).c_str(), 1);
    if (options_.tray) {
        trayer_ = std::make_unique<ChildProcess>(
            std::vector<std::string>{"/usr/bin/trayer", "--edge", "top", "--align", "right",
                                     "--width", "10", "--height", "32", "--SetDockType", "true"});
    }
}

// The notification area goes before the X server it runs on.
void XServer::TearDown() {
    trayer_.reset();
    xvfb_.reset();
}

void use_fresh_user_folders(const fs::path& root) {
    for (const char* name : {"data", "state", "config", "config-dirs", "run"}) {
        fs::create_directories(root / name);
    }
    // The runtime folder is made private to its owner, as XDG requires of it.
    fs::permissions(root / "run", fs::perms::owner_all);
    setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    setenv("XDG_STATE_HOME", (root / "state").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    setenv("XDG_CONFIG_DIRS", (root / "config-dirs").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (root / "run").c_str(), 1);
    setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);
    setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
}

Spawned::Spawned(const std::vector<std::string>& argv, const fs::path& output) {
    // argv is copied so that the char* array posix_spawn takes points into buffers this
    // constructor owns. The array ends in nullptr, as exec requires.
    std::vector<std::string> args = argv;
    std::vector<char*> raw;
    raw.reserve(args.size() + 1);
    for (auto& a : args) {
        raw.push_back(a.data());
    }
    raw.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child applies the file actions in order: fd 1 is opened on output for appending, then fd
    // 2 becomes a copy of it so both streams share one offset, then fd 0 is opened on /dev/null.
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // raw[0] is used as a path and is not searched for in PATH. The child gets this process's
    // current environment. A failed start leaves pid_ at -1, which makes wait_exit, running and
    // stop do nothing.
    if (posix_spawn(&pid_, raw[0], &actions, nullptr, raw.data(), environ) != 0) {
        ADD_FAILURE() << "could not start " << argv.front();
        pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
}

Spawned::~Spawned() {
    stop(SIGKILL);
}

std::optional<int> Spawned::wait_exit(std::chrono::milliseconds limit) {
    eventually(
        [&] {
            int status = 0;
            // waitpid never blocks here. The first status reaped is kept, because a second waitpid
            // on a pid already reaped would fail. With a 0 ms limit, eventually checks just once.
            if (!status_ && pid_ > 0 && waitpid(pid_, &status, WNOHANG) == pid_) {
                status_ = status;
            }
            return status_.has_value();
        },
        limit);
    return status_;
}

bool Spawned::running() {
    // A process that never started reads as not running.
    return pid_ > 0 && !wait_exit(0ms);
}

void Spawned::stop(int signal) {
    // Only a child that has not been reaped yet is signalled. If it outlives the 10 s wait, it
    // stays unreaped.
    if (!status_ && pid_ > 0) {
        ::kill(pid_, signal);
        wait_exit(10s);
    }
}

bool exited_with(const std::optional<int>& status, int code) {
    // status is a raw wait status: the result is true only for a normal exit with this code, and
    // false for no status or for death by a signal.
    return status && WIFEXITED(*status) && WEXITSTATUS(*status) == code;
}

std::vector<std::string> visible_windows(const std::string& title) {
    // The title is anchored at both ends of xdotool's pattern so that it must match whole, and
    // xdotool's errors are discarded.
    return words(shell("xdotool search --onlyvisible --name '^" + title + "$' 2>/dev/null"));
}

}  // namespace orvik::test
