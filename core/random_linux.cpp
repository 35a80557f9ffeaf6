/*
 * Fills the buffer with getrandom, looping because a call may return fewer bytes than asked and
 * retrying when a signal interrupts it; any other error returns strerror's text.
 */
#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "core/random.hpp"

namespace orvik {

Expected<Ok, std::string> os_random(std::span<std::uint8_t> out) {
    std::size_t filled = 0;
    while (filled < out.size()) {
        const auto got = getrandom(out.data() + filled, out.size() - filled, 0);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return unexpected(std::string(std::strerror(errno)));
        }
        filled += static_cast<std::size_t>(got);
    }
    return Ok{};
}

}  // namespace orvik
