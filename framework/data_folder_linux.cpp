/*
 * Finds the Linux data and state folders by the XDG rule that an unset, empty or relative variable
 * is ignored. Each function falls back to a folder under an absolute HOME, and returns an error
 * when HOME is not one either.
 */
#include "framework/data_folder.hpp"

#include <cstdlib>
#include <optional>

namespace orvik::fw {

namespace {

std::optional<std::filesystem::path> absolute_env(const char* name) {
    const char* value = std::getenv(name);
    // An empty value counts as unset, so "XDG_DATA_HOME=" falls back just like a missing variable.
    if (value == nullptr || *value == '\0') {
        return std::nullopt;
    }
    std::filesystem::path path(value);
    // A relative value such as "data" is dropped instead of being resolved against the working
    // directory.
    if (!path.is_absolute()) {
        return std::nullopt;
    }
    return path;
}

}  // namespace

// The XDG base-directory rules: a relative XDG_DATA_HOME is ignored.
Expected<std::filesystem::path, std::string> roaming_data_dir() {
    if (auto data_home = absolute_env("XDG_DATA_HOME")) {
        return *data_home;
    }
    if (auto home = absolute_env("HOME")) {
        return *home / ".local" / "share";
    }
    return unexpected(std::string(
        "the user's data folder is unknown: neither XDG_DATA_HOME nor HOME is an absolute path"));
}

Expected<std::filesystem::path, std::string> local_state_dir() {
    if (auto state_home = absolute_env("XDG_STATE_HOME")) {
        return *state_home;
    }
    if (auto home = absolute_env("HOME")) {
        return *home / ".local" / "state";
    }
    return unexpected(std::string(
        "the user's state folder is unknown: neither XDG_STATE_HOME nor HOME is an absolute path"));
}

}  // namespace orvik::fw
