// The two commands of the built-in page: `status` tells the page what to show, `retry`
// makes one more attempt to open the board page.
#pragma once

#include "core/lib.hpp"
#include "desktop/shared.hpp"
#include "framework/app.hpp"

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>
#include <string_view>

namespace orvik_desktop {

struct StatusReply {
    std::string_view board;  // "offline" or "loading"
    orvik::GameState state = orvik::GameState::Offline;
    std::uint32_t viewers = 0;
};

// {"board":...,"state":...,"viewers":N}, compact.
std::string to_json(const StatusReply& reply);

// The page call's handler: "status" is answered at once, "retry" when its task ends;
// any other name is left to the framework (false).
bool invoke_handler(const orvik::fw::AppHandle& app, orvik::fw::Invoke& call);

// One read of the board state and the core's current Status.
StatusReply status(const Shared& shared);

// Awaits one board open; reports nothing.
boost::asio::awaitable<void> retry(orvik::fw::AppHandle app);

}  // namespace orvik_desktop
