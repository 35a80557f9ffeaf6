// Start at login on Windows, against the registry of a Wine prefix: the Run value's
// name and data, the machine-wide root first and the user's when access is denied, the
// start-up list's marker only where its key exists, removal, and "is on".
#include "framework/plugins/autostart.hpp"

#include <gtest/gtest.h>
#include <windows.h>
// windows.h first
#include <sddl.h>

#include <array>
#include <optional>
#include <vector>

namespace orvik::test {

namespace {

// The same subpath is used under both HKEY_LOCAL_MACHINE and HKEY_CURRENT_USER.
constexpr const wchar_t* kRun = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr const wchar_t* kApproved =
    L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run";
// clean deletes this parent after the StartupApproved\Run key, because RegDeleteKeyW only removes
// keys that have no subkeys.
constexpr const wchar_t* kApprovedParent =
    L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved";

// RRF_NOEXPAND together with RRF_RT_ANY reports the stored type as it is. Only REG_SZ is accepted,
// so a REG_EXPAND_SZ value counts as absent.
std::optional<std::wstring> read_string(HKEY root, const wchar_t* path) {
    std::array<wchar_t, 2048> data{};
    DWORD size = sizeof(data);
    DWORD type = 0;
    if (RegGetValueW(root, path, L"Orvik", RRF_RT_ANY | RRF_NOEXPAND, &type, data.data(), &size) !=
            ERROR_SUCCESS ||
        type != REG_SZ) {
        return std::nullopt;
    }
    return std::wstring(data.data());
}

// On return, size holds the number of bytes actually read, so the vector is cut to the stored
// length. For example, a 12-byte marker compares equal to a 12-element vector.
std::optional<std::vector<BYTE>> read_binary(HKEY root, const wchar_t* path) {
    std::array<BYTE, 256> data{};
    DWORD size = sizeof(data);
    DWORD type = 0;
    if (RegGetValueW(root, path, L"Orvik", RRF_RT_ANY, &type, data.data(), &size) !=
            ERROR_SUCCESS ||
        type != REG_BINARY) {
        return std::nullopt;
    }
    return std::vector<BYTE>(data.begin(), data.begin() + size);
}

// RegCreateKeyExW creates any missing keys along the path. This is how set_marker creates
// StartupApproved, which clean later removes. An ASSERT failure here returns from this helper
// only; the calling test goes on.
void set_value(HKEY root, const wchar_t* path, DWORD type, const void* data, DWORD size) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(root, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExW(key, L"Orvik", 0, type, static_cast<const BYTE*>(data), size),
              ERROR_SUCCESS);
    RegCloseKey(key);
}

// The data deliberately differs from expected_data, so tests see that removal and is_enabled do
// not depend on the stored path. sizeof counts the terminating NUL, in bytes.
void set_run(HKEY root) {
    const wchar_t text[] = L"C:\\elsewhere\\orvik.exe --hidden";
    set_value(root, kRun, REG_SZ, text, sizeof(text));
}

// The marker is 12 bytes: the given first byte followed by zeros. In these tests, 2 stands for
// enabled and 3 for disabled.
void set_marker(HKEY root, BYTE first) {
    std::array<BYTE, 12> marker{};
    marker[0] = first;
    set_value(root, kApproved, REG_BINARY, marker.data(), 12);
}

// Lets everyone do everything with HKLM's Run key, or everything but setting values.
void deny_machine_writes(bool deny) {
    // Opening with only WRITE_DAC and READ_CONTROL is enough to replace the key's access list.
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kRun, 0, nullptr, 0, WRITE_DAC | READ_CONTROL,
                              nullptr, &key, nullptr),
              ERROR_SUCCESS);
    PSECURITY_DESCRIPTOR sd = nullptr;
    // The deny entry is placed before the allow-all entry, because the access check stops at the
    // first entry that decides a right.
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(
        deny ? L"D:(D;;0x2;;;WD)(A;;KA;;;WD)" : L"D:(A;;KA;;;WD)", SDDL_REVISION_1, &sd, nullptr));
    // EXPECT is used rather than ASSERT so that the descriptor is still freed and the key still
    // closed when the call fails.
    EXPECT_EQ(RegSetKeySecurity(key, DACL_SECURITY_INFORMATION, sd), ERROR_SUCCESS);
    LocalFree(sd);
    RegCloseKey(key);
}

// Cleaning both before and after each test means every test starts with no Orvik values, no
// StartupApproved keys and a writable machine-wide Run key.
class Registry : public testing::Test {
  protected:
    void SetUp() override { clean(); }
    void TearDown() override { clean(); }

    // Access is restored first so that deleting the machine-wide value is not refused. Return
    // codes are ignored because any of these may already be absent.
    static void clean() {
        deny_machine_writes(false);
        for (HKEY root : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) {
            RegDeleteKeyValueW(root, kRun, L"Orvik");
            RegDeleteKeyW(root, kApproved);
            RegDeleteKeyW(root, kApprovedParent);
        }
    }

    // Uses the running test executable with the single argument --hidden, matching what
    // expected_data builds.
    static fw::Autostart autostart() {
        auto exe = fw::current_executable();
        EXPECT_TRUE(exe);
        return fw::Autostart(fw::AutostartSettings{"Orvik", *exe, {"--hidden"}});
    }

    // The executable's full path as the system reports it, unquoted, then " --hidden".
    static std::wstring expected_data() {
        // GetModuleFileNameW returns the number of characters copied, not counting the NUL, so the
        // resize trims the buffer to the path.
        std::wstring path(MAX_PATH, L'\0');
        path.resize(GetModuleFileNameW(nullptr, path.data(), MAX_PATH));
        return path + L" --hidden";
    }
};

}  // namespace

TEST_F(Registry, TurningOnWritesTheMachineWideRunValue) {
    auto result = autostart().enable();
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(read_string(HKEY_LOCAL_MACHINE, kRun), expected_data());
    EXPECT_EQ(read_string(HKEY_CURRENT_USER, kRun), std::nullopt);
    // Characters 1 and 2 being ":\" show the data starts with a drive-letter path that has no
    // opening quote.
    EXPECT_EQ(expected_data().substr(1, 2), L":\\") << expected_data();
}

// With value writes to the machine-wide Run key denied, enable still succeeds by writing the
// user's value and leaves the machine root empty.
TEST_F(Registry, TurningOnFallsBackToTheUserWhenAccessIsDenied) {
    deny_machine_writes(true);
    auto result = autostart().enable();
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(read_string(HKEY_LOCAL_MACHINE, kRun), std::nullopt);
    EXPECT_EQ(read_string(HKEY_CURRENT_USER, kRun), expected_data());
}

// In the first half, the machine root is writable, so only it is touched: no machine marker is
// created and the user's marker keeps 3. In the second half, the write goes to the user root,
// where the marker becomes 2 followed by zeros.
TEST_F(Registry, TheMarkerIsWrittenOnlyWhereItsKeyExists) {
    set_marker(HKEY_CURRENT_USER, 3);  // creates the user's key, marked disabled
    ASSERT_TRUE(autostart().enable());
    EXPECT_EQ(read_binary(HKEY_LOCAL_MACHINE, kApproved), std::nullopt);
    EXPECT_EQ(read_binary(HKEY_CURRENT_USER, kApproved)->at(0), 3);  // another root: untouched

    clean();
    set_marker(HKEY_CURRENT_USER, 3);
    deny_machine_writes(true);
    ASSERT_TRUE(autostart().enable());
    std::vector<BYTE> enabled(12, 0);
    enabled[0] = 2;
    EXPECT_EQ(read_binary(HKEY_CURRENT_USER, kApproved), enabled);
    EXPECT_EQ(autostart().is_enabled().value(), true);
}

// The machine-wide marker's first byte changes from 7 to 2, because that root's key already
// existed.
TEST_F(Registry, TheMachineWideMarkerWhereItsKeyExists) {
    set_marker(HKEY_LOCAL_MACHINE, 7);
    ASSERT_TRUE(autostart().enable());
    std::vector<BYTE> enabled(12, 0);
    enabled[0] = 2;
    EXPECT_EQ(read_binary(HKEY_LOCAL_MACHINE, kApproved), enabled);
}

// Disabling removes the Run value from both roots but keeps the marker. A second disable with
// nothing left still reports success.
TEST_F(Registry, TurningOffRemovesBothValuesAndLeavesTheMarker) {
    set_run(HKEY_LOCAL_MACHINE);
    set_run(HKEY_CURRENT_USER);
    set_marker(HKEY_CURRENT_USER, 2);
    ASSERT_TRUE(autostart().disable());
    EXPECT_EQ(read_string(HKEY_LOCAL_MACHINE, kRun), std::nullopt);
    EXPECT_EQ(read_string(HKEY_CURRENT_USER, kRun), std::nullopt);
    EXPECT_TRUE(read_binary(HKEY_CURRENT_USER, kApproved).has_value());
    EXPECT_EQ(autostart().is_enabled().value(), false);
    EXPECT_TRUE(autostart().disable());  // nothing left: still a success
}

// The machine-wide value that cannot be deleted is left in place without failing disable, while
// the user's value is removed.
TEST_F(Registry, TurningOffPassesOverADeniedMachineWideValue) {
    set_run(HKEY_LOCAL_MACHINE);
    set_run(HKEY_CURRENT_USER);
    deny_machine_writes(true);
    auto result = autostart().disable();
    ASSERT_TRUE(result) << result.error();
    EXPECT_TRUE(read_string(HKEY_LOCAL_MACHINE, kRun).has_value());
    EXPECT_EQ(read_string(HKEY_CURRENT_USER, kRun), std::nullopt);
}

struct IsOnCase {
    const char* name;
    bool machine_value;
    bool user_value;
    // A marker field of -1 means no marker is written; any other value is written as the marker's
    // first byte.
    int machine_marker;  // -1: none
    int user_marker;
    bool on;
};

class IsOn : public Registry, public testing::WithParamInterface<IsOnCase> {};

TEST_P(IsOn, ReadsBothRootsAndTheirMarkers) {
    const auto& c = GetParam();
    if (c.machine_value) {
        set_run(HKEY_LOCAL_MACHINE);
    }
    if (c.user_value) {
        set_run(HKEY_CURRENT_USER);
    }
    if (c.machine_marker >= 0) {
        set_marker(HKEY_LOCAL_MACHINE, static_cast<BYTE>(c.machine_marker));
    }
    if (c.user_marker >= 0) {
        set_marker(HKEY_CURRENT_USER, static_cast<BYTE>(c.user_marker));
    }
    auto result = autostart().is_enabled();
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, c.on);
}

// The cases show that either root's value is enough to count as on, and a marker of 3 on a value's
// root turns it off. A user marker of 3 also hides a machine-only value, and markers without any
// value count as off.
INSTANTIATE_TEST_SUITE_P(
    Entries, IsOn,
    testing::Values(IsOnCase{"none", false, false, -1, -1, false},
                    IsOnCase{"machine", true, false, -1, -1, true},
                    IsOnCase{"user", false, true, -1, -1, true},
                    IsOnCase{"machine_enabled_marker", true, false, 2, -1, true},
                    IsOnCase{"machine_disabled", true, false, 3, -1, false},
                    IsOnCase{"user_disabled", false, true, -1, 3, false},
                    IsOnCase{"user_disabled_hides_machine", true, false, -1, 3, false},
                    IsOnCase{"marker_without_value", false, false, 2, 2, false}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// This round trip uses only the Autostart interface, with no registry set up by hand.
TEST_F(Registry, TurningOnThenOffThroughTheInterface) {
    ASSERT_TRUE(autostart().enable());
    EXPECT_EQ(autostart().is_enabled().value(), true);
    ASSERT_TRUE(autostart().disable());
    EXPECT_EQ(autostart().is_enabled().value(), false);
}

}  // namespace orvik::test
