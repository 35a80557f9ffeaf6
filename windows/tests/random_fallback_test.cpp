// The system random number generator where no bcryptprimitives.dll can be loaded (as
// in this Wine prefix, with no stand-in beside the program): the fallback answers.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <array>
#include <cstdint>

#include "core/random.hpp"

namespace orvik::test {

TEST(RandomFallback, ThirtyTwoBytesComeWithoutProcessPrng) {
    HMODULE dll = LoadLibraryW(L"bcryptprimitives.dll");
    if (dll != nullptr) {
        FreeLibrary(dll);
    }
    ASSERT_EQ(dll, nullptr) << "this test needs a system without bcryptprimitives.dll";

    std::array<std::uint8_t, 32> bytes{};
    ASSERT_TRUE(os_random(bytes));
    EXPECT_TRUE(std::any_of(bytes.begin(), bytes.end(), [](auto b) { return b != 0; }));
    std::array<std::uint8_t, 32> again{};
    ASSERT_TRUE(os_random(again));
    EXPECT_NE(bytes, again);
    EXPECT_TRUE(os_random_u32());
}

}  // namespace orvik::test
