// The relay connection: connect (TCP, TLS, opening handshake), the session that serves
// the connection's four events, and the reconnect loop around it.
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <memory>
#include <optional>
#include <span>

#include "core/fatal.hpp"
#include "core/log.hpp"
#include "core/random.hpp"
#include "core/relay.hpp"
#include "core/task_end.hpp"
#include "core/tls.hpp"
#include "core/url_target.hpp"
#include "core/watchdog.hpp"
#include "core/web_roots.hpp"

namespace orvik::relay {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;

void set_relay_viewers(channel::Sender<RelayState>& relay_tx, std::uint32_t n) {
    relay_tx.modify([n](RelayState& state) { state.viewers = n; });
}

void set_relay_connected(channel::Sender<RelayState>& relay_tx, bool connected) {
    relay_tx.replace(RelayState{0, connected});
}

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr auto close_frame_limit = 2s;

using url_target::Target;

// Where to connect, from the relay URL.
Expected<Target, std::string> parse_target(const std::string& url_text) {
    const auto parsed = boost::urls::parse_uri(url_text);
    if (!parsed) {
        return unexpected(parsed.error().message());
    }
    return url_target::target_of(*parsed, url_target::websocket);
}

bool valid_header_value(std::string_view value) {
    return std::none_of(value.begin(), value.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return (b < 32 && b != '\t') || b == 127;
    });
}

// What the reader hands to the session.
struct TextMessage {
    std::string text;
};
struct OtherMessage {};  // binary frames
struct StreamEnded {};   // a close frame or the end of the stream
struct ReadFailed {
    std::string what;
};
using Inbound = std::variant<TextMessage, OtherMessage, StreamEnded, ReadFailed>;

using PlainWs = websocket::stream<tcp::socket>;
using TlsWs = websocket::stream<ssl::stream<tcp::socket>>;

// One WebSocket connection and what its reader coroutine hands over. Shared by the
// session and the reader, so a read still in flight never outlives its stream.
template <class Ws>
struct Conn {
    Conn(asio::any_io_executor ex, std::unique_ptr<ssl::context> ctx_in)
        : ctx(std::move(ctx_in)), resolver(ex), ws(make_ws(ex, ctx.get())), wake(ex), room(ex) {
        ws.auto_fragment(false);  // one frame per message, however long
    }

    static Ws make_ws(asio::any_io_executor ex, ssl::context* context) {
        if constexpr (std::is_same_v<Ws, TlsWs>) {
            return Ws(ex, *context);
        } else {
            return Ws(ex);
        }
    }

    // Drops the connection at once; pending operations complete with errors and the
    // reader stops.
    void shut() {
        error_code ignored;
        shut_down = true;
        resolver.cancel();
        beast::get_lowest_layer(ws).close(ignored);
        room.cancel();
    }

    // Hands an inbound item to the session and wakes it. The reader hands over one
    // item at a time and reads on only once the session has taken it.
    void push(Inbound item) {
        inbox = std::move(item);
        wake.expires_at(asio::steady_timer::time_point::min());
    }

    // The session takes the item, which lets the reader read on.
    Inbound take() {
        Inbound item = std::move(*inbox);
        inbox.reset();
        room.expires_at(asio::steady_timer::time_point::min());
        return item;
    }

    std::unique_ptr<ssl::context> ctx;
    tcp::resolver resolver;
    Ws ws;
    std::optional<Inbound> inbox;
    asio::steady_timer wake;  // expired while `inbox` may hold something new
    asio::steady_timer room;  // expired once the session has taken the item
    bool shut_down = false;
};

// A watchdog that shuts the connection when `limit` passes before the operation ends.
template <class Ws>
Watchdog watch(const std::shared_ptr<Conn<Ws>>& conn, Duration limit) {
    return Watchdog(conn->ws.get_executor(), std::chrono::steady_clock::now() + limit,
                    [weak = std::weak_ptr<Conn<Ws>>(conn)] {
                        if (auto alive = weak.lock()) {
                            alive->shut();
                        }
                    });
}

// Shuts the connection when the session ends in any way, cancellation included.
template <class Ws>
struct ShutOnExit {
    std::shared_ptr<Conn<Ws>> conn;
    ~ShutOnExit() { conn->shut(); }
};

// A TLS context trusting only the built-in web roots (and `extra_pem`, for tests).
std::unique_ptr<ssl::context> make_tls_context(const std::string& extra_pem) {
    auto ctx = std::make_unique<ssl::context>(ssl::context::tls_client);
    SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx->native_handle(), TLS1_3_VERSION);
    ctx->set_verify_mode(ssl::verify_peer);
    for (const std::string_view pem : web_roots_pem()) {
        error_code ignored;  // a root the TLS library cannot read is left out
        ctx->add_certificate_authority(asio::buffer(pem.data(), pem.size()), ignored);
    }
    if (!extra_pem.empty()) {
        error_code ignored;
        ctx->add_certificate_authority(asio::buffer(extra_pem), ignored);
    }
    return ctx;
}

// SNI for host names, and the name or address the certificate must match.
bool expect_peer(ssl::stream<tcp::socket>& stream, const std::string& host) {
    SSL* handle = stream.native_handle();
    error_code not_address;
    asio::ip::make_address(host, not_address);
    if (!not_address) {
        return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(handle), host.c_str()) == 1;
    }
    return SSL_set_tlsext_host_name(handle, host.c_str()) == 1 &&
           SSL_set1_host(handle, host.c_str()) == 1;
}

template <class Ws>
asio::awaitable<error_code> tls_handshake(Ws& ws, const std::string& host) {
    if constexpr (std::is_same_v<Ws, TlsWs>) {
        if (!expect_peer(ws.next_layer(), host)) {
            co_return error_code(asio::error::invalid_argument);
        }
        auto [ec] = co_await ws.next_layer().async_handshake(ssl::stream_base::client, use_tuple);
        co_return ec;
    } else {
        co_return error_code{};
    }
}

// Resolve, TCP, TLS (for wss) and the opening handshake, all under `connect_timeout`.
template <class Ws>
asio::awaitable<Expected<Ok, std::string>> connect(const std::shared_ptr<Conn<Ws>>& conn,
                                                   const Target& target,
                                                   const std::string& authorization,
                                                   Duration connect_timeout) {
    Watchdog dog = watch(conn, connect_timeout);
    auto [resolve_ec, endpoints] =
        co_await conn->resolver.async_resolve(target.host, target.port, use_tuple);
    error_code ec = resolve_ec;
    if (!ec) {
        auto [connect_ec, endpoint] =
            co_await asio::async_connect(beast::get_lowest_layer(conn->ws), endpoints, use_tuple);
        ec = connect_ec;
    }
    if (!ec) {
        // Each message is written and flushed before the next: no write should wait for
        // the acknowledgement of the one before it.
        error_code ignored;
        beast::get_lowest_layer(conn->ws).set_option(tcp::no_delay(true), ignored);
    }
    if (!ec) {
        ec = co_await tls_handshake(conn->ws, target.host);
    }
    if (!ec) {
        auto decorate = [authorization](websocket::request_type& request) {
            request.set("authorization", authorization);
        };
        conn->ws.set_option(websocket::stream_base::decorator(decorate));
        auto [handshake_ec] =
            co_await conn->ws.async_handshake(target.host_port, target.path, use_tuple);
        ec = handshake_ec;
    }
    if (!dog.settle()) {
        co_return unexpected(std::string("connect timed out"));
    }
    if (ec) {
        co_return unexpected("connect failed: " + ec.message());
    }
    co_return Ok{};
}

// Waits until the session has taken the item in the inbox (or the connection is shut).
template <class Ws>
asio::awaitable<void> until_taken(Conn<Ws>& conn) {
    while (conn.inbox && !conn.shut_down) {
        conn.room.expires_at(asio::steady_timer::time_point::max());
        auto [ignored] = co_await conn.room.async_wait(use_tuple);
        (void)ignored;
    }
}

// Reads messages one at a time for as long as the connection lasts: one read is in
// flight at a time, it is never cancelled by the session's other events, and the next
// read starts only once the session has taken the last message, so a peer that sends
// faster than the session handles waits on its own side.
template <class Ws>
asio::awaitable<void> read_loop(std::shared_ptr<Conn<Ws>> conn) {
    while (!conn->shut_down) {
        beast::flat_buffer buffer;
        auto [ec, size] = co_await conn->ws.async_read(buffer, use_tuple);
        if (ec == websocket::error::closed || ec == asio::error::eof ||
            ec == ssl::error::stream_truncated) {
            conn->push(StreamEnded{});
            co_return;
        }
        if (ec) {
            conn->push(ReadFailed{ec.message()});
            co_return;
        }
        if (conn->ws.got_text()) {
            conn->push(TextMessage{beast::buffers_to_string(buffer.data())});
        } else {
            conn->push(OtherMessage{});
        }
        buffer = beast::flat_buffer();  // nothing of this message stays while waiting
        co_await until_taken(*conn);
    }
}

struct Message {
    enum class Kind { Text, Ping };
    Kind kind;
    std::string text;
};

// Sends one message and flushes it, all within `send_timeout`.
template <class Ws>
asio::awaitable<Expected<Ok, std::string>> send_message(const std::shared_ptr<Conn<Ws>>& conn,
                                                        Message message, Duration send_timeout) {
    Watchdog dog = watch(conn, send_timeout);
    error_code ec;
    if (message.kind == Message::Kind::Text) {
        auto [write_ec, written] =
            co_await conn->ws.async_write(asio::buffer(message.text), use_tuple);
        ec = write_ec;
    } else {
        const websocket::ping_data empty;
        auto [ping_ec] = co_await conn->ws.async_ping(empty, use_tuple);
        ec = ping_ec;
    }
    if (!dog.settle()) {
        co_return unexpected(std::string("send timed out"));
    }
    if (ec) {
        co_return unexpected("send failed: " + ec.message());
    }
    co_return Ok{};
}

OptionalSnapshot copy_current(const channel::Receiver<OptionalSnapshot>& rx) {
    const auto guard = rx.read();
    return *guard;
}

// The message for a gate decision; none for Skip.
std::optional<Message> message_for(Decision decision, const std::string& app) {
    if (auto* send = std::get_if<SendSnapshot>(&decision)) {
        const std::uint64_t sent_at = unix_millis();
        return Message{Message::Kind::Text, snapshot_text(app, sent_at, send->snapshot)};
    }
    if (std::holds_alternative<SendIdle>(decision)) {
        return Message{Message::Kind::Text, idle_text(app)};
    }
    return std::nullopt;
}

// One send opportunity: ask the gate about the current snapshot and send its answer.
template <class Ws>
asio::awaitable<Expected<Ok, std::string>> send_latest(const std::shared_ptr<Conn<Ws>>& conn,
                                                       detail::LoopState& state) {
    OptionalSnapshot current = copy_current(state.snapshot_rx);
    Decision decision = state.gate.decide(current, std::chrono::steady_clock::now());
    std::optional<Message> message = message_for(std::move(decision), state.config.app_version);
    if (!message) {
        co_return Ok{};
    }
    auto sent = co_await send_message(conn, std::move(*message), state.config.send_timeout);
    co_return sent;
}

// A client's close frame without status code or reason: FIN and the close opcode, the
// mask bit with length 0, and a masking key (which masks no byte here).
std::array<std::uint8_t, 6> close_frame() {
    std::array<std::uint8_t, 6> frame{0x88, 0x80, 0, 0, 0, 0};
    (void)os_random(std::span(frame).subspan(2));  // a zero key should this fail
    return frame;
}

// Sends a close frame without status code, waits at most 2 s for it to be written and
// ignores the outcome; the server's answering close frame is not awaited. The stream's
// own close would read on until that answer comes, so the frame is written to the layer
// below it. Every message of the session has been written whole by now; only the
// stream's reply to a ping that arrives at this moment could be under way, and a reply
// that small is handed to the kernel in the call that starts it.
template <class Ws>
asio::awaitable<void> send_close(const std::shared_ptr<Conn<Ws>>& conn) {
    Watchdog dog = watch(conn, close_frame_limit);
    const auto frame = close_frame();
    auto [ignored, written] =
        co_await asio::async_write(conn->ws.next_layer(), asio::buffer(frame), use_tuple);
    (void)ignored;
    (void)written;
}

// The session's four events, in their circular order.
enum class Event { Incoming, Snapshot, Pairing, Tick };

struct SessionWaits {
    Instant next_tick;  // the next tick of the period
    Instant last_ping;
    Instant due_tick;  // the first tick at which the tick branch has something to do
};

// The first tick, counting from the next one a whole period at a time, at which a tick
// would send something: a ping, an idle message or a snapshot held back by the grace
// period. Ticks before it would send nothing, so the session does not wake for them.
Instant due_tick(const detail::LoopState& state, const SessionWaits& waits) {
    Instant due = waits.last_ping + state.config.ping_every;
    {
        const auto current = state.snapshot_rx.read();
        if (const auto gate_due = state.gate.next_due(*current)) {
            due = std::min(due, *gate_due);
        }
    }
    if (due <= waits.next_tick || state.config.tick_every <= Duration::zero()) {
        return waits.next_tick;
    }
    const Duration period = state.config.tick_every;
    const Duration ahead = std::chrono::duration_cast<Duration>(due - waits.next_tick);
    const auto periods = (ahead.count() + period.count() - 1) / period.count();
    return waits.next_tick + std::chrono::duration_cast<Instant::duration>(period * periods);
}

template <class Ws>
bool ready(const Conn<Ws>& conn, const detail::LoopState& state, const SessionWaits& waits,
           Event event) {
    switch (event) {
        case Event::Incoming:
            return conn.inbox.has_value();
        // A channel is ready when it changed and also when its sender is gone.
        case Event::Snapshot:
            return state.snapshot_rx.has_changed() || state.snapshot_rx.sender_gone();
        case Event::Pairing:
            return state.pairing_rx.has_changed() || state.pairing_rx.sender_gone();
        case Event::Tick:
            return std::chrono::steady_clock::now() >= waits.due_tick;
    }
    return false;
}

// The first ready event, trying all four in circular order from a random start.
template <class Ws>
std::optional<Event> first_ready(const Conn<Ws>& conn, detail::LoopState& state,
                                 const SessionWaits& waits) {
    const auto which = state.order.first_ready(
        4, [&](std::size_t i) { return ready(conn, state, waits, static_cast<Event>(i)); });
    if (!which) {
        return std::nullopt;
    }
    return static_cast<Event>(*which);
}

// Sleeps until one of the four events may be ready. Waits on copies of the channel
// receivers, so nothing is marked seen here; the caller checks readiness afterwards.
template <class Ws>
asio::awaitable<void> wait_any(Conn<Ws>& conn, detail::LoopState& state, SessionWaits& waits,
                               asio::steady_timer& tick) {
    using namespace asio::experimental::awaitable_operators;
    auto snapshot_probe = state.snapshot_rx;
    auto pairing_probe = state.pairing_rx;
    tick.expires_at(waits.due_tick);
    co_await (conn.wake.async_wait(use_tuple) || snapshot_probe.any_news() ||
              pairing_probe.any_news() || tick.async_wait(use_tuple));
}

using Outcome = Expected<SessionEnd, std::string>;
using Step = std::optional<Outcome>;  // empty: the connection goes on

Step failed(Expected<Ok, std::string> result) {
    if (result) {
        return std::nullopt;
    }
    return Outcome(unexpected(result.error()));
}

template <class Ws>
asio::awaitable<Step> on_incoming(const std::shared_ptr<Conn<Ws>>& conn, detail::LoopState& state) {
    Inbound item = conn->take();
    if (std::holds_alternative<StreamEnded>(item)) {
        co_return Outcome(SessionEnd::Closed);
    }
    if (auto* failure = std::get_if<ReadFailed>(&item)) {
        co_return Outcome(unexpected("read failed: " + failure->what));
    }
    auto* message = std::get_if<TextMessage>(&item);
    if (message == nullptr) {
        co_return std::nullopt;
    }
    const std::optional<std::uint32_t> n = parse_incoming(message->text);
    if (!n) {
        co_return std::nullopt;
    }
    state.gate.set_viewers(*n);
    set_relay_viewers(state.relay_tx, *n);
    auto sent = co_await send_latest(conn, state);
    co_return failed(std::move(sent));
}

template <class Ws>
asio::awaitable<Step> on_snapshot(const std::shared_ptr<Conn<Ws>>& conn, detail::LoopState& state) {
    const bool alive = co_await state.snapshot_rx.changed();
    if (!alive) {
        co_return Outcome(SessionEnd::Stop);
    }
    auto sent = co_await send_latest(conn, state);
    co_return failed(std::move(sent));
}

template <class Ws>
asio::awaitable<Step> on_pairing(const std::shared_ptr<Conn<Ws>>& conn, detail::LoopState& state) {
    const bool changed = co_await state.pairing_rx.changed();
    co_await send_close(conn);
    co_return Outcome(changed ? SessionEnd::ReconnectNow : SessionEnd::Stop);
}

template <class Ws>
asio::awaitable<Step> on_tick(const std::shared_ptr<Conn<Ws>>& conn, detail::LoopState& state,
                              SessionWaits& waits) {
    waits.next_tick = std::chrono::steady_clock::now() + state.config.tick_every;
    auto sent = co_await send_latest(conn, state);
    if (!sent) {
        co_return failed(std::move(sent));
    }
    const Instant now = std::chrono::steady_clock::now();
    if (elapsed(waits.last_ping, now) < state.config.ping_every) {
        co_return std::nullopt;
    }
    waits.last_ping = now;
    Message ping{Message::Kind::Ping, {}};
    auto pinged = co_await send_message(conn, std::move(ping), state.config.send_timeout);
    co_return failed(std::move(pinged));
}

template <class Ws>
asio::awaitable<Step> handle(Event event, const std::shared_ptr<Conn<Ws>>& conn,
                             detail::LoopState& state, SessionWaits& waits) {
    switch (event) {
        case Event::Incoming:
            return on_incoming(conn, state);
        case Event::Snapshot:
            return on_snapshot(conn, state);
        case Event::Pairing:
            return on_pairing(conn, state);
        case Event::Tick:
            return on_tick(conn, state, waits);
    }
    fatal("unknown relay event");
}

// The connection from its first send to its end.
template <class Ws>
asio::awaitable<Outcome> serve(const std::shared_ptr<Conn<Ws>>& conn, detail::LoopState& state) {
    log::info(log_target, "relay: connected");
    const Instant connected_at = std::chrono::steady_clock::now();
    state.gate.reset(connected_at);
    set_relay_connected(state.relay_tx, true);
    conn->ws.text(true);
    auto executor = co_await asio::this_coro::executor;
    // A reader that throws ends the session like a failed read.
    asio::co_spawn(executor, read_loop(conn),
                   on_failure([conn](const std::string& what) { conn->push(ReadFailed{what}); }));

    SessionWaits waits{connected_at, connected_at, connected_at};
    asio::steady_timer tick(executor);
    auto first = co_await send_latest(conn, state);
    if (!first) {
        co_return unexpected(first.error());
    }
    for (;;) {
        conn->wake.expires_at(asio::steady_timer::time_point::max());
        waits.due_tick = due_tick(state, waits);
        const std::optional<Event> event = first_ready(*conn, state, waits);
        if (!event) {
            co_await wait_any(*conn, state, waits, tick);
            continue;
        }
        Step step = co_await handle(*event, conn, state, waits);
        if (step) {
            co_return std::move(*step);
        }
    }
}

template <class Ws>
asio::awaitable<Outcome> connect_and_serve(detail::LoopState& state, const Target& target,
                                           const std::string& authorization) {
    auto executor = co_await asio::this_coro::executor;
    std::unique_ptr<ssl::context> ctx;
    if constexpr (std::is_same_v<Ws, TlsWs>) {
        ctx = make_tls_context(state.extra_roots_pem);
    }
    auto conn = std::make_shared<Conn<Ws>>(executor, std::move(ctx));
    ShutOnExit<Ws> shut_on_exit{conn};
    auto connected = co_await connect(conn, target, authorization, state.config.connect_timeout);
    if (!connected) {
        co_return unexpected(connected.error());
    }
    auto outcome = co_await serve(conn, state);
    co_return outcome;
}

void pick_pairing(channel::Receiver<Pairing>& rx, Pairing& out) {
    const auto guard = rx.read_and_mark();
    out = *guard;
}

// Waits out the back-off `delay` unless the pairing changes or its sender goes first.
asio::awaitable<WaitEnd> back_off(detail::LoopState& state, Duration delay) {
    using namespace asio::experimental::awaitable_operators;
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor);
    const Instant deadline = std::chrono::steady_clock::now() + delay;
    for (;;) {
        const bool waits_ready[2] = {
            std::chrono::steady_clock::now() >= deadline,
            state.pairing_rx.has_changed() || state.pairing_rx.sender_gone()};
        const auto which =
            state.order.first_ready(2, [&](std::size_t i) { return waits_ready[i]; });
        if (which == 0U) {
            co_return WaitEnd::Elapsed;
        }
        if (which == 1U) {
            const bool changed = co_await state.pairing_rx.changed();
            co_return changed ? WaitEnd::PairingChanged : WaitEnd::PairingGone;
        }
        auto probe = state.pairing_rx;
        timer.expires_at(deadline);
        co_await (timer.async_wait(use_tuple) || probe.any_news());
    }
}

}  // namespace

namespace detail {

asio::awaitable<Expected<SessionEnd, std::string>> run_session(LoopState& state, Pairing pairing) {
    const std::string url = state.config.relay_url + "/ws/pc/" + pairing.id;
    auto target = parse_target(url);
    if (!target) {
        co_return unexpected(target.error());
    }
    const std::string authorization = "Bearer " + pairing.secret;
    if (!valid_header_value(authorization)) {
        co_return unexpected(std::string("failed to parse header value"));
    }
    if (target->tls) {
        auto outcome = co_await connect_and_serve<TlsWs>(state, *target, authorization);
        co_return outcome;
    }
    auto outcome = co_await connect_and_serve<PlainWs>(state, *target, authorization);
    co_return outcome;
}

asio::awaitable<void> run_with_seams(Config config, channel::Receiver<Pairing> pairing_rx,
                                     channel::Receiver<OptionalSnapshot> snapshot_rx,
                                     channel::Sender<RelayState>& relay_tx, Seams seams) {
    install_tls_provider();
    LoopState state{config,
                    std::move(pairing_rx),
                    std::move(snapshot_rx),
                    relay_tx,
                    SendGate::create(config.idle_every, config.grace),
                    ReconnectPolicy(config.backoff_base, config.backoff_max, seams.long_connection),
                    std::move(seams.extra_roots_pem),
                    WaitOrder()};
    Pairing pairing;
    for (;;) {
        pick_pairing(state.pairing_rx, pairing);
        const Instant started = std::chrono::steady_clock::now();
        auto outcome = co_await run_session(state, pairing);
        if (!outcome) {
            log::warn(log_target, "relay: {}", outcome.error());
        }
        set_relay_connected(state.relay_tx, false);
        const SessionEnd end = outcome ? *outcome : SessionEnd::Closed;
        const Duration lasted = elapsed(started, std::chrono::steady_clock::now());
        Reconnect next = state.policy.after_session(end, lasted, jitter());
        if (next.kind == Reconnect::Kind::After) {
            log::info(log_target, "relay: reconnecting in {}", duration_text(next.delay));
            next = state.policy.after_wait(co_await back_off(state, next.delay));
        }
        if (next.kind == Reconnect::Kind::Stop) {
            co_return;
        }
    }
}

}  // namespace detail

asio::awaitable<void> run(Config config, channel::Receiver<Pairing> pairing_rx,
                          channel::Receiver<OptionalSnapshot> snapshot_rx,
                          channel::Sender<RelayState>& relay_tx) {
    detail::Seams defaults;
    co_await detail::run_with_seams(std::move(config), std::move(pairing_rx),
                                    std::move(snapshot_rx), relay_tx, std::move(defaults));
}

}  // namespace orvik::relay
