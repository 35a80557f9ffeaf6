// The watchdog's outcome when the operation ends at the very instant of its time-out.
#include "core/watchdog.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <optional>

namespace orvik {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// The operation is a timer with the watchdog's own deadline, so both completions are
// queued before either runs. Timers due at the same instant complete in the order their
// waits began, which fixes the order of each case. Whichever runs first decides; the
// other must change nothing: a time-out that runs after the operation's end must not
// shut what succeeded, and one that ran first makes the operation's result void.
TEST(Watchdog, AnOperationEndingAsItTimesOutIsDecidedOnce) {
    for (const bool operation_first : {true, false}) {
        SCOPED_TRACE(operation_first ? "operation queued first" : "time-out queued first");
        asio::io_context io;
        const auto deadline = std::chrono::steady_clock::now() + 20ms;
        asio::steady_timer operation(io, deadline);
        std::optional<Watchdog> dog;
        int shut = 0;
        std::optional<bool> result_stands;
        // As the relay does: settle right after the operation, then the watchdog goes.
        const auto on_end = [&](const boost::system::error_code&) {
            result_stands = dog->settle();
            dog.reset();
        };
        if (operation_first) {
            operation.async_wait(on_end);
        }
        dog.emplace(io.get_executor(), deadline, [&] { ++shut; });
        if (!operation_first) {
            operation.async_wait(on_end);
        }
        io.run();

        ASSERT_TRUE(result_stands.has_value());
        EXPECT_EQ(*result_stands, operation_first);
        EXPECT_EQ(shut, operation_first ? 0 : 1);
    }
}

TEST(Watchdog, FiresOnlyWhenTheOperationIsLate) {
    asio::io_context io;
    int shut = 0;
    {
        Watchdog early(io.get_executor(), std::chrono::steady_clock::now() + 10s, [&] { ++shut; });
        EXPECT_TRUE(early.settle());
        EXPECT_TRUE(early.settle());  // settling again keeps the outcome
    }
    Watchdog late(io.get_executor(), std::chrono::steady_clock::now(), [&] { ++shut; });
    io.run();
    EXPECT_EQ(shut, 1);
    EXPECT_FALSE(late.settle());
}

}  // namespace
}  // namespace orvik
