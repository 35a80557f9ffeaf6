/*
 * Combines four os_random bytes little-endian into a 32-bit integer, whatever the host byte order;
 * a failure's description is passed on.
 */
#include "core/random.hpp"

#include <array>

namespace orvik {

Expected<std::uint32_t, std::string> os_random_u32() {
    std::array<std::uint8_t, 4> bytes{};
    if (auto filled = os_random(bytes); !filled) {
        return unexpected(std::move(filled.error()));
    }
    return std::uint32_t{bytes[0]} | (std::uint32_t{bytes[1]} << 8) |
           (std::uint32_t{bytes[2]} << 16) | (std::uint32_t{bytes[3]} << 24);
}

}  // namespace orvik
