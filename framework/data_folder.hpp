// The per-user data folder of the application: the roaming application-data folder
// joined with the bundle identifier.
#pragma once

#include "core/expected.hpp"

#include <filesystem>
#include <string>
#include <string_view>

namespace orvik::fw {

// The user's roaming application-data folder; an error when the system reports none.
// Linux: $XDG_DATA_HOME when it is an absolute path, else $HOME/.local/share.
Expected<std::filesystem::path, std::string> roaming_data_dir();

// The user's local (not roaming) state folder, where the web view keeps its own storage
// so that nothing of it lands in the data folder. Linux: $XDG_STATE_HOME when absolute,
// else $HOME/.local/state.
Expected<std::filesystem::path, std::string> local_state_dir();

// roaming_data_dir() joined with `identifier`; the folder is not created.
Expected<std::filesystem::path, std::string> app_data_dir(std::string_view identifier);

}  // namespace orvik::fw
