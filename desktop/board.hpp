// The board window: moves the main window to the hosted board page of the current phone
// link once that page answers, back to the built-in page when a shown board can no longer
// be opened, and keeps trying every 20 seconds while the board is offline.
#pragma once

#include "core/lib.hpp"
#include "framework/app.hpp"

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <string>
#include <string_view>

namespace orvik_desktop {

// The pause between two looks of the board loop at the board state.
inline constexpr std::chrono::steady_clock::duration BOARD_RETRY_INTERVAL =
    std::chrono::seconds(20);

// "{base}/b/{id}?pc=1": the base is the relay URL with a leading "wss://" turned into
// "https://" or a leading "ws://" into "http://" (byte-exact); any other relay URL is
// the base unchanged.
std::string board_url(const orvik::Config& config, std::string_view id);

// One attempt, after every earlier one has finished: probes the board page and, when it
// answers, navigates the main window to it (Hosted); otherwise the board is Offline and a
// window that showed the board goes back to the built-in page. Reports nothing; without
// a main window the state stays Opening.
boost::asio::awaitable<void> open_board(orvik::fw::AppHandle app);

// One attempt at once, then forever: sleep BOARD_RETRY_INTERVAL, and try again when the
// board is Offline. The sleep starts afresh after each pass.
boost::asio::awaitable<void> board_loop(orvik::fw::AppHandle app);

// The same loop with another pause; tests shorten it through this overload.
boost::asio::awaitable<void> board_loop(orvik::fw::AppHandle app,
                                        std::chrono::steady_clock::duration interval);

}  // namespace orvik_desktop
