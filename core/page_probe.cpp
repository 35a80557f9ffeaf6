// The page probe, apart from the rest of the front door: it alone of the core's run-time
// parts uses libcurl, so a program that never probes a page links without it.
#include <chrono>

#include "core/http.hpp"
#include "core/lib.hpp"

namespace orvik {

using namespace std::chrono_literals;

boost::asio::awaitable<bool> page_reachable(std::string_view url) {
    install_tls_provider();
    auto client = http::Client::build(http::ClientSettings{
        .verify_tls = true,
        .use_proxy = true,
        .max_redirects = 10,
        .connect_timeout = {},
        .total_timeout = 6s,
        .max_body_bytes = 0,
    });
    if (!client) {
        co_return false;
    }
    const auto answer = co_await client->get(std::string(url), http::Body::Discard);
    co_return answer && answer->status >= 200 && answer->status <= 299;
}

}  // namespace orvik
