// The core end to end: a game peer and a relay peer on 127.0.0.1, the core's run task
// on a thread pool, and what reaches the relay and the shell's channels.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "core/lib.hpp"
#include "core/live.hpp"
#include "tests/support/process.hpp"

namespace orvik {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

std::string fixture_path(const std::string& name) {
    return std::string(ORVIK_FIXTURES_DIR) + "/" + name;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

using test::starts_with;

// The "data" of a snapshot frame the relay peer printed, as text.
std::string snapshot_data(const std::string& line) {
    const auto value = boost::json::parse(line.substr(std::string("text ").size()));
    return boost::json::serialize(value.at("data"));
}

// What the core must send for a reading: the conversion of the fixture, written out.
std::string expected_data(const std::string& reading_path) {
    const auto reading = boost::json::parse(read_file(reading_path));
    const auto snapshot = live::frame_from_value(reading, std::nullopt);
    std::string out;
    snapshot.value().serialize(out);
    return boost::json::serialize(boost::json::parse(out));
}

bool is_snapshot_frame(const std::string& l) {
    return starts_with(l, "text {\"type\":\"snapshot\"");
}

class CoreEndToEnd : public ::testing::Test {
  protected:
    CoreEndToEnd() {
        Config config = Config::from_env("0.1.0");
        config.live_url =
            "https://127.0.0.1:" + std::to_string(game.port) + "/liveclientdata/allgamedata";
        config.relay_url = "ws://127.0.0.1:" + std::to_string(relay.port);
        config.spectate_as.reset();
        config.poll_every = 300ms;
        config.tick_every = 100ms;
        config.grace = 200ms;
        config.idle_every = 10s;
        config.backoff_base = 100ms;
        config.backoff_max = 300ms;
        auto core = build_core(config, pairing);
        EXPECT_TRUE(core.has_value());
        handle.emplace(std::move(core->handle));
        done =
            asio::co_spawn(asio::make_strand(pool), run(std::move(core->task)), asio::use_future);
    }
    ~CoreEndToEnd() override {
        handle.reset();
        if (done.valid()) {
            done.wait_for(10s);
        }
    }

    bool status_becomes(Status expected, std::chrono::milliseconds timeout = 10s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            if (handle->status() == expected) {
                return true;
            }
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    // A copy of the match reading that differs only in one float: the game time.
    std::string later_reading() {
        auto reading = boost::json::parse(read_file(fixture_path("live_match.json")));
        reading.at("gameData").at("gameTime") =
            reading.at("gameData").at("gameTime").to_number<double>() + 0.25;
        const auto path = std::filesystem::temp_directory_path() /
                          ("orvik_e2e_" + std::to_string(::getpid()) + ".json");
        std::ofstream(path) << boost::json::serialize(reading);
        return path.string();
    }

    test::Peer game{"game_peer.py"};  // starts with no game: every reading is a 404
    test::Peer relay{"relay_peer.py"};
    Pairing pairing = Pairing::generate();
    asio::thread_pool pool{2};
    std::optional<CoreHandle> handle;
    std::future<void> done;
};

TEST_F(CoreEndToEnd, NoGameThenAMatchThenItsEnd) {
    // No game: the snapshot channel was replaced once (with no snapshot) and the Status
    // waits for the relay.
    ASSERT_TRUE(status_becomes({0, GameState::WaitingForGame}));
    EXPECT_TRUE(handle->snapshot_rx.has_changed());
    EXPECT_FALSE(handle->snapshot_rx.read()->has_value());
    ASSERT_TRUE(relay.wait_for([&](const std::string& l) { return l == "connect " + pairing.id; }));
    ASSERT_TRUE(relay.wait_for(
        [](const std::string& l) { return l == R"(text {"type":"idle","app":"0.1.0"})"; }));
    relay.command("viewers 2");
    ASSERT_TRUE(status_becomes({2, GameState::WaitingForGame}));

    // A match starts: its conversion reaches the relay and the Status goes live.
    const auto frames_before = relay.count();
    game.command("serve " + fixture_path("live_match.json"));
    const auto first = relay.wait_for(is_snapshot_frame, frames_before);
    ASSERT_TRUE(first);
    EXPECT_EQ(snapshot_data(relay.lines()[*first]), expected_data(fixture_path("live_match.json")));
    ASSERT_TRUE(status_becomes({2, GameState::Live}));

    // Equal readings send nothing new; a reading that differs only in a float is sent.
    const auto readings_before = game.count();
    ASSERT_TRUE(game.wait_for([](const std::string& l) { return starts_with(l, "request"); },
                              readings_before + 3));  // at least three more readings
    EXPECT_FALSE(relay.wait_for(is_snapshot_frame, *first + 1, 0ms));
    const auto later = later_reading();
    game.command("serve " + later);
    const auto second = relay.wait_for(is_snapshot_frame, *first + 1);
    ASSERT_TRUE(second);
    EXPECT_EQ(snapshot_data(relay.lines()[*second]), expected_data(later));
    std::filesystem::remove(later);

    // The match ends.
    game.command("none");
    EXPECT_TRUE(status_becomes({2, GameState::WaitingForGame}));
}

TEST_F(CoreEndToEnd, ConnectionDropGoesOfflineWhateverTheSnapshot) {
    game.command("serve " + fixture_path("live_match.json"));
    ASSERT_TRUE(relay.wait_for([&](const std::string& l) { return l == "connect " + pairing.id; }));
    relay.command("viewers 3");
    ASSERT_TRUE(status_becomes({3, GameState::Live}));
    relay.command("reject 503");
    relay.command("close");
    EXPECT_TRUE(status_becomes({0, GameState::Offline}));
    relay.command("accept");
    EXPECT_TRUE(status_becomes({0, GameState::Live}));
}

TEST_F(CoreEndToEnd, NewPairingReconnectsAndDroppingTheHandleEndsTheTask) {
    ASSERT_TRUE(relay.wait_for([&](const std::string& l) { return l == "connect " + pairing.id; }));
    ASSERT_TRUE(status_becomes({0, GameState::WaitingForGame}));
    const auto next = Pairing::generate();
    const auto from = relay.count();
    handle->set_pairing(next);
    const auto closed =
        relay.wait_for([](const std::string& l) { return l == "close no-status"; }, from);
    ASSERT_TRUE(closed);
    EXPECT_TRUE(
        relay.wait_for([&](const std::string& l) { return l == "connect " + next.id; }, *closed));
    relay.command("viewers 1");
    ASSERT_TRUE(status_becomes({1, GameState::WaitingForGame}));

    // Dropping the handle ends the task; waits on the Status and snapshot channels fail
    // and the last Status stays readable.
    auto status_rx = handle->status_rx;
    auto snapshot_rx = handle->snapshot_rx;
    status_rx.read_and_mark();
    snapshot_rx.read_and_mark();
    handle.reset();
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
    done.get();
    asio::io_context io;
    auto waits = asio::co_spawn(
        io,
        [&]() -> asio::awaitable<std::pair<bool, bool>> {
            const bool status_changed = co_await status_rx.changed();
            const bool snapshot_changed = co_await snapshot_rx.changed();
            co_return std::pair{status_changed, snapshot_changed};
        },
        asio::use_future);
    io.run();
    EXPECT_EQ(waits.get(), (std::pair{false, false}));
    EXPECT_EQ(*status_rx.read(), (Status{1, GameState::WaitingForGame}));
}

TEST_F(CoreEndToEnd, TwoReadingsBackToBackThenOneEveryPeriod) {
    std::vector<long> arrivals;
    for (std::size_t from = 0; arrivals.size() < 5;) {
        const auto at =
            game.wait_for([](const std::string& l) { return starts_with(l, "request "); }, from);
        ASSERT_TRUE(at);
        std::istringstream words(game.lines()[*at].substr(std::string("request ").size()));
        long ms = 0;
        words >> ms;
        arrivals.push_back(ms);
        from = *at + 1;
    }
    EXPECT_LT(arrivals[1] - arrivals[0], 200);  // the initial reading, then the first tick
    // Then one a period: no burst of readings (on average at least half a period apart,
    // as one slow handshake can bring two arrivals closer) and no pause.
    const auto gaps = static_cast<long>(arrivals.size()) - 2;
    EXPECT_GE(arrivals.back() - arrivals[1], gaps * 250);
    for (std::size_t i = 2; i < arrivals.size(); ++i) {
        EXPECT_LT(arrivals[i] - arrivals[i - 1], 1500) << "reading " << i;
    }
}

TEST_F(CoreEndToEnd, DroppingTheHandleEndsTheTaskWhileTheRelayFloodsViewerCounts) {
    ASSERT_TRUE(relay.wait_for([&](const std::string& l) { return l == "connect " + pairing.id; }));
    relay.command("flood");
    ASSERT_TRUE(status_becomes({1, GameState::WaitingForGame}));
    handle.reset();
    EXPECT_EQ(done.wait_for(1s), std::future_status::ready);
    relay.command("flood off");
}

TEST_F(CoreEndToEnd, AnOversizedReadingIsAFailedReadingAndTheCoreGoesOn) {
    game.command("serve " + fixture_path("live_match.json"));
    ASSERT_TRUE(relay.wait_for([&](const std::string& l) { return l == "connect " + pairing.id; }));
    relay.command("viewers 1");
    ASSERT_TRUE(status_becomes({1, GameState::Live}));
    const auto before = relay.count();

    // A valid reading padded to 64 MiB: refused at the limit, so no snapshot.
    game.command("oversized 64");
    ASSERT_TRUE(status_becomes({1, GameState::WaitingForGame}));
    const auto refused = game.wait_for([](const std::string& l) {
        return starts_with(l, "request ") && l.ends_with("abandoned");
    });
    ASSERT_TRUE(refused);
    // The readings keep their rhythm and the relay connection keeps serving.
    const auto from = game.count();
    ASSERT_TRUE(
        game.wait_for([](const std::string& l) { return starts_with(l, "request "); }, from + 2));
    relay.command("viewers 2");
    EXPECT_TRUE(status_becomes({2, GameState::WaitingForGame}));

    // The next good reading is relayed.
    const auto later = later_reading();
    game.command("serve " + later);
    const std::string expected = expected_data(later);
    EXPECT_TRUE(relay.wait_for(
        [&](const std::string& l) { return is_snapshot_frame(l) && snapshot_data(l) == expected; },
        before));
    std::filesystem::remove(later);
}

}  // namespace
}  // namespace orvik
