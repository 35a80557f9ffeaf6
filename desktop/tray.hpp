// The notification-area icon and its menu: the tooltip follows the core's status, a
// left click shows the window, and the menu shows the window, switches start at login,
// replaces the phone link and quits.
#pragma once

#include "core/expected.hpp"
#include "core/lib.hpp"
#include "framework/app.hpp"
#include "framework/tray.hpp"

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>

namespace orvik_desktop {

inline constexpr const char* kTrayId = "main";

// Creates the icon "main" with its menu; the check mark of the start-at-login entry
// ("Start at login", "Start with Windows" on Windows) comes from whether it is on.
orvik::Expected<orvik::Ok, std::string> build_tray(const orvik::fw::AppHandle& app);

// The menu's handler, by the clicked entry's id.
void on_tray_menu(const orvik::fw::CheckMenuItem& autostart, const orvik::fw::AppHandle& app,
                  const orvik::fw::MenuEvent& event);

// The icon's handler: the release of a left click shows the window.
void on_tray_icon(const orvik::fw::AppHandle& app, const orvik::fw::TrayIconEvent& event);

// A new phone link, saved, handed to the core, and its board opened.
void reset_phone_link(const orvik::fw::AppHandle& app);

// "Orvik: <state>", then ", 1 phone" or ", <n> phones" when anyone watches.
std::string tray_tooltip(std::uint32_t viewers, orvik::GameState state);

// Keeps the tooltip on the core's Status until the core's sender is gone.
boost::asio::awaitable<void> watch_tray_status(orvik::fw::AppHandle app);

// One board open, for a new phone link.
boost::asio::awaitable<void> board_reopen_task(orvik::fw::AppHandle app);

}  // namespace orvik_desktop
