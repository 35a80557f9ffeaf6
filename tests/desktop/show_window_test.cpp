// Showing the main window on a real application under offscreen: the board state decides
// whether a board open is spawned. The relay peer serves the board page; its "board PATH
// AGENT" lines with an empty agent are the program's probes, one per board open.
#include "desktop/app.hpp"
#include "desktop/shared.hpp"
#include "framework/app.hpp"
#include "manifest/assets.hpp"
#include "manifest/context.hpp"
#include "tests/support/process.hpp"

#include <gtest/gtest.h>
#include <QTest>
#include <QTimer>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace orvik_desktop {
namespace {

using namespace std::chrono_literals;

struct World {
    std::optional<orvik::fw::AppHandle> app;
    std::unique_ptr<orvik::test::Peer> relay;
    std::optional<orvik::RunTask> run_task;  // kept unspawned
};

World world;

const orvik::fw::AppHandle& app() {
    return *world.app;
}
Shared& shared() {
    return app().state<Shared>();
}

// Waits with the event loop running; generous, as it bounds only how long a failure takes.
bool wait_until(const std::function<bool()>& done) {
    return QTest::qWaitFor(done, 30000);
}

// One probe of the board page: when it arrived and when it was answered, in ns.
struct Probe {
    std::int64_t received = 0;
    std::int64_t answered = 0;
};

// The probes reported from line `from` on whose answers have gone out.
std::vector<Probe> probes_since(std::size_t from) {
    const auto lines = world.relay->lines();
    std::vector<Probe> probes;
    std::optional<Probe> open;
    bool probe = false;
    for (auto i = from; i < lines.size(); ++i) {
        std::istringstream in(lines[i]);
        std::string kind;
        in >> kind;
        if (kind == "board") {
            // "board PATH " and no agent: the program's probe, not a browser's load.
            probe = lines[i].ends_with(" ");
        } else if (kind == "board-received" && probe) {
            open = Probe{};
            in >> open->received;
        } else if (kind == "board-answered" && open) {
            in >> open->answered;
            probes.push_back(*open);
            open.reset();
        }
    }
    return probes;
}

// Holds the board open lock until released, so that the opens that a show spawns queue
// behind it and can be counted.
class HeldOpenLock {
  public:
    HeldOpenLock() {
        app().spawn(hold(held_, release_));
        EXPECT_TRUE(wait_until([this] { return held_->load(); }));
    }
    ~HeldOpenLock() { release(); }
    HeldOpenLock(const HeldOpenLock&) = delete;
    HeldOpenLock& operator=(const HeldOpenLock&) = delete;

    void release() { release_->store(true); }

  private:
    using Flag = std::shared_ptr<std::atomic<bool>>;

    static boost::asio::awaitable<void> hold(Flag held, Flag release) {
        const auto guard = co_await shared().open_lock.lock();
        held->store(true);
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
        while (!release->load()) {
            timer.expires_after(10ms);
            co_await timer.async_wait(boost::asio::use_awaitable);
        }
    }

    Flag held_ = std::make_shared<std::atomic<bool>>(false);
    Flag release_ = std::make_shared<std::atomic<bool>>(false);
};

struct ShowCase {
    BoardState state;
    std::size_t opens;
};

class ShowMainWindow : public testing::TestWithParam<ShowCase> {};

TEST_P(ShowMainWindow, SpawnsABoardOpenOnlyWhileOffline) {
    const BoardState state = GetParam().state;
    const std::size_t opens = GetParam().opens;
    const auto from = world.relay->count();
    shared().board_state.store(static_cast<std::uint8_t>(state));
    {
        HeldOpenLock lock;
        show_main_window(app());
        EXPECT_TRUE(app().get_window(kMainWindow)->is_visible());
        if (opens > 0) {
            EXPECT_TRUE(wait_until([&] { return shared().open_lock.waiting() == opens; }));
        } else {
            QTest::qWait(500);
        }
        EXPECT_EQ(shared().open_lock.waiting(), opens);
    }
    EXPECT_TRUE(wait_until([] { return !shared().open_lock.locked(); }));
    EXPECT_TRUE(wait_until([&] { return probes_since(from).size() >= opens; }));
    EXPECT_EQ(probes_since(from).size(), opens);
    // A failed open leaves Offline; otherwise the state is untouched.
    EXPECT_EQ(shared().load_board_state(), state);
}

INSTANTIATE_TEST_SUITE_P(BoardStates, ShowMainWindow,
                         testing::Values(ShowCase{BoardState::Offline, 1},
                                         ShowCase{BoardState::Opening, 0},
                                         ShowCase{BoardState::Hosted, 0}));

TEST(ShowMainWindowTwice, TwoShowsWhileOfflineSpawnTwoOpensThatRunOneAfterTheOther) {
    world.relay->command("board delay 300");
    const auto from = world.relay->count();
    shared().board_state.store(static_cast<std::uint8_t>(BoardState::Offline));
    {
        // Neither open has set Opening when the second show reads the state.
        HeldOpenLock lock;
        show_main_window(app());
        show_main_window(app());
        EXPECT_TRUE(wait_until([] { return shared().open_lock.waiting() == 2; }));
    }
    EXPECT_TRUE(wait_until([] { return !shared().open_lock.locked(); }));
    EXPECT_TRUE(wait_until([&] { return probes_since(from).size() >= 2; }));
    const auto probes = probes_since(from);
    ASSERT_EQ(probes.size(), 2u);
    EXPECT_GE(probes[1].received, probes[0].answered) << "the opens overlapped";
    EXPECT_EQ(shared().load_board_state(), BoardState::Offline);
    world.relay->command("board delay 0");
}

}  // namespace
}  // namespace orvik_desktop

int main(int argc, char** argv) {
    using namespace orvik_desktop;
    testing::InitGoogleTest(&argc, argv);
    char data_home[] = "/tmp/orvik-show-XXXXXX";
    if (mkdtemp(data_home)) {
        setenv("XDG_DATA_HOME", data_home, 1);
    }
    world.relay = std::make_unique<orvik::test::Peer>("relay_peer.py");
    if (world.relay->port == 0) {
        return 2;
    }
    // Every probe fails: an open then leaves the window where it is and the state Offline.
    world.relay->command("board 503");

    orvik::fw::Builder builder;
    builder.setup([](orvik::fw::AppHandle& handle) -> orvik::Expected<orvik::Ok, std::string> {
        world.app = handle;
        orvik::Config config;
        config.live_url = std::string(orvik::default_live_url);
        config.relay_url = "ws://127.0.0.1:" + std::to_string(world.relay->port);
        config.app_version = kAppVersion;
        Store store{.path = "/nonexistent/state.json",
                    .pairing = orvik::Pairing::generate(),
                    .autostart_initialized = true};
        auto core = orvik::build_core(config, store.pairing);
        if (!core) {
            return orvik::unexpected(core.error());
        }
        const auto window = handle.get_window(kMainWindow);
        handle.manage<Shared>(config, std::move(core->handle), store,
                              window ? window->url() : std::nullopt);
        world.run_task.emplace(std::move(core->task));
        QTimer::singleShot(0, [handle] { handle.exit(RUN_ALL_TESTS()); });
        return orvik::Ok{};
    });
    auto built =
        builder.build(orvik::manifest::build_context_on_thread(orvik::manifest::asset_table()));
    if (!built) {
        std::fprintf(stderr, "build failed: %s\n", built.error().c_str());
        return 2;
    }
    const int code = built->run();
    world.run_task.reset();
    world.app.reset();
    world.relay.reset();
    return code;
}
