// The executable's resources as Windows reads them: the icon group 32512 with its six
// PNG images, the version texts in one language-neutral Unicode block, and the
// side-by-side manifest that asks for the common controls 6.0.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace orvik::test {

namespace {

#pragma pack(push, 2)
// One icon-group entry as stored in the resource. pack(2) keeps it at 14 bytes with no padding,
// and header plus entries at 6 + 14 each, so the exact size check below holds: six entries give 90
// bytes.
struct GroupIconEntry {
    BYTE width;
    BYTE height;
    BYTE colors;
    BYTE reserved;
    WORD planes;
    WORD bit_count;
    DWORD bytes;
    // Resource id of the RT_ICON image this entry describes, looked up below.
    WORD id;
};
struct GroupIconHeader {
    WORD reserved;
    WORD type;
    WORD count;
};
#pragma pack(pop)

// Returns the raw bytes of a resource of the running executable, or an empty string when it is
// absent, so the size checks then fail instead of reading a null pointer.
std::string resource_bytes(const wchar_t* name, const wchar_t* type) {
    HRSRC found = FindResourceW(nullptr, name, type);
    if (!found) {
        return {};
    }
    HGLOBAL loaded = LoadResource(nullptr, found);
    auto* data = static_cast<const char*>(LockResource(loaded));
    return std::string(data, SizeofResource(nullptr, found));
}

// The block name is the language word then the code-page word in hex, matching the Translation
// pair checked at the end of TheVersionTexts. An absent or empty value gives "<missing>", so a
// failed comparison shows the key is absent.
std::wstring version_text(const std::vector<BYTE>& info, const std::wstring& key) {
    void* value = nullptr;
    UINT length = 0;
    auto path = L"\\StringFileInfo\\000004b0\\" + key;
    if (!VerQueryValueW(info.data(), path.c_str(), &value, &length) || length == 0) {
        return L"<missing>";
    }
    // Reads up to the terminating null stored with the value rather than using length.
    return std::wstring(static_cast<const wchar_t*>(value));
}

}  // namespace

TEST(Resources, TheIconLoads) {
    EXPECT_NE(LoadIconW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(32512)), nullptr);
}

TEST(Resources, TheIconGroupHoldsSixPngImages) {
    auto group = resource_bytes(MAKEINTRESOURCEW(32512), MAKEINTRESOURCEW(14));  // RT_GROUP_ICON
    ASSERT_GE(group.size(), sizeof(GroupIconHeader));
    GroupIconHeader header;
    std::memcpy(&header, group.data(), sizeof header);
    // The count is checked first so a wrong number of images is reported as such, not as a size
    // mismatch.
    ASSERT_EQ(header.count, 6);
    ASSERT_EQ(group.size(), sizeof(GroupIconHeader) + 6 * sizeof(GroupIconEntry));
    // Expected sizes in entry order, smallest first.
    const int sizes[] = {16, 24, 32, 48, 64, 256};
    for (int i = 0; i < 6; ++i) {
        GroupIconEntry entry;
        std::memcpy(&entry, group.data() + sizeof header + i * sizeof entry, sizeof entry);
        // A width or height byte of 0 stands for 256, since a byte holds at most 255.
        EXPECT_EQ(entry.width == 0 ? 256 : entry.width, sizes[i]);
        EXPECT_EQ(entry.height == 0 ? 256 : entry.height, sizes[i]);
        EXPECT_EQ(entry.bit_count, 32);
        auto image = resource_bytes(MAKEINTRESOURCEW(entry.id), MAKEINTRESOURCEW(3));  // RT_ICON
        EXPECT_EQ(image.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8)) << sizes[i];
    }
}

TEST(Resources, TheVersionTexts) {
    std::wstring path(MAX_PATH, L'\0');
    // The string is shrunk to the length GetModuleFileNameW returns, dropping the unused nulls.
    path.resize(GetModuleFileNameW(nullptr, path.data(), MAX_PATH));
    DWORD handle = 0;
    DWORD size = GetFileVersionInfoSizeW(path.c_str(), &handle);
    ASSERT_GT(size, 0u);
    std::vector<BYTE> info(size);
    ASSERT_TRUE(GetFileVersionInfoW(path.c_str(), 0, size, info.data()));

    EXPECT_EQ(version_text(info, L"CompanyName"), L"mossgate");
    EXPECT_EQ(version_text(info, L"FileDescription"), L"Orvik");
    EXPECT_EQ(version_text(info, L"FileVersion"), L"0.1.0");
    EXPECT_EQ(version_text(info, L"ProductName"), L"Orvik");
    EXPECT_EQ(version_text(info, L"ProductVersion"), L"0.1.0");

    void* value = nullptr;
    UINT length = 0;
    ASSERT_TRUE(VerQueryValueW(info.data(), L"\\VarFileInfo\\Translation", &value, &length));
    // One language/code-page pair is two WORDs, 4 bytes; more would mean several translations.
    ASSERT_EQ(length, 4u);
    auto* words = static_cast<const WORD*>(value);
    EXPECT_EQ(words[0], 0x0000);  // language neutral
    EXPECT_EQ(words[1], 1200);    // Unicode
}

TEST(Resources, TheManifestAsksForCommonControlsSix) {
    // Plain substring searches, so attribute order and spacing do not matter but the exact quoting
    // does.
    auto manifest = resource_bytes(MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));  // RT_MANIFEST
    EXPECT_NE(manifest.find("name=\"Microsoft.Windows.Common-Controls\""), std::string::npos);
    EXPECT_NE(manifest.find("version=\"6.0.0.0\""), std::string::npos);
    EXPECT_NE(manifest.find("processorArchitecture=\"*\""), std::string::npos);
}

}  // namespace orvik::test
