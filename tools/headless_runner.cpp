// A development runner: the core without any window. Builds the configuration from
// the environment, takes the phone-link secret from a file (making one, readable by
// the owner alone, when the file is missing; refusing one that others can read), runs
// the core on a thread pool and writes log events at INFO and above to standard error
// in the log file's line form. Ends on SIGINT or SIGTERM.
//
//   orvik-headless [--poll-every-ms N] SECRET_FILE
//
// --poll-every-ms is for development only (benchmarks): it replaces the live poll
// period taken from the configuration.
#include <fcntl.h>
#include <malloc.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/lib.hpp"
#include "core/log.hpp"
#include "core/task_end.hpp"
#include "core/version.hpp"

namespace {

namespace asio = boost::asio;
constexpr std::string_view target = "orvik_headless";

void log_to_stderr() {
    auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    sink->set_formatter(std::make_unique<orvik::log::LineFormatter>());
    sink->set_level(spdlog::level::info);
    orvik::log::install_sink(std::move(sink));
}

// A new link whose secret is written to `path`, a file made here for the owner alone:
// created exclusively with mode 0600, so it is never readable by others, not even for
// a moment, and an existing file is never written over.
std::optional<orvik::Pairing> create_secret_file(const std::filesystem::path& path) {
    auto pairing = orvik::Pairing::generate();
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        std::cerr << "cannot create the secret file " << path << ": " << std::strerror(errno)
                  << '\n';
        return std::nullopt;
    }
    const std::string line = pairing.secret + '\n';
    const bool written = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    const bool closed = ::close(fd) == 0;
    if (!written || !closed) {
        std::cerr << "cannot write the secret file " << path << '\n';
        return std::nullopt;
    }
    return pairing;
}

// The link stored in `path`; refused when others than the owner may read the file.
std::optional<orvik::Pairing> read_secret_file(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat info {};
    if (fd < 0 || ::fstat(fd, &info) != 0) {
        std::cerr << "cannot read the secret file " << path << ": " << std::strerror(errno) << '\n';
        if (fd >= 0) {
            ::close(fd);
        }
        return std::nullopt;
    }
    if ((info.st_mode & (S_IRGRP | S_IROTH)) != 0) {
        ::close(fd);
        std::cerr << "the secret file " << path
                  << " can be read by other users; refusing to use it (make it owner-only, "
                     "e.g. chmod 600)\n";
        return std::nullopt;
    }
    std::string text(80, '\0');
    const auto got = ::read(fd, text.data(), text.size());
    ::close(fd);
    text.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    const std::string secret = text.substr(0, text.find('\n'));
    auto pairing = orvik::Pairing::from_secret(secret);
    if (!pairing) {
        std::cerr << "the secret file " << path << " holds no valid secret\n";
    }
    return pairing;
}

// The stored link, or a new one written to `path` when the file does not exist.
std::optional<orvik::Pairing> load_or_create(const std::filesystem::path& path) {
    std::error_code ec;
    if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec))) {
        return create_secret_file(path);
    }
    return read_secret_file(path);
}

struct Arguments {
    std::string secret_file;
    std::optional<std::chrono::milliseconds> poll_every;
};

constexpr std::string_view usage =
    "usage: orvik-headless [--poll-every-ms N] SECRET_FILE\n"
    "  --poll-every-ms N  development only: poll the live data every N ms (N >= 1)\n"
    "                     instead of the configured period\n";

std::optional<std::chrono::milliseconds> positive_ms(std::string_view text) {
    std::uint32_t value = 0;
    const auto* end = text.data() + text.size();
    const auto [ptr, error] = std::from_chars(text.data(), end, value);
    if (error != std::errc{} || ptr != end || value == 0) {
        return std::nullopt;
    }
    return std::chrono::milliseconds(value);
}

std::optional<Arguments> parse_arguments(int argc, char** argv) {
    const std::vector<std::string_view> args(argv + 1, argv + argc);
    Arguments parsed;
    std::size_t i = 0;
    if (args.size() == 3 && args[0] == "--poll-every-ms") {
        parsed.poll_every = positive_ms(args[1]);
        if (!parsed.poll_every) {
            return std::nullopt;
        }
        i = 2;
    }
    if (args.size() != i + 1) {
        return std::nullopt;
    }
    parsed.secret_file = std::string(args[i]);
    return parsed;
}

// Every reading frees and allocates again about the same memory: keep it in the heap
// rather than handing it back to the system and faulting it in again two seconds later.
void keep_heap() {
    constexpr int kept = 4 * 1024 * 1024;
    mallopt(M_TRIM_THRESHOLD, kept);
    mallopt(M_MMAP_THRESHOLD, kept);
}

}  // namespace

int main(int argc, char** argv) {
    keep_heap();
    const auto args = parse_arguments(argc, argv);
    if (!args) {
        std::cerr << usage;
        return 2;
    }
    log_to_stderr();
    auto pairing = load_or_create(args->secret_file);
    if (!pairing) {
        return 1;
    }
    auto config = orvik::Config::from_env(std::string(orvik::version));
    if (args->poll_every) {
        config.poll_every = *args->poll_every;
    }
    orvik::log::info(target, "core starting, relay {}, link {}", config.relay_url, pairing->id);
    auto core = orvik::build_core(config, std::move(*pairing));
    if (!core) {
        std::cerr << "cannot build the core: " << core.error() << '\n';
        return 1;
    }
    // One thread: the core's strand never changes threads, and nothing else runs here.
    asio::thread_pool pool(1);
    auto handle = std::make_optional(std::move(core->handle));
    asio::co_spawn(asio::make_strand(pool), orvik::run(std::move(core->task)),
                   orvik::on_failure([](const std::string& what) {
                       orvik::log::error(target, "core task failed: {}", what);
                   }));
    asio::signal_set signals(pool, SIGINT, SIGTERM);
    signals.async_wait([&handle](const boost::system::error_code&, int) {
        orvik::log::info(target, "stopping");
        handle.reset();  // dropping the handle ends the core's task
    });
    pool.join();
    return 0;
}
