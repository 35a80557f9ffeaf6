// The operating system's random number generator: one interface, one source file per
// platform (random_linux.cpp, random_windows.cpp).
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "core/expected.hpp"

namespace orvik {

// Fills `out` completely, or gives the system's description of the failure.
Expected<Ok, std::string> os_random(std::span<std::uint8_t> out);

// Four bytes of os_random read as a little-endian unsigned 32-bit integer.
Expected<std::uint32_t, std::string> os_random_u32();

}  // namespace orvik
