// The whole update flow with the real program on Linux: `orvik_update_test` (the program
// with an update key made for the tests) runs from a copy in a temporary folder, on an X
// server of its own with fresh XDG folders, and finds a signed newer build on the local
// update server at its first pass, 20 seconds after start. The program checks with the
// system certificate store; it runs in a private mount namespace where the system bundle
// is replaced by a copy that also holds the test server's certificate.
#include "tests/support/process.hpp"
#include "tests/support/session.hpp"
#include "tests/updater/update_server.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace orvik::test {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kSystemBundle = "/etc/ssl/certs/ca-certificates.crt";
constexpr const char* kNewVersion = "0.2.0";
// The first pass comes 20 s after start; the program needs a few seconds to start.
constexpr auto kFirstPassWait = 60s;

// The argument vector that runs `program` inside a private mount namespace whose system
// certificate bundle is `bundle` (unshare and the shell exec it, so the process is the
// program itself). The paths go to the shell as arguments, never into its command.
std::vector<std::string> in_namespace(const fs::path& bundle, const fs::path& program) {
    return {"/usr/bin/unshare",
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
}

class UpdateFlow : public ::testing::Test {
  protected:
    void SetUp() override {
        use_fresh_user_folders(root());
        fs::create_directories(root() / "bin");
        // The data folder exists before the start, so that the log goes to its file.
        fs::create_directories(data_folder());
        setenv("ORVIK_LIVE_URL", "https://127.0.0.1:9/liveclientdata/allgamedata", 1);
        setenv("ORVIK_UPDATE_URL", server_.url().c_str(), 1);
        relay_url_ = "ws://127.0.0.1:" + std::to_string(relay_.port);
        setenv("ORVIK_RELAY_URL", relay_url_.c_str(), 1);

        write_bytes(bundle(), read_file(kSystemBundle) + "\n" + read_file(server_.cert()));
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
        write_bytes(package(), original_ + "\norvik update test build " + kNewVersion + "\n");
        const auto command =
            "release " + std::string(kNewVersion) + " " + package().string() + " key=build";
        ASSERT_EQ(server_.ask(command), "ok " + command);
    }

    // The program with the bundle mounted, started once with a harmless command.
    bool namespace_works() {
        Spawned probe(in_namespace(bundle(), "/bin/true"), root() / "probe.txt");
        const auto status = probe.wait_exit(10s);
        return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
    }

    Spawned& start() {
        program_ =
            std::make_unique<Spawned>(in_namespace(bundle(), installed()), root() / "output.txt");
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
    void expect_installed_and_restarted(Spawned& program) {
        EXPECT_TRUE(next_connect()) << "the restarted program did not connect\n" << output();
        EXPECT_EQ(read_file(installed()), read_file(package()));
        EXPECT_TRUE(eventually([&] { return start_lines() == 2; }, 30s)) << log();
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
    std::unique_ptr<Spawned> program_;
};

TEST_F(UpdateFlow, WithNoGameTheNewBuildIsInstalledOverTheRunningCopyAndTheProgramRestarts) {
    auto& program = start();
    ASSERT_TRUE(next_connect()) << output();
    ASSERT_EQ(start_lines(), 1u) << log();
    expect_check_and_download();
    EXPECT_TRUE(eventually([&] { return logged(installing_line()); }, 30s)) << log();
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
    EXPECT_TRUE(eventually([&] { return logged(installing_line()); }, 30s)) << log();
    expect_installed_and_restarted(program);
}

}  // namespace

}  // namespace orvik::test

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new orvik::test::XServer);  // owned by GoogleTest
    return RUN_ALL_TESTS();
}
