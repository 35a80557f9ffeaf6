/*
 * Checks the logging front end: calls made while no sink is installed are dropped, and a second
 * install_sink is refused while a LogCapture holds the sink. It also checks the exact line the
 * LineFormatter writes for each level. LogCapture installs a capturing sink for its lifetime, and
 * its records are compared as level, target and formatted message.
 */
#include <gtest/gtest.h>

#include <spdlog/details/log_msg.h>
#include <chrono>
#include <regex>

#include "core/log.hpp"
#include "tests/support/log_capture.hpp"

namespace orvik {
namespace {

TEST(Log, EventsBeforeAnySinkAreDiscarded) {
    // remove_sink clears any earlier sink, so the info call has nowhere to go and must not show up
    // in the capture made next.
    log::remove_sink();
    log::info("orvik_core::relay", "nobody hears {}", 1);  // must not crash
    test::LogCapture capture;
    log::debug("orvik_core::live", "frame skipped: {}", "x");
    log::warn("orvik_core::relay", "relay: {}", "send timed out");
    EXPECT_EQ(capture.records(),
              (std::vector<test::LogRecord>{
                  {spdlog::level::debug, "orvik_core::live", "frame skipped: x"},
                  {spdlog::level::warn, "orvik_core::relay", "relay: send timed out"}}));
}

TEST(Log, SecondInstallIsRefused) {
    test::LogCapture capture;
    // The capture has already installed a sink, so installing another one returns false.
    EXPECT_FALSE(log::install_sink(std::make_shared<test::CaptureSink>()));
}

TEST(Log, LineForm) {
    using namespace std::chrono;
    log::LineFormatter formatter;
    struct Case {
        spdlog::level::level_enum level;
        const char* text;
    };
    // Level names are padded to five characters on the left, so INFO and WARN carry a leading
    // space.
    const Case cases[] = {{spdlog::level::info, " INFO"},
                          {spdlog::level::warn, " WARN"},
                          {spdlog::level::err, "ERROR"},
                          {spdlog::level::debug, "DEBUG"},
                          {spdlog::level::trace, "TRACE"}};
    for (const auto& c : cases) {
        spdlog::details::log_msg msg("orvik_desktop", c.level, "Orvik 0.1.0 starting, relay x");
        // A fraction of 123456 microseconds is printed as six decimal digits, followed by Z for
        // UTC.
        msg.time = system_clock::time_point(seconds(1740820502) + microseconds(123456));
        spdlog::memory_buf_t buf;
        formatter.format(msg, buf);
        EXPECT_EQ(std::string(buf.data(), buf.size()),
                  std::string("2025-03-01T09:15:02.123456Z ") + c.text +
                      " orvik_desktop: Orvik 0.1.0 starting, relay x\n");
    }
}

}  // namespace
}  // namespace orvik
