// The operating system's random number generator behind one function.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "core/expected.hpp"

namespace orvik {

// Fills `out` completely, or gives the system's description of the failure.
Expected<Ok, std::string> os_random(std::span<std::uint8_t> out);

}  // namespace orvik
