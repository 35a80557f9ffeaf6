// Windows: the package is an MSI installer. It is written to the temporary folder and
// started with msiexec in the configured mode ("passive": progress only, no questions);
// the process then ends with exit code 0 so that the installer can replace the program.
// Built only for Windows.
#include "framework/plugins/updater_install.hpp"

#include <windows.h>

#include <fmt/format.h>
#include <cstdlib>
#include <fstream>
#include <vector>

namespace orvik::fw::updater_backend {

namespace fs = std::filesystem;

namespace {

Expected<fs::path, std::string> write_installer(std::string_view bytes) {
    std::error_code ec;
    const auto folder = fs::temp_directory_path(ec);
    if (ec) {
        return unexpected("no temporary folder: " + ec.message());
    }
    const auto path = folder / fmt::format("orvik-update-{}.msi", GetCurrentProcessId());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) {
        return unexpected("could not write the installer to " + path.string());
    }
    return path;
}

}  // namespace

std::string platform_key() {
    return "windows-x86_64";
}

Expected<Ok, std::string> install_package(std::string_view bytes, const std::string& install_mode,
                                          const fs::path& /*target*/) {
    if (install_mode != "passive") {
        return unexpected("unknown install mode " + install_mode);
    }
    auto installer = write_installer(bytes);
    if (!installer) {
        return unexpected(std::move(installer.error()));
    }
    std::wstring command = L"msiexec.exe /i \"" + installer->wstring() + L"\" /passive";
    std::vector<wchar_t> line(command.begin(), command.end());
    line.push_back(L'\0');
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &process)) {
        return unexpected(fmt::format("could not start the installer (error {})", GetLastError()));
    }
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    std::exit(0);
}

}  // namespace orvik::fw::updater_backend
