/*
 * Answers the built-in page's calls. invoke_handler matches the command name exactly and either
 * resolves the status JSON at once or spawns a task that reopens the board and then resolves null.
 * status reads the board state and the core's Status, and to_json writes them as one compact
 * object.
 */
#include "desktop/commands.hpp"

#include "core/json_writer.hpp"
#include "desktop/board.hpp"

#include <cstring>

namespace orvik_desktop {

namespace {

// Byte for byte and case-sensitive: the length first, then the content.
bool is_command(std::string_view name, std::string_view command) {
    return name.size() == command.size() &&
           std::memcmp(name.data(), command.data(), name.size()) == 0;
}

boost::asio::awaitable<void> retry_task(orvik::fw::AppHandle app, orvik::fw::Responder responder) {
    co_await retry(std::move(app));
    // The reply is null whatever the open attempt's outcome, and it is sent only after the attempt
    // ends.
    responder.resolve("null");
}

}  // namespace

std::string to_json(const StatusReply& reply) {
    namespace json = orvik::json_writer;
    std::string out;
    out += '{';
    json::write_key(out, "board");
    json::write_string(out, reply.board);
    out += ',';
    json::write_key(out, "state");
    json::write_string(out, orvik::json_name(reply.state));
    out += ',';
    json::write_key(out, "viewers");
    json::write_u64(out, reply.viewers);
    out += '}';
    return out;
}

bool invoke_handler(const orvik::fw::AppHandle& app, orvik::fw::Invoke& call) {
    if (is_command(call.command, "status")) {
        call.responder.resolve(to_json(status(app.state<Shared>())));
        return true;
    }
    if (is_command(call.command, "retry")) {
        // The call counts as handled at once, and the page's answer comes later, when retry_task
        // finishes.
        app.spawn(retry_task(app, call.responder));
        return true;
    }
    return false;
}

StatusReply status(const Shared& shared) {
    // Every state except Offline, including Hosted and Opening, is reported as "loading".
    const BoardState board = shared.load_board_state();
    const orvik::Status current = shared.core.status();
    return StatusReply{
        .board = board == BoardState::Offline ? "offline" : "loading",
        .state = current.state,
        .viewers = current.viewers,
    };
}

boost::asio::awaitable<void> retry(orvik::fw::AppHandle app) {
    co_await open_board(std::move(app));
}

}  // namespace orvik_desktop
