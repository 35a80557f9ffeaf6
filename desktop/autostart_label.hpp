// The tray menu's name for start at login, in the platform's own words: one interface,
// one source file per platform (autostart_label_linux.cpp, autostart_label_windows.cpp).
#pragma once

#include <string_view>

namespace orvik_desktop {

std::string_view autostart_label();

}  // namespace orvik_desktop
