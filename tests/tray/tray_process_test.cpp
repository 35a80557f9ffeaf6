// The shell's icon and menu as a whole process: "Quit" ends it with exit code 0, and
// the start-at-login mark follows "is on". (The real program's icon in a notification
// area is tested in program_tray_test.cpp.)
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace orvik::test {

namespace fs = std::filesystem;

namespace {

struct Run {
    int code = -1;
    std::string output;
};

// Runs the test application offscreen with fresh configuration folders.
Run run_app(bool entry_exists) {
    char pattern[] = "/tmp/orvik-tray-process-XXXXXX";
    fs::path root = mkdtemp(pattern);
    if (entry_exists) {
        fs::create_directories(root / "etc" / "autostart");
        std::ofstream(root / "etc" / "autostart" / "Orvik.desktop")
            << "[Desktop Entry]\nType=Application\nName=Orvik\nExec=x\n";
    }
    std::string command =
        "QT_QPA_PLATFORM=offscreen QTWEBENGINE_DISABLE_SANDBOX=1 "
        "DBUS_SESSION_BUS_ADDRESS=disabled: "
        "XDG_CONFIG_HOME='" +
        (root / "config").string() + "' XDG_CONFIG_DIRS='" + (root / "etc").string() + "' " +
        ORVIK_TRAY_APP + " > '" + (root / "out.txt").string() + "' 2>/dev/null";
    Run run;
    int status = std::system(command.c_str());
    run.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::ifstream in(root / "out.txt");
    run.output.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    fs::remove_all(root);
    return run;
}

}  // namespace

TEST(TrayProcess, QuitEndsWithCodeZero) {
    auto run = run_app(false);
    EXPECT_EQ(run.code, 0) << run.output;
    EXPECT_NE(run.output.find("ready\n"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("tooltip: Orvik\n"), std::string::npos) << run.output;
}

TEST(TrayProcess, TheMarkIsOffWhenStartAtLoginIsOff) {
    EXPECT_NE(run_app(false).output.find("autostart checked: 0\n"), std::string::npos);
}

TEST(TrayProcess, TheMarkIsOnWhenStartAtLoginIsOn) {
    EXPECT_NE(run_app(true).output.find("autostart checked: 1\n"), std::string::npos);
}

}  // namespace orvik::test
