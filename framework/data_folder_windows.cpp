#include <windows.h>
// windows.h first
#include <knownfolders.h>
#include <shlobj.h>

#include <string>

#include "framework/data_folder.hpp"

namespace orvik::fw {

namespace {

// The shell's known folder `id`, as the shell reports it (created if it was missing).
Expected<std::filesystem::path, std::string> known_folder(REFKNOWNFOLDERID id, const char* what) {
    PWSTR raw = nullptr;
    const HRESULT result = SHGetKnownFolderPath(id, KF_FLAG_CREATE, nullptr, &raw);
    // The shell allocates the text even on some failures; it is freed either way.
    std::wstring text = (SUCCEEDED(result) && raw != nullptr) ? std::wstring(raw) : std::wstring();
    CoTaskMemFree(raw);
    if (FAILED(result) || text.empty()) {
        return unexpected(std::string("the user's ") + what +
                          " folder is unknown: SHGetKnownFolderPath failed with HRESULT " +
                          std::to_string(static_cast<unsigned long>(result)));
    }
    return std::filesystem::path(text);
}

}  // namespace

Expected<std::filesystem::path, std::string> roaming_data_dir() {
    return known_folder(FOLDERID_RoamingAppData, "roaming application-data");
}

Expected<std::filesystem::path, std::string> local_state_dir() {
    return known_folder(FOLDERID_LocalAppData, "local application-data");
}

}  // namespace orvik::fw
