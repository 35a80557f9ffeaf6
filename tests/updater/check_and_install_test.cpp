// One pass of the update checker in a real application, against the local update
// server: the override rules, what is logged, and the wait for no game.
#include "desktop/shared.hpp"
#include "desktop/updater.hpp"
#include "framework/plugins/updater.hpp"
#include "manifest/assets.hpp"
#include "manifest/context.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/updater/update_server.hpp"

#include <gtest/gtest.h>

#include <boost/asio/use_future.hpp>
#include <cstdlib>
#include <future>

namespace orvik::test {

namespace {

using namespace std::chrono_literals;
using PassResult = Expected<Ok, std::string>;

// Log targets used to split captured records: kShell for the desktop shell's pass and loop
// messages, kPlugin for the framework updater's own messages.
constexpr const char* kShell = "orvik_desktop::updater";
constexpr const char* kPlugin = "orvik_framework::updater";

// The tests treat a held snapshot as a running game. The differing times let a test publish
// several distinct snapshots in a row, as InstallWaitsUntilNoSnapshotIsHeld does.
Snapshot snapshot(double time) {
    Snapshot s;
    s.time = time;
    s.mode = "CLASSIC";
    return s;
}

// Thrown by loop()'s fake sleep to get out of run_update_loop. loop() expects the future to
// rethrow exactly this type, so the loop lets it through, while a failing pass is only logged.
struct StopLoop {};

class CheckAndInstall : public ::testing::Test {
  protected:
    void SetUp() override {
        // These three variables let the application start with no display, no web engine sandbox
        // and no session bus.
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);
        setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
        // Cleared so every test starts on the configured endpoint; TearDown removes an override
        // again after a test that sets one.
        unsetenv("ORVIK_UPDATE_URL");
        // The package is longer than the running file and differs from it, so comparing running()
        // with package() afterwards shows whether an install happened.
        write_bytes(package(), "#!/bin/sh\necho new\n" + std::string(3000, 'n'));
        write_bytes(running(), "#!/bin/sh\necho old\n");

        auto context = manifest::generate_context(manifest::asset_table());
        context.config.windows.clear();  // no web engine needed
        // The configured endpoint is the local server under /configured.json. That is how
        // OverrideThatIsNoUrlIsIgnored can tell from the request log that the override was
        // ignored.
        context.config.plugins["updater"].as_object()["endpoints"] =
            boost::json::array{boost::json::string(server_.url("/configured.json"))};
        fw::Builder builder;
        // The plugin trusts the server's key and certificate, and installs over running() in the
        // temp folder instead of a real executable.
        builder.plugin(fw::updater_plugin(server_.pubkey(), {server_.cert().string(), running()}));
        auto app = builder.build(std::move(context));
        // A fatal failure here ends SetUp early, and gtest then skips the test body.
        ASSERT_TRUE(app.has_value()) << app.error();
        app_.emplace(std::move(*app));

        // The same pairing goes to the core and to the store. The core's handle moves into the
        // managed Shared state, while its task stays in task_, whose snapshot_tx the tests drive.
        const auto pairing = Pairing::generate();
        auto core = build_core(Config::from_env("0.1.0"), pairing);
        ASSERT_TRUE(core.has_value()) << core.error();
        task_.emplace(std::move(core->task));
        handle().manage<orvik_desktop::Shared>(
            Config::from_env("0.1.0"), std::move(core->handle),
            orvik_desktop::Store{folder_.path() / "state.json", pairing}, std::nullopt);
    }

    void TearDown() override {
        // Undone here as well, so an override set by one test cannot leak into the next.
        unsetenv("ORVIK_UPDATE_URL");
        // Members are destroyed in reverse order, task_ first; resetting app_ here ends the app
        // before that happens.
        app_.reset();
    }

    fw::AppHandle handle() const { return app_->handle(); }
    std::filesystem::path package() const { return folder_.path() / "package"; }
    std::filesystem::path running() const { return folder_.path() / "running"; }

    void release(const std::string& version, const std::string& flags = "") {
        // With no flags the command ends in a space. The server echoes it back as "ok " plus the
        // command, so both sides of the check use the same string.
        const auto command = "release " + version + " " + package().string() + " " + flags;
        ASSERT_EQ(server_.ask(command), "ok " + command);
    }

    // Starts one pass on the application's runtime.
    std::future<PassResult> start_pass() {
        // The future completes when the pass ends. A test can therefore poll a pass that is still
        // waiting with wait_for(0s) and release it later.
        return spawn_future(handle().executor(), orvik_desktop::check_and_install(handle()));
    }

    // Blocks the test thread until the pass has ended and returns its result.
    PassResult pass() { return start_pass().get(); }

    // Runs the real loop for `passes` passes with sleeps that return at once.
    void loop(int passes) {
        // Calls 1 to `passes` return at once and call passes+1 throws. Two warnings for loop(2)
        // and one pass's logs for loop(1) match one pass per returned sleep.
        int sleeps = 0;
        orvik_desktop::UpdateSleep sleep =
            [&](std::chrono::seconds) -> boost::asio::awaitable<void> {
            if (++sleeps > passes) {
                throw StopLoop{};
            }
            co_return;
        };
        // The handle is copied into the check lambda, so the lambda does not refer back into the
        // fixture.
        auto app = handle();
        // use_future stores the coroutine's exception in the future, so done.get() below rethrows
        // StopLoop. A failing pass does not throw: the error-status test still ends with StopLoop.
        auto done = boost::asio::co_spawn(
            app.executor(),
            orvik_desktop::run_update_loop(sleep,
                                           [app] { return orvik_desktop::check_and_install(app); }),
            boost::asio::use_future);
        EXPECT_THROW(done.get(), StopLoop);
    }

    // Keeps capture order, so tests can compare the exact sequence of one target's messages.
    std::vector<std::string> messages(const char* target) {
        std::vector<std::string> out;
        for (const auto& r : logs_.records()) {
            if (r.target == target) {
                out.push_back(r.message);
            }
        }
        return out;
    }

    // replace publishes a new value, and std::nullopt means no game. task_.reset() drops this
    // sender altogether.
    channel::Sender<OptionalSnapshot>& snapshots() { return task_->snapshot_tx; }

    // Waits until the server has answered a package request.
    void wait_for_download() {
        // Reads the server's request log in order, skipping the manifest request, until a /pkg/
        // path shows the download was asked for. Once it returns, the test can change snapshots
        // while the pass waits to install.
        for (;;) {
            const auto request = server_.next_request();
            // An empty answer from next_request ends the wait with a failure. Being an ASSERT in a
            // void helper, it returns only from this helper, not from the test.
            ASSERT_TRUE(request.has_value()) << "no package request";
            if (request->starts_with("/pkg/")) {
                return;
            }
        }
    }

    // Declared first, so it is built before the server, folder, app and task, is destroyed after
    // them, and stays in place for the whole test.
    LogCapture logs_;
    UpdateServer server_;
    TempFolder folder_;
    std::optional<fw::App> app_;
    std::optional<RunTask> task_;
};

}  // namespace

TEST_F(CheckAndInstall, NoUpdateLogsNothing) {
    // A 204, then an equal version, then an older one are all "no update". Each pass succeeds,
    // logs nothing and makes one request, three in all.
    ASSERT_EQ(server_.ask("status 204"), "ok status 204");
    EXPECT_TRUE(pass().has_value());
    for (const char* version : {"0.1.0", "0.0.9"}) {
        SCOPED_TRACE(version);
        release(version);
        EXPECT_TRUE(pass().has_value());
    }
    EXPECT_TRUE(logs_.records().empty());
    EXPECT_EQ(server_.requests().size(), 3u);
}

TEST_F(CheckAndInstall, ErrorStatusIsLoggedByThePluginAndTheLoop) {
    // One loop pass. The plugin logs the cause, and the shell logs "update check failed: "
    // followed by the plugin's error text.
    ASSERT_EQ(server_.ask("status 503"), "ok status 503");
    loop(1);
    EXPECT_EQ(
        messages(kPlugin),
        std::vector<std::string>{"update endpoint did not respond with a successful status code"});
    EXPECT_EQ(messages(kShell),
              std::vector<std::string>{
                  "update check failed: Could not fetch a valid release JSON from the remote"});
}

TEST_F(CheckAndInstall, HttpOverrideFailsEveryPass) {
    release("0.2.0");
    // Replacing the first five characters, "https", with "http" gives the same address over plain
    // http. The override is rejected before any request: both passes fail, only the shell logs,
    // and the server sees nothing, not even the configured endpoint.
    setenv("ORVIK_UPDATE_URL", server_.url().replace(0, 5, "http").c_str(), 1);
    loop(2);
    const std::string warning =
        "update check failed: The configured updater endpoint must use a secure protocol like "
        "`https`.";
    EXPECT_EQ(messages(kShell), (std::vector<std::string>{warning, warning}));
    EXPECT_EQ(logs_.records().size(), 2u);
    EXPECT_TRUE(server_.requests().empty());
}

TEST_F(CheckAndInstall, EndpointRedirectedToPlainHttpFailsThePass) {
    release("0.2.0");  // served by the plain-http listener too
    // The redirect to plain http is refused after the first request. So only the shell's failure
    // and the plugin's one record appear, and the executable is untouched.
    setenv("ORVIK_UPDATE_URL", server_.url("/moved/http/latest.json").c_str(), 1);
    const auto before = read_file(running());
    loop(1);
    const auto plugin = messages(kPlugin);
    ASSERT_EQ(plugin.size(), 1u);
    EXPECT_TRUE(plugin[0].starts_with("failed to check for updates: ")) << plugin[0];
    EXPECT_EQ(messages(kShell),
              std::vector<std::string>{
                  "update check failed: Could not fetch a valid release JSON from the remote"});
    // Neither the plain-http manifest nor any package was asked for.
    EXPECT_EQ(server_.requests(),
              std::vector<std::string>{"/moved/http/latest.json application/json"});
    EXPECT_EQ(read_file(running()), before);
}

TEST_F(CheckAndInstall, OverrideThatIsNoUrlIsIgnored) {
    ASSERT_EQ(server_.ask("status 204"), "ok status 204");
    // Unlike the http override above, a value that is no URL at all does not fail the pass; the
    // configured endpoint is asked instead.
    setenv("ORVIK_UPDATE_URL", "not a url", 1);
    EXPECT_TRUE(pass().has_value());
    EXPECT_TRUE(logs_.records().empty());
    EXPECT_EQ(server_.requests(), std::vector<std::string>{"/configured.json application/json"});
}

TEST_F(CheckAndInstall, OverrideWithSpacesAroundIsUsedAndTheUpdateInstalled) {
    // The configured endpoint is the server's too, under another path.
    release("0.2.0");
    // Leading and trailing spaces are trimmed, and the first request is for the override's path,
    // not /configured.json.
    setenv("ORVIK_UPDATE_URL", ("  " + server_.url("/override.json") + " ").c_str(), 1);

    const auto result = pass();
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(messages(kShell), (std::vector<std::string>{"update 0.2.0 found, downloading",
                                                          "installing update 0.2.0"}));
    EXPECT_EQ(read_file(running()), read_file(package()));
    const auto requests = server_.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests[0], "/override.json application/json");
}

TEST_F(CheckAndInstall, BadSignatureFailsTheDownloadAndNothingWaits) {
    release("0.2.0", "tamper");
    snapshots().replace(snapshot(1.0));  // a game runs: a pass that waited would not end
    const auto before = read_file(running());
    // loop(1) returning at all shows the download failed before any wait for the game to end; the
    // executable stays as it was.
    loop(1);
    const auto shell = messages(kShell);
    ASSERT_EQ(shell.size(), 2u);
    EXPECT_EQ(shell[0], "update 0.2.0 found, downloading");
    EXPECT_TRUE(shell[1].starts_with("update check failed: the update's signature does not verify"))
        << shell[1];
    EXPECT_EQ(read_file(running()), before);
}

TEST_F(CheckAndInstall, InstallWaitsUntilNoSnapshotIsHeld) {
    release("0.2.0");
    snapshots().replace(snapshot(1.0));
    const auto before = read_file(running());
    // Started without blocking, so the test can act while the pass is still waiting.
    auto done = start_pass();
    wait_for_download();
    snapshots().replace(snapshot(2.0));  // another snapshot: still a game
    snapshots().replace(snapshot(3.0));
    // A zero timeout only polls. After the download and two more game snapshots, the pass is still
    // waiting, and nothing has been installed or logged as installing.
    EXPECT_EQ(done.wait_for(0s), std::future_status::timeout);
    EXPECT_EQ(read_file(running()), before);
    EXPECT_EQ(messages(kShell), std::vector<std::string>{"update 0.2.0 found, downloading"});

    // Publishing no snapshot releases the waiting pass, which then installs and logs.
    snapshots().replace(std::nullopt);
    const auto result = done.get();
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(messages(kShell), (std::vector<std::string>{"update 0.2.0 found, downloading",
                                                          "installing update 0.2.0"}));
    EXPECT_EQ(read_file(running()), read_file(package()));
}

TEST_F(CheckAndInstall, SenderGoneWhileAGameRunsEndsThePassQuietly) {
    release("0.2.0");
    snapshots().replace(snapshot(1.0));
    const auto before = read_file(running());
    auto done = start_pass();
    wait_for_download();
    task_.reset();  // the core's run task, and with it the Snapshot sender, is gone
    // The pass ends with success rather than an error, and neither installs nor logs anything
    // more.
    const auto result = done.get();
    EXPECT_TRUE(result.has_value());
    EXPECT_EQ(messages(kShell), std::vector<std::string>{"update 0.2.0 found, downloading"});
    EXPECT_EQ(read_file(running()), before);
}

TEST_F(CheckAndInstall, SenderGoneAfterTheGameEndedStillInstalls) {
    release("0.2.0");
    // The last value before the sender goes is "no game", so the pass does not wait and installs.
    snapshots().replace(std::nullopt);
    task_.reset();
    const auto result = pass();
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(messages(kShell), (std::vector<std::string>{"update 0.2.0 found, downloading",
                                                          "installing update 0.2.0"}));
    EXPECT_EQ(read_file(running()), read_file(package()));
}

}  // namespace orvik::test
