// The program's entry and start-up: the application built on the framework, the setup
// step that wires the core and the shell together, and the small window handlers.
#pragma once

#include "core/expected.hpp"
#include "framework/app.hpp"

#include <boost/asio/awaitable.hpp>
#include <string>
#include <vector>

namespace orvik_desktop {

inline constexpr const char* kMainWindow = "main";
inline constexpr const char* kHiddenArgument = "--hidden";
inline constexpr const char* kAppVersion = "0.1.0";

// Builds and runs the application; returns only with the event loop's exit code.
int app_main();

// The setup step: runs once on the main thread when the event loop is ready.
orvik::Expected<orvik::Ok, std::string> setup_app(orvik::fw::AppHandle& app);

// True when one whole argument equals "--hidden" exactly.
bool started_hidden(const std::vector<std::string>& args);

// Unminimizes, shows and focuses the main window; spawns a board open when the board
// is offline.
void show_main_window(const orvik::fw::AppHandle& app);

// A second start of the program: its arguments and folder are ignored.
void on_second_instance(const orvik::fw::AppHandle& app, const std::vector<std::string>& args,
                        const std::string& cwd);

// A close request hides the window instead; with no notification area to bring it
// back from, it ends the program with code 0.
void on_window_event(orvik::fw::Window& window, orvik::fw::WindowEvent& event);

// Awaits one board open, ignoring its outcome.
boost::asio::awaitable<void> board_retry_task(orvik::fw::AppHandle app);

}  // namespace orvik_desktop
