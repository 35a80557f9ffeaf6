/*
 * Keeps one process-wide spdlog sink in an atomic shared pointer and formats lines for any sink
 * that uses LineFormatter. emit converts the facade's Level to spdlog's, asks the sink whether
 * that level passes, builds a log_msg from the target and message and writes it, swallowing any
 * exception. install_sink succeeds only while no sink is set, and remove_sink empties the slot
 * again.
 */
#include "core/log.hpp"

#include <spdlog/details/log_msg.h>
#include <atomic>
#include <chrono>
#include <ctime>

namespace orvik::log {
namespace {

// The one process-wide sink; empty until installed.
std::atomic<std::shared_ptr<spdlog::sinks::sink>>& process_sink() {
    // A function-local static is built on first use, so emit needs no set-up call before it.
    static std::atomic<std::shared_ptr<spdlog::sinks::sink>> sink;
    return sink;
}

spdlog::level::level_enum to_spdlog(Level level) {
    switch (level) {
        case Level::Trace:
            return spdlog::level::trace;
        case Level::Debug:
            return spdlog::level::debug;
        case Level::Info:
            return spdlog::level::info;
        case Level::Warn:
            return spdlog::level::warn;
        case Level::Error:
            return spdlog::level::err;
    }
    // Reached only for a value outside the five enumerators; such a level is treated as an error.
    return spdlog::level::err;
}

std::string_view level_text(spdlog::level::level_enum level) {
    switch (level) {
        case spdlog::level::trace:
            return "TRACE";
        case spdlog::level::debug:
            return "DEBUG";
        case spdlog::level::info:
            // Padded to five characters so the names line up; every other spdlog level, critical
            // included, prints as ERROR.
            return " INFO";
        case spdlog::level::warn:
            return " WARN";
        default:
            return "ERROR";
    }
}

void append_time(std::chrono::system_clock::time_point when, spdlog::memory_buf_t& dest) {
    using namespace std::chrono;
    const auto since_epoch = duration_cast<microseconds>(when.time_since_epoch());
    auto secs = duration_cast<seconds>(since_epoch);
    auto micros = (since_epoch - secs).count();
    // duration_cast truncates toward zero, so an instant before 1970 leaves a negative remainder;
    // borrowing a second keeps micros in 0..999999, e.g. -0.25 s becomes -1 s and 750000 µs,
    // printed as 1969-12-31T23:59:59.750000Z.
    if (micros < 0) {
        micros += 1'000'000;
        secs -= seconds(1);
    }
    const std::time_t t = secs.count();
    std::tm tm{};
    if (gmtime_r(&t, &tm) == nullptr) {
        fmt::format_to(std::back_inserter(dest), "<unknown time>");
        return;
    }
    fmt::format_to(std::back_inserter(dest), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z",
                   tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                   micros);
}

}  // namespace

void emit(Level level, std::string_view target, std::string_view message) {
    // The local copy of the pointer keeps the sink alive for this call even if remove_sink runs
    // meanwhile.
    const auto sink = process_sink().load();
    if (!sink) {
        return;
    }
    const auto spd_level = to_spdlog(level);
    if (!sink->should_log(spd_level)) {
        return;
    }
    const spdlog::details::log_msg msg(spdlog::string_view_t(target.data(), target.size()),
                                       spd_level,
                                       spdlog::string_view_t(message.data(), message.size()));
    try {
        sink->log(msg);
    } catch (...) {
        // A line that cannot be written is lost; the program goes on.
    }
}

bool install_sink(std::shared_ptr<spdlog::sinks::sink> sink) {
    std::shared_ptr<spdlog::sinks::sink> none;
    return process_sink().compare_exchange_strong(none, std::move(sink));
}

bool sink_installed() {
    return process_sink().load() != nullptr;
}

void remove_sink() {
    process_sink().store(nullptr);
}

// Time, level and target are each followed by one separator, so " INFO" gives two spaces after the
// time and one-space levels like DEBUG give one.
void LineFormatter::format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) {
    append_time(msg.time, dest);
    dest.push_back(' ');
    const auto level = level_text(msg.level);
    dest.append(level.data(), level.data() + level.size());
    dest.push_back(' ');
    dest.append(msg.logger_name.data(), msg.logger_name.data() + msg.logger_name.size());
    dest.append(std::string_view(": "));
    dest.append(msg.payload.data(), msg.payload.data() + msg.payload.size());
    dest.push_back('\n');
}

std::unique_ptr<spdlog::formatter> LineFormatter::clone() const {
    return std::make_unique<LineFormatter>();
}

}  // namespace orvik::log
