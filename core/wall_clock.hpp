// The system's wall clock, the second platform service beside the random number
// generator: one function, one source file per platform.
#pragma once

#include <cstdint>

namespace orvik {

// 100-ns intervals from 1601-01-01T00:00:00Z to the Unix epoch.
inline constexpr std::uint64_t unix_epoch_as_filetime = 116444736000000000ULL;

// The wall clock (not the monotonic one) as 100-ns intervals since
// 1601-01-01T00:00:00Z; 0 for a clock set before 1601.
std::uint64_t wall_clock_filetime();

}  // namespace orvik
