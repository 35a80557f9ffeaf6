// The wall clock read through the FILETIME clock agrees with the C library's Unix clock.
#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>

#include "core/relay.hpp"
#include "core/wall_clock.hpp"

namespace orvik::test {

TEST(WallClockWindows, UnixMillisAgreesWithTheUnixClock) {
    const auto before = static_cast<std::int64_t>(std::time(nullptr)) * 1000;
    const auto millis = static_cast<std::int64_t>(relay::unix_millis());
    const auto after = static_cast<std::int64_t>(std::time(nullptr)) * 1000;
    // time() cuts to whole seconds; a few seconds allow for clock granularity.
    EXPECT_GE(millis, before - 3000);
    EXPECT_LE(millis, after + 3000);
}

TEST(WallClockWindows, TheFiletimeClockCountsFrom1601AndMoves) {
    const std::uint64_t first = wall_clock_filetime();
    EXPECT_GT(first, unix_epoch_as_filetime);
    std::uint64_t later = first;
    for (int i = 0; i < 1000000 && later == first; ++i) {
        later = wall_clock_filetime();
    }
    EXPECT_GT(later, first);
}

}  // namespace orvik::test
