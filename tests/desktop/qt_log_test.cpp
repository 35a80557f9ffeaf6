/*
 * Checks that Qt log records end up in the program's log file. SetUp drops any earlier sink and
 * installs the forwarding handler, init_logging then opens orvik.log in a temporary folder, and
 * each record becomes one line: a UTC timestamp, the level padded to five characters, and the Qt
 * category as the target. Debug records are dropped and critical ones are written as ERROR.
 * TearDown removes Qt's handler and the sink again, so later tests start unhooked.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QLoggingCategory>

#include <regex>
#include <string>

#include "core/log.hpp"
#include "desktop/log_file.hpp"
#include "framework/qt_log.hpp"
#include "tests/support/temp_folder.hpp"

namespace orvik_desktop {
namespace {

// Six fractional digits: the time is written to the microsecond in UTC.
const std::string time_pattern = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z)";

Q_LOGGING_CATEGORY(test_category, "orvik.test")

class QtLogTest : public ::testing::Test {
  protected:
    void SetUp() override {
        orvik::log::remove_sink();
        orvik::fw::forward_qt_messages();
    }
    void TearDown() override {
        qInstallMessageHandler(nullptr);
        orvik::log::remove_sink();
    }

    orvik::test::TempFolder folder_;
};

TEST_F(QtLogTest, QtRecordsBecomeLogLinesWithTheCategoryAsTarget) {
    int argc = 1;
    char name[] = "desktop_qt_log_test";
    char* argv[] = {name, nullptr};
    // Qt categories and records are used with a QCoreApplication present, built from a one-element
    // argv.
    const QCoreApplication app(argc, argv);
    init_logging(folder_.path());

    qCDebug(test_category, "not written");
    qCInfo(test_category, "hello %d", 1);
    qCWarning(test_category, "careful: %s", "caf\xc3\xa9");
    qCCritical(test_category, "broken");
    // A record with no category gets the target "default".
    qWarning("no category");

    const std::string expected = "^" + time_pattern + "  INFO orvik\\.test: hello 1\n" +
                                 time_pattern + "  WARN orvik\\.test: careful: caf\xc3\xa9\n" +
                                 time_pattern + " ERROR orvik\\.test: broken\n" + time_pattern +
                                 "  WARN default: no category\n$";
    const std::string text = orvik::test::read_bytes(folder_.path() / "orvik.log");
    // regex_match on the whole file: the debug record must add no line and nothing may follow the
    // last line.
    EXPECT_TRUE(std::regex_match(text, std::regex(expected))) << text;
}

TEST_F(QtLogTest, AFatalRecordIsLoggedAsAnErrorAndEndsTheProcess) {
    // The child is forked from this process, so it writes into this test's folder.
    GTEST_FLAG_SET(death_test_style, "fast");
    EXPECT_DEATH(
        {
            init_logging(folder_.path());
            QMessageLogger(nullptr, 0, nullptr, "orvik.test").fatal("cannot go on");
        },
        "");
    // The parent reads the file that the child wrote before it ended.
    const std::string text = orvik::test::read_bytes(folder_.path() / "orvik.log");
    EXPECT_TRUE(std::regex_match(
        text, std::regex("^" + time_pattern + " ERROR orvik\\.test: cannot go on\n$")))
        << text;
}

}  // namespace
}  // namespace orvik_desktop
