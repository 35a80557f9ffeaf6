/*
 * Runs the relay link: a WebSocket connection (wss or ws) to the relay URL plus the pairing id,
 * authorised by the pairing secret, over which snapshots or idle notices go out and viewer counts
 * come in. run_with_seams loops over sessions: it reads the current pairing, connects and serves,
 * then either stops, reconnects at once, or waits a jittered exponential back-off that a pairing
 * change cuts short. During a session a reader coroutine queues inbound frames on the shared Conn,
 * and serve repeatedly picks one ready event among inbound data, snapshot change, pairing change
 * and tick, letting SendGate decide what to send. Each network step runs under a Watchdog that
 * closes the socket on time-out.
 */
#include "core/relay.hpp"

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
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/json/basic_parser_impl.hpp>
#include <boost/url/parse.hpp>
#include <cmath>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>
#include <random>

#if defined(_WIN32)
#include <windows.h>
#else
#include <time.h>
#endif

#include "core/fatal.hpp"
#include "core/json_writer.hpp"
#include "core/log.hpp"
#include "core/random.hpp"
#include "core/web_roots.hpp"

namespace orvik::relay {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;

// ---- Messages ----------------------------------------------------------------------

std::string snapshot_text(std::string_view app, std::uint64_t sent_at, const Snapshot& snapshot) {
    // Builds {"type":"snapshot","v":1,"app":…,"sentAt":…,"data":…} by hand; the snapshot
    // serializes its own value into the data member.
    std::string out;
    out.reserve(128);
    out += '{';
    json::write_key(out, "type");
    json::write_string(out, "snapshot");
    out += ',';
    json::write_key(out, "v");
    json::write_u64(out, 1);
    out += ',';
    json::write_key(out, "app");
    json::write_string(out, app);
    out += ',';
    json::write_key(out, "sentAt");
    json::write_u64(out, sent_at);
    out += ',';
    json::write_key(out, "data");
    snapshot.serialize(out);
    out += '}';
    return out;
}

// The idle notice carries only the type and the app, with no version or timestamp member.
std::string idle_text(std::string_view app) {
    std::string out;
    out.reserve(128);
    out += '{';
    json::write_key(out, "type");
    json::write_string(out, "idle");
    out += ',';
    json::write_key(out, "app");
    json::write_string(out, app);
    out += '}';
    return out;
}

std::uint64_t unix_millis_from_filetime(std::uint64_t filetime) {
    // A FILETIME before the Unix epoch has no positive millisecond value and reads as 0.
    if (filetime < unix_epoch_as_filetime) {
        return 0;
    }
    const std::uint64_t since_epoch = filetime - unix_epoch_as_filetime;
    // FILETIME counts 100-ns steps: 15,000,000 steps past the epoch are 1 s and 500,000,000 ns,
    // giving 1500 ms; anything below a millisecond is dropped.
    const std::uint64_t seconds = since_epoch / 10'000'000;
    const std::uint64_t nanos = (since_epoch % 10'000'000) * 100;
    return seconds * 1000 + nanos / 1'000'000;
}

namespace {

// The wall clock as 100-ns intervals since 1601-01-01T00:00:00Z.
std::uint64_t wall_clock_filetime() {
#if defined(_WIN32)
    FILETIME ft;
    GetSystemTimePreciseAsFileTime(&ft);
    // FILETIME splits the count into two 32-bit halves; the high half is shifted up to form the
    // 64-bit value.
    return (std::uint64_t{ft.dwHighDateTime} << 32) | ft.dwLowDateTime;
#else
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    // Whole 100-ns steps since 1970, then shifted to 1601; before 1601 reads as 0.
    const auto ticks = static_cast<std::int64_t>(ts.tv_sec) * 10'000'000 + ts.tv_nsec / 100;
    const auto epoch = static_cast<std::int64_t>(unix_epoch_as_filetime);
    return ticks < -epoch ? 0 : static_cast<std::uint64_t>(ticks + epoch);
#endif
}

}  // namespace

// Wall-clock milliseconds since 1970 for the sentAt field; it follows clock changes, unlike the
// steady clock used for all timing here.
std::uint64_t unix_millis() {
    return unix_millis_from_filetime(wall_clock_filetime());
}

namespace {

// Reads one JSON text with Boost.JSON's SAX parser and keeps just what a viewers
// message needs: every "type" and "n" member of a top-level object (duplicates
// counted), or the first two elements of a top-level array, with numbers' raw text.
class IncomingHandler {
  public:
    // Boost.JSON's basic_parser requires these limits from its handler; the size_t maximum sets no
    // limit of the handler's own.
    static constexpr std::size_t max_object_size = std::numeric_limits<std::size_t>::max();
    static constexpr std::size_t max_array_size = std::numeric_limits<std::size_t>::max();
    static constexpr std::size_t max_key_size = std::numeric_limits<std::size_t>::max();
    static constexpr std::size_t max_string_size = std::numeric_limits<std::size_t>::max();

    // An object passes with exactly one "type" member equal to "viewers" and exactly one "n",
    // other members ignored: {"type":"viewers","n":3} gives 3, while a second "n" or "n":3.0 gives
    // none. An array passes with exactly two elements, "viewers" then the count: ["viewers",3]
    // gives 3. A top-level scalar never passes.
    std::optional<std::uint32_t> result() const {
        if (top_ == Top::Object) {
            if (tags_ != 1 || !tag_ || *tag_ != "viewers" || ns_ != 1) {
                return std::nullopt;
            }
            return n_;
        }
        if (top_ == Top::Array) {
            if (elements_ < 1 || !tag_ || *tag_ != "viewers" || elements_ != 2) {
                return std::nullopt;
            }
            return n_;
        }
        return std::nullopt;
    }

    bool on_document_begin(error_code&) { return true; }
    bool on_document_end(error_code&) { return true; }
    // Container callbacks only track nesting depth; the kind of the outermost container decides
    // how result reads the counters.
    bool on_array_begin(error_code&) { return open(Top::Array); }
    bool on_array_end(std::size_t, error_code&) { return close(); }
    bool on_object_begin(error_code&) { return open(Top::Object); }
    bool on_object_end(std::size_t, error_code&) { return close(); }
    bool on_string_part(boost::json::string_view s, std::size_t, error_code&) {
        text_.append(s.data(), s.size());
        return true;
    }
    // Keys and strings may arrive in parts; text_ gathers them and is emptied after each complete
    // one so the next starts fresh.
    bool on_string(boost::json::string_view s, std::size_t, error_code&) {
        text_.append(s.data(), s.size());
        std::string value = std::move(text_);
        text_.clear();
        top_value(Kind::String, std::move(value));
        return true;
    }
    bool on_key_part(boost::json::string_view s, std::size_t, error_code&) {
        text_.append(s.data(), s.size());
        return true;
    }
    // Only a key of the top-level object picks the slot for the value that follows; deeper keys
    // leave slot_ alone, and their values are ignored by depth anyway.
    bool on_key(boost::json::string_view s, std::size_t, error_code&) {
        text_.append(s.data(), s.size());
        if (depth_ == 1) {
            slot_ = text_ == "type" ? Slot::Tag : text_ == "n" ? Slot::N : Slot::Other;
        }
        text_.clear();
        return true;
    }
    bool on_number_part(boost::json::string_view s, error_code&) {
        number_.append(s.data(), s.size());
        return true;
    }
    // Numbers are kept as their raw text, so count_from can refuse forms the parsed value would
    // hide, such as 1e2, 3.0 or -0.
    bool on_int64(std::int64_t, boost::json::string_view s, error_code&) { return number(s); }
    bool on_uint64(std::uint64_t, boost::json::string_view s, error_code&) { return number(s); }
    bool on_double(double value, boost::json::string_view s, error_code& ec) {
        if (!std::isfinite(value)) {
            // Beyond the range of a 64-bit float.
            ec = boost::json::error::exponent_overflow;
            return false;
        }
        return number(s);
    }
    bool on_bool(bool, error_code&) {
        top_value(Kind::Other, {});
        return true;
    }
    bool on_null(error_code&) {
        top_value(Kind::Other, {});
        return true;
    }
    bool on_comment_part(boost::json::string_view, error_code&) { return false; }
    bool on_comment(boost::json::string_view, error_code&) { return false; }

  private:
    enum class Top { None, Object, Array, Scalar };
    enum class Slot { Tag, N, Other };
    enum class Kind { String, Number, Other };

    // At depth 0 the container is the document itself; deeper, a nested container counts as a
    // value that is neither string nor number, which matters only directly inside the top level.
    bool open(Top kind) {
        if (depth_ == 0) {
            top_ = kind;
        } else {
            top_value(Kind::Other, {});
        }
        ++depth_;
        return true;
    }
    bool close() {
        --depth_;
        return true;
    }
    bool number(boost::json::string_view s) {
        number_.append(s.data(), s.size());
        std::string text = std::move(number_);
        number_.clear();
        top_value(Kind::Number, std::move(text));
        return true;
    }

    // A value directly inside the top-level object or array (or the top value itself).
    void top_value(Kind kind, std::string value) {
        // A value with no container around it makes the document a scalar, which result rejects.
        if (depth_ == 0) {
            top_ = Top::Scalar;
            return;
        }
        if (depth_ != 1) {
            return;
        }
        // Array elements choose their slot by position: index 0 is the tag, index 1 the count,
        // later ones are only counted in elements_.
        if (top_ == Top::Array) {
            const std::size_t index = elements_++;
            slot_ = index == 0 ? Slot::Tag : index == 1 ? Slot::N : Slot::Other;
        }
        if (slot_ == Slot::Tag) {
            ++tags_;
            // A non-string tag sets bad_tag_, which stays set, so no later string "type" can
            // restore tag_ and the message fails.
            if (kind == Kind::String) {
                tag_ = std::move(value);
            } else {
                tag_.reset();
                bad_tag_ = true;
            }
        } else if (slot_ == Slot::N) {
            ++ns_;
            // A count that is not a plain in-range integer leaves n_ empty rather than keeping an
            // older value.
            n_ = kind == Kind::Number ? count_from(value) : std::nullopt;
        }
        if (bad_tag_) {
            tag_.reset();
        }
    }

    // A plain unsigned integer up to 4294967295: digits only, no sign, fraction or exponent.
    static std::optional<std::uint32_t> count_from(std::string_view text) {
        // Ten digits cover 4294967295; the 64-bit accumulator cannot overflow within ten digits,
        // and the final check refuses 4294967296 to 9999999999.
        if (text.empty() || text.size() > 10) {
            return std::nullopt;
        }
        std::uint64_t value = 0;
        for (const char c : text) {
            if (c < '0' || c > '9') {
                return std::nullopt;
            }
            value = value * 10 + static_cast<std::uint64_t>(c - '0');
        }
        if (value > std::numeric_limits<std::uint32_t>::max()) {
            return std::nullopt;
        }
        return static_cast<std::uint32_t>(value);
    }

    // top_ and depth_ track where the parser is, slot_ says which member the next value fills, and
    // tags_ and ns_ count "type" and "n" values so that duplicates can be refused.
    Top top_ = Top::None;
    std::size_t depth_ = 0;
    Slot slot_ = Slot::Other;
    std::string text_;
    std::string number_;
    std::size_t elements_ = 0;
    std::size_t tags_ = 0;
    bool bad_tag_ = false;
    std::optional<std::string> tag_;
    std::size_t ns_ = 0;
    std::optional<std::uint32_t> n_;
};

}  // namespace

std::optional<std::uint32_t> parse_incoming(std::string_view text) {
    boost::json::parse_options options;
    // Nesting deeper than 127 levels fails the parse.
    options.max_depth = 127;
    boost::json::basic_parser<IncomingHandler> parser(options);
    error_code ec;
    // more=false tells the parser this is the whole text; an error, unconsumed trailing bytes or
    // an unfinished document each reject the message.
    const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
    if (ec || used != text.size() || !parser.done()) {
        return std::nullopt;
    }
    return parser.handler().result();
}

// ---- Send gate and back-off --------------------------------------------------------

Duration elapsed(Instant since, Instant now) {
    // A `now` not after `since` gives zero, never a negative duration.
    return now > since ? std::chrono::duration_cast<Duration>(now - since) : Duration::zero();
}

SendGate SendGate::create(Duration idle_every, Duration grace) {
    return SendGate(idle_every, grace, std::chrono::steady_clock::now());
}

SendGate::SendGate(Duration idle_every, Duration grace, Instant connected_at)
    : connected_at_(connected_at), idle_every_(idle_every), grace_(grace) {}

// Called per connection: forgets the viewer count and what was sent, so a new connection starts in
// its grace period and sends afresh.
void SendGate::reset(Instant now) {
    viewers_.reset();
    last_sent_.reset();
    last_idle_.reset();
    connected_at_ = now;
}

void SendGate::set_viewers(std::uint32_t n) {
    // A rise is a larger count than the last one known, or any nonzero count when none was known;
    // e.g. 0 then 2 clears last_sent_, so the next decide sends the current snapshot again even
    // though it is unchanged.
    const bool rose = viewers_ ? n > *viewers_ : n != 0;
    viewers_ = n;
    if (rose) {
        last_sent_.reset();
    }
}

Decision SendGate::decide(const OptionalSnapshot& current, Instant now) {
    // Without a snapshot the gate sends an idle notice at most once per idle_every, and forgets
    // the last snapshot so the next one is always sent.
    if (!current) {
        last_sent_.reset();
        if (last_idle_ && elapsed(*last_idle_, now) < idle_every_) {
            return Skip{};
        }
        last_idle_ = now;
        return SendIdle{};
    }
    // Clearing last_idle_ makes the next gap in snapshots send its idle notice at once.
    last_idle_.reset();
    // Before the first viewer count arrives, snapshots are held back for `grace` after connecting;
    // a known count of zero holds them back until a count above zero arrives.
    if (!viewers_ && elapsed(connected_at_, now) < grace_) {
        return Skip{};
    }
    if (viewers_ && *viewers_ == 0) {
        return Skip{};
    }
    // An unchanged snapshot is not resent; last_sent_ keeps a copy to compare against.
    if (last_sent_ && *last_sent_ == *current) {
        return Skip{};
    }
    last_sent_ = *current;
    return SendSnapshot{*current};
}

namespace {

// A 128-bit unsigned integer from the compiler extension, wide enough for m × 10^9 with m below
// 2^53.
__extension__ typedef unsigned __int128 U128;

// `seconds` as a duration rounded to the nearest nanosecond, a tie going to the even
// one; exact, from the float's binary form.
Duration seconds_to_duration(double seconds) {
    // NaN and negatives fail !(seconds >= 0.0); the upper bound keeps the result within the signed
    // 64-bit nanosecond range.
    if (!(seconds >= 0.0) || seconds >= 9223372036.0) {
        fatal("a reconnect delay out of range");
    }
    int exponent = 0;
    const double mantissa = std::frexp(seconds, &exponent);  // seconds = mantissa * 2^exponent
    // seconds = m * 2^e with m a 53-bit integer.
    const auto m = static_cast<std::uint64_t>(std::ldexp(mantissa, 53));
    const int e = exponent - 53;
    if (m == 0) {
        return Duration::zero();
    }
    if (e >= 0) {
        return Duration(static_cast<std::int64_t>((U128{m} << e) * 1'000'000'000));
    }
    const int shift = -e;
    if (shift > 100) {
        return Duration::zero();  // far below half a nanosecond
    }
    // Multiplying before shifting keeps every bit: 0.5 s gives m = 2^52 and shift 53, so scaled >>
    // 53 is exactly 500000000 ns with no remainder.
    const U128 scaled = U128{m} * 1'000'000'000;  // nanoseconds * 2^shift
    U128 nanos = scaled >> shift;
    const U128 rest = scaled - (nanos << shift);
    const U128 half = U128{1} << (shift - 1);
    // Rounds half to even: a remainder above half rounds up, and exactly half rounds up only when
    // nanos is odd.
    if (rest > half || (rest == half && (nanos & 1) != 0)) {
        ++nanos;
    }
    return Duration(static_cast<std::int64_t>(nanos));
}

}  // namespace

Duration Backoff::next(double r) {
    // The doubling stops growing after 16 attempts, and the shift is done only when base << k
    // cannot overflow, otherwise d stays at the maximum; with base 1 s and attempt 3, d is 8 s.
    const std::uint32_t k = std::min<std::uint32_t>(attempt_, 16);
    Duration d = Duration::max();
    if (base_.count() <= (Duration::max().count() >> k)) {
        d = Duration(base_.count() << k);
    }
    // attempt_ saturates instead of wrapping back to 0.
    if (attempt_ != std::numeric_limits<std::uint32_t>::max()) {
        ++attempt_;
    }
    if (max_ < d) {
        d = max_;
    }
    // Maps r in [0, 1] to a factor in [0.5, 1]; a capped 30 s with r = 0.2 gives 0.6 × 30 = 18 s.
    double f = std::clamp(r, 0.0, 1.0);
    f = f * 0.5 + 0.5;
    const auto whole = std::chrono::duration_cast<std::chrono::seconds>(d);
    const auto nanos = (d - whole).count();
    const double s =
        static_cast<double>(whole.count()) + static_cast<double>(nanos) / 1'000'000'000.0;
    return seconds_to_duration(s * f);
}

double jitter() {
    std::array<std::uint8_t, 4> bytes{};
    // When the system generator fails, the jitter falls back to the midpoint 0.5 instead of
    // failing the reconnect.
    if (!os_random(bytes)) {
        return 0.5;
    }
    const std::uint32_t value = std::uint32_t{bytes[0]} | (std::uint32_t{bytes[1]} << 8) |
                                (std::uint32_t{bytes[2]} << 16) | (std::uint32_t{bytes[3]} << 24);
    // Multiplying by 2^-32 maps the 32-bit value into [0, 1), never reaching 1.
    return static_cast<double>(value) * 0x1p-32;
}

namespace {

// `value` as `digits` digits with the trailing zeros removed; empty when 0.
std::string fraction_text(std::int64_t value, int digits) {
    if (value == 0) {
        return {};
    }
    std::string text = std::to_string(value);
    // Left-pads to `digits` places before trimming: 5000 with 6 digits becomes "005000", then
    // ".005".
    text.insert(0, static_cast<std::size_t>(digits) - text.size(), '0');
    while (text.back() == '0') {
        text.pop_back();
    }
    return "." + text;
}

}  // namespace

// Picks the largest unit that fits and drops trailing fraction zeros: 1500000000 ns is "1.5s",
// 1234000 ns "1.234ms", 250000 ns "250µs"; a negative duration shows as "0ns".
std::string duration_text(Duration d) {
    const std::int64_t ns = std::max<std::int64_t>(d.count(), 0);
    if (ns >= 1'000'000'000) {
        return std::to_string(ns / 1'000'000'000) + fraction_text(ns % 1'000'000'000, 9) + "s";
    }
    if (ns >= 1'000'000) {
        return std::to_string(ns / 1'000'000) + fraction_text(ns % 1'000'000, 6) + "ms";
    }
    if (ns >= 1'000) {
        return std::to_string(ns / 1'000) + fraction_text(ns % 1'000, 3) + "\u00b5s";
    }
    return std::to_string(ns) + "ns";
}

// ---- The connection ----------------------------------------------------------------

void set_relay_viewers(channel::Sender<RelayState>& relay_tx, std::uint32_t n) {
    // Changes only the count, leaving the connected flag as it is.
    relay_tx.modify([n](RelayState& state) { state.viewers = n; });
}

void set_relay_connected(channel::Sender<RelayState>& relay_tx, bool connected) {
    // Replaces the whole state, so connecting or disconnecting also resets the viewer count to 0.
    relay_tx.replace(RelayState{0, connected});
}

namespace {

// Completions come back as tuples holding the error code, so failures are checked in code instead
// of thrown.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr auto close_frame_limit = 2s;

// Where to connect, from the relay URL.
struct Target {
    bool tls = false;
    std::string host;       // name or address, without IPv6 brackets
    std::string port;       // explicit or the scheme's default
    std::string host_port;  // the Host header
    std::string path;       // path and query, "/" at least
};

Expected<Target, std::string> parse_target(const std::string& url_text) {
    const auto parsed = boost::urls::parse_uri(url_text);
    if (!parsed) {
        return unexpected(parsed.error().message());
    }
    const boost::urls::url_view& url = *parsed;
    Target target;
    if (url.scheme_id() == boost::urls::scheme::wss) {
        target.tls = true;
    } else if (url.scheme_id() != boost::urls::scheme::ws) {
        return unexpected(std::string("unsupported URL scheme"));
    }
    // host_address drops IPv6 brackets, the form the resolver and expect_peer need; the Host
    // header keeps the encoded form with brackets and any port.
    target.host = url.host_address();
    if (!url.has_authority() || target.host.empty()) {
        return unexpected(std::string("URL has no host"));
    }
    // Without an explicit port, wss uses 443 and ws 80.
    target.port = url.has_port() ? std::string(url.port()) : (target.tls ? "443" : "80");
    target.host_port = std::string(url.encoded_host_and_port());
    // An empty path becomes "/", and any query follows a "?" because the handshake takes path and
    // query as one target.
    target.path = url.encoded_path().empty() ? "/" : std::string(url.encoded_path());
    if (url.has_query()) {
        target.path += "?" + std::string(url.encoded_query());
    }
    return target;
}

// A value passes when it has no control character other than tab and no DEL, as an HTTP header
// field value requires.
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
    // ctx is declared before ws, so for wss the stream is built from a context the Conn already
    // owns, and the context is destroyed only after the stream.
    Conn(asio::any_io_executor ex, std::unique_ptr<ssl::context> ctx_in)
        : ctx(std::move(ctx_in)), resolver(ex), ws(make_ws(ex, ctx.get())), wake(ex) {}

    static Ws make_ws(asio::any_io_executor ex, ssl::context* context) {
        if constexpr (std::is_same_v<Ws, TlsWs>) {
            return Ws(ex, *context);
        } else {
            return Ws(ex);
        }
    }

    // Drops the connection at once; pending operations complete with errors.
    void shut() {
        error_code ignored;
        resolver.cancel();
        // Closing the TCP socket beneath the WebSocket and TLS layers makes their pending reads
        // and writes fail; errors from close are ignored.
        beast::get_lowest_layer(ws).close(ignored);
    }

    // Hands an inbound item to the session and wakes it.
    void push(Inbound item) {
        inbox.push_back(std::move(item));
        // Expiring the timer at the earliest time point completes any wait on it at once, which is
        // how the session learns of new inbox items.
        wake.expires_at(asio::steady_timer::time_point::min());
    }

    std::unique_ptr<ssl::context> ctx;
    tcp::resolver resolver;
    Ws ws;
    std::deque<Inbound> inbox;
    asio::steady_timer wake;  // expired while `inbox` may hold something new
};

// Shuts the connection when `limit` passes before `disarm`; `fired` tells afterwards.
template <class Ws>
class Watchdog {
  public:
    // The handler holds only a weak pointer, so a pending watchdog never keeps the connection
    // alive, and shares `fired` so it can still record a time-out after the Watchdog is gone.
    Watchdog(const std::shared_ptr<Conn<Ws>>& conn, Duration limit)
        : timer_(conn->ws.get_executor()), fired_(std::make_shared<bool>(false)) {
        timer_.expires_after(limit);
        timer_.async_wait([weak = std::weak_ptr<Conn<Ws>>(conn), fired = fired_](error_code ec) {
            if (ec) {
                return;
            }
            *fired = true;
            if (auto alive = weak.lock()) {
                alive->shut();
            }
        });
    }
    // Cancelling makes a wait that has not yet expired finish with an error, so a step that
    // finished in time is not shut down later.
    ~Watchdog() { timer_.cancel(); }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

    bool fired() const { return *fired_; }

  private:
    asio::steady_timer timer_;
    std::shared_ptr<bool> fired_;
};

// Shuts the connection when the session ends in any way, cancellation included.
template <class Ws>
struct ShutOnExit {
    std::shared_ptr<Conn<Ws>> conn;
    // Runs when the coroutine frame is destroyed, after co_return or an exception such as
    // cancellation; closing the socket also ends the reader's pending read.
    ~ShutOnExit() { conn->shut(); }
};

// A TLS context trusting only the built-in web roots (and `extra_pem`, for tests).
std::unique_ptr<ssl::context> make_tls_context(const std::string& extra_pem) {
    auto ctx = std::make_unique<ssl::context>(ssl::context::tls_client);
    // Only TLS 1.2 and 1.3 are offered.
    SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx->native_handle(), TLS1_3_VERSION);
    // Verifies the peer against the roots added below; expect_peer adds the name or address check
    // per connection.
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
    // A host that parses as an IP address is matched against the certificate's IP entries and
    // sends no SNI, which carries only host names; any other host sets SNI and a host-name check.
    asio::ip::make_address(host, not_address);
    if (!not_address) {
        return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(handle), host.c_str()) == 1;
    }
    return SSL_set_tlsext_host_name(handle, host.c_str()) == 1 &&
           SSL_set1_host(handle, host.c_str()) == 1;
}

// For plain WebSocket streams the TLS step does nothing and reports success; for wss a failure to
// set the expected peer ends it with invalid_argument before any handshake.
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
    // One watchdog covers all steps together, so the limit bounds the whole connect, not each
    // step.
    Watchdog<Ws> dog(conn, connect_timeout);
    auto [resolve_ec, endpoints] =
        co_await conn->resolver.async_resolve(target.host, target.port, use_tuple);
    error_code ec = resolve_ec;
    // Each step runs only when the previous one succeeded; ec carries the first failure.
    if (!ec) {
        auto [connect_ec, endpoint] =
            co_await asio::async_connect(beast::get_lowest_layer(conn->ws), endpoints, use_tuple);
        ec = connect_ec;
    }
    if (!ec) {
        ec = co_await tls_handshake(conn->ws, target.host);
    }
    if (!ec) {
        // The decorator adds the bearer value to the upgrade request; the lambda holds its own
        // copy of the header value.
        auto decorate = [authorization](websocket::request_type& request) {
            request.set("authorization", authorization);
        };
        conn->ws.set_option(websocket::stream_base::decorator(decorate));
        auto [handshake_ec] =
            co_await conn->ws.async_handshake(target.host_port, target.path, use_tuple);
        ec = handshake_ec;
    }
    // The watchdog's shutdown makes the step in progress fail too, so the time-out is checked
    // first to report it as such.
    if (dog.fired()) {
        co_return unexpected(std::string("connect timed out"));
    }
    if (ec) {
        co_return unexpected("connect failed: " + ec.message());
    }
    co_return Ok{};
}

// Reads messages one at a time for as long as the connection lasts; one read is in
// flight at a time and is never cancelled by the session's other events.
template <class Ws>
asio::awaitable<void> read_loop(std::shared_ptr<Conn<Ws>> conn) {
    for (;;) {
        // A fresh buffer per message, so each TextMessage holds only its own bytes.
        beast::flat_buffer buffer;
        auto [ec, size] = co_await conn->ws.async_read(buffer, use_tuple);
        // A close frame, EOF, or a TLS stream cut without close_notify all count as an ordinary
        // end.
        if (ec == websocket::error::closed || ec == asio::error::eof ||
            ec == ssl::error::stream_truncated) {
            conn->push(StreamEnded{});
            co_return;
        }
        if (ec) {
            // After an end or a failure the loop stops, so at most one such item is ever queued.
            conn->push(ReadFailed{ec.message()});
            co_return;
        }
        // got_text tells text frames from binary ones; binary content is discarded and only
        // signalled.
        if (conn->ws.got_text()) {
            conn->push(TextMessage{beast::buffers_to_string(buffer.data())});
        } else {
            conn->push(OtherMessage{});
        }
    }
}

// A text frame or a ping; text is unused for pings.
struct Message {
    enum class Kind { Text, Ping };
    Kind kind;
    std::string text;
};

// Sends one message and flushes it, all within `send_timeout`.
template <class Ws>
asio::awaitable<Expected<Ok, std::string>> send_message(const std::shared_ptr<Conn<Ws>>& conn,
                                                        Message message, Duration send_timeout) {
    Watchdog<Ws> dog(conn, send_timeout);
    error_code ec;
    if (message.kind == Message::Kind::Text) {
        auto [write_ec, written] =
            co_await conn->ws.async_write(asio::buffer(message.text), use_tuple);
        ec = write_ec;
    } else {
        // Pings carry an empty payload.
        const websocket::ping_data empty;
        auto [ping_ec] = co_await conn->ws.async_ping(empty, use_tuple);
        ec = ping_ec;
    }
    if (dog.fired()) {
        co_return unexpected(std::string("send timed out"));
    }
    if (ec) {
        co_return unexpected("send failed: " + ec.message());
    }
    co_return Ok{};
}

OptionalSnapshot copy_current(const channel::Receiver<OptionalSnapshot>& rx) {
    // The value is copied out while the read guard is held, and the guard goes on return, before
    // any await.
    const auto guard = rx.read();
    return *guard;
}

// The message for a gate decision; none for Skip.
std::optional<Message> message_for(Decision decision, const std::string& app) {
    if (auto* send = std::get_if<SendSnapshot>(&decision)) {
        // sentAt is the wall clock in Unix milliseconds when the message is built, not when it
        // leaves.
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
    // Skip gives no message and counts as success; otherwise the send is awaited and its result
    // returned.
    std::optional<Message> message = message_for(std::move(decision), state.config.app_version);
    if (!message) {
        co_return Ok{};
    }
    auto sent = co_await send_message(conn, std::move(*message), state.config.send_timeout);
    co_return sent;
}

// Sends a close frame without status code; waits at most 2 s and ignores the outcome.
template <class Ws>
asio::awaitable<void> send_close(const std::shared_ptr<Conn<Ws>>& conn) {
    Watchdog<Ws> dog(conn, close_frame_limit);
    // A close_reason with no code sends a close frame without a status.
    const websocket::close_reason no_status;
    auto [ignored] = co_await conn->ws.async_close(no_status, use_tuple);
    (void)ignored;
}

// A uniformly chosen start for trying `count` waits in circular order.
std::size_t random_start(std::minstd_rand& rng, std::size_t count) {
    // count must be at least 1; it is called only with 4 and 2.
    return std::uniform_int_distribution<std::size_t>(0, count - 1)(rng);
}

// Seeds the wait-order generator; it need not be cryptographic.
std::minstd_rand::result_type wait_order_seed() {
    // Falls back to the steady clock's count, truncated, when the system generator fails.
    std::array<std::uint8_t, 4> bytes{};
    if (!os_random(bytes)) {
        return static_cast<std::minstd_rand::result_type>(
            std::chrono::steady_clock::now().time_since_epoch().count());
    }
    return std::uint32_t{bytes[0]} | (std::uint32_t{bytes[1]} << 8) |
           (std::uint32_t{bytes[2]} << 16) | (std::uint32_t{bytes[3]} << 24);
}

// The session's four events, in their circular order.
enum class Event { Incoming, Snapshot, Pairing, Tick };

// snapshot_gone and pairing_gone record that a channel's sender is gone and keep that event ready
// so its handler sees the end; next_tick and last_ping schedule ticks and pings, both starting at
// the connect time.
struct SessionWaits {
    bool snapshot_gone = false;
    bool pairing_gone = false;
    Instant next_tick;
    Instant last_ping;
};

template <class Ws>
bool ready(const Conn<Ws>& conn, const detail::LoopState& state, const SessionWaits& waits,
           Event event) {
    switch (event) {
        case Event::Incoming:
            return !conn.inbox.empty();
        case Event::Snapshot:
            return waits.snapshot_gone || state.snapshot_rx.has_changed();
        case Event::Pairing:
            return waits.pairing_gone || state.pairing_rx.has_changed();
        case Event::Tick:
            // A tick is ready once its time has come; missed ticks do not accumulate, since
            // on_tick schedules the next from the current time.
            return std::chrono::steady_clock::now() >= waits.next_tick;
    }
    return false;
}

// The first ready event, trying all four in circular order from a random start.
template <class Ws>
std::optional<Event> first_ready(const Conn<Ws>& conn, detail::LoopState& state,
                                 const SessionWaits& waits) {
    // A random starting point keeps an event that is always ready, such as a busy inbox, from
    // starving the others.
    const std::size_t start = random_start(state.rng, 4);
    for (std::size_t i = 0; i < 4; ++i) {
        const auto event = static_cast<Event>((start + i) % 4);
        if (ready(conn, state, waits, event)) {
            return event;
        }
    }
    return std::nullopt;
}

// Sleeps until one of the four events may be ready. Waits on copies of the channel
// receivers, so nothing is marked seen here; the caller checks readiness afterwards.
template <class Ws>
asio::awaitable<void> wait_any(Conn<Ws>& conn, detail::LoopState& state, SessionWaits& waits,
                               asio::steady_timer& tick) {
    using namespace asio::experimental::awaitable_operators;
    auto snapshot_probe = state.snapshot_rx;
    auto pairing_probe = state.pairing_rx;
    tick.expires_at(waits.next_tick);
    // The || operator waits for the first of the four and cancels the rest; the result's index
    // says which finished: 0 wake, 1 snapshot, 2 pairing, 3 tick.
    auto woken = co_await (conn.wake.async_wait(use_tuple) || snapshot_probe.changed() ||
                           pairing_probe.changed() || tick.async_wait(use_tuple));
    // changed() yielding false means the sender is gone; the flag keeps the event ready so
    // on_snapshot or on_pairing sees it.
    if (woken.index() == 1 && !std::get<1>(woken)) {
        waits.snapshot_gone = true;
    }
    if (woken.index() == 2 && !std::get<2>(woken)) {
        waits.pairing_gone = true;
    }
}

using Outcome = Expected<SessionEnd, std::string>;
using Step = std::optional<Outcome>;  // empty: the connection goes on

// Success means the session goes on; an error ends it with that message.
Step failed(Expected<Ok, std::string> result) {
    if (result) {
        return std::nullopt;
    }
    return Outcome(unexpected(result.error()));
}

template <class Ws>
asio::awaitable<Step> on_incoming(const std::shared_ptr<Conn<Ws>>& conn, detail::LoopState& state) {
    // Called only when the inbox is non-empty, as ready() checked.
    Inbound item = std::move(conn->inbox.front());
    conn->inbox.pop_front();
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
    // Text that is not a valid viewers message is ignored without ending the session.
    const std::optional<std::uint32_t> n = parse_incoming(message->text);
    if (!n) {
        co_return std::nullopt;
    }
    state.gate.set_viewers(*n);
    set_relay_viewers(state.relay_tx, *n);
    // Sending right after the count arrives lets a rise in viewers, which clears the gate's last
    // snapshot, deliver the current one at once.
    auto sent = co_await send_latest(conn, state);
    co_return failed(std::move(sent));
}

template <class Ws>
asio::awaitable<Step> on_snapshot(const std::shared_ptr<Conn<Ws>>& conn, detail::LoopState& state) {
    // false from changed() means the snapshot sender is gone, which stops the relay altogether.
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
    // A close frame is sent on either outcome; a changed pairing reconnects at once with the new
    // id, a vanished sender stops.
    co_await send_close(conn);
    co_return Outcome(changed ? SessionEnd::ReconnectNow : SessionEnd::Stop);
}

template <class Ws>
asio::awaitable<Step> on_tick(const std::shared_ptr<Conn<Ws>>& conn, detail::LoopState& state,
                              SessionWaits& waits) {
    // The next tick is scheduled from now rather than from the old deadline, so a slow send never
    // causes a burst of catch-up ticks.
    waits.next_tick = std::chrono::steady_clock::now() + state.config.tick_every;
    auto sent = co_await send_latest(conn, state);
    if (!sent) {
        co_return failed(std::move(sent));
    }
    const Instant now = std::chrono::steady_clock::now();
    // Pings go out at most once per ping_every and only on ticks; with 1 s ticks and 20 s pings,
    // about every twentieth tick pings.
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
    // Not a coroutine itself: it returns the chosen handler's awaitable for serve to await.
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
    // Reached only for a value outside the four events.
    fatal("unknown relay event");
}

// The connection from its first send to its end.
template <class Ws>
asio::awaitable<Outcome> serve(const std::shared_ptr<Conn<Ws>>& conn, detail::LoopState& state) {
    log::info(log_target, "relay: connected");
    const Instant connected_at = std::chrono::steady_clock::now();
    // The gate's grace period starts now, and the relay is published as connected before the first
    // send.
    state.gate.reset(connected_at);
    set_relay_connected(state.relay_tx, true);
    // Outgoing messages go as text frames.
    conn->ws.text(true);
    auto executor = co_await asio::this_coro::executor;
    auto reader = read_loop(conn);
    auto ignore = [](const std::exception_ptr&) {};
    // The reader runs detached on the same executor and its exceptions are dropped; it keeps conn
    // alive through its own shared pointer until its read ends.
    asio::co_spawn(executor, std::move(reader), ignore);

    SessionWaits waits{false, false, connected_at, connected_at};
    asio::steady_timer tick(executor);
    // An immediate first send: with no snapshot it is an idle notice, and a snapshot is held back
    // while within grace, since reset just cleared the viewer count.
    auto first = co_await send_latest(conn, state);
    if (!first) {
        co_return unexpected(first.error());
    }
    for (;;) {
        // The wake timer is re-armed before readiness is checked, so a push after the check leaves
        // it expired and wait_any returns at once.
        conn->wake.expires_at(asio::steady_timer::time_point::max());
        // When nothing is ready, wait and then check again; a wake-up itself does not decide which
        // event is handled.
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
    // Only wss builds a TLS context; a ws Conn gets a null one.
    std::unique_ptr<ssl::context> ctx;
    if constexpr (std::is_same_v<Ws, TlsWs>) {
        ctx = make_tls_context(state.extra_roots_pem);
    }
    auto conn = std::make_shared<Conn<Ws>>(executor, std::move(ctx));
    // Declared before connect, so a failed or timed-out connect also closes the socket.
    ShutOnExit<Ws> shut_on_exit{conn};
    auto connected = co_await connect(conn, target, authorization, state.config.connect_timeout);
    if (!connected) {
        co_return unexpected(connected.error());
    }
    auto outcome = co_await serve(conn, state);
    co_return outcome;
}

void pick_pairing(channel::Receiver<Pairing>& rx, Pairing& out) {
    // The pairing is copied out while the guard is held.
    const auto guard = rx.read_and_mark();
    out = *guard;
}

// Waits out the back-off `delay`; true when the pairing changed first, empty when the
// pairing channel's sender is gone.
asio::awaitable<std::optional<bool>> back_off(detail::LoopState& state, Duration delay) {
    using namespace asio::experimental::awaitable_operators;
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor);
    const Instant deadline = std::chrono::steady_clock::now() + delay;
    bool pairing_gone = false;
    for (;;) {
        // Both conditions are tried from a random start, so when the deadline and a pairing change
        // coincide either may win.
        const bool waits_ready[2] = {std::chrono::steady_clock::now() >= deadline,
                                     pairing_gone || state.pairing_rx.has_changed()};
        const std::size_t start = random_start(state.rng, 2);
        for (std::size_t i = 0; i < 2; ++i) {
            const std::size_t which = (start + i) % 2;
            if (!waits_ready[which]) {
                continue;
            }
            if (which == 0) {
                // Deadline reached first: reconnect without resetting the attempt count.
                co_return false;
            }
            const bool changed = co_await state.pairing_rx.changed();
            // A changed pairing gives true; changed() yielding false, the sender gone, gives no
            // value so the relay stops.
            co_return changed ? std::optional<bool>(true) : std::nullopt;
        }
        // A copy is waited on, as in wait_any, and the real receiver is checked on the next pass
        // of the loop.
        auto probe = state.pairing_rx;
        timer.expires_at(deadline);
        auto woken = co_await (timer.async_wait(use_tuple) || probe.changed());
        if (woken.index() == 1 && !std::get<1>(woken)) {
            pairing_gone = true;
        }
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
    // The secret goes in the Authorization header as a bearer value; a value with control
    // characters is refused before any connection.
    const std::string authorization = "Bearer " + pairing.secret;
    if (!valid_header_value(authorization)) {
        co_return unexpected(std::string("failed to parse header value"));
    }
    // The scheme picks the stream type: TLS under the WebSocket for wss, plain TCP for ws.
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
    // The state lives for the whole loop, so the gate, back-off and wait-order generator carry
    // over between sessions.
    LoopState state{config,
                    std::move(pairing_rx),
                    std::move(snapshot_rx),
                    relay_tx,
                    SendGate::create(config.idle_every, config.grace),
                    Backoff(config.backoff_base, config.backoff_max),
                    std::move(seams.extra_roots_pem),
                    seams.long_connection,
                    std::minstd_rand(wait_order_seed())};
    Pairing pairing;
    for (;;) {
        // The pairing is read afresh at each attempt, so a change made while backing off is used
        // by the next session.
        pick_pairing(state.pairing_rx, pairing);
        const Instant started = std::chrono::steady_clock::now();
        auto outcome = co_await run_session(state, pairing);
        if (!outcome) {
            log::warn(log_target, "relay: {}", outcome.error());
        }
        // The relay is reported disconnected after every session, whatever its end, and the viewer
        // count is cleared with it.
        set_relay_connected(state.relay_tx, false);
        // A failed session is handled like a closed one: it backs off before trying again.
        const SessionEnd end = outcome ? *outcome : SessionEnd::Closed;
        if (end == SessionEnd::Stop) {
            co_return;
        }
        if (end == SessionEnd::ReconnectNow) {
            // A pairing change reconnects at once with a fresh back-off, skipping the delay.
            state.backoff.set_attempt(0);
            continue;
        }
        // An attempt that lasted long enough counts as a success.
        if (elapsed(started, std::chrono::steady_clock::now()) >= state.long_connection) {
            state.backoff.set_attempt(0);
        }
        // With base 1 s, attempt 2 and jitter 0.5, the delay is 4 s × 0.75 = 3 s.
        const Duration delay = state.backoff.next(jitter());
        log::info(log_target, "relay: reconnecting in {}", duration_text(delay));
        const std::optional<bool> cut_short = co_await back_off(state, delay);
        // No value means the pairing sender is gone, which ends the loop.
        if (!cut_short) {
            co_return;
        }
        // A pairing change during the wait reconnects at once with the attempt count reset.
        if (*cut_short) {
            state.backoff.set_attempt(0);
        }
    }
}

}  // namespace detail

asio::awaitable<void> run(Config config, channel::Receiver<Pairing> pairing_rx,
                          channel::Receiver<OptionalSnapshot> snapshot_rx,
                          channel::Sender<RelayState>& relay_tx) {
    // Default-constructed seams: the extra roots and long-connection threshold take their default
    // values.
    detail::Seams defaults;
    co_await detail::run_with_seams(std::move(config), std::move(pairing_rx),
                                    std::move(snapshot_rx), relay_tx, std::move(defaults));
}

}  // namespace orvik::relay
