// The update checker: 20 s after start and then 6 h after each pass ends, asks the
// update plugin for a newer release, downloads it, waits until no game is followed,
// installs it and restarts the program.
#pragma once

#include "core/expected.hpp"
#include "framework/app.hpp"

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace orvik_desktop {

inline constexpr const char* kUpdaterTarget = "orvik_desktop::updater";
inline constexpr std::chrono::seconds kUpdateFirstDelay{20};
inline constexpr std::chrono::seconds kUpdateInterval{21'600};

// The task body: never ends.
boost::asio::awaitable<void> update_loop(orvik::fw::AppHandle app);

// One pass: check, download, wait for no game, install, restart. Success carries
// nothing; the error is the update plugin's text.
boost::asio::awaitable<orvik::Expected<orvik::Ok, std::string>> check_and_install(
    orvik::fw::AppHandle app);

// The loop with its sleep and pass given, so that its timing can be followed without
// waiting: sleep(first delay), then forever pass, a warning on error, sleep(interval).
using UpdateSleep = std::function<boost::asio::awaitable<void>(std::chrono::seconds)>;
using UpdatePass = std::function<boost::asio::awaitable<orvik::Expected<orvik::Ok, std::string>>()>;
boost::asio::awaitable<void> run_update_loop(UpdateSleep sleep, UpdatePass pass);

// The override from ORVIK_UPDATE_URL, as fw::parse_url reads it (C0 controls and spaces
// around it removed, tabs and line breaks dropped, scheme in lower case): absent when
// unset, not UTF-8 or not a URL.
std::optional<std::string> update_url_override();

}  // namespace orvik_desktop
