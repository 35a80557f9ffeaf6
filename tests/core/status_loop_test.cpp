/*
 * Tests status_loop, a coroutine that reads a RelayState channel and an OptionalSnapshot channel
 * and publishes a derived Status on a third. The harness spawns it on one io_context and, after
 * each publication, polls until nothing is ready, so every check sees the loop's reaction to all
 * values sent so far. The expected mapping: when RelayState's second member is false the state is
 * Offline whatever the snapshot. When it is true, the state is WaitingForGame without a snapshot
 * and Live with one, and the viewer count is copied across.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "core/lib.hpp"

namespace orvik {
namespace {

namespace asio = boost::asio;

Snapshot some_snapshot() {
    Snapshot s;
    s.time = 1.0;
    return s;
}

// Drives the status loop on one io_context; each step publishes and then lets the
// loop run until it waits again.
struct StatusLoopHarness {
    asio::io_context io;
    channel::Sender<RelayState> relay_tx;
    channel::Sender<OptionalSnapshot> snapshot_tx;
    channel::Sender<Status> status_tx;
    channel::Receiver<Status> status_rx;
    std::future<void> done;

    // Each channel starts from a default value. The loop gets receivers subscribed before it
    // starts, and status_rx is subscribed too so the test can read what the loop publishes.
    StatusLoopHarness()
        : relay_tx(channel::make_channel(RelayState{}).first),
          snapshot_tx(channel::make_channel(OptionalSnapshot{}).first),
          status_tx(channel::make_channel(Status{}).first),
          status_rx(status_tx.subscribe()) {
        done = asio::co_spawn(io,
                              status_loop(status_tx, relay_tx.subscribe(), snapshot_tx.subscribe()),
                              asio::use_future);
        settle();
    }
    // restart() is needed because poll() leaves the context stopped once its ready work runs out.
    // poll(), unlike run(), returns instead of blocking while the loop waits on its channels.
    void settle() {
        io.restart();
        io.poll();
    }
    Status status() const { return *status_rx.read(); }
};

TEST(StatusLoop, DerivesTheStatusFromRelayStateAndSnapshot) {
    StatusLoopHarness h;
    EXPECT_EQ(h.status(), (Status{0, GameState::Offline}));

    h.relay_tx.replace(RelayState{0, true});
    h.settle();
    EXPECT_EQ(h.status(), (Status{0, GameState::WaitingForGame}));

    h.relay_tx.modify([](RelayState& r) { r.viewers = 3; });
    h.snapshot_tx.replace(some_snapshot());
    h.settle();
    EXPECT_EQ(h.status(), (Status{3, GameState::Live}));

    h.snapshot_tx.replace(std::nullopt);
    h.settle();
    EXPECT_EQ(h.status(), (Status{3, GameState::WaitingForGame}));

    h.snapshot_tx.replace(some_snapshot());
    h.relay_tx.replace(RelayState{0, false});
    h.settle();
    EXPECT_EQ(h.status(), (Status{0, GameState::Offline}));
}

TEST(StatusLoop, EqualStatusWakesNobodyAndSenderGoneEndsTheLoop) {
    StatusLoopHarness h;
    h.relay_tx.replace(RelayState{2, true});
    h.settle();
    // Marks the current status as read so that has_changed below reports only what the loop
    // publishes afterwards.
    h.status_rx.read_and_mark();
    h.relay_tx.modify([](RelayState& r) { r.viewers = 2; });  // same count again
    h.settle();
    EXPECT_FALSE(h.status_rx.has_changed());

    { auto gone = std::move(h.relay_tx); }
    h.settle();
    // Destroying the only relay sender at the closing brace ends the loop within one poll, so the
    // future is ready without any waiting.
    ASSERT_EQ(h.done.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    EXPECT_EQ(h.status(), (Status{2, GameState::WaitingForGame}));  // the last value stays
}

}  // namespace
}  // namespace orvik
