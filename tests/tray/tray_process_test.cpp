// The shell's icon and menu as a whole process: "Quit" ends it with exit code 0; and
// one real icon in an XEmbed notification area (trayer) on a virtual X server, found
// and clicked with xdotool.
#include "tests/support/process.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace orvik::test {

namespace fs = std::filesystem;

namespace {

struct Run {
    int code = -1;
    std::string output;
};

// Runs the test application offscreen with fresh configuration folders.
Run run_app(const std::string& mode, bool entry_exists) {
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
        ORVIK_TRAY_APP + " " + mode + " > '" + (root / "out.txt").string() + "' 2>/dev/null";
    Run run;
    int status = std::system(command.c_str());
    run.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::ifstream in(root / "out.txt");
    run.output.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    fs::remove_all(root);
    return run;
}

std::string run_output(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) {
        return out;
    }
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe)) {
        out += buffer;
    }
    pclose(pipe);
    return out;
}

std::vector<std::string> words(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> out;
    for (std::string w; in >> w;) {
        out.push_back(w);
    }
    return out;
}

struct Geometry {
    int width = 0;
    int height = 0;
};

// Width and height of an X window, from xdotool's shell form.
Geometry geometry(const std::string& window) {
    Geometry g;
    std::istringstream in(run_output("xdotool getwindowgeometry --shell " + window));
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("WIDTH=", 0) == 0) {
            g.width = std::stoi(line.substr(6));
        } else if (line.rfind("HEIGHT=", 0) == 0) {
            g.height = std::stoi(line.substr(7));
        }
    }
    return g;
}

// A visible window of the test application that `fits` accepts; looks `tries` times,
// a tenth of a second apart.
std::string find_window(bool (*fits)(Geometry), int tries = 100) {
    for (int i = 0; i < tries; ++i) {
        for (const auto& w : words(run_output(
                 "xdotool search --onlyvisible --classname tray_test_app 2>/dev/null"))) {
            if (fits(geometry(w))) {
                return w;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return {};
}

bool is_icon(Geometry g) {
    return g.width > 0 && g.width <= 64 && g.height <= 64;
}
bool is_menu(Geometry g) {
    return g.width > 64 && g.width < 400 && g.height > 64 && g.height < 300;
}
bool is_main_window(Geometry g) {
    return g.width >= 1000;
}

// Reads the child's lines until one equals `wanted`.
bool wait_line(ChildProcess& child, const std::string& wanted) {
    while (auto line = child.read_line(std::chrono::seconds(20))) {
        if (*line == wanted) {
            return true;
        }
    }
    return false;
}

}  // namespace

TEST(TrayProcess, QuitEndsWithCodeZero) {
    auto run = run_app("quit", false);
    EXPECT_EQ(run.code, 0) << run.output;
    EXPECT_NE(run.output.find("ready\n"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("tooltip: Orvik\n"), std::string::npos) << run.output;
}

TEST(TrayProcess, TheMarkIsOffWhenStartAtLoginIsOff) {
    EXPECT_NE(run_app("quit", false).output.find("autostart checked: 0\n"), std::string::npos);
}

TEST(TrayProcess, TheMarkIsOnWhenStartAtLoginIsOn) {
    EXPECT_NE(run_app("quit", true).output.find("autostart checked: 1\n"), std::string::npos);
}

}  // namespace orvik::test

namespace orvik::test {

TEST(RealTray, DocksAndAnswersTheMouse) {
    // A virtual screen wide enough that the centred window leaves the panel free.
    ChildProcess xvfb(
        {"/usr/bin/Xvfb", "-displayfd", "1", "-screen", "0", "1600x1000x24", "-nolisten", "tcp"});
    auto display = xvfb.read_line(std::chrono::seconds(20));
    ASSERT_TRUE(display.has_value());
    setenv("DISPLAY", (":" + *display).c_str(), 1);
    ChildProcess trayer({"/usr/bin/trayer", "--edge", "top", "--align", "right", "--width", "10",
                         "--height", "32", "--SetDockType", "true"});

    char pattern[] = "/tmp/orvik-real-tray-XXXXXX";
    fs::path root = mkdtemp(pattern);
    ChildProcess app({"/bin/sh", "-c",
                      "QTWEBENGINE_DISABLE_SANDBOX=1 DBUS_SESSION_BUS_ADDRESS=disabled: "
                      "XDG_CONFIG_HOME=" +
                          (root / "config").string() +
                          " XDG_CONFIG_DIRS=" + (root / "etc").string() + " " + ORVIK_TRAY_APP +
                          " run 2>/dev/null; echo exited $?"});
    ASSERT_TRUE(wait_line(app, "ready"));

    // The icon docks in the notification area; the window starts hidden.
    auto icon = find_window(is_icon);
    ASSERT_FALSE(icon.empty());
    EXPECT_TRUE(find_window(is_main_window, 1).empty());

    // Hovering shows the tooltip that follows the core's status.
    run_output("xdotool mousemove --window " + icon + " 8 8");
    EXPECT_TRUE(wait_line(app, "tooltip shown: Orvik: Live, 2 phones"));

    // A right click opens the menu and shows no window.
    run_output("xdotool mousemove --window " + icon + " 8 8 click 3");
    auto menu = find_window(is_menu);
    ASSERT_FALSE(menu.empty());
    run_output("import -window root '" + std::string(ORVIK_ARTEFACT_DIR) + "/real_tray_menu.png'");
    run_output("xdotool key Escape");

    // A left click shows the window.
    run_output("xdotool mousemove --window " + icon + " 8 8 click 1");
    EXPECT_TRUE(wait_line(app, "shown"));
    EXPECT_FALSE(find_window(is_main_window).empty());
    run_output("import -window root '" + std::string(ORVIK_ARTEFACT_DIR) + "/real_tray_shown.png'");

    // "Quit", the menu's last entry, ends the program with code 0.
    run_output("xdotool mousemove --window " + icon + " 8 8 click 3");
    menu = find_window(is_menu);
    ASSERT_FALSE(menu.empty());
    auto g = geometry(menu);
    run_output("xdotool mousemove --window " + menu + " 30 " + std::to_string(g.height - 10) +
               " click 1");
    EXPECT_TRUE(wait_line(app, "exited 0"));
    fs::remove_all(root);
    unsetenv("DISPLAY");
}

}  // namespace orvik::test
