// Captures log events for a test: installed as the process-wide sink while alive.
#pragma once

#include <spdlog/sinks/base_sink.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/log.hpp"

namespace orvik::test {

// The level, the logger name as target, and the raw payload; the defaulted == lets tests compare
// whole records.
struct LogRecord {
    spdlog::level::level_enum level;
    std::string target;
    std::string message;
    friend bool operator==(const LogRecord&, const LogRecord&) = default;
};

class CaptureSink final : public spdlog::sinks::base_sink<std::mutex> {
  public:
    // Copies under base_sink's mutex_, which spdlog also holds while calling sink_it_, so the
    // snapshot never sees a half-added record.
    std::vector<LogRecord> records() {
        std::lock_guard guard(mutex_);
        return records_;
    }

  protected:
    // Stores the unformatted payload, so tests compare exact message text.
    void sink_it_(const spdlog::details::log_msg& msg) override {
        records_.push_back({msg.level, std::string(msg.logger_name.data(), msg.logger_name.size()),
                            std::string(msg.payload.data(), msg.payload.size())});
    }
    void flush_() override {}

  private:
    std::vector<LogRecord> records_;
};

class LogCapture {
  public:
    LogCapture() : sink_(std::make_shared<CaptureSink>()) {
        // Trace level, so the sink itself filters nothing out.
        sink_->set_level(spdlog::level::trace);
        // Removes any earlier sink first, so only this capture receives events while alive.
        log::remove_sink();
        log::install_sink(sink_);
    }
    ~LogCapture() { log::remove_sink(); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<LogRecord> records() { return sink_->records(); }

  private:
    std::shared_ptr<CaptureSink> sink_;
};

}  // namespace orvik::test
