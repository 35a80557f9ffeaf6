// Start at login on Windows: a REG_SZ value named after the application in
// SOFTWARE\Microsoft\Windows\CurrentVersion\Run, under HKEY_LOCAL_MACHINE when the
// process may write there and under HKEY_CURRENT_USER when that is refused; where the
// Explorer's StartupApproved\Run key exists, the value is also marked as enabled there.
#include "framework/plugins/autostart.hpp"

#include <windows.h>

#include <array>
#include <cstdint>

namespace orvik::fw {

namespace {

// Both roots use this same subkey path; only the HKEY passed alongside it chooses machine-wide or
// per-user.
constexpr const wchar_t* kRunKey = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr const wchar_t* kApprovedKey =
    L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run";
// The start-up list's mark of an enabled entry: the byte 2 and eleven zero bytes.
constexpr std::array<BYTE, 12> kEnabledMarker{2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

// Converts in two passes: the first call only asks for the length in wide characters, and the
// second fills a string of exactly that length. Empty input returns before either call.
std::wstring widen(const std::string& text) {
    if (text.empty()) {
        return {};
    }
    int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
    return out;
}

// Works as a mirror of widen. It queries the UTF-8 byte count first, then converts into a buffer
// of that size.
std::string narrow(const std::wstring& text) {
    if (text.empty()) {
        return {};
    }
    int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n,
                        nullptr, nullptr);
    return out;
}

// The message buffer is allocated by the system, so the address of the pointer is passed in place
// of a buffer and must be released with LocalFree. The trailing line break and spaces of the
// system text are cut off, and the numeric code is appended, giving "<message> (error 5)" for code
// 5.
std::string system_message(LSTATUS code) {
    wchar_t* buffer = nullptr;
    DWORD n = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::wstring text = n && buffer ? std::wstring(buffer, n) : std::wstring();
    LocalFree(buffer);
    while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ')) {
        text.pop_back();
    }
    return narrow(text) + " (error " + std::to_string(code) + ")";
}

// Any root other than HKEY_LOCAL_MACHINE is labelled HKEY_CURRENT_USER; only those two roots are
// passed to it in this file.
std::string describe(const char* what, HKEY root, LSTATUS code) {
    const char* name = root == HKEY_LOCAL_MACHINE ? "HKEY_LOCAL_MACHINE" : "HKEY_CURRENT_USER";
    return std::string(what) + " under " + name + ": " + system_message(code);
}

// An open registry key, closed when it goes.
class Key {
  public:
    Key() = default;
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    ~Key() {
        if (handle_) {
            RegCloseKey(handle_);
        }
    }
    // Hands the handle's address to the Reg*Ex calls that fill it in.
    HKEY* out() { return &handle_; }
    HKEY get() const { return handle_; }

  private:
    HKEY handle_ = nullptr;
};

// The Run value's data: the executable's path, unquoted, then the arguments.
std::wstring run_command(const AutostartSettings& settings) {
    // The path is written as the filesystem gives it, and each argument follows after a single
    // space with no quoting added.
    std::wstring command = settings.executable.wstring();
    for (const auto& arg : settings.args) {
        command += L' ';
        command += widen(arg);
    }
    return command;
}

// RegCreateKeyExW also creates the Run key when it is absent. It opens the key with only the right
// to set values, which is all the write needs.
LSTATUS write_run_value(HKEY root, const std::wstring& name, const std::wstring& command) {
    Key key;
    LSTATUS code =
        RegCreateKeyExW(root, kRunKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, key.out(), nullptr);
    if (code != ERROR_SUCCESS) {
        return code;
    }
    // REG_SZ data is sized in bytes and includes the terminating null. A 10-character command
    // gives (10 + 1) * 2 = 22 bytes.
    const auto bytes = static_cast<DWORD>((command.size() + 1) * sizeof(wchar_t));
    return RegSetValueExW(key.get(), name.c_str(), 0, REG_SZ,
                          reinterpret_cast<const BYTE*>(command.c_str()), bytes);
}

// Marks the entry as enabled where the start-up list's key exists under `root`.
LSTATUS write_approval(HKEY root, const std::wstring& name) {
    Key key;
    LSTATUS code = RegOpenKeyExW(root, kApprovedKey, 0, KEY_SET_VALUE, key.out());
    // A missing start-up list key is not an error. In that case there is nothing to mark, and the
    // Run value alone decides.
    if (code == ERROR_FILE_NOT_FOUND) {
        return ERROR_SUCCESS;
    }
    if (code != ERROR_SUCCESS) {
        return code;
    }
    return RegSetValueExW(key.get(), name.c_str(), 0, REG_BINARY, kEnabledMarker.data(),
                          static_cast<DWORD>(kEnabledMarker.size()));
}

// A missing Run key or a missing value both end as ERROR_FILE_NOT_FOUND, which counts as success.
// Other codes, including a refusal for lack of access, are returned to the caller.
LSTATUS delete_run_value(HKEY root, const std::wstring& name) {
    Key key;
    LSTATUS code = RegOpenKeyExW(root, kRunKey, 0, KEY_SET_VALUE, key.out());
    if (code == ERROR_SUCCESS) {
        code = RegDeleteValueW(key.get(), name.c_str());
    }
    return code == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : code;
}

// Whether the Run value exists under `root`: 1 yes, 0 no, or the error.
LSTATUS run_value_exists(HKEY root, const std::wstring& name, bool& exists) {
    // With no type or data buffers, the call only tests whether the value exists. RRF_RT_ANY lets
    // a value of any type count.
    LSTATUS code = RegGetValueW(root, kRunKey, name.c_str(), RRF_RT_ANY, nullptr, nullptr, nullptr);
    exists = code == ERROR_SUCCESS;
    return code == ERROR_FILE_NOT_FOUND || code == ERROR_SUCCESS ? ERROR_SUCCESS : code;
}

// Whether the start-up list under `root` marks the entry as disabled (an odd first byte).
LSTATUS marked_disabled(HKEY root, const std::wstring& name, bool& disabled) {
    std::array<BYTE, 64> data{};
    DWORD size = static_cast<DWORD>(data.size());
    LSTATUS code = RegGetValueW(root, kApprovedKey, name.c_str(), RRF_RT_REG_BINARY, nullptr,
                                data.data(), &size);
    // Only the lowest bit of the first byte decides. A first byte of 3 means disabled, while 2, as
    // written by kEnabledMarker, means enabled; an absent value leaves the flag false.
    disabled = code == ERROR_SUCCESS && size > 0 && (data[0] & 1) != 0;
    return code == ERROR_FILE_NOT_FOUND || code == ERROR_SUCCESS ? ERROR_SUCCESS : code;
}

}  // namespace

// Falls back to the current user only on ERROR_ACCESS_DENIED; any other failure under
// HKEY_LOCAL_MACHINE is reported as it is. The approval mark goes under whichever root took the
// Run value, so the two always share a root.
Expected<Ok, std::string> Autostart::enable() const {
    const std::wstring name = widen(settings_.app_name);
    const std::wstring command = run_command(settings_);
    HKEY root = HKEY_LOCAL_MACHINE;
    LSTATUS code = write_run_value(root, name, command);
    if (code == ERROR_ACCESS_DENIED) {
        root = HKEY_CURRENT_USER;
        code = write_run_value(root, name, command);
    }
    if (code != ERROR_SUCCESS) {
        return unexpected(describe("could not write the start entry", root, code));
    }
    code = write_approval(root, name);
    if (code != ERROR_SUCCESS) {
        return unexpected(describe("could not mark the start entry as enabled", root, code));
    }
    return Ok{};
}

// A refusal under HKEY_LOCAL_MACHINE is passed over so that the user's value can still be removed.
// Start-up list marks are left in place.
Expected<Ok, std::string> Autostart::disable() const {
    const std::wstring name = widen(settings_.app_name);
    LSTATUS code = delete_run_value(HKEY_LOCAL_MACHINE, name);
    if (code != ERROR_SUCCESS && code != ERROR_ACCESS_DENIED) {
        return unexpected(describe("could not remove the start entry", HKEY_LOCAL_MACHINE, code));
    }
    code = delete_run_value(HKEY_CURRENT_USER, name);
    if (code != ERROR_SUCCESS) {
        return unexpected(describe("could not remove the start entry", HKEY_CURRENT_USER, code));
    }
    return Ok{};
}

// A disabled mark under either root returns false at once, even when the other root holds an
// unmarked value. For example, an HKEY_LOCAL_MACHINE value with an HKEY_CURRENT_USER mark that has
// an odd first byte reads as off. Otherwise the result is true when the value exists under either
// root.
Expected<bool, std::string> Autostart::is_enabled() const {
    const std::wstring name = widen(settings_.app_name);
    bool exists = false;
    for (HKEY root : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) {
        bool here = false;
        bool disabled = false;
        LSTATUS code = run_value_exists(root, name, here);
        if (code == ERROR_SUCCESS) {
            code = marked_disabled(root, name, disabled);
        }
        if (code != ERROR_SUCCESS) {
            return unexpected(describe("could not read the start entry", root, code));
        }
        if (disabled) {
            return false;
        }
        exists = exists || here;
    }
    return exists;
}

// GetModuleFileNameW returns the buffer's full size when it had to cut the path. The loop then
// doubles the buffer, from 260 to 520 to 1040 characters, until the returned length is smaller
// than the buffer.
Expected<std::filesystem::path, std::string> current_executable() {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0) {
            return unexpected("the program's path is unknown: " +
                              system_message(static_cast<LSTATUS>(GetLastError())));
        }
        if (n < buffer.size()) {
            buffer.resize(n);
            return std::filesystem::path(buffer);
        }
        buffer.resize(buffer.size() * 2);
    }
}

}  // namespace orvik::fw
