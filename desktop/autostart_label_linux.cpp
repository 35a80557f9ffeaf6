/*
 * Gives the Linux tray label for start at login.
 */
#include "desktop/autostart_label.hpp"

namespace orvik_desktop {

std::string_view autostart_label() {
    return "Start at login";
}

}  // namespace orvik_desktop
