/*
 * Builds and runs the core. Configuration comes from environment variables with built-in defaults.
 * build_core creates the live client and four watch channels, and the snapshot sender gets two
 * extra subscriptions, so the handle, the relay connection and the status loop each read snapshots
 * through a receiver of their own. run takes one initial reading and then races the live polling
 * loop, the relay connection and the status loop; the first branch to finish ends the task. Status
 * is derived from the relay state and the presence of a snapshot, and it is published only when it
 * differs.
 */
#include "core/lib.hpp"

#include "core/live.hpp"
#include "core/relay.hpp"
#include "core/wait_order.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <charconv>
#include <cstdlib>
#include <variant>

namespace orvik {
namespace {

using namespace std::chrono_literals;

// Decodes one UTF-8 sequence at `pos`; absent when it is malformed.
std::optional<char32_t> decode_utf8(std::string_view s, std::size_t& pos) {
    // Precondition: pos < s.size(). Overlong forms are rejected through the per-length minimum, as
    // are surrogates and values above 0x10FFFF. For example, C0 80 decodes to 0, which is below
    // 0x80 and so is rejected. On failure pos is left unchanged.
    const auto b0 = static_cast<unsigned char>(s[pos]);
    std::size_t len = 0;
    char32_t cp = 0;
    char32_t min = 0;
    if (b0 < 0x80) {
        ++pos;
        return b0;
    }
    if ((b0 & 0xE0) == 0xC0) {
        len = 2, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
        return std::nullopt;
    }
    if (pos + len > s.size()) {
        return std::nullopt;
    }
    for (std::size_t i = 1; i < len; ++i) {
        const auto b = static_cast<unsigned char>(s[pos + i]);
        if ((b & 0xC0) != 0x80) {
            return std::nullopt;
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        return std::nullopt;
    }
    pos += len;
    return cp;
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// Trims White_Space characters from both ends; absent when `s` is not valid UTF-8.
std::optional<std::string> trim_unicode(std::string_view s) {
    // first starts past the end and last at 0, so an empty string, or one made only of white
    // space, leaves first >= last and gives an empty string. The whole input is decoded, so
    // invalid UTF-8 anywhere makes the result absent, even inside trailing white space.
    std::size_t first = s.size();
    std::size_t last = 0;
    for (std::size_t pos = 0; pos < s.size();) {
        const std::size_t start = pos;
        const auto cp = decode_utf8(s, pos);
        if (!cp) {
            return std::nullopt;
        }
        if (!is_white_space(*cp)) {
            first = std::min(first, start);
            last = pos;
        }
    }
    if (first >= last) {
        return std::string();
    }
    return std::string(s.substr(first, last - first));
}

// An unsigned decimal with one optional leading "+"; absent for anything else.
std::optional<std::uint64_t> parse_index(std::string_view text) {
    // The digits are checked by hand, so "-1", " 1", "1x", "+" and "++1" are all refused.
    // from_chars would accept none of the '+' forms on its own.
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
    }
    if (text.empty()) {
        return std::nullopt;
    }
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
    }
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // A value too large for 64 bits makes from_chars report result_out_of_range, and the result is
    // absent. "99999999999999999999" is one such value.
    if (ec != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

}  // namespace

std::optional<std::string> env_value(const char* name) {
    const char* raw = std::getenv(name);
    if (raw == nullptr) {
        return std::nullopt;
    }
    auto trimmed = trim_unicode(raw);
    if (!trimmed || trimmed->empty()) {
        return std::nullopt;
    }
    return trimmed;
}

Config Config::from_env(std::string app_version) {
    Config config;
    // The value is taken as it is; no URL syntax is checked here.
    config.live_url = env_value("ORVIK_LIVE_URL").value_or(std::string(default_live_url));
    if (auto relay = env_value("ORVIK_RELAY_URL")) {
        while (!relay->empty() && relay->back() == '/') {
            relay->pop_back();
        }
        config.relay_url = std::move(*relay);
    } else {
        config.relay_url = std::string(default_relay_url);
    }
    if (const auto spectate = env_value("ORVIK_SPECTATE_AS")) {
        // An unparsable value sets spectate_as to absent, the same as an unset variable.
        config.spectate_as = parse_index(*spectate);
    }
    config.app_version = std::move(app_version);
    return config;
}

std::string_view json_name(GameState state) {
    switch (state) {
        case GameState::WaitingForGame:
            return "waitingForGame";
        case GameState::Live:
            return "live";
        case GameState::Offline:
            return "offline";
    }
    // Reached only for a value outside the listed enumerators.
    return "offline";
}

Expected<LiveClient, std::string> LiveClient::create(std::string url) {
    install_tls_provider();
    // The live client gets tight limits: 800 ms to connect, 1500 ms for the whole transfer, and a
    // body of at most max_reading_size bytes.
    auto client = live_http::Client::build(live_http::Settings{
        .connect_timeout = 800ms,
        .total_timeout = 1500ms,
        .max_body_bytes = max_reading_size,
    });
    if (!client) {
        return unexpected(std::move(client.error()));
    }
    return LiveClient{std::move(url), *client};
}

Status CoreHandle::status() const {
    // read() yields a locked view; dereferencing copies the Status out before that view is
    // released.
    return *status_rx.read();
}

void CoreHandle::set_pairing(Pairing pairing) {
    pairing_tx.replace(std::move(pairing));
}

Expected<Core, std::string> build_core(Config config, Pairing pairing) {
    install_tls_provider();
    auto live = LiveClient::create(config.live_url);
    if (!live) {
        return unexpected(std::move(live.error()));
    }
    // The snapshot channel starts with no snapshot, and the relay state and the Status start from
    // their default values.
    auto [snapshot_tx, snapshot_rx] = channel::make_channel<OptionalSnapshot>(std::nullopt);
    auto [pairing_tx, pairing_rx] = channel::make_channel<Pairing>(std::move(pairing));
    auto [relay_tx, relay_rx] = channel::make_channel<RelayState>(RelayState{});
    auto [status_tx, status_rx] = channel::make_channel<Status>(Status{});
    // These two subscriptions are taken before snapshot_tx moves into the task. The relay
    // connection and the status loop therefore follow snapshots independently of each other and of
    // the handle's receiver.
    auto relay_snapshot_rx = snapshot_tx.subscribe();
    auto status_snapshot_rx = snapshot_tx.subscribe();
    CoreHandle handle{std::move(status_rx), std::move(snapshot_rx), std::move(pairing_tx)};
    RunTask task{std::move(config),
                 std::move(*live),
                 std::move(snapshot_tx),
                 std::move(pairing_rx),
                 std::move(relay_snapshot_rx),
                 std::move(relay_tx),
                 std::move(status_snapshot_rx),
                 std::move(relay_rx),
                 std::move(status_tx)};
    return Core{std::move(handle), std::move(task)};
}

void publish_status(channel::Sender<Status>& status_tx, Status status) {
    status_tx.replace_if_changed(status);
}

namespace {

// The Status for one consistent pair of readings: the relay state's read lock is
// taken first and released last.
Status derive_status(const channel::Receiver<RelayState>& relay_rx,
                     const channel::Receiver<OptionalSnapshot>& snapshot_rx) {
    // The relay read lock stays held while the snapshot is read, so both values belong to one
    // moment. A disconnected relay reports Offline with 0 viewers even when a snapshot exists. A
    // connected relay reports its viewer count, with Live when a snapshot exists and
    // WaitingForGame when it does not.
    const auto relay = relay_rx.read();
    bool has_snapshot = false;
    {
        const auto snapshot = snapshot_rx.read();
        has_snapshot = snapshot->has_value();
    }
    if (!relay->connected) {
        return Status{0, GameState::Offline};
    }
    return Status{relay->viewers, has_snapshot ? GameState::Live : GameState::WaitingForGame};
}

// Waits for a change of either channel; each time it is woken it tries the two in a
// random order. False once either sender is gone. Only the wait that is taken marks
// its change as seen.
boost::asio::awaitable<bool> either_changed(channel::Receiver<RelayState>& relay_rx,
                                            channel::Receiver<OptionalSnapshot>& snapshot_rx,
                                            WaitOrder& order) {
    using namespace boost::asio::experimental::awaitable_operators;
    for (;;) {
        // A gone sender counts as ready, so its changed() is awaited at once and ends the wait
        // with false instead of blocking forever.
        const bool ready[2] = {relay_rx.has_changed() || relay_rx.sender_gone(),
                               snapshot_rx.has_changed() || snapshot_rx.sender_gone()};
        // Any value other than 0 or 1 means neither channel is ready.
        const auto which = order.first_ready(2, [&](std::size_t i) { return ready[i]; });
        if (which == 0U) {
            co_return co_await relay_rx.changed();
        }
        if (which == 1U) {
            co_return co_await snapshot_rx.changed();
        }
        // Wakes on news from either channel without marking anything seen; the || cancels the
        // other wait. The loop then re-checks both flags, so the change itself is consumed only by
        // one of the changed() calls above.
        co_await (relay_rx.any_news() || snapshot_rx.any_news());
    }
}

// The status loop, publishing nothing once `ended` is set: the run task sets it when
// its relay branch returns, so the task's end publishes no final Status.
boost::asio::awaitable<void> status_loop_until(channel::Sender<Status>& status_tx,
                                               channel::Receiver<RelayState> relay_rx,
                                               channel::Receiver<OptionalSnapshot> snapshot_rx,
                                               const bool& ended) {
    // Kept across iterations, so the random choice continues from call to call.
    WaitOrder order;
    for (;;) {
        // Checked before every publish, so once the relay branch has returned, no further Status
        // goes out even if this loop is woken in the same round.
        if (ended) {
            co_return;
        }
        publish_status(status_tx, derive_status(relay_rx, snapshot_rx));
        const bool alive = co_await either_changed(relay_rx, snapshot_rx, order);
        if (!alive) {
            co_return;
        }
    }
}

// The relay branch of the run task; marks its end for the status loop.
boost::asio::awaitable<void> relay_branch(RunTask& task, bool& ended) {
    co_await relay::run(task.config, task.pairing_rx, task.relay_snapshot_rx, task.relay_tx);
    ended = true;
}

}  // namespace

boost::asio::awaitable<void> status_loop(channel::Sender<Status>& status_tx,
                                         channel::Receiver<RelayState> relay_rx,
                                         channel::Receiver<OptionalSnapshot> snapshot_rx) {
    // Never set, so this loop runs until one of the two senders is gone.
    const bool never = false;
    co_await status_loop_until(status_tx, std::move(relay_rx), std::move(snapshot_rx), never);
}

namespace {

using Branch = boost::asio::awaitable<void>;

// Waits on the three branches at once, in one of the three circular orders.
boost::asio::awaitable<void> race(Branch live, Branch relay, Branch status, std::size_t start) {
    using namespace boost::asio::experimental::awaitable_operators;
    // All three orders await the same three branches together, and the first to finish cancels the
    // rest; only the order in which they are listed differs. Any start above 1 takes the third
    // order.
    switch (start) {
        case 0:
            co_await (std::move(live) || std::move(relay) || std::move(status));
            break;
        case 1:
            co_await (std::move(relay) || std::move(status) || std::move(live));
            break;
        default:
            co_await (std::move(status) || std::move(live) || std::move(relay));
            break;
    }
}

}  // namespace

boost::asio::awaitable<void> run(RunTask task) {
    // Taken before any branch starts, so the status loop's first Status already sees whether a
    // game is running. A failed poll gives an absent snapshot, which is published as no game.
    auto initial = co_await live::poll_once(task.live, task.config.spectate_as);
    task.snapshot_tx.replace(std::move(initial));
    // live::run and relay_branch hold references into task, and task lives in this coroutine's
    // frame until the race below returns, so those references stay valid for as long as the
    // branches run.
    Branch live_branch = live::run(std::move(task.live), task.config.spectate_as,
                                   task.config.poll_every, task.snapshot_tx);
    // All three branches run on this coroutine's strand, so the flag needs no lock.
    bool relay_ended = false;
    Branch relay = relay_branch(task, relay_ended);
    Branch status =
        status_loop_until(task.status_tx, task.relay_rx, task.status_snapshot_rx, relay_ended);
    WaitOrder order;
    // order.start(3) picks which of the three orders is used.
    co_await race(std::move(live_branch), std::move(relay), std::move(status), order.start(3));
}

}  // namespace orvik
