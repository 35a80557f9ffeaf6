#include "core/random.hpp"

#include <cerrno>
#include <cstring>

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/random.h>
#endif

namespace orvik {

#if defined(_WIN32)

Expected<Ok, std::string> os_random(std::span<std::uint8_t> out) {
    using ProcessPrngFn = BOOL(WINAPI*)(PBYTE, SIZE_T);
    static const auto process_prng = reinterpret_cast<ProcessPrngFn>(
        GetProcAddress(LoadLibraryW(L"bcryptprimitives.dll"), "ProcessPrng"));
    if (process_prng == nullptr || !process_prng(out.data(), out.size())) {
        return unexpected(std::string("ProcessPrng failed"));
    }
    return Ok{};
}

#else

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

#endif

}  // namespace orvik
