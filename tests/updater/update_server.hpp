// The local update server (tests/peers/update_peer.py) and small helpers around it.
#pragma once

#include "tests/support/process.hpp"
#include "tests/support/session.hpp"
#include "tests/support/temp_folder.hpp"

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstddef>
#include <exception>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvik::test {

// The update server: HTTPS with a certificate the tests trust through the client's
// extra-CA seam, and two minisign keys ("main", "other") made at start. Its files live in
// a folder of the test's, removed when the server goes. `options` go to the peer as they
// are (e.g. "--key", "NAME=PREFIX" for a key made beforehand).
class UpdateServer {
  public:
    explicit UpdateServer(const std::vector<std::string>& options = {})
        : cert_(folder_.path() / "cert.pem"), peer_("update_peer.py", arguments(options)) {}

    int port() const { return peer_.port; }
    const std::filesystem::path& cert() const { return cert_; }
    std::string url(const std::string& path = "/latest.json") const {
        return "https://127.0.0.1:" + std::to_string(port()) + path;
    }

    // Sends one command and returns its acknowledgement, "ok <command>"; empty (and a
    // test failure) when the peer refuses it or stays silent.
    std::string ask(const std::string& command) {
        const std::string ok = "ok " + command;
        return sent(command, [&](const std::string& line) { return line == ok; }).value_or("");
    }

    // The value the peer prints for `command`, on the line "<command name> <value>".
    std::string value(const std::string& command) {
        const std::string name = command.substr(0, command.find(' ')) + " ";
        const auto line = sent(command, [&](const std::string& l) { return starts_with(l, name); });
        if (!line) {
            ADD_FAILURE() << "no value for " << command;
            return {};
        }
        return line->substr(name.size());
    }

    std::string pubkey(const std::string& key = "main") { return value("pubkey " + key); }

    // Waits for the next request line not yet taken: "PATH ACCEPT".
    std::optional<std::string> next_request(std::chrono::milliseconds wait = kWait) {
        const auto at = peer_.wait_for(is_request, next_request_, wait);
        if (!at) {
            return std::nullopt;
        }
        next_request_ = *at + 1;
        return peer_.lines()[*at].substr(kRequest.size());
    }

    // The request lines not yet taken. The server prints each before it answers, so a
    // harmless command's acknowledgement comes after those of every answered request.
    std::vector<std::string> requests() {
        ask("http-port");
        const auto lines = peer_.lines();
        std::vector<std::string> found;
        for (auto i = next_request_; i < lines.size(); ++i) {
            if (is_request(lines[i])) {
                found.push_back(lines[i].substr(kRequest.size()));
            }
        }
        next_request_ = lines.size();
        return found;
    }

  private:
    static constexpr std::chrono::seconds kWait{20};
    static constexpr std::string_view kRequest = "request ";

    static bool is_request(const std::string& line) { return starts_with(line, kRequest); }

    std::vector<std::string> arguments(const std::vector<std::string>& options) const {
        std::vector<std::string> all{"--folder", folder_.path().string()};
        all.insert(all.end(), options.begin(), options.end());
        return all;
    }

    // Sends `command`, waits for its acknowledgement, and returns the first line printed
    // since that satisfies `match`.
    std::optional<std::string> sent(const std::string& command, const Peer::Match& match) {
        const auto from = peer_.count();
        peer_.command(command, kWait);
        const auto at = peer_.wait_for(match, from, std::chrono::milliseconds(0));
        if (!at) {
            return std::nullopt;
        }
        return peer_.lines()[*at];
    }

    TempFolder folder_;
    std::filesystem::path cert_;
    Peer peer_;
    std::size_t next_request_ = 0;
};

template <class T>
boost::asio::awaitable<void> store_result(boost::asio::awaitable<T> task, std::optional<T>& out) {
    out.emplace(co_await std::move(task));
}

// Runs an awaitable on its own I/O context to its end; rethrows its exception.
inline void run_to_end(boost::asio::awaitable<void> task) {
    boost::asio::io_context io;
    std::exception_ptr failure;
    boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) { failure = e; });
    io.run();
    if (failure) {
        std::rethrow_exception(failure);
    }
}

template <class T>
T run_to_end(boost::asio::awaitable<T> task) {
    std::optional<T> result;
    run_to_end(store_result(std::move(task), result));
    return std::move(*result);
}

template <class T>
boost::asio::awaitable<void> fulfil(boost::asio::awaitable<T> task,
                                    std::shared_ptr<std::promise<T>> promise) {
    promise->set_value(co_await std::move(task));
}

// Starts an awaitable on `executor`; its result or exception arrives in the future.
template <class Executor, class T>
std::future<T> spawn_future(const Executor& executor, boost::asio::awaitable<T> task) {
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    boost::asio::co_spawn(executor, fulfil(std::move(task), promise),
                          [promise](const std::exception_ptr& e) {
                              if (e) {
                                  promise->set_exception(e);
                              }
                          });
    return future;
}

}  // namespace orvik::test
