// The local update server (tests/peers/update_peer.py) and small helpers around it.
#pragma once

#include "tests/support/process.hpp"

#include <gtest/gtest.h>

#include <unistd.h>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orvik::test {

// A fresh temporary folder, removed with its contents when the object goes.
class TempFolder {
  public:
    TempFolder() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "orvik-upd-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
    }
    ~TempFolder() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_file(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// The update server: HTTPS with a certificate the tests trust through the client's
// extra-CA seam, and two minisign keys ("main", "other") made at start.
class UpdateServer {
  public:
    UpdateServer()
        : cert_(folder_.path() / "server.pem"),
          peer_("update_peer.py", {"--cert", cert_.string()}) {}

    int port() const { return peer_.port; }
    const std::filesystem::path& cert() const { return cert_; }
    std::string url(const std::string& path = "/latest.json") const {
        return "https://127.0.0.1:" + std::to_string(port()) + path;
    }

    // Sends one command and returns its answer; request lines that come first are kept.
    std::string ask(const std::string& command) {
        peer_.process.write_line(command);
        for (;;) {
            auto line = peer_.process.read_line(std::chrono::seconds(20));
            if (!line) {
                ADD_FAILURE() << "no answer to " << command;
                return {};
            }
            if (line->starts_with("request ")) {
                requests_.push_back(line->substr(8));
                continue;
            }
            return *line;
        }
    }

    // The text after "<word> " of the answer to `command`.
    std::string value(const std::string& command) {
        auto answer = ask(command);
        const auto space = answer.find(' ');
        return space == std::string::npos ? std::string() : answer.substr(space + 1);
    }

    std::string pubkey(const std::string& key = "main") { return value("pubkey " + key); }

    // Waits for the next request line: "PATH ACCEPT".
    std::optional<std::string> next_request() {
        if (!requests_.empty()) {
            auto first = requests_.front();
            requests_.erase(requests_.begin());
            return first;
        }
        auto line = peer_.process.read_line(std::chrono::seconds(20));
        if (!line || !line->starts_with("request ")) {
            return std::nullopt;
        }
        return line->substr(8);
    }

    // Request lines seen so far, by way of a harmless command.
    std::vector<std::string> requests() {
        ask("http-port");
        auto all = std::move(requests_);
        requests_.clear();
        return all;
    }

  private:
    TempFolder folder_;
    std::filesystem::path cert_;
    Peer peer_;
    std::vector<std::string> requests_;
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
