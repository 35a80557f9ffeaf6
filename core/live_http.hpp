// The live-data GET: one new connection per reading (TCP, TLS, one HTTP/1.1 request),
// run on the awaiting coroutine's own executor, so no request crosses a thread. Every
// client of the process shares one TLS context that verifies nothing; each client
// offers the TLS session of its last reading again on the next one.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "core/expected.hpp"
#include "core/http.hpp"

namespace orvik::live_http {

struct Settings {
    std::chrono::milliseconds connect_timeout{800};  // TCP connection and TLS handshake
    std::chrono::milliseconds total_timeout{1500};   // from the start to the whole answer
    std::size_t max_body_bytes = 0;                  // 0: no limit
};

class Client {
  public:
    // Fails with a description when the process's TLS context cannot be made.
    static Expected<Client, std::string> build(Settings settings);

    // One GET of `url` ("https" or "http", no proxy, no redirects followed). Only a 2xx
    // answer's body is read; a body past the limit fails the request and is read no
    // further. Throws operation_aborted when the awaiting coroutine is cancelled.
    boost::asio::awaitable<Expected<http::Response, std::string>> get(std::string_view url) const;

    // `body` receives the answer's body in place of a new string, so that its buffer
    // can be kept across requests; the returned Response's body is then empty.
    boost::asio::awaitable<Expected<http::Response, std::string>> get_into(std::string_view url,
                                                                           std::string& body) const;

  private:
    struct Resumption;
    // get_into on an executor that runs one handler at a time.
    boost::asio::awaitable<Expected<http::Response, std::string>> request(std::string_view url,
                                                                          std::string& body) const;

    Client(Settings settings, std::shared_ptr<Resumption> resumption)
        : settings_(settings), resumption_(std::move(resumption)) {}

    Settings settings_;
    std::shared_ptr<Resumption> resumption_;  // the last TLS session; shared by copies
};

}  // namespace orvik::live_http
