// The board window: the hosted board page of the phone link in the main window.
#pragma once

#include "core/lib.hpp"
#include "framework/app.hpp"

#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>

namespace orvik_desktop {

std::string board_url(const orvik::Config& config, std::string_view id);
boost::asio::awaitable<void> open_board(orvik::fw::AppHandle app);
boost::asio::awaitable<void> board_loop(orvik::fw::AppHandle app);

}  // namespace orvik_desktop
