// The system random number generator with bcryptprimitives.dll's ProcessPrng present
// (the stand-in DLL sits beside this executable): its bytes are the ones handed out,
// and its refusal is reported, with no other source asked.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>

#include "core/random.hpp"

namespace orvik::test {

namespace {

// Looks up one of the DLL's test control exports in the bcryptprimitives.dll already loaded in
// this process. GetModuleHandleW does not load it, so a test must call os_random first; otherwise
// a failed expectation is recorded and null returned. A missing export also yields null, which
// callers assert against before calling.
template <class F>
F prng_control(const char* name) {
    HMODULE dll = GetModuleHandleW(L"bcryptprimitives.dll");
    EXPECT_NE(dll, nullptr) << "ProcessPrng's DLL was never loaded";
    if (dll == nullptr) {
        return nullptr;
    }
    return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(dll, name)));
}

using CallsFn = LONG (*)();
using LastFn = SIZE_T (*)(PBYTE, SIZE_T);
using RefuseFn = void (*)(BOOL);

// Gives the folder part of a module's path, cut before the last backslash; passing nullptr names
// the running executable, so comparing the two shows whether the DLL was loaded from beside the
// program.
std::wstring folder_of(HMODULE module) {
    std::array<wchar_t, MAX_PATH> path{};
    const DWORD n = GetModuleFileNameW(module, path.data(), MAX_PATH);
    std::wstring text(path.data(), n);
    return text.substr(0, text.find_last_of(L'\\'));
}

}  // namespace

// calls() must be 1 here, so this has to be the first ProcessPrng call in the process; run after
// the other tests it would fail that check.
TEST(RandomProcessPrng, ThirtyTwoBytesComeFromProcessPrngBesideTheProgram) {
    std::array<std::uint8_t, 32> bytes{};
    ASSERT_TRUE(os_random(bytes));

    HMODULE dll = GetModuleHandleW(L"bcryptprimitives.dll");
    ASSERT_NE(dll, nullptr);
    EXPECT_EQ(folder_of(dll), folder_of(nullptr)) << "a different bcryptprimitives.dll was used";

    auto calls = prng_control<CallsFn>("prng_test_calls");
    auto last = prng_control<LastFn>("prng_test_last");
    ASSERT_TRUE(calls != nullptr && last != nullptr);
    // The DLL counts every call since it was loaded, refused ones included.
    EXPECT_EQ(calls(), 1) << "32 bytes are asked for in one call";
    std::array<std::uint8_t, 32> handed_out{};
    // The DLL keeps at most 64 bytes of the last successful answer, so all 32 come back.
    ASSERT_EQ(last(handed_out.data(), handed_out.size()), 32U);
    EXPECT_EQ(bytes, handed_out);
    EXPECT_TRUE(std::any_of(bytes.begin(), bytes.end(), [](auto b) { return b != 0; }));

    std::array<std::uint8_t, 32> again{};
    ASSERT_TRUE(os_random(again));
    EXPECT_NE(bytes, again);
}

// Byte 0 is least significant: handed-out bytes 01 02 03 04 must give 0x04030201.
TEST(RandomProcessPrng, FourBytesAreReadLittleEndian) {
    auto value = os_random_u32();
    ASSERT_TRUE(value);
    auto last = prng_control<LastFn>("prng_test_last");
    ASSERT_NE(last, nullptr);
    std::array<std::uint8_t, 4> handed_out{};
    ASSERT_EQ(last(handed_out.data(), handed_out.size()), 4U);
    EXPECT_EQ(*value, std::uint32_t{handed_out[0]} | (std::uint32_t{handed_out[1]} << 8) |
                          (std::uint32_t{handed_out[2]} << 16) |
                          (std::uint32_t{handed_out[3]} << 24));
}

TEST(RandomProcessPrng, ARefusalIsReportedAndNoOtherSourceAnswers) {
    std::array<std::uint8_t, 32> warm{};
    ASSERT_TRUE(os_random(warm));  // loads the DLL
    auto refuse = prng_control<RefuseFn>("prng_test_refuse");
    ASSERT_NE(refuse, nullptr);
    refuse(TRUE);
    std::array<std::uint8_t, 32> bytes{};
    auto result = os_random(bytes);
    // Refusal is switched off before any ASSERT, since a failing ASSERT returns and would leave
    // later tests facing a refusing DLL.
    refuse(FALSE);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "ProcessPrng failed");
    // The buffer still being all zero shows nothing else wrote into it after the refusal.
    EXPECT_EQ(bytes, (std::array<std::uint8_t, 32>{})) << "another source filled the buffer";
}

}  // namespace orvik::test
