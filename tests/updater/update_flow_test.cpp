// The whole update flow with the real program on Linux: `orvik_update_test` (the program
// with an update key made for the tests) runs from a copy in a temporary folder, on an X
// server of its own with fresh XDG folders, and finds a signed newer build on the local
// update server at its first pass, 20 seconds after start. The program checks with the
// system certificate store; it runs in a private mount namespace where the system bundle
// is replaced by a copy that also holds the test server's certificate.
#include "tests/support/process.hpp"
#include "tests/updater/update_server.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace orvik::test {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kSystemBundle = "/etc/ssl/certs/ca-certificates.crt";
constexpr const char* kNewVersion = "0.2.0";
// The first pass comes 20 s after start; the program needs a few seconds to start.
constexpr auto kFirstPassWait = 60s;

template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) {
            return true;
        }
        std::this_thread::sleep_for(100ms);
    }
    return condition();
}

// One X server for the whole test program.
class XServer : public ::testing::Environment {
  public:
    void SetUp() override {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        pid_ = fork();
        if (pid_ == 0) {
            dup2(fds[1], 3);
            execl("/usr/bin/Xvfb", "Xvfb", "-displayfd", "3", "-screen", "0", "1280x900x24",
                  "-nolisten", "tcp", static_cast<char*>(nullptr));
            _exit(127);
        }
        close(fds[1]);
        char buffer[16] = {};
        ASSERT_GT(read(fds[0], buffer, sizeof buffer - 1), 0) << "Xvfb did not start";
        close(fds[0]);
        const std::string display = ":" + std::string(buffer, strcspn(buffer, "\n"));
        setenv("DISPLAY", display.c_str(), 1);
    }
    void TearDown() override {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }

  private:
    pid_t pid_ = -1;
};

// A program run inside a private mount namespace whose system certificate bundle is
// `bundle`; standard output and error go to `output`. The process is the program itself
// (unshare and the shell exec it), killed when the object goes.
class InNamespace {
  public:
    InNamespace(const fs::path& bundle, const fs::path& program, const fs::path& output) {
        std::vector<std::string> argv{"/usr/bin/unshare",
                                      "--mount",
                                      "--propagation",
                                      "private",
                                      "/bin/sh",
                                      "-c",
                                      R"(mount --bind "$1" "$2" && exec "$3")",
                                      "sh",
                                      bundle.string(),
                                      kSystemBundle,
                                      program.string()};
        std::vector<char*> raw;
        raw.reserve(argv.size() + 1);
        for (auto& a : argv) {
            raw.push_back(a.data());
        }
        raw.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                         0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        if (posix_spawn(&pid_, raw[0], &actions, nullptr, raw.data(), environ) != 0) {
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
    }
    ~InNamespace() {
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    InNamespace(const InNamespace&) = delete;
    InNamespace& operator=(const InNamespace&) = delete;

    pid_t pid() const { return pid_; }

    // The wait status once the process has ended within `limit`.
    std::optional<int> wait_exit(std::chrono::milliseconds limit) {
        eventually(
            [&] {
                int status = 0;
                if (!status_ && pid_ > 0 && waitpid(pid_, &status, WNOHANG) == pid_) {
                    status_ = status;
                }
                return status_.has_value();
            },
            limit);
        return status_;
    }
    bool running() { return pid_ > 0 && !wait_exit(0ms); }

  private:
    pid_t pid_ = -1;
    std::optional<int> status_;
};

class UpdateFlow : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char* name : {"data", "state", "config", "config-dirs", "run", "bin"}) {
            fs::create_directories(root() / name);
        }
        fs::permissions(root() / "run", fs::perms::owner_all);
        // The data folder exists before the start, so that the log goes to its file.
        fs::create_directories(data_folder());
        setenv("XDG_DATA_HOME", (root() / "data").c_str(), 1);
        setenv("XDG_STATE_HOME", (root() / "state").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (root() / "config").c_str(), 1);
        setenv("XDG_CONFIG_DIRS", (root() / "config-dirs").c_str(), 1);
        setenv("XDG_RUNTIME_DIR", (root() / "run").c_str(), 1);
        setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);
        setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
        setenv("QT_QPA_PLATFORM", "xcb", 1);
        setenv("ORVIK_LIVE_URL", "https://127.0.0.1:9/liveclientdata/allgamedata", 1);
        setenv("ORVIK_UPDATE_URL", server_.url().c_str(), 1);
        relay_url_ = "ws://127.0.0.1:" + std::to_string(relay_.port);
        setenv("ORVIK_RELAY_URL", relay_url_.c_str(), 1);

        write_file(bundle(), read_file(kSystemBundle) + "\n" + read_file(server_.cert()));
        if (!namespace_works()) {
            GTEST_SKIP() << "cannot bind-mount the certificate bundle in a private mount "
                            "namespace (unshare --mount needs root)";
        }
        fs::copy_file(ORVIK_UPDATE_TEST_BINARY, installed());
        fs::permissions(installed(), fs::perms::owner_all | fs::perms::group_read |
                                         fs::perms::group_exec | fs::perms::others_read |
                                         fs::perms::others_exec);
        // The new build: the same program with bytes of its own after the end of the ELF
        // image, so that the replaced file tells which build it holds.
        original_ = read_file(installed());
        write_file(package(), original_ + "\norvik update test build " + kNewVersion + "\n");
        const auto command =
            "release " + std::string(kNewVersion) + " " + package().string() + " key=build";
        ASSERT_EQ(server_.ask(command), "ok " + command);
    }

    // The program with the bundle mounted, started once with a harmless command.
    bool namespace_works() {
        InNamespace probe(bundle(), "/bin/true", root() / "probe.txt");
        const auto status = probe.wait_exit(10s);
        return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
    }

    InNamespace& start() {
        program_ = std::make_unique<InNamespace>(bundle(), installed(), root() / "output.txt");
        return *program_;
    }

    const fs::path& root() const { return folder_.path(); }
    fs::path bundle() const { return root() / "ca-certificates.crt"; }
    fs::path installed() const { return root() / "bin" / "orvik_update_test"; }
    fs::path package() const { return root() / "package"; }
    fs::path data_folder() const { return root() / "data" / "com.mossgate.orvik"; }
    std::string log() const { return read_file(data_folder() / "orvik.log"); }
    std::string output() const { return read_file(root() / "output.txt"); }

    bool logged(const std::string& text) const { return log().find(text) != std::string::npos; }
    static std::string found_line() {
        return std::string("INFO orvik_desktop::updater: update ") + kNewVersion +
               " found, downloading\n";
    }
    static std::string installing_line() {
        return std::string("INFO orvik_desktop::updater: installing update ") + kNewVersion + "\n";
    }
    std::size_t start_lines() const {
        const std::string line = "INFO orvik_desktop: Orvik 0.1.0 starting, relay " + relay_url_;
        std::size_t count = 0;
        const auto text = log();
        for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) {
            ++count;
        }
        return count;
    }

    // The next link the relay peer sees connecting.
    bool next_connect() {
        const auto at = relay_.wait_for(
            [](const std::string& line) { return starts_with(line, "connect "); }, seen_, 60s);
        if (at) {
            seen_ = *at + 1;
        }
        return at.has_value();
    }

    // The first pass asks for the release manifest, then downloads the package.
    void expect_check_and_download() {
        EXPECT_EQ(server_.next_request(kFirstPassWait), "/latest.json application/json")
            << output();
        const auto download = server_.next_request();
        ASSERT_TRUE(download);
        EXPECT_TRUE(starts_with(*download, "/pkg/")) << *download;
        EXPECT_TRUE(download->ends_with(" application/octet-stream")) << *download;
        // The restarted program, still version 0.1.0, must find nothing at its own pass.
        ASSERT_EQ(server_.ask("status 204"), "ok status 204");
    }

    // The copy in the temporary folder holds the package, and a new program image runs
    // from it: the same process, now from the new file, connects to the relay again and
    // logs its start again.
    void expect_installed_and_restarted(InNamespace& program) {
        EXPECT_TRUE(next_connect()) << "the restarted program did not connect\n" << output();
        EXPECT_EQ(read_file(installed()), read_file(package()));
        EXPECT_TRUE(eventually([&] { return start_lines() == 2; })) << log();
        EXPECT_TRUE(program.running()) << output();
        std::error_code ec;
        EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(program.pid()) + "/exe", ec),
                  installed());
        const auto text = log();
        const auto found = text.find(found_line());
        const auto installing = text.find(installing_line());
        ASSERT_NE(found, std::string::npos) << text;
        ASSERT_NE(installing, std::string::npos) << text;
        EXPECT_LT(found, installing);
    }

    TempFolder folder_;
    UpdateServer server_{{"--key", std::string("build=") + ORVIK_UPDATE_TEST_KEY}};
    Peer relay_{"relay_peer.py"};
    std::string relay_url_;
    std::size_t seen_ = 0;  // relay peer lines already looked at
    std::string original_;
    std::unique_ptr<InNamespace> program_;
};

TEST_F(UpdateFlow, WithNoGameTheNewBuildIsInstalledOverTheRunningCopyAndTheProgramRestarts) {
    auto& program = start();
    ASSERT_TRUE(next_connect()) << output();
    ASSERT_EQ(start_lines(), 1u) << log();
    expect_check_and_download();
    EXPECT_TRUE(eventually([&] { return logged(installing_line()); })) << log();
    expect_installed_and_restarted(program);
}

TEST_F(UpdateFlow, WithAGameFollowedTheInstallWaitsUntilTheGameEnds) {
    Peer game("game_peer.py", {"--file", ORVIK_FIXTURES_DIR "/live_match.json"});
    const auto live =
        "https://127.0.0.1:" + std::to_string(game.port) + "/liveclientdata/allgamedata";
    setenv("ORVIK_LIVE_URL", live.c_str(), 1);
    const auto served = [](const std::string& line) {
        return starts_with(line, "request ") && line.find(" serve ") != std::string::npos;
    };

    auto& program = start();
    ASSERT_TRUE(next_connect()) << output();
    ASSERT_TRUE(game.wait_for(served, 0, 30s)) << "the program never read the game";
    expect_check_and_download();
    EXPECT_TRUE(logged(found_line())) << log();

    // The program goes on reading the game after the download, and installs nothing.
    auto after = game.count();
    for (int reading = 0; reading < 3; ++reading) {
        const auto at = game.wait_for(served, after, 30s);
        ASSERT_TRUE(at) << "the program stopped reading the game";
        after = *at + 1;
    }
    EXPECT_FALSE(logged(installing_line())) << log();
    EXPECT_EQ(read_file(installed()), original_);

    // The game ends: the install follows.
    game.command("none");
    EXPECT_TRUE(eventually([&] { return logged(installing_line()); })) << log();
    expect_installed_and_restarted(program);
}

}  // namespace

}  // namespace orvik::test

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new orvik::test::XServer);  // owned by GoogleTest
    return RUN_ALL_TESTS();
}
