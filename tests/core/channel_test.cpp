/*
 * Tests the single-value channel from make_channel. A sender stores with replace,
 * replace_if_changed or modify, and each receiver reads the latest value, tracks whether it has
 * seen it, and awaits changes as an Asio coroutine. Waiting runs one changed() on its own thread,
 * so a test can check whether that wait has finished by a deadline. The cases cover when a store
 * wakes a waiter, the seen marker each receiver copy keeps, behaviour once the sender ends,
 * cancellation through the || operator, and a multi-threaded run of stores and reads.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "core/channel.hpp"

namespace orvik::channel {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

// Runs one wait-for-change on its own thread; the future holds its outcome.
struct Waiting {
    // A private io_context, so run() executes only this one wait.
    asio::io_context io;
    std::future<bool> result;
    std::thread thread;

    // The lambda captures its own copy of rx, and that copy is the receiver the wait uses.
    explicit Waiting(Receiver<int> rx) {
        result = asio::co_spawn(
            io, [rx]() mutable -> asio::awaitable<bool> { co_return co_await rx.changed(); },
            asio::use_future);
        // Started after the spawn so run() has work; it returns once the coroutine ends.
        thread = std::thread([this] { io.run(); });
    }
    // stop() ends run() even when no store ever woke the wait, so join cannot hang.
    ~Waiting() {
        io.stop();
        thread.join();
    }
    // False means the wait was still pending after d.
    bool done_within(std::chrono::milliseconds d) {
        return result.wait_for(d) == std::future_status::ready;
    }
};

// The 100 ms check shows nothing wakes the wait before a store, and changed() then yields true.
TEST(Channel, WaitReturnsOnlyAfterALaterStore) {
    auto channel = make_channel(1);
    auto& tx = channel.first;
    auto& rx = channel.second;
    Waiting waiting(rx);
    EXPECT_FALSE(waiting.done_within(100ms));
    tx.replace(1);  // replace wakes even for an equal value
    ASSERT_TRUE(waiting.done_within(5s));
    EXPECT_TRUE(waiting.result.get());
}

TEST(Channel, ReplaceIfChangedOfAnEqualValueWakesNobody) {
    auto channel = make_channel(1);
    auto& tx = channel.first;
    auto& rx = channel.second;
    Waiting waiting(rx);
    // An equal value returns false and does not end the 150 ms wait. A different value returns
    // true and wakes it.
    EXPECT_FALSE(tx.replace_if_changed(1));
    EXPECT_FALSE(waiting.done_within(150ms));
    EXPECT_TRUE(tx.replace_if_changed(2));
    ASSERT_TRUE(waiting.done_within(5s));
    EXPECT_EQ(*rx.read(), 2);
}

// modify counts as a change even though it writes the value already held.
TEST(Channel, ModifyAlwaysAdvances) {
    auto channel = make_channel(1);
    auto& tx = channel.first;
    auto& rx = channel.second;
    tx.modify([](int& v) { v = 1; });
    EXPECT_TRUE(rx.has_changed());
}

// read leaves the change unseen, while read_and_mark returns the same value and clears it.
TEST(Channel, ReadDoesNotMarkReadAndMarkDoes) {
    auto channel = make_channel(1);
    auto& tx = channel.first;
    auto& rx = channel.second;
    tx.replace(2);
    EXPECT_EQ(*rx.read(), 2);
    EXPECT_TRUE(rx.has_changed());
    EXPECT_EQ(*rx.read_and_mark(), 2);
    EXPECT_FALSE(rx.has_changed());
}

// Each copy carries the seen version it had when copied.
TEST(Channel, CopyKeepsTheSeenVersion) {
    auto channel = make_channel(1);
    auto& tx = channel.first;
    auto& rx = channel.second;
    tx.replace(2);
    auto unseen_copy = rx;
    rx.read_and_mark();
    auto seen_copy = rx;
    EXPECT_TRUE(unseen_copy.has_changed());
    EXPECT_FALSE(seen_copy.has_changed());
}

TEST(Channel, SendersEndMakesWaitsFailAfterPendingChanges) {
    auto channel = make_channel(1);
    auto& tx = channel.first;
    auto& rx = channel.second;
    // Copied before the sender ends, so it still holds the store as unseen.
    auto pending = rx;
    Waiting waiting(rx);
    {
        // Moved into a block scope so the sender ends right after one last store.
        auto gone = std::move(tx);
        gone.replace(5);
    }
    ASSERT_TRUE(waiting.done_within(5s));
    EXPECT_TRUE(waiting.result.get());  // the store before the end is still reported

    asio::io_context io;
    auto outcome = asio::co_spawn(
        io,
        [&pending]() -> asio::awaitable<std::pair<bool, bool>> {
            // The first wait reports the pending store of 5. The second finds nothing unseen with
            // the sender gone, so it returns false.
            const bool first = co_await pending.changed();
            const bool second = co_await pending.changed();
            co_return std::pair{first, second};
        },
        asio::use_future);
    io.run();
    EXPECT_EQ(outcome.get(), (std::pair{true, false}));
    EXPECT_EQ(*pending.read(), 5);  // the last value stays readable
}

TEST(Channel, AWaitingCoroutineCanBeCancelled) {
    auto channel = make_channel(1);
    auto& tx = channel.first;
    auto& rx = channel.second;
    asio::io_context io;
    auto outcome = asio::co_spawn(
        io,
        [&]() -> asio::awaitable<int> {
            asio::steady_timer timer(io, 50ms);
            // The 50 ms timer finishes first, so index 1; || then cancels changed().
            auto r = co_await (rx.changed() || timer.async_wait(asio::use_awaitable));
            co_return static_cast<int>(r.index());
        },
        asio::use_future);
    io.run();
    EXPECT_EQ(outcome.get(), 1);  // the timer won; the wait was withdrawn
    tx.replace(2);                // and a later store finds no stale waiter
    EXPECT_TRUE(rx.has_changed());
}

// unseen() waits for an unseen change but leaves it unseen until mark_seen.
TEST(Channel, UnseenWaitsWithoutMarking) {
    auto channel = make_channel(1);
    auto& tx = channel.first;
    auto& rx = channel.second;
    tx.replace(2);
    asio::io_context io;
    auto outcome = asio::co_spawn(
        io, [&rx]() -> asio::awaitable<bool> { co_return co_await rx.unseen(); }, asio::use_future);
    io.run();
    EXPECT_TRUE(outcome.get());
    EXPECT_TRUE(rx.has_changed());  // a raced wait that lost would consume nothing
    rx.mark_seen();
    EXPECT_FALSE(rx.has_changed());
}

// A raced wait that loses ends without an exception, and a store ends it too.
TEST(Channel, AnyNewsEndsQuietlyWhenCancelledOrOnAStore) {
    auto channel = make_channel(1);
    auto& tx = channel.first;
    auto& rx = channel.second;
    asio::io_context io;
    // any_news loses to a 20 ms timer here and consumes no change.
    auto lost = asio::co_spawn(
        io,
        [&]() -> asio::awaitable<std::size_t> {
            asio::steady_timer timer(io, 20ms);
            auto r = co_await (rx.any_news() || timer.async_wait(asio::use_awaitable));
            co_return r.index();
        },
        asio::use_future);
    io.run();
    EXPECT_EQ(lost.get(), 1u);
    EXPECT_FALSE(rx.has_changed());

    // restart() is needed because run() returned once its work ran out.
    io.restart();
    auto woken = asio::co_spawn(io, rx.any_news(), asio::use_future);
    // Posted after the spawn, so the store runs once any_news has begun waiting.
    asio::post(io, [&tx] { tx.replace(2); });
    io.run();
    woken.get();
    EXPECT_TRUE(rx.has_changed());  // nothing is marked seen
}

// Four coroutine receivers on a four-thread pool, two threads reading nonstop, and one writer
// alternating modify (odd) and replace (even) up to 2000. Each coroutine loops until changed()
// returns false after the sender ends, and must finish on 2000.
TEST(Channel, ManyThreadsPublishingAndReading) {
    auto channel = make_channel(0);
    auto& tx = channel.first;
    auto& rx = channel.second;
    asio::thread_pool pool(4);
    constexpr int receiver_count = 4;
    constexpr int last_value = 2000;
    std::vector<std::future<int>> seen;
    seen.reserve(receiver_count);
    for (int i = 0; i < receiver_count; ++i) {
        seen.push_back(asio::co_spawn(
            pool,
            [rx]() mutable -> asio::awaitable<int> {
                int last = 0;
                while (co_await rx.changed()) {
                    const int v = *rx.read();
                    EXPECT_GE(v, last);  // values never go back
                    last = v;
                }
                co_return last;
            },
            asio::use_future));
    }
    std::vector<std::thread> readers;
    readers.reserve(2);
    std::atomic<bool> stop{false};
    for (int i = 0; i < 2; ++i) {
        // These threads only call read() in a loop, concurrently with the writer.
        readers.emplace_back([rx = rx, &stop]() mutable {
            while (!stop) {
                auto a = rx.read();
                (void)*a;
            }
        });
    }
    // The sender lives in the writer's lambda, so it ends with that thread and ends every
    // coroutine loop.
    std::thread writer([tx = std::move(tx)]() mutable {
        for (int v = 1; v <= last_value; ++v) {
            if (v % 2 == 0) {
                tx.replace(v);
            } else {
                tx.modify([v](int& x) { x = v; });
            }
        }
    });
    writer.join();
    for (auto& f : seen) {
        // The 10 s bound turns a missed wake into a failure instead of a hang.
        ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
        EXPECT_EQ(f.get(), last_value);
    }
    // Readers are stopped only after every coroutine has finished.
    stop = true;
    for (auto& r : readers) {
        r.join();
    }
    pool.join();
}

}  // namespace
}  // namespace orvik::channel
