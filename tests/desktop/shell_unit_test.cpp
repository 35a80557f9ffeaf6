// The shell's small pieces: the "--hidden" rule, the guarded values that end the program
// once a holder failed, the board open lock that serves waiters in order, and the name
// the registered shared state is known by.
#include "desktop/app.hpp"
#include "desktop/async_mutex.hpp"
#include "desktop/guarded.hpp"
#include "desktop/shared.hpp"
#include "framework/state.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

namespace orvik_desktop {
namespace {

namespace asio = boost::asio;

// Each argument is compared whole with "--hidden", argv[0] included; a leading space or an extra
// NUL byte inside the std::string makes it a different string.
TEST(StartedHidden, OnlyAWholeArgumentThatEqualsTheFlagCounts) {
    struct Case {
        std::vector<std::string> args;
        bool hidden;
    };
    const std::vector<Case> cases = {
        {{"/usr/bin/orvik"}, false},
        {{"/usr/bin/orvik", "--hidden"}, true},
        {{"/usr/bin/orvik", "x", "--hidden", "y"}, true},
        {{"--hidden"}, true},  // the program's own path is looked at too
        {{"/usr/bin/orvik", "--Hidden"}, false},
        {{"/usr/bin/orvik", "-hidden"}, false},
        {{"/usr/bin/orvik", "--hidden=1"}, false},
        {{"/usr/bin/orvik", " --hidden"}, false},
        {{"/usr/bin/orvik", std::string("--hidden\0", 9)}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(started_hidden(c.args), c.hidden) << ::testing::PrintToString(c.args);
    }
}

// The holder throws while it holds the lock; after that the value counts as failed, and the next
// lock() ends the process with the name given at construction as the first line of its message.
TEST(GuardedDeathTest, ALockAfterAFailedHolderEndsTheProgramWithItsMessage) {
    Guarded<int> store("store lock", 1);
    try {
        auto value = store.lock();
        *value = 2;
        throw std::runtime_error("the holder failed");
    } catch (const std::runtime_error&) {
    }
    EXPECT_DEATH(store.lock(), "^store lock\n");
}

TEST(Guarded, AHolderThatEndsNormallyLeavesTheValueUsable) {
    Guarded<int> url("url lock", 1);
    *url.lock() = 5;
    EXPECT_EQ(*url.lock(), 5);
}

// A first coroutine takes the lock and eight more queue behind it one by one; releasing the first
// lets them run, and the record shows their order and the most holders seen at once.
TEST(AsyncMutex, WaitersGetTheLockInTheOrderTheyAskedAndNeverTogether) {
    asio::thread_pool pool(4);
    AsyncMutex mutex;
    std::mutex record_mutex;
    std::vector<int> order;
    int inside = 0;
    int most_inside = 0;
    std::promise<void> all_done;
    std::atomic<int> done{0};
    // The guard sits in a shared optional so the main thread can release the lock by resetting it
    // after the coroutine that took it has finished.
    auto holder = std::make_shared<std::optional<AsyncMutex::Guard>>();
    asio::co_spawn(
        pool, [&]() -> asio::awaitable<void> { holder->emplace(co_await mutex.lock()); },
        asio::detached);
    // Spins until the coroutine on the pool really holds the lock, so every later lock() has to
    // wait.
    while (!mutex.locked()) {
        std::this_thread::yield();
    }
    // Ask one after the other while the lock is held, then let them all run.
    for (int i = 0; i < 8; ++i) {
        asio::co_spawn(
            pool,
            [&, i]() -> asio::awaitable<void> {
                auto guard = co_await mutex.lock();
                {
                    std::lock_guard record(record_mutex);
                    order.push_back(i);
                    most_inside = std::max(most_inside, ++inside);
                }
                // Hands control back to the pool while holding the lock, giving a second holder
                // the chance to enter and push inside above 1 if the mutex allowed it.
                co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
                {
                    std::lock_guard record(record_mutex);
                    --inside;
                }
                // done is atomic because the eight coroutines may finish on different pool
                // threads.
                if (++done == 8) {
                    all_done.set_value();
                }
            },
            asio::detached);
        // Waits until waiter i is queued before spawning the next, which fixes the order in which
        // they asked.
        while (mutex.waiting() != static_cast<std::size_t>(i) + 1) {
            std::this_thread::yield();
        }
    }
    // Dropping the first guard hands the lock to the first waiter in the queue.
    holder->reset();
    all_done.get_future().wait();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(most_inside, 1);
    EXPECT_FALSE(mutex.locked());
    pool.join();
}

TEST(SharedState, IsRegisteredUnderItsQualifiedName) {
    // type_name gives the fully qualified name that the shared state is registered under.
    EXPECT_EQ(orvik::fw::type_name(typeid(Shared)), "orvik_desktop::Shared");
}

}  // namespace
}  // namespace orvik_desktop
