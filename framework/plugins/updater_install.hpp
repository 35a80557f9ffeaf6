// The platform half of the update plugin: the release manifest's platform key and the
// install of a verified package. One backend file per platform.
#pragma once

#include "core/expected.hpp"

#include <filesystem>
#include <string>
#include <string_view>

namespace orvik::fw::updater_backend {

// "linux-x86_64", "windows-x86_64", ...
std::string platform_key();

// Installs the package. Linux: `bytes` are the new executable, written beside `target`
// (the running executable when empty) and renamed over it in one step; returns so that
// the caller can restart. Windows: `bytes` are an installer started in `install_mode`;
// the process then ends with exit code 0. An error when that cannot be done.
Expected<Ok, std::string> install_package(std::string_view bytes, const std::string& install_mode,
                                          const std::filesystem::path& target);

}  // namespace orvik::fw::updater_backend
