// The real `orvik` binary's notification-area icon, as a user meets it: an X server of
// its own (Xvfb) with an XEmbed notification area (trayer), fresh XDG folders for every
// test, the relay test peer. The icon, its tooltip and its menu are found and used from
// outside with xdotool, the window is closed with a window manager's close request; the
// tooltip's and the menu's texts are read from screenshots (tesseract), since no X
// property carries them.
#include "core/pairing.hpp"
#include "tests/support/process.hpp"
#include "tests/support/session.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace orvik::test {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Geometry {
    int width = 0;
    int height = 0;
};

Geometry geometry(const std::string& window) {
    Geometry g;
    std::istringstream in(shell("xdotool getwindowgeometry --shell " + window));
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("WIDTH=", 0) == 0) {
            g.width = std::stoi(line.substr(6));
        } else if (line.rfind("HEIGHT=", 0) == 0) {
            g.height = std::stoi(line.substr(7));
        }
    }
    return g;
}

bool is_icon(Geometry g) {
    return g.width > 0 && g.width <= 64 && g.height <= 64;
}
bool is_tooltip(Geometry g) {
    return g.width > 64 && g.height > 0 && g.height < 64;
}
bool is_menu(Geometry g) {
    return g.width > 64 && g.width < 400 && g.height > 64 && g.height < 300;
}

// A visible window of process `pid` that `fits` accepts, looked for within `limit`.
std::string find_window(pid_t pid, bool (*fits)(Geometry), std::chrono::milliseconds limit = 20s) {
    std::string found;
    eventually(
        [&] {
            for (const auto& w : words(shell("xdotool search --onlyvisible --pid " +
                                             std::to_string(pid) + " 2>/dev/null"))) {
                if (fits(geometry(w))) {
                    found = w;
                    return true;
                }
            }
            return false;
        },
        limit);
    return found;
}

std::string artefact(const std::string& name) {
    return std::string(ORVIK_ARTEFACT_DIR) + "/" + name;
}

// The text a window shows, read from its screenshot, enlarged for the reader; `layout`
// is the reader's page layout (7: one line, 6: one block of lines).
std::string text_of(const std::string& window, const std::string& name, int layout = 7) {
    const std::string png = artefact(name + ".png");
    const std::string large = artefact(name + "-large.png");
    shell("import -window " + window + " '" + png + "'");
    shell("convert '" + png + "' -scale 400% '" + large + "'");
    std::string text =
        shell("tesseract '" + large + "' - --psm " + std::to_string(layout) + " 2>/dev/null");
    text.erase(text.find_last_not_of(" \n\f") + 1);
    return text;
}

class ProgramTray : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/orvik-program-tray-XXXXXX";
        root_ = mkdtemp(pattern);
        use_fresh_user_folders(root_);
        setenv("ORVIK_LIVE_URL", "https://127.0.0.1:9/liveclientdata/allgamedata", 1);
        setenv("ORVIK_UPDATE_URL", "not a url", 1);
        relay_.emplace("relay_peer.py");
        setenv("ORVIK_RELAY_URL", ("ws://127.0.0.1:" + std::to_string(relay_->port)).c_str(), 1);
    }
    void TearDown() override {
        copies_.clear();
        relay_.reset();
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

    Spawned& start(const std::vector<std::string>& args = {"--hidden"}) {
        std::vector<std::string> argv{ORVIK_BINARY};
        argv.insert(argv.end(), args.begin(), args.end());
        copies_.push_back(std::make_unique<Spawned>(argv, root_ / "output.txt"));
        return *copies_.back();
    }
    fs::path data_folder() const { return root_ / "data" / "com.mossgate.orvik"; }
    std::string log() const { return read_file(data_folder() / "orvik.log"); }

    // The position of the next relay peer line that starts with `prefix`.
    std::optional<std::size_t> next_line(const std::string& prefix,
                                         std::chrono::milliseconds limit = 30s) {
        auto at = relay_->wait_for(
            [&](const std::string& line) { return starts_with(line, prefix); }, seen_, limit);
        if (at) {
            seen_ = *at + 1;
        }
        return at;
    }
    // The id of the next link the relay peer sees connecting.
    std::optional<std::string> next_connect() {
        auto at = next_line("connect ");
        if (!at) {
            return std::nullopt;
        }
        return relay_->lines()[*at].substr(8);
    }

    // Runs the program once so that its state file exists, then starts it again (now it
    // writes its log) and waits until it is connected with the stored link.
    std::pair<Spawned*, std::string> second_start() {
        auto& first = start();
        auto id = next_connect();
        EXPECT_TRUE(id);
        first.stop(SIGTERM);
        prepare_second_start();
        auto& second = start();
        EXPECT_EQ(next_connect(), id);
        EXPECT_TRUE(eventually([&] { return fs::exists(data_folder() / "orvik.log"); }));
        return {&second, id.value_or("")};
    }
    virtual void prepare_second_start() {}

    // Opens the icon's menu with a right click; gives the menu's window.
    std::string open_menu(const Spawned& orvik, const std::string& icon) {
        shell("xdotool mousemove --window " + icon + " 8 8 click 3");
        return find_window(orvik.pid(), is_menu);
    }
    // Picks "Reset phone link", the third entry, from the open menu with the keyboard.
    static void choose_reset() { shell("xdotool key Down Down Down Return"); }

    fs::path root_;
    std::optional<Peer> relay_;
    std::size_t seen_ = 0;  // relay peer lines already looked at
    std::vector<std::unique_ptr<Spawned>> copies_;
};

TEST_F(ProgramTray, TheIconDocksShowsTheStatusAndAnswersTheMouse) {
    auto& orvik = start();
    ASSERT_TRUE(next_connect());

    // The icon docks in the notification area; the window stays hidden.
    const auto icon = find_window(orvik.pid(), is_icon);
    ASSERT_FALSE(icon.empty());
    EXPECT_TRUE(visible_windows().empty());

    // Hovering shows the tooltip, which follows the core's status: connected, no game,
    // two phones watching.
    relay_->command("viewers 2");
    std::string tooltip_text;
    EXPECT_TRUE(eventually([&] {
        shell("xdotool mousemove --window " + icon + " 4 4");
        shell("xdotool mousemove --window " + icon + " 8 8");
        const auto tooltip = find_window(orvik.pid(), is_tooltip, 3s);
        if (tooltip.empty()) {
            return false;
        }
        tooltip_text = text_of(tooltip, "program_tray_tooltip");
        return tooltip_text == "Orvik: Waiting for a game, 2 phones";
    })) << "the tooltip reads: "
        << tooltip_text;

    // A left click shows the hidden window.
    shell("xdotool mousemove --window " + icon + " 8 8 click 1");
    EXPECT_TRUE(eventually([] { return visible_windows().size() == 1; }));

    // A right click opens the menu; its entries read as this platform names them.
    auto menu = open_menu(orvik, icon);
    ASSERT_FALSE(menu.empty());
    shell("import -window root '" + artefact("program_tray_menu.png") + "'");
    const auto entries = text_of(menu, "program_tray_menu_entries", 6);
    for (const char* entry : {"Show", "Start at login", "Reset phone link", "Quit"}) {
        EXPECT_NE(entries.find(entry), std::string::npos) << "the menu reads: " << entries;
    }

    // "Quit", the last entry, ends the program with code 0.
    const auto g = geometry(menu);
    shell("xdotool mousemove --window " + menu + " 30 " + std::to_string(g.height - 10) +
          " click 1");
    EXPECT_TRUE(exited_with(orvik.wait_exit(), 0));
}

TEST_F(ProgramTray, ResetPhoneLinkMovesTheRelayAndTheBoardToANewLink) {
    auto [orvik, old_id] = second_start();
    ASSERT_FALSE(old_id.empty());
    const auto icon = find_window(orvik->pid(), is_icon);
    ASSERT_FALSE(icon.empty());
    ASSERT_FALSE(open_menu(*orvik, icon).empty());
    choose_reset();

    EXPECT_TRUE(eventually([&] {
        return log().find("  INFO orvik_desktop::tray: phone link reset\n") != std::string::npos;
    })) << log();
    // The old connection closes, then the new link connects.
    ASSERT_TRUE(next_line("close "));
    auto new_id = next_connect();
    ASSERT_TRUE(new_id);
    EXPECT_NE(*new_id, old_id);
    // The state file holds the new secret.
    const auto state = read_file(data_folder() / "state.json");
    const auto secret_at = state.find("\"writeSecret\": \"");
    ASSERT_NE(secret_at, std::string::npos) << state;
    auto pairing = Pairing::from_secret(state.substr(secret_at + 16, 64));
    ASSERT_TRUE(pairing);
    EXPECT_EQ(pairing->id, *new_id);
    // The board is probed for the new link.
    EXPECT_TRUE(relay_->wait_for(
        [&](const std::string& line) { return starts_with(line, "board /b/" + *new_id + "?pc=1"); },
        0, 30s));
    EXPECT_EQ(log().find(pairing->secret), std::string::npos);
}

TEST_F(ProgramTray, ACloseRequestHidesTheWindowAndTheProgramKeepsRunning) {
    auto& running = start({});
    // The icon has docked: the notification area is there when the close comes.
    ASSERT_FALSE(find_window(running.pid(), is_icon).empty());
    ASSERT_TRUE(eventually([] { return visible_windows().size() == 1; }));
    const auto window = visible_windows().front();
    shell("/usr/bin/python3 " ORVIK_CLOSE_WINDOW " " + window);
    EXPECT_TRUE(eventually([] { return visible_windows().empty(); }));
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(running.running());
    EXPECT_TRUE(exited_with(start({}).wait_exit(), 0));
    EXPECT_TRUE(eventually([&] { return visible_windows() == std::vector{window}; }));
}

class ProgramTrayUnsaved : public ProgramTray {
  protected:
    // A folder where the state file's scratch copy goes makes every save fail.
    void prepare_second_start() override {
        fs::create_directories(data_folder() / "state.json.tmp");
    }
};

TEST_F(ProgramTrayUnsaved, AResetWhoseSaveFailsKeepsTheOldLink) {
    auto [orvik, old_id] = second_start();
    ASSERT_FALSE(old_id.empty());
    const auto state = read_file(data_folder() / "state.json");
    const auto icon = find_window(orvik->pid(), is_icon);
    ASSERT_FALSE(icon.empty());
    ASSERT_FALSE(open_menu(*orvik, icon).empty());
    choose_reset();

    EXPECT_TRUE(eventually([&] {
        return log().find("ERROR orvik_desktop::tray: could not save the new phone link: ") !=
               std::string::npos;
    })) << log();
    EXPECT_EQ(log().find("phone link reset"), std::string::npos);
    // The relay stays on the old link and no board is opened for another one.
    // A moment for a wrong reconnect or board probe to show itself.
    std::this_thread::sleep_for(2s);
    for (const auto& line : relay_->lines()) {
        EXPECT_FALSE(starts_with(line, "connect ") && line != "connect " + old_id) << line;
        EXPECT_FALSE(starts_with(line, "board /b/") &&
                     !starts_with(line, "board /b/" + old_id + "?"))
            << line;
    }
    EXPECT_EQ(relay_->wait_for([](const std::string& line) { return starts_with(line, "close "); },
                               seen_, 0ms),
              std::nullopt);
    EXPECT_EQ(read_file(data_folder() / "state.json"), state);
    EXPECT_TRUE(orvik->wait_exit(0ms) == std::nullopt) << "the program keeps running";
}

}  // namespace

}  // namespace orvik::test

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new orvik::test::XServer(
        {.width = 1600, .height = 1000, .tray = true}));  // owned by GoogleTest
    return RUN_ALL_TESTS();
}
