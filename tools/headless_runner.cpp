// A development runner: the core without any window. Builds the configuration from
// the environment, takes the phone-link secret from a file (making one when the file is
// missing), runs the core on a thread pool and writes log events at INFO and above to
// standard error in the log file's line form. Ends on SIGINT or SIGTERM.
//
//   orvik-headless SECRET_FILE
#include <spdlog/sinks/stdout_sinks.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "core/lib.hpp"
#include "core/log.hpp"

namespace {

namespace asio = boost::asio;
constexpr std::string_view target = "orvik_headless";

void log_to_stderr() {
    auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    sink->set_formatter(std::make_unique<orvik::log::LineFormatter>());
    sink->set_level(spdlog::level::info);
    orvik::log::install_sink(std::move(sink));
}

// The stored link, or a new one written to `path` when the file does not exist.
std::optional<orvik::Pairing> load_or_create(const std::filesystem::path& path) {
    if (!std::filesystem::exists(path)) {
        auto pairing = orvik::Pairing::generate();
        std::ofstream out(path, std::ios::trunc);
        out << pairing.secret << '\n';
        if (!out.flush()) {
            std::cerr << "cannot write the secret file " << path << '\n';
            return std::nullopt;
        }
        std::filesystem::permissions(
            path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
        return pairing;
    }
    std::ifstream in(path);
    std::string secret;
    std::getline(in, secret);
    auto pairing = orvik::Pairing::from_secret(secret);
    if (!pairing) {
        std::cerr << "the secret file " << path << " holds no valid secret\n";
    }
    return pairing;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: orvik-headless SECRET_FILE\n";
        return 2;
    }
    log_to_stderr();
    auto pairing = load_or_create(argv[1]);
    if (!pairing) {
        return 1;
    }
    const auto config = orvik::Config::from_env("0.1.0");
    orvik::log::info(target, "core starting, relay {}, link {}", config.relay_url, pairing->id);
    auto core = orvik::build_core(config, std::move(*pairing));
    if (!core) {
        std::cerr << "cannot build the core: " << core.error() << '\n';
        return 1;
    }
    asio::thread_pool pool(2);
    auto handle = std::make_optional(std::move(core->handle));
    asio::co_spawn(asio::make_strand(pool), orvik::run(std::move(core->task)),
                   [](const std::exception_ptr& error) {
                       if (error) {
                           orvik::log::error(target, "core task failed");
                       }
                   });
    asio::signal_set signals(pool, SIGINT, SIGTERM);
    signals.async_wait([&handle](const boost::system::error_code&, int) {
        orvik::log::info(target, "stopping");
        handle.reset();  // dropping the handle ends the core's task
    });
    pool.join();
    return 0;
}
