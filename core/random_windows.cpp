/*
 * Fills the buffer from ProcessPrng when bcryptprimitives.dll exports it, otherwise from
 * BCryptGenRandom with the system-preferred generator. The lookup happens once and its result,
 * found or not, is reused by every later call.
 */
#include <bcrypt.h>
#include <windows.h>

#include <algorithm>

#include "core/random.hpp"

namespace orvik {

namespace {

using ProcessPrngFn = BOOL(WINAPI*)(PBYTE, SIZE_T);

// ProcessPrng from bcryptprimitives.dll, looked up once; null when it is not there.
ProcessPrngFn process_prng() {
    // The library handle is never released, so the looked-up function stays callable for the life
    // of the process.
    static const ProcessPrngFn found = [] {
        HMODULE module = LoadLibraryW(L"bcryptprimitives.dll");
        if (module == nullptr) {
            return ProcessPrngFn{nullptr};
        }
        return reinterpret_cast<ProcessPrngFn>(
            reinterpret_cast<void*>(GetProcAddress(module, "ProcessPrng")));
    }();
    return found;
}

// The system-preferred generator of BCrypt, for systems without ProcessPrng.
bool bcrypt_random(std::span<std::uint8_t> out) {
    while (!out.empty()) {
        // BCryptGenRandom takes a ULONG byte count, so the buffer goes in pieces of at most 2^30
        // bytes; a 3 GiB buffer needs three calls, and any failing call fails the whole fill.
        const auto chunk = static_cast<ULONG>(std::min<std::size_t>(out.size(), 1U << 30));
        if (!BCRYPT_SUCCESS(
                BCryptGenRandom(nullptr, out.data(), chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
            return false;
        }
        out = out.subspan(chunk);
    }
    return true;
}

}  // namespace

Expected<Ok, std::string> os_random(std::span<std::uint8_t> out) {
    if (const ProcessPrngFn prng = process_prng(); prng != nullptr) {
        // ProcessPrng takes a SIZE_T count, so the whole buffer goes in one call.
        if (prng(out.data(), out.size()) == FALSE) {
            return unexpected(std::string("ProcessPrng failed"));
        }
        return Ok{};
    }
    if (!bcrypt_random(out)) {
        return unexpected(std::string("BCryptGenRandom failed"));
    }
    return Ok{};
}

}  // namespace orvik
