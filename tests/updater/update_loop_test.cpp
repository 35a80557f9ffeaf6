// The update checker's timing through its sleep seam, and the ORVIK_UPDATE_URL rules.
#include "desktop/updater.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/updater/update_server.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace orvik::test {

namespace {

// The fourth sleep throws this. It is the test's only way to stop the loop, and it must come out
// of run_update_loop unchanged.
struct LoopEnds {};

}  // namespace

// Trace: sleep 20, pass 1 fails and warns, sleep 21600, pass 2 succeeds silently, sleep 21600,
// pass 3 fails and warns, then the fourth sleep throws. The delay after a failed pass is the same
// as after a successful one.
TEST(UpdateLoop, FirstPassAfter20SecondsThen21600AfterEachPassEvenAfterAnError) {
    LogCapture logs;
    std::vector<std::string> events;
    int sleeps = 0;
    int passes = 0;
    // The sleep records each requested delay and returns at once, so the test runs without any
    // real waiting.
    orvik_desktop::UpdateSleep sleep = [&](std::chrono::seconds d) -> boost::asio::awaitable<void> {
        events.push_back("sleep " + std::to_string(d.count()));
        // The count of 4 covers the first 20-second delay plus three 21600-second delays.
        if (++sleeps == 4) {
            throw LoopEnds{};
        }
        co_return;
    };
    // Only the second pass succeeds, which shows that a success produces no log record while each
    // failure gives one warning carrying the failure text.
    orvik_desktop::UpdatePass pass = [&]() -> boost::asio::awaitable<Expected<Ok, std::string>> {
        ++passes;
        events.push_back("pass " + std::to_string(passes));
        if (passes == 2) {
            co_return Ok{};
        }
        co_return unexpected("failure " + std::to_string(passes));
    };
    // run_to_end rethrows whatever escapes the coroutine, so LoopEnds reaches EXPECT_THROW.
    EXPECT_THROW(run_to_end(orvik_desktop::run_update_loop(sleep, pass)), LoopEnds);
    EXPECT_EQ(events, (std::vector<std::string>{"sleep 20", "pass 1", "sleep 21600", "pass 2",
                                                "sleep 21600", "pass 3", "sleep 21600"}));
    EXPECT_EQ(
        logs.records(),
        (std::vector<LogRecord>{
            {spdlog::level::warn, "orvik_desktop::updater", "update check failed: failure 1"},
            {spdlog::level::warn, "orvik_desktop::updater", "update check failed: failure 3"}}));
}

// The cases show the URL rules. Leading and trailing whitespace and control bytes are stripped.
// Tabs and line breaks inside the URL are removed. The scheme is lowercased. Text without a
// scheme, or blank text, gives no override.
TEST(UpdateUrl, OverrideParsedByTheUrlRules) {
    const struct {
        const char* value;
        std::optional<std::string> url;
    } cases[] = {
        {"https://u.test/latest.json", "https://u.test/latest.json"},
        {"  https://u.test/latest.json \n", "https://u.test/latest.json"},
        {"\x01\x1f https://u.test/a\x1f", "https://u.test/a"},
        {"\thttps://u.te\nst/la\rtest.json", "https://u.test/latest.json"},
        {"HTTPS://u.test/latest.json", "https://u.test/latest.json"},
        {"http://u.test/latest.json", "http://u.test/latest.json"},
        {"not a url", std::nullopt},
        {"u.test/latest.json", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        setenv("ORVIK_UPDATE_URL", c.value, 1);
        EXPECT_EQ(orvik_desktop::update_url_override(), c.url);
    }
    // The variable is removed so later tests do not inherit the last case's value.
    unsetenv("ORVIK_UPDATE_URL");
}

TEST(UpdateUrl, OverrideMustBeSetAndUnicode) {
    unsetenv("ORVIK_UPDATE_URL");
    EXPECT_FALSE(orvik_desktop::update_url_override().has_value());
    // The byte 0xff can never occur in UTF-8, so the whole value is refused rather than trimmed or
    // repaired.
    setenv("ORVIK_UPDATE_URL", "https://u.test/\xff", 1);
    EXPECT_FALSE(orvik_desktop::update_url_override().has_value());
    setenv("ORVIK_UPDATE_URL", " https://u.test/x ", 1);
    EXPECT_EQ(orvik_desktop::update_url_override(), "https://u.test/x");
    unsetenv("ORVIK_UPDATE_URL");
}

}  // namespace orvik::test
