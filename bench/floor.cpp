// The floor: the least work a reading needs, to compare the core with. One thread runs
// one loop that, every period, opens a new TCP connection and TLS handshake (one TLS
// context, the last session resumed), sends the GET, reads the answer, parses it,
// converts it and sends the snapshot over one WebSocket to the relay (an idle message
// every tenth reading without one). Runs until SIGINT or SIGTERM, then prints its
// reading count to standard output.
//
//   orvik-floor LIVE_URL RELAY_WS_BASE_URL [PERIOD_MS]
#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json/monotonic_resource.hpp>
#include <boost/url/parse.hpp>
#include <chrono>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "core/live.hpp"
#include "core/pairing.hpp"
#include "core/relay.hpp"
#include "core/task_end.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
// Completes with a tuple of the error code and results instead of throwing, so get() turns each
// network failure into a false reading rather than an exception that would end run().
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Deleter for the stored resumable session, so replacing or dropping it releases the OpenSSL
// reference the pointer holds.
struct SessionFree {
    void operator()(SSL_SESSION* s) const { SSL_SESSION_free(s); }
};

// State carried across readings: the endpoint, host and path set once in main, the TLS context
// every connection shares, the session to offer next, a body string reused between readings, a
// parse buffer, and the counters run() updates.
struct Floor {
    tcp::endpoint game;
    std::string host_port;
    std::string path;
    ssl::context tls{ssl::context::tls_client};
    std::unique_ptr<SSL_SESSION, SessionFree> session;
    std::string body;
    // 512 * 1024 bytes handed to a fresh monotonic_resource on every reading, so each parsed
    // document is built in these same bytes.
    std::vector<unsigned char> arena = std::vector<unsigned char>(std::size_t{512} * 1024);
    // Incremented on every period, whether or not the period produced a snapshot; main prints it
    // after the loop stops.
    long readings = 0;
    // Counts readings without a snapshot; the value before the increment decides the idle message,
    // so the 1st, 11th, 21st of them send one.
    long without_snapshot = 0;
};

// One reading: the body of a 2xx answer in `floor.body`, or false.
asio::awaitable<bool> get(Floor& floor) {
    auto executor = co_await asio::this_coro::executor;
    // A new stream on every call, giving a new TCP connection and handshake; it closes when the
    // coroutine ends.
    ssl::stream<tcp::socket> stream(executor, floor.tls);
    auto [connect_ec] = co_await stream.next_layer().async_connect(floor.game, use_tuple);
    if (connect_ec) {
        co_return false;
    }
    // The session must be attached before the handshake to be offered; on the first reading none
    // is stored and a full handshake runs.
    if (floor.session) {
        SSL_set_session(stream.native_handle(), floor.session.get());
    }
    auto [handshake_ec] = co_await stream.async_handshake(ssl::stream_base::client, use_tuple);
    if (handshake_ec) {
        co_return false;
    }
    // A GET with only a Host header; 11 is Beast's encoding of HTTP/1.1.
    bhttp::request<bhttp::empty_body> request{bhttp::verb::get, floor.path, 11};
    request.set(bhttp::field::host, floor.host_port);
    auto [write_ec, written] = co_await bhttp::async_write(stream, request, use_tuple);
    beast::flat_buffer buffer;
    bhttp::response_parser<bhttp::string_body> parser;
    auto [header_ec, header_n] =
        co_await bhttp::async_read_header(stream, buffer, parser, use_tuple);
    // The write error is tested together with the header read, so one test covers both;
    // result_int() / 100 turns 200 to 299 into 2, while a 304 gives 3 and is refused before any
    // body is read.
    if (write_ec || header_ec || parser.get().result_int() / 100 != 2) {
        co_return false;
    }
    floor.body.clear();
    std::swap(parser.get().body(), floor.body);
    auto [read_ec, read_n] = co_await bhttp::async_read(stream, buffer, parser, use_tuple);
    std::swap(parser.get().body(), floor.body);
    // Kept through its serialised form, which OpenSSL 3.0 offers again (see live_http).
    if (SSL_SESSION* current = SSL_get1_session(stream.native_handle())) {
        unsigned char der[8192];
        unsigned char* out = der;
        // A null output pointer only measures the encoded length.
        const int size = i2d_SSL_SESSION(current, nullptr);
        // A session whose encoding exceeds the 8192-byte buffer is not kept, and the previous one
        // stays.
        if (size > 0 && size <= static_cast<int>(sizeof der)) {
            i2d_SSL_SESSION(current, &out);
            const unsigned char* in = der;
            // A failed decode stores null, so the next reading does a full handshake.
            floor.session.reset(d2i_SSL_SESSION(nullptr, &in, size));
        }
        SSL_SESSION_free(current);
    }
    // The session is updated even when the body read failed; only the read result decides the
    // reading.
    co_return !read_ec;
}

// Reads and discards every relay message so incoming frames, control frames included, keep being
// processed. It ends on the first read error.
template <class Ws>
asio::awaitable<void> drain(Ws& ws) {
    beast::flat_buffer buffer;
    for (;;) {
        auto [ec, n] = co_await ws.async_read(buffer, use_tuple);
        if (ec) {
            co_return;
        }
        // Consuming everything keeps the buffer from growing across messages.
        buffer.consume(buffer.size());
    }
}

asio::awaitable<void> run(Floor& floor, std::string relay_base, std::chrono::milliseconds period) {
    auto executor = co_await asio::this_coro::executor;
    // A fresh pairing on each run: its id forms the relay path and its secret goes into the
    // upgrade request's bearer header.
    const auto pairing = orvik::Pairing::generate();
    const std::string relay_url = relay_base + "/ws/pc/" + pairing.id;
    // value() throws on a malformed URL; the exception reaches the completion handler in main,
    // which prints it and stops.
    const auto url = boost::urls::parse_uri(relay_url).value();
    beast::websocket::stream<tcp::socket> ws(executor);
    tcp::resolver resolver(executor);
    const auto endpoints =
        co_await resolver.async_resolve(url.host(), url.port(), asio::use_awaitable);
    co_await asio::async_connect(ws.next_layer(), endpoints, asio::use_awaitable);
    ws.set_option(beast::websocket::stream_base::decorator(
        [auth = "Bearer " + pairing.secret](beast::websocket::request_type& r) {
            r.set("authorization", auth);
        }));
    co_await ws.async_handshake(std::string(url.encoded_host_and_port()),
                                std::string(url.encoded_path()), asio::use_awaitable);
    ws.text(true);
    // The drain reads while the loop below writes, both on the one thread; ws stays valid because
    // this loop never returns normally.
    asio::co_spawn(executor, drain(ws), asio::detached);

    asio::steady_timer timer(executor);
    // Deadlines advance from the start by whole periods. With 2000 ms and a reading that takes
    // 2500 ms, the next deadline is already past, so the timer fires at once rather than shifting
    // the schedule.
    auto due = std::chrono::steady_clock::now();
    for (;;) {
        timer.expires_at(due);
        co_await timer.async_wait(asio::use_awaitable);
        due += period;
        ++floor.readings;
        std::optional<orvik::Snapshot> snapshot;
        if (co_await get(floor)) {
            // Recreated over the same bytes each reading; the parsed document must not outlive
            // this block.
            boost::json::monotonic_resource arena(floor.arena.data(), floor.arena.size());
            const auto doc = orvik::live::parse_reading(floor.body, &arena);
            if (doc) {
                snapshot = orvik::live::frame_from_value(*doc, std::nullopt);
            }
        }
        std::string text;
        if (snapshot) {
            text = orvik::relay::snapshot_text("floor", orvik::relay::unix_millis(), *snapshot);
        } else if (floor.without_snapshot++ % 10 == 0) {
            text = orvik::relay::idle_text("floor");
        }
        // Empty text means no snapshot and no idle turn, so nothing is written; a failed write
        // throws and ends run().
        if (!text.empty()) {
            co_await ws.async_write(asio::buffer(text), asio::use_awaitable);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Exit code 2 for a wrong argument count.
    if (argc < 3 || argc > 4) {
        std::cerr << "usage: orvik-floor LIVE_URL RELAY_WS_BASE_URL [PERIOD_MS]\n";
        return 2;
    }
    const auto live = boost::urls::parse_uri(argv[1]).value();
    // std::stol throws on a non-numeric period before the loop starts; without a third argument
    // the period is 2000 ms.
    const std::chrono::milliseconds period(argc == 4 ? std::stol(argv[3]) : 2000);
    Floor floor;
    floor.tls.set_verify_mode(ssl::verify_none);
    // No internal store: OpenSSL keeps no sessions itself, so resumption rests on the copy get()
    // keeps in floor.session.
    SSL_CTX_set_session_cache_mode(floor.tls.native_handle(),
                                   SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    // make_address does not resolve names, so the host must be an IP literal, and the port must be
    // explicit because std::stoi throws on an empty one.
    floor.game = tcp::endpoint(asio::ip::make_address(live.host_address()),
                               static_cast<unsigned short>(std::stoi(std::string(live.port()))));
    floor.host_port = std::string(live.encoded_host_and_port());
    floor.path = std::string(live.encoded_path());

    // Hint 1: a single thread runs the loop, the drain and the signal handler, so Floor is shared
    // without locking.
    asio::io_context io(1);
    asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&](const boost::system::error_code&, int) { io.stop(); });
    // run() never returns normally, so this handler acts only on an exception.
    asio::co_spawn(io, run(floor, argv[2], period), [&](const std::exception_ptr& e) {
        if (e) {
            std::cerr << "floor failed: " << orvik::exception_text(e) << '\n';
            io.stop();
        }
    });
    io.run();
    std::cout << floor.readings << " readings\n";
    return 0;
}
