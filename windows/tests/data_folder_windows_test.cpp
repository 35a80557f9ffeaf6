// The data folders on Windows: the roaming and local application-data folders of the
// user's profile in this Wine prefix, and the application's folder joined under the
// roaming one.
#include "framework/data_folder.hpp"

#include <gtest/gtest.h>
#include <windows.h>

#include <array>
#include <filesystem>
#include <string>

namespace orvik::test {

namespace {

std::filesystem::path user_profile() {
    std::array<wchar_t, MAX_PATH> text{};
    const DWORD n = GetEnvironmentVariableW(L"USERPROFILE", text.data(), MAX_PATH);
    EXPECT_GT(n, 0U);
    EXPECT_LT(n, static_cast<DWORD>(MAX_PATH));
    return std::filesystem::path(std::wstring(text.data(), n));
}

// Compared the way Windows compares paths: letter case does not count.
std::wstring folded(const std::filesystem::path& path) {
    std::wstring text = path.lexically_normal().wstring();
    CharLowerBuffW(text.data(), static_cast<DWORD>(text.size()));
    return text;
}

}  // namespace

TEST(DataFolderWindows, TheRoamingFolderIsTheProfilesAppDataRoaming) {
    auto roaming = fw::roaming_data_dir();
    ASSERT_TRUE(roaming) << roaming.error();
    EXPECT_TRUE(roaming->is_absolute());
    EXPECT_EQ(folded(*roaming), folded(user_profile() / "AppData" / "Roaming"));
    EXPECT_TRUE(std::filesystem::is_directory(*roaming));
}

TEST(DataFolderWindows, TheLocalStateFolderIsTheProfilesAppDataLocal) {
    auto local = fw::local_state_dir();
    ASSERT_TRUE(local) << local.error();
    EXPECT_EQ(folded(*local), folded(user_profile() / "AppData" / "Local"));
}

TEST(DataFolderWindows, TheAppFolderIsTheIdentifierUnderTheRoamingFolder) {
    auto roaming = fw::roaming_data_dir();
    auto app = fw::app_data_dir("com.mossgate.orvik");
    ASSERT_TRUE(roaming && app);
    EXPECT_EQ(*app, *roaming / "com.mossgate.orvik");
    EXPECT_FALSE(std::filesystem::exists(*app)) << "the folder is not created";
}

}  // namespace orvik::test
