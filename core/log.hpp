// The logging facade: an event with a level, a target (the module path, such as
// "orvik_core::relay") and a message. Events go to the one process-wide sink once it
// is installed and are discarded before that.
#pragma once

#include <fmt/format.h>

#include <spdlog/formatter.h>
#include <spdlog/sinks/sink.h>
#include <memory>
#include <string_view>

namespace orvik::log {

enum class Level { Trace, Debug, Info, Warn, Error };

// Hands one event to the installed sink, if any; never fails.
void emit(Level level, std::string_view target, std::string_view message);

// Installs the process-wide sink; false (and nothing changes) when one is installed.
bool install_sink(std::shared_ptr<spdlog::sinks::sink> sink);

// True once a process-wide sink is installed.
bool sink_installed();

// Removes the process-wide sink; later events are discarded. For tests and tools.
void remove_sink();

// The log line form: "2025-03-01T09:15:02.123456Z  INFO target: message\n".
class LineFormatter final : public spdlog::formatter {
  public:
    void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override;
    std::unique_ptr<spdlog::formatter> clone() const override;
};

template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    emit(Level::Debug, target, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    emit(Level::Info, target, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    emit(Level::Warn, target, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    emit(Level::Error, target, fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace orvik::log
