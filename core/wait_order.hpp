// Fairness between waits: a task that waits on several events at once tries them in
// circular order from a randomly chosen start each time it is woken, so that none is
// favoured. One generator per task, seeded from the system's random source.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <random>

namespace orvik {

// A seed from the system's random number generator; the monotonic clock when it fails.
std::uint32_t system_seed();

class WaitOrder {
  public:
    WaitOrder() : rng_(system_seed()) {}
    explicit WaitOrder(std::uint32_t seed) : rng_(seed) {}

    // A uniformly chosen start in [0, count).
    std::size_t start(std::size_t count) {
        return std::uniform_int_distribution<std::size_t>(0, count - 1)(rng_);
    }

    // The first of `count` waits that `ready(i)` finds ready, trying them in circular
    // order from a random start; none when no wait is ready.
    template <class Ready>
    std::optional<std::size_t> first_ready(std::size_t count, Ready&& ready) {
        const std::size_t from = start(count);
        for (std::size_t i = 0; i < count; ++i) {
            const std::size_t which = (from + i) % count;
            if (ready(which)) {
                return which;
            }
        }
        return std::nullopt;
    }

  private:
    std::minstd_rand rng_;  // need not be cryptographic
};

}  // namespace orvik
