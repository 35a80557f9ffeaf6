/*
 * Returns the system time as one 64-bit FILETIME value, joining its two 32-bit halves.
 */
#include <windows.h>

#include "core/wall_clock.hpp"

namespace orvik {

std::uint64_t wall_clock_filetime() {
    FILETIME ft{};
    GetSystemTimePreciseAsFileTime(&ft);
    return (std::uint64_t{ft.dwHighDateTime} << 32) | ft.dwLowDateTime;
}

}  // namespace orvik
