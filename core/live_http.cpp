#include "core/live_http.hpp"

#include <openssl/ssl.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <charconv>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include "core/tls.hpp"
#include "core/url_target.hpp"

namespace orvik::live_http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

struct SessionFree {
    void operator()(SSL_SESSION* session) const { SSL_SESSION_free(session); }
};
using Session = std::unique_ptr<SSL_SESSION, SessionFree>;

// The process's one TLS client context for live readings: any certificate is accepted
// and no host name is compared, as the game's endpoint has a self-signed certificate.
ssl::context make_context() {
    ssl::context context(ssl::context::tls_client);
    context.set_verify_mode(ssl::verify_none);
    // Sessions are kept by each client itself, not in the context's store.
    SSL_CTX_set_session_cache_mode(context.native_handle(),
                                   SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    return context;
}

// A copy of the connection's current session, made through its serialised form: the
// session object that a TLS 1.3 ticket leaves on the connection is not offered again by
// OpenSSL 3.0 (its ClientHello carries no ticket), while a copy read back from its
// serialised form is. Empty when the session cannot be resumed.
Session resumable_copy(SSL* handle) {
    const Session current(SSL_get1_session(handle));
    if (!current || SSL_SESSION_is_resumable(current.get()) != 1) {
        return {};
    }
    const int size = i2d_SSL_SESSION(current.get(), nullptr);
    if (size <= 0) {
        return {};
    }
    std::vector<unsigned char> der(static_cast<std::size_t>(size));
    unsigned char* out = der.data();
    i2d_SSL_SESSION(current.get(), &out);
    const unsigned char* in = der.data();
    return Session(d2i_SSL_SESSION(nullptr, &in, size));
}

ssl::context& tls_context() {
    static ssl::context context = make_context();
    return context;
}

// True for the executors that never run two handlers at once: the strands the core and
// the shell run their tasks on.
bool serialised(const asio::any_io_executor& executor) {
    return executor.target<asio::strand<asio::thread_pool::executor_type>>() != nullptr ||
           executor.target<asio::strand<asio::io_context::executor_type>>() != nullptr ||
           executor.target<asio::strand<asio::any_io_executor>>() != nullptr;
}

}  // namespace

// The session of the client's last reading, offered again on its next connection.
struct Client::Resumption {
    std::mutex lock;
    Session last;

    void offer(SSL* handle) {
        std::lock_guard guard(lock);
        if (last) {
            SSL_set_session(handle, last.get());
        }
    }

    void keep(SSL* handle) {
        Session session = resumable_copy(handle);
        if (session) {
            std::lock_guard guard(lock);
            last = std::move(session);
        }
    }
};

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

using TlsStream = ssl::stream<beast::tcp_stream>;

using url_target::Target;

// Where to connect, from the live-data URL.
Expected<Target, std::string> parse_target(std::string_view text) {
    const auto parsed = boost::urls::parse_absolute_uri(text);
    if (!parsed) {
        return unexpected(std::string("URL rejected: ") + parsed.error().message());
    }
    return url_target::target_of(*parsed, url_target::web);
}

std::string failure(std::string_view what, const error_code& ec) {
    if (ec == beast::error::timeout) {
        return std::string(what) + ": timed out";
    }
    return std::string(what) + ": " + ec.message();
}

// The TCP connection, made before `deadline`. An address connects at once; only a host
// name goes through the resolver.
asio::awaitable<error_code> connect_to(beast::tcp_stream& stream, const Target& target,
                                       Clock::time_point deadline) {
    error_code not_address;
    const auto address = asio::ip::make_address(target.host, not_address);
    stream.expires_at(deadline);
    if (!not_address) {
        std::uint16_t port = 0;
        const auto [end, ec] =
            std::from_chars(target.port.data(), target.port.data() + target.port.size(), port);
        if (ec != std::errc() || end != target.port.data() + target.port.size()) {
            co_return error_code(asio::error::invalid_argument);
        }
        auto [connect_ec] = co_await stream.async_connect(tcp::endpoint(address, port), use_tuple);
        co_return connect_ec;
    }
    using namespace asio::experimental::awaitable_operators;
    auto executor = co_await asio::this_coro::executor;
    tcp::resolver resolver(executor);
    asio::steady_timer timer(executor, deadline);
    auto resolved = co_await (resolver.async_resolve(target.host, target.port, use_tuple) ||
                              timer.async_wait(use_tuple));
    if (resolved.index() == 1) {
        co_return error_code(beast::error::timeout);
    }
    auto [resolve_ec, endpoints] = std::get<0>(std::move(resolved));
    if (resolve_ec) {
        co_return resolve_ec;
    }
    auto [connect_ec, endpoint] = co_await stream.async_connect(endpoints, use_tuple);
    co_return connect_ec;
}

// connect_to, then no delay for small writes: the request is written whole at once.
asio::awaitable<error_code> open(beast::tcp_stream& stream, const Target& target,
                                 Clock::time_point deadline) {
    const error_code ec = co_await connect_to(stream, target, deadline);
    if (!ec) {
        error_code ignored;
        stream.socket().set_option(tcp::no_delay(true), ignored);
    }
    co_return ec;
}

using Parser = bhttp::response_parser<bhttp::string_body>;

// A 1xx answer other than 101 is interim: the final answer follows it.
bool interim(unsigned status) {
    return status >= 100 && status <= 199 && status != 101;
}

std::string too_large(const Settings& settings) {
    return "the answer's body is larger than " + std::to_string(settings.max_body_bytes) + " bytes";
}

// Reads answer headers until the final answer's, which `parser` then holds.
template <class Stream>
asio::awaitable<Expected<Ok, std::string>> read_final_header(Stream& stream,
                                                             beast::flat_buffer& buffer,
                                                             std::optional<Parser>& parser,
                                                             const Settings& settings) {
    do {
        parser.emplace();
        if (settings.max_body_bytes != 0) {
            parser->body_limit(settings.max_body_bytes);  // also refuses a longer announced length
        } else {
            parser->body_limit(boost::none);
        }
        auto [ec, bytes] = co_await bhttp::async_read_header(stream, buffer, *parser, use_tuple);
        if (ec == bhttp::error::body_limit) {
            co_return unexpected(too_large(settings));
        }
        if (ec) {
            co_return unexpected(failure("read failed", ec));
        }
    } while (interim(parser->get().result_int()));
    co_return Ok{};
}

// The GET and its answer; the body, for a 2xx status only, lands in `body`.
template <class Stream>
asio::awaitable<Expected<http::Response, std::string>> exchange(Stream& stream,
                                                                const Target& target,
                                                                const Settings& settings,
                                                                std::string& body) {
    bhttp::request<bhttp::empty_body> request{bhttp::verb::get, target.path, 11};
    request.set(bhttp::field::host, target.host_port);
    auto [write_ec, written] = co_await bhttp::async_write(stream, request, use_tuple);
    if (write_ec) {
        co_return unexpected(failure("send failed", write_ec));
    }
    beast::flat_buffer buffer;
    std::optional<Parser> parser;
    auto header = co_await read_final_header(stream, buffer, parser, settings);
    if (!header) {
        co_return unexpected(std::move(header.error()));
    }
    const long status = static_cast<long>(parser->get().result_int());
    if (status < 200 || status > 299) {
        co_return http::Response{status, {}};  // the body is never read
    }
    body.clear();
    std::swap(parser->get().body(), body);  // the caller's buffer receives the body
    auto [read_ec, read_bytes] = co_await bhttp::async_read(stream, buffer, *parser, use_tuple);
    if (read_ec == ssl::error::stream_truncated && parser->need_eof()) {
        read_ec = {};
        parser->put_eof(read_ec);  // a body that ends with the connection
    }
    std::swap(parser->get().body(), body);
    if (read_ec == bhttp::error::body_limit) {
        co_return unexpected(too_large(settings));
    }
    if (read_ec) {
        co_return unexpected(failure("read failed", read_ec));
    }
    co_return http::Response{status, {}};
}

}  // namespace

Expected<Client, std::string> Client::build(Settings settings) {
    install_tls_provider();
    try {
        tls_context();
    } catch (const boost::system::system_error& e) {
        return unexpected(std::string("could not create the TLS context: ") + e.what());
    }
    return Client(settings, std::make_shared<Resumption>());
}

asio::awaitable<Expected<http::Response, std::string>> Client::get(std::string_view url) const {
    std::string body;
    auto answer = co_await get_into(url, body);
    if (answer) {
        answer->body = std::move(body);
    }
    co_return answer;
}

asio::awaitable<Expected<http::Response, std::string>> Client::get_into(std::string_view url,
                                                                        std::string& body) const {
    auto executor = co_await asio::this_coro::executor;
    if (serialised(executor)) {
        auto answer = co_await request(url, body);
        co_return answer;
    }
    // A stream's time-out handler and its operations must not run at the same time.
    std::optional<Expected<http::Response, std::string>> answer;
    auto on_strand = [&]() -> asio::awaitable<void> { answer = co_await request(url, body); };
    co_await asio::co_spawn(asio::make_strand(executor), on_strand, asio::use_awaitable);
    co_return std::move(*answer);
}

asio::awaitable<Expected<http::Response, std::string>> Client::request(std::string_view url,
                                                                       std::string& body) const {
    const Clock::time_point start = Clock::now();
    const Clock::time_point end = start + settings_.total_timeout;
    const Clock::time_point connected_by = std::min(end, start + settings_.connect_timeout);
    auto target = parse_target(url);
    if (!target) {
        co_return unexpected(std::move(target.error()));
    }
    auto executor = co_await asio::this_coro::executor;
    if (!target->tls) {
        beast::tcp_stream stream(executor);
        if (const error_code ec = co_await open(stream, *target, connected_by)) {
            co_return unexpected(failure("connect failed", ec));
        }
        stream.expires_at(end);
        auto answer = co_await exchange(stream, *target, settings_, body);
        co_return answer;
    }
    TlsStream stream(executor, tls_context());
    if (const error_code ec = co_await open(stream.next_layer(), *target, connected_by)) {
        co_return unexpected(failure("connect failed", ec));
    }
    error_code not_address;
    asio::ip::make_address(target->host, not_address);
    if (not_address) {
        SSL_set_tlsext_host_name(stream.native_handle(), target->host.c_str());  // SNI
    }
    resumption_->offer(stream.native_handle());
    auto [handshake_ec] = co_await stream.async_handshake(ssl::stream_base::client, use_tuple);
    if (handshake_ec) {
        co_return unexpected(failure("TLS handshake failed", handshake_ec));
    }
    stream.next_layer().expires_at(end);
    auto answer = co_await exchange(stream, *target, settings_, body);
    // Read after the answer: a TLS 1.3 server hands out its session after the handshake.
    resumption_->keep(stream.native_handle());
    co_return answer;
}

}  // namespace orvik::live_http
