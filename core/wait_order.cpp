/*
 * Provides the seed for WaitOrder's generator, taking the system random source first and falling
 * back to the monotonic clock's tick count.
 */
#include "core/wait_order.hpp"

#include <chrono>

#include "core/random.hpp"

namespace orvik {

std::uint32_t system_seed() {
    if (const auto seed = os_random_u32()) {
        return *seed;
    }
    // Truncating the tick count keeps only its low 32 bits, which vary from run to run.
    return static_cast<std::uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count());
}

}  // namespace orvik
