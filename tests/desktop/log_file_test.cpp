/*
 * Tests init_logging, which sends the process-wide log to orvik.log in a given folder. Each test
 * removes any sink before and after it runs and uses a fresh temporary folder, so nothing carries
 * over between tests. The cases fix the line format: a UTC timestamp with microseconds, the level
 * padded to five characters, the target, then the message. They also fix the size rule at
 * LOG_SIZE_LIMIT, and show that a missing folder or an already installed sink leaves logging
 * unchanged. Debug and trace records are dropped, and concurrent writers never interleave inside a
 * line.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/log.hpp"
#include "desktop/log_file.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_folder.hpp"

namespace orvik_desktop {
namespace {

namespace fs = std::filesystem;
using orvik::test::read_bytes;
using orvik::test::write_bytes;

// An ISO 8601 UTC timestamp with six fractional digits and a trailing Z.
const std::string time_pattern = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z)";

// getline drops each '\n' and a final newline adds no empty entry, so the count equals the number
// of records written.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

class LogFileTest : public ::testing::Test {
  protected:
    void SetUp() override { orvik::log::remove_sink(); }
    void TearDown() override { orvik::log::remove_sink(); }

    fs::path log_file() const { return folder_.path() / "orvik.log"; }
    const fs::path& folder() const { return folder_.path(); }

    // The arguments are fixed so the expected line can be matched literally.
    static void log_start_line() {
        orvik::log::info("orvik_desktop", "Orvik {} starting, relay {}", "0.1.0", "wss://x");
    }

  private:
    orvik::test::TempFolder folder_;
};

TEST_F(LogFileTest, TheStartLineHasTheExactForm) {
    init_logging(folder());
    log_start_line();
    const std::regex line("^" + time_pattern +
                          "  INFO orvik_desktop: Orvik 0\\.1\\.0 starting, relay wss://x\n$");
    const std::string text = read_bytes(log_file());
    EXPECT_TRUE(std::regex_match(text, line)) << text;
}

// The limit is inclusive: a file of exactly LOG_SIZE_LIMIT bytes keeps its content and the new
// line is appended after it.
TEST_F(LogFileTest, AFileOfExactlyTheLimitIsAppendedTo) {
    const std::string old(LOG_SIZE_LIMIT, 'x');
    write_bytes(log_file(), old);
    init_logging(folder());
    log_start_line();
    const std::string text = read_bytes(log_file());
    ASSERT_GT(text.size(), old.size());
    EXPECT_EQ(text.substr(0, old.size()), old);
    EXPECT_TRUE(std::regex_match(text.substr(old.size()),
                                 std::regex(time_pattern + "  INFO orvik_desktop: .*\n")));
}

// One byte more and init_logging empties the file before anything is logged.
TEST_F(LogFileTest, AFileOneByteOverTheLimitIsEmptiedBeforeTheFirstLine) {
    write_bytes(log_file(), std::string(LOG_SIZE_LIMIT + 1, 'x'));
    init_logging(folder());
    EXPECT_EQ(fs::file_size(log_file()), 0U);
    log_start_line();
    EXPECT_TRUE(std::regex_match(read_bytes(log_file()),
                                 std::regex(time_pattern + "  INFO orvik_desktop: .*\n")));
}

// install_sink succeeding afterwards shows that no sink was left in place when the folder did not
// exist, and the folder was not created either.
TEST_F(LogFileTest, WithoutTheFolderNothingIsCreatedAndNoSinkIsInstalled) {
    const fs::path missing = folder() / "missing";
    init_logging(missing);
    log_start_line();
    EXPECT_FALSE(fs::exists(missing));
    EXPECT_TRUE(orvik::log::install_sink(std::make_shared<orvik::test::CaptureSink>()));
}

// LogCapture installs its sink first and init_logging keeps it, so the record reaches the capture
// and the file holds nothing.
TEST_F(LogFileTest, ASinkInstalledBeforeStaysAndTheFileGetsNothing) {
    orvik::test::LogCapture capture;
    init_logging(folder());
    log_start_line();
    EXPECT_EQ(capture.records().size(), 1U);
    EXPECT_EQ(read_bytes(log_file()), "");
}

// Of four records, debug and trace are dropped while warn and error are written in order; the
// padding makes WARN take two leading spaces and ERROR one.
TEST_F(LogFileTest, DebugEventsAreDropped) {
    init_logging(folder());
    orvik::log::debug("orvik_core::live", "frame skipped: {}", "no active player");
    orvik::log::emit(orvik::log::Level::Trace, "orvik_core::live", "trace");
    orvik::log::warn("orvik_core::relay", "relay: {}", "send timed out");
    orvik::log::error("orvik_desktop::tray", "could not save the new phone link: {}", "disk");
    const auto lines = lines_of(read_bytes(log_file()));
    ASSERT_EQ(lines.size(), 2U);
    EXPECT_TRUE(
        std::regex_match(lines[0], std::regex(time_pattern + "  WARN orvik_core::relay: relay: "
                                                             "send timed out")));
    EXPECT_TRUE(std::regex_match(
        lines[1],
        std::regex(time_pattern +
                   " ERROR orvik_desktop::tray: could not save the new phone link: disk")));
}

// Eight threads write 400 records each, with fillers from 100 to 5000 bytes (100 + t * 700 for t
// up to 7). Every line must parse whole with the right filler, and all 3200 (thread, index) pairs
// must appear, so no record is lost, split or merged.
TEST_F(LogFileTest, LinesFromManyThreadsStayWhole) {
    init_logging(folder());
    constexpr int threads = 8;
    constexpr int per_thread = 400;
    std::vector<std::thread> writers;
    writers.reserve(threads);
    for (int t = 0; t < threads; ++t) {
        writers.emplace_back([t] {
            // Long lines of different lengths make torn writes likely if they could happen.
            const std::string filler(static_cast<std::size_t>(100 + t * 700),
                                     static_cast<char>('a' + t));
            for (int i = 0; i < per_thread; ++i) {
                orvik::log::info("orvik_core::relay", "{} {} {}", t, i, filler);
            }
        });
    }
    for (auto& w : writers) {
        w.join();
    }
    // (\d) captures the thread number, which is a single digit because there are 8 threads.
    // m.suffix() is the rest of the line after the index and one space.
    const std::regex head("^" + time_pattern + R"(  INFO orvik_core::relay: (\d) (\d+) )");
    std::set<std::pair<int, int>> seen;
    for (const auto& text : lines_of(read_bytes(log_file()))) {
        std::smatch m;
        ASSERT_TRUE(std::regex_search(text, m, head)) << text.substr(0, 120);
        const int t = std::stoi(m[1]);
        EXPECT_EQ(m.suffix().str(),
                  std::string(static_cast<std::size_t>(100 + t * 700), static_cast<char>('a' + t)));
        seen.emplace(t, std::stoi(m[2]));
    }
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(threads * per_thread));
}

}  // namespace
}  // namespace orvik_desktop
