// HTTP GET on libcurl, awaitable from Asio coroutines. One I/O thread per execution
// context drives every transfer; a cancelled awaiter abandons its transfer at once.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "core/expected.hpp"

namespace orvik::http {

struct ClientSettings {
    bool verify_tls = true;  // peer certificate and host name, against the system store
    bool use_proxy = true;   // false: the system's proxy settings are ignored
    long max_redirects = 0;  // 0: a redirect answer is the answer
    // A redirect to any scheme but https fails the request.
    bool https_redirects_only = false;
    std::chrono::milliseconds connect_timeout{0};  // 0: the library's default
    std::chrono::milliseconds total_timeout{0};    // 0: none
    // 0: none; a longer body fails the request and is read no further.
    std::size_t max_body_bytes = 0;
    std::vector<std::string> headers{};  // request headers, "Name: value" each
    // Tests only: a PEM file of certificates trusted besides the system store.
    std::string extra_ca_file{};
};

// What to do with an answer's body. The final answer is the first one that is neither
// an interim 1xx nor a redirect that the client follows.
enum class Body {
    Discard,    // never read: the transfer stops once the final answer's headers are in
    ReadOn2xx,  // read whole for a 2xx status; any other status stops at the headers
};

struct Response {
    long status = 0;
    std::string body;
    std::string url{};  // the URL that gave the final answer, after any redirects
};

// A configured client. Every request opens its own connection; none is kept or shared.
class Client {
  public:
    // Checks that the library accepts the settings; the error is its description.
    static Expected<Client, std::string> build(ClientSettings settings);

    const ClientSettings& settings() const { return settings_; }

    // One GET; fails with a description when no answer arrives. Throws
    // operation_aborted when the awaiting coroutine is cancelled.
    boost::asio::awaitable<Expected<Response, std::string>> get(std::string url, Body body) const;

  private:
    explicit Client(ClientSettings settings) : settings_(std::move(settings)) {}
    ClientSettings settings_;
};

}  // namespace orvik::http
