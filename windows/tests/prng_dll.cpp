// A stand-in bcryptprimitives.dll for Wine, which has none: it exports ProcessPrng,
// answering from BCrypt's system generator, and lets the test see what it handed out
// and make it refuse.
#include <windows.h>
// windows.h first
#include <bcrypt.h>

#include <cstring>

namespace {

// At most this many bytes of the last answer are kept for the test to compare.
constexpr SIZE_T kKept = 64;
BYTE last_output[kKept];
SIZE_T last_size = 0;
LONG calls = 0;
BOOL refuse = FALSE;

}  // namespace

extern "C" {

__declspec(dllexport) BOOL WINAPI ProcessPrng(PBYTE data, SIZE_T size) {
    InterlockedIncrement(&calls);
    if (refuse != FALSE) {
        return FALSE;
    }
    if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, data, static_cast<ULONG>(size),
                                        BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
        return FALSE;
    }
    last_size = size < kKept ? size : kKept;
    std::memcpy(last_output, data, last_size);
    return TRUE;
}

// How many times ProcessPrng was called.
__declspec(dllexport) LONG prng_test_calls() {
    return calls;
}

// Copies the kept bytes of the last successful answer into `out`; gives their count.
__declspec(dllexport) SIZE_T prng_test_last(PBYTE out, SIZE_T size) {
    const SIZE_T n = size < last_size ? size : last_size;
    std::memcpy(out, last_output, n);
    return n;
}

// From now on ProcessPrng refuses (TRUE) or answers (FALSE).
__declspec(dllexport) void prng_test_refuse(BOOL on) {
    refuse = on;
}
}
