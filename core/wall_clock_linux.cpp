#include <time.h>

#include "core/wall_clock.hpp"

namespace orvik {

std::uint64_t wall_clock_filetime() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    // Whole 100-ns steps since 1970, then shifted to 1601; before 1601 reads as 0.
    const auto ticks = static_cast<std::int64_t>(ts.tv_sec) * 10'000'000 + ts.tv_nsec / 100;
    const auto epoch = static_cast<std::int64_t>(unix_epoch_as_filetime);
    return ticks < -epoch ? 0 : static_cast<std::uint64_t>(ticks + epoch);
}

}  // namespace orvik
