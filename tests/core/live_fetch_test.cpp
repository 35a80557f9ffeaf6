/*
 * Exercises the live game-data fetch against a scripted local peer process. Each test first steers
 * the peer with text commands such as serving a file or stalling. It then runs fetch or poll_once
 * on a two-thread pool and blocks on a future for the result. The LiveFetch fixture starts the
 * peer, builds a client for its port and owns the pool, so a command shapes the answers to every
 * later request of that test. Failed readings must give an empty optional and leave no log record,
 * which a LogCapture checks. The last two tests cover publish_snapshot's change filter and the
 * tick schedule, with no network.
 */
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cmath>
#include <fstream>
#include <future>
#include <limits>
#include <sstream>
#include <string>

#include "core/live.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/process.hpp"

namespace orvik::live {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// Joins the build-time fixtures directory and the name with a slash; whether the file exists is
// left to the caller.
std::string fixture_path(const std::string& name) {
    return std::string(ORVIK_FIXTURES_DIR) + "/" + name;
}

// Builds a client for the all-game-data path on the given local port over https.
LiveClient client_for(int port) {
    auto client = LiveClient::create("https://127.0.0.1:" + std::to_string(port) +
                                     "/liveclientdata/allgamedata");
    // EXPECT rather than ASSERT, because gtest's ASSERT macros can only be used in functions
    // returning void.
    EXPECT_TRUE(client.has_value());
    return std::move(*client);
}

// fetch's reading, as a value that co_spawn can hand back.
asio::awaitable<std::optional<boost::json::value>> fetched(const LiveClient& client) {
    // Turns whatever fetch gives into a std::optional, empty when the reading tests false, so that
    // co_spawn with use_future hands the test a plain comparable value.
    auto reading = co_await fetch(client);
    std::optional<boost::json::value> value;
    if (reading) {
        value = std::move(*reading);
    }
    co_return value;
}

// A port on 127.0.0.1 with nobody listening.
int closed_port() {
    // Binding to port 0 lets the system choose a free port; the acceptor closes when the function
    // returns, so a connect to that number then finds no listener.
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    return acceptor.local_endpoint().port();
}

class LiveFetch : public ::testing::Test {
  protected:
    // Puts a command of the game peer in force.
    void command(const std::string& text) { peer.command(text); }
    // Runs one poll_once on the pool and blocks until it ends; spectate_as is passed through as
    // given and is empty by default.
    std::optional<Snapshot> poll(std::optional<std::uint64_t> spectate_as = std::nullopt) {
        return asio::co_spawn(pool, poll_once(client, spectate_as), asio::use_future).get();
    }

    // Declaration order matters: peer is built first so its port is ready when client is made, and
    // pool, declared last, is destroyed first, joining its threads while client and peer still
    // exist.
    test::Peer peer{"game_peer.py", {"--file", fixture_path("live_match.json")}};
    LiveClient client = client_for(peer.port);
    asio::thread_pool pool{2};
};

TEST_F(LiveFetch, GoodAnswersConvert) {
    test::LogCapture capture;
    const auto reading = asio::co_spawn(pool, fetched(client), asio::use_future).get();
    ASSERT_TRUE(reading.has_value());
    EXPECT_EQ(reading->at("gameData").at("mapNumber"), 11);

    // With the match fixture, spectate_as 5 yields a snapshot whose me is 2, with 1234 gold and
    // eleven events.
    const auto own = poll(5);
    ASSERT_TRUE(own.has_value());
    EXPECT_EQ(own->me, 2u);
    EXPECT_EQ(own->gold_now, 1234);
    EXPECT_EQ(own->events.size(), 11u);

    // With the observer-error answer, spectate_as 3 gives me 3 and gold 0, while no spectate_as
    // gives no snapshot at all.
    command("serve " + fixture_path("live_observer_error.json"));
    const auto spectated = poll(3);
    ASSERT_TRUE(spectated.has_value());
    EXPECT_EQ(spectated->me, 3u);
    EXPECT_EQ(spectated->gold_now, 0);
    EXPECT_FALSE(poll(std::nullopt).has_value());

    command("stall 0.5");  // slow, but within the time-out
    // Half a second of stall still yields a snapshot, and not one of the readings in this test
    // wrote a log record.
    EXPECT_TRUE(poll(3).has_value());
    EXPECT_TRUE(capture.records().empty());
}

TEST_F(LiveFetch, FailedReadingsGiveNoSnapshotSilently) {
    test::LogCapture capture;
    // After each peer mode, both the raw fetch and poll_once must give nothing; stall 2, unlike
    // stall 0.5 above, must end without a reading.
    for (const char* mode :
         {"none", "status 500", "status 204", "redirect", "garbage", "two-values", "stall 2"}) {
        command(mode);
        const auto reading = asio::co_spawn(pool, fetched(client), asio::use_future).get();
        EXPECT_FALSE(reading.has_value()) << mode;
        EXPECT_FALSE(poll(0).has_value()) << mode;
    }
    // A client aimed at a port with no listener gives no snapshot either, and the capture shows
    // that none of these failures was logged.
    const auto refused = client_for(closed_port());
    EXPECT_FALSE(asio::co_spawn(pool, poll_once(refused, 0), asio::use_future).get().has_value());
    EXPECT_TRUE(capture.records().empty());
}

// Interim 1xx answers come before the final one, which decides; 101 is no interim answer
// to a GET but a final one outside 200 to 299.
TEST_F(LiveFetch, InterimAnswersAreSkippedForTheFinalOne) {
    // reading is whether poll must return a snapshot once the peer is in that mode.
    const struct {
        const char* mode;
        bool reading;
    } cases[] = {
        {"interim 100", true},
        {"interim 100 103 102", true},
        {"interim 101", false},
    };
    for (const auto& c : cases) {
        command(c.mode);
        EXPECT_EQ(poll().has_value(), c.reading) << c.mode;
    }
}

TEST_F(LiveFetch, AReadingOverTheSizeLimitFailsAndIsNotDownloaded) {
    command("oversized 64");
    EXPECT_FALSE(poll().has_value());
    // The peer writes one line per request starting with 'request '; this one must end in
    // 'oversized 64 abandoned', reported by the peer itself.
    const auto line = peer.await_line("request ");
    EXPECT_TRUE(line.ends_with("oversized 64 abandoned")) << line;
    // Serving the normal fixture again shows the client still reads answers after turning down an
    // oversized one.
    command("serve " + fixture_path("live_match.json"));
    EXPECT_TRUE(poll().has_value());
}

TEST_F(LiveFetch, TheLoopPublishesOnlyChanges) {
    // The channel starts at nullopt; run polls every 100 ms and publishes into tx. The
    // cancellation slot lets the test stop the loop, and the completion handler fulfils ended
    // however the coroutine finishes.
    auto [tx, rx] = channel::make_channel<OptionalSnapshot>(std::nullopt);
    asio::cancellation_signal stop;
    std::promise<void> ended;
    // The loop runs on a strand so that the stop signal can later be emitted on that same strand,
    // never at the same time as the loop uses its slot.
    auto strand = asio::make_strand(pool);
    asio::co_spawn(strand, run(client, std::nullopt, 100ms, tx),
                   asio::bind_cancellation_slot(
                       stop.slot(), [&](const std::exception_ptr&) { ended.set_value(); }));
    // Waits up to 10 s for the receiver to report a change, then returns what changed() produced;
    // a timeout records a failure first.
    const auto next_change = [&, &rx = rx] {
        auto change = asio::co_spawn(pool, rx.changed(), asio::use_future);
        EXPECT_EQ(change.wait_for(10s), std::future_status::ready);
        return change.get();
    };
    // Blocks until the peer has logged count more request lines; an empty line from await_line
    // fails the test.
    const auto wait_requests = [&](int count) {
        for (int seen = 0; seen < count; ++seen) {
            ASSERT_FALSE(peer.await_line("request ").empty());
        }
    };

    // The first poll turns the initial nullopt into the fixture's snapshot, with me equal to 2.
    ASSERT_TRUE(next_change());
    ASSERT_TRUE(rx.read()->has_value());
    EXPECT_EQ((*rx.read())->me, 2u);

    wait_requests(4);  // equal readings wake nobody
    EXPECT_FALSE(rx.has_changed());

    // Copies the fixture with only gameTime rewritten to 1643.5 into the test temp dir. The
    // asserted find keeps replace from being called with npos, and the next served answer then
    // differs in that one field.
    std::ifstream in(fixture_path("live_match.json"));
    std::stringstream text;
    text << in.rdbuf();
    std::string later = text.str();
    const std::string time = "\"gameTime\": 1641.8870239257812";
    ASSERT_NE(later.find(time), std::string::npos);
    later.replace(later.find(time), time.size(), "\"gameTime\": 1643.5");
    const std::string later_path = ::testing::TempDir() + "live_match_later.json";
    std::ofstream(later_path) << later;
    command("serve " + later_path);
    ASSERT_TRUE(next_change());
    ASSERT_TRUE(rx.read()->has_value());
    EXPECT_EQ((*rx.read())->time, 1643.5);

    // After 'none' the loop publishes an empty snapshot, which is itself a change from the last
    // one.
    command("none");
    ASSERT_TRUE(next_change());
    EXPECT_FALSE(rx.read()->has_value());

    // emit is posted onto the strand that runs the loop, so the terminal cancellation happens on
    // the loop's own executor; the completion handler then sets ended.
    asio::post(strand, [&] { stop.emit(asio::cancellation_type::terminal); });
    EXPECT_EQ(ended.get_future().wait_for(10s), std::future_status::ready);
}

// publish_snapshot replaces the stored value only when the new one compares unequal. Doubles
// compare with ==, so -0.0 equals 0.0 and wakes nobody.
TEST(LivePublish, StoresOnlyWhatDiffers) {
    auto [tx, rx] = channel::make_channel<OptionalSnapshot>(std::nullopt);
    publish_snapshot(tx, std::nullopt);
    EXPECT_FALSE(rx.has_changed());

    Snapshot s;
    s.time = 0.0;
    publish_snapshot(tx, s);
    EXPECT_TRUE(rx.has_changed());
    (void)rx.read_and_mark();

    Snapshot same = s;
    same.time = -0.0;  // numerically equal
    publish_snapshot(tx, same);
    EXPECT_FALSE(rx.has_changed());

    // A NaN time makes the snapshot unequal even to itself, so publishing the same NaN snapshot
    // twice counts as two changes.
    Snapshot nan = s;
    nan.time = std::numeric_limits<double>::quiet_NaN();
    publish_snapshot(tx, nan);
    (void)rx.read_and_mark();
    publish_snapshot(tx, nan);  // NaN equals nothing, not even itself
    EXPECT_TRUE(rx.has_changed());
    (void)rx.read_and_mark();

    // Going from a snapshot back to nullopt is a change.
    publish_snapshot(tx, std::nullopt);
    EXPECT_TRUE(rx.has_changed());
    EXPECT_FALSE(rx.read()->has_value());
}

// next_tick(due, now, period) fires at the later of due and now and sets the next due time one
// period after the firing. For example, due 2 s, now 7 s and period 2 s fire at 7 s with the next
// at 9 s, instead of firing at 4 s and 6 s to catch up.
TEST(LiveLoop, LateTicksAreDelayedNotBursted) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point t0{};
    const auto period = std::chrono::seconds(2);
    // On time: the tick fires when due and the next one is a period later.
    auto tick = detail::next_tick(t0 + 2s, t0 + 1s, period);
    EXPECT_EQ(tick.fire_at, t0 + 2s);
    EXPECT_EQ(tick.next_due, t0 + 4s);
    // Late by several periods: fires at once, one tick only, the next a full period on.
    tick = detail::next_tick(t0 + 2s, t0 + 7s, period);
    EXPECT_EQ(tick.fire_at, t0 + 7s);
    EXPECT_EQ(tick.next_due, t0 + 9s);
    // The first tick is due when the loop starts.
    tick = detail::next_tick(t0, t0, period);
    EXPECT_EQ(tick.fire_at, t0);
    EXPECT_EQ(tick.next_due, t0 + 2s);
}

}  // namespace
}  // namespace orvik::live
