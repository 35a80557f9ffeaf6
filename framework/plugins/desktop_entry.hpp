// The desktop-entry text of an XDG autostart entry: the Exec line quoted by the
// desktop-entry rules, and the reading of an entry's enabled state.
#pragma once

#include "core/expected.hpp"
#include "framework/plugins/autostart.hpp"

#include <string>
#include <string_view>

namespace orvik::fw {

// One Exec argument: quoted when it holds a reserved character, '%' doubled.
std::string quote_exec_argument(std::string_view arg);

// A string value as written in the file: backslash, line breaks and tabs escaped.
std::string escape_value(std::string_view value);

// The whole entry for the settings; fails when a path or name is not UTF-8 text.
Expected<std::string, std::string> autostart_entry(const AutostartSettings& settings);

// The same entry marked Hidden=true: placed in the user's folder it keeps a session from
// starting the program through a machine-wide entry of the same name.
Expected<std::string, std::string> hidden_autostart_entry(const AutostartSettings& settings);

// False when the entry's group says Hidden=true or X-GNOME-Autostart-enabled=false.
bool entry_enabled(std::string_view text);

}  // namespace orvik::fw
