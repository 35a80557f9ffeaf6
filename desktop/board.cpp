/*
 * Puts the phone link's hosted board page into the main window and retries while it is offline.
 * open_board takes Shared's open_lock so that attempts never overlap, marks the state Opening,
 * checks that the page answers, and navigates. Success leaves the state Hosted; anything else sets
 * it Offline and sends a window that was showing the board back to the fallback address.
 * board_loop makes one attempt at once, then checks once per interval and tries again whenever the
 * state reads Offline.
 */
#include "desktop/board.hpp"

#include "core/log.hpp"
#include "desktop/app.hpp"
#include "desktop/shared.hpp"
#include "framework/url.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>

namespace orvik_desktop {

namespace {

constexpr std::string_view kTarget = "orvik_desktop::board";

std::uint8_t byte(BoardState state) {
    return static_cast<std::uint8_t>(state);
}

// Only the link id leaves the store lock, before any wait.
std::string current_link_id(Shared& shared) {
    auto store = shared.store.lock();
    return store->pairing.id;
}

std::optional<std::string> fallback_url(Shared& shared) {
    auto url = shared.fallback_url.lock();
    return *url;
}

// The end of a failed attempt: Offline, and a window that showed the board goes back
// to the built-in page (whether that navigation is accepted does not matter).
void fall_back(Shared& shared, const orvik::fw::Window& window, BoardState old) {
    shared.board_state.store(byte(BoardState::Offline));
    // Only an attempt that replaced a Hosted board navigates back; from any other earlier state
    // the window is left as it is.
    if (old != BoardState::Hosted) {
        return;
    }
    if (auto back = fallback_url(shared)) {
        (void)window.navigate(*back);
    }
}

}  // namespace

std::string board_url(const orvik::Config& config, std::string_view id) {
    std::string_view relay = config.relay_url;
    std::string url;
    if (relay.starts_with("wss://")) {
        url = "https://";
        url += relay.substr(6);
    } else if (relay.starts_with("ws://")) {
        url = "http://";
        url += relay.substr(5);
    } else {
        url = relay;
    }
    url += "/b/";
    url += id;
    url += "?pc=1";
    return url;
}

boost::asio::awaitable<void> open_board(orvik::fw::AppHandle app) {
    Shared& shared = app.state<Shared>();
    const auto held = co_await shared.open_lock.lock();
    // The earlier state is kept so that fall_back can tell whether the window was showing the
    // board.
    const auto old =
        static_cast<BoardState>(shared.board_state.exchange(byte(BoardState::Opening)));
    // The store lock is released inside current_link_id, before any of the awaits below.
    const std::string url = board_url(shared.config, current_link_id(shared));
    const auto window = app.get_window(kMainWindow);
    if (!window) {
        co_return;
    }
    const auto parsed = orvik::fw::parse_url(url);
    // Navigation is tried only when the page answers and the URL parsed; otherwise fall_back runs
    // directly.
    const bool reachable = co_await orvik::page_reachable(url);
    if (reachable && parsed) {
        const auto shown = window->navigate(*parsed);
        if (shown) {
            shared.board_state.store(byte(BoardState::Hosted));
            co_return;
        }
        orvik::log::warn(kTarget, "could not open the board page: {}", shown.error());
    }
    fall_back(shared, *window, old);
}

boost::asio::awaitable<void> board_loop(orvik::fw::AppHandle app) {
    co_await board_loop(std::move(app), BOARD_RETRY_INTERVAL);
}

boost::asio::awaitable<void> board_loop(orvik::fw::AppHandle app,
                                        std::chrono::steady_clock::duration interval) {
    co_await open_board(app);
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    for (;;) {
        // The timer waits a full interval after every check, and a Hosted or Opening state is left
        // alone until a later tick finds it Offline.
        timer.expires_after(interval);
        co_await timer.async_wait(boost::asio::use_awaitable);
        if (app.state<Shared>().load_board_state() == BoardState::Offline) {
            co_await open_board(app);
        }
    }
}

}  // namespace orvik_desktop
