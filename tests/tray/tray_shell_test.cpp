// The shell's notification-area icon and menu, and turning start at login on at the
// first start, on a real framework application (offscreen: there is no notification
// area, so the icon's signals and the menu's actions are driven directly).
#include "core/lib.hpp"
#include "desktop/autostart.hpp"
#include "desktop/shared.hpp"
#include "desktop/tray.hpp"
#include "framework/plugins/autostart.hpp"
#include "manifest/assets.hpp"
#include "manifest/context.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/tray/shell_doubles.hpp"

#include <gtest/gtest.h>
#include <QAction>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QTest>
#include <QTimer>

#include <cstdlib>
#include <fstream>
#include <iterator>

namespace orvik::test {

namespace fs = std::filesystem;

namespace {

// Process-wide state that main's setup callback fills in before any test runs. All tests share
// this one app, tray icon, store and core channels, so whatever one test changes stays visible to
// later ones: the XDG variables, the menu mark, the store's pairing.
struct Harness {
    std::optional<fw::AppHandle> app;
    std::optional<RunTask> core;  // the core's ends of the channels; the task never runs
    // Temporary folder made by mkdtemp in main. Every xdg() and fresh_store() folder is created
    // under it, and main removes it after the tests end.
    fs::path root;
};

// app and core stay empty until setup runs. The helpers below are therefore only valid inside
// tests, which RUN_ALL_TESTS starts from a timer after setup has returned Ok.
Harness harness;

// Dereferences the optional without a check, so it needs setup to have stored the handle first.
const fw::AppHandle& app() {
    return *harness.app;
}
orvik_desktop::Shared& shared() {
    return app().state<orvik_desktop::Shared>();
}
// Looks up the tray that build_tray registered under the id "main" and returns its Qt icon. The
// optional from tray_by_id is dereferenced without a check.
QSystemTrayIcon* icon() {
    return fw::tray_by_id(app(), "main")->native();
}
// Matches the visible text exactly, so "Show" is found but "show" is not. Returns nullptr when
// nothing matches, and callers call through the result directly.
QAction* action(const QString& text) {
    for (auto* a : icon()->contextMenu()->actions()) {
        if (a->text() == text) {
            return a;
        }
    }
    return nullptr;
}

// Points the start-at-login folders at `name` under the test folder, fresh.
fs::path xdg(const std::string& name) {
    // Each name gets its own subfolder, so a test never sees entries left by another. setenv with
    // overwrite 1 replaces what an earlier test set, and the change lasts for the rest of the
    // process. "config" serves as XDG_CONFIG_HOME and "etc" as XDG_CONFIG_DIRS.
    auto base = harness.root / name;
    fs::create_directories(base / "config");
    fs::create_directories(base / "etc");
    setenv("XDG_CONFIG_HOME", (base / "config").c_str(), 1);
    setenv("XDG_CONFIG_DIRS", (base / "etc").c_str(), 1);
    return base;
}

void write_text(const fs::path& path, const std::string& text) {
    // Parent folders are made first so a nested path like config/autostart/Orvik.desktop can be
    // written in one call.
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

std::string read_text(const fs::path& path) {
    // Reads the whole file as bytes; a file that cannot be opened gives an empty string.
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool has_record(LogCapture& logs, spdlog::level::level_enum level, const std::string& target,
                const std::string& prefix) {
    for (const auto& r : logs.records()) {
        // rfind(prefix, 0) == 0 tests only position 0, so the prefix "phone link reset" matches a
        // message starting with it but not one containing it later. Level and target must also
        // match exactly.
        if (r.level == level && r.target == target && r.message.rfind(prefix, 0) == 0) {
            return true;
        }
    }
    return false;
}

orvik_desktop::Store fresh_store(const std::string& name) {
    auto folder = harness.root / name;
    fs::create_directories(folder);
    // The store is built in memory with a new pairing and the autostart flag false, and nothing is
    // written until save() is called. The EnsureAutostart tests rely on this when they expect
    // state.json to be absent.
    return orvik_desktop::Store{folder / "state.json", Pairing::generate(), false};
}

}  // namespace

// ---- tooltip text

struct TooltipCase {
    // viewers is the phone count passed to tray_tooltip, and text is the exact string expected
    // back.
    std::uint32_t viewers;
    GameState state;
    const char* text;
};

class Tooltip : public testing::TestWithParam<TooltipCase> {};

TEST_P(Tooltip, NamesTheStateAndThePhones) {
    const auto& c = GetParam();
    EXPECT_EQ(orvik_desktop::tray_tooltip(c.viewers, c.state), c.text);
}

// Each state is tried with 0, 1 and 2 phones: 0 drops the phone part and 1 takes the singular.
// 4294967295, the largest uint32, must print in full. A GameState cast from 7, outside the named
// values, must read as Offline.
INSTANTIATE_TEST_SUITE_P(
    Statuses, Tooltip,
    testing::Values(
        TooltipCase{0, GameState::WaitingForGame, "Orvik: Waiting for a game"},
        TooltipCase{0, GameState::Live, "Orvik: Live"},
        TooltipCase{0, GameState::Offline, "Orvik: Offline"},
        TooltipCase{1, GameState::WaitingForGame, "Orvik: Waiting for a game, 1 phone"},
        TooltipCase{1, GameState::Live, "Orvik: Live, 1 phone"},
        TooltipCase{1, GameState::Offline, "Orvik: Offline, 1 phone"},
        TooltipCase{2, GameState::WaitingForGame, "Orvik: Waiting for a game, 2 phones"},
        TooltipCase{2, GameState::Live, "Orvik: Live, 2 phones"},
        TooltipCase{2, GameState::Offline, "Orvik: Offline, 2 phones"},
        TooltipCase{4294967295u, GameState::Live, "Orvik: Live, 4294967295 phones"},
        TooltipCase{4294967295u, GameState::WaitingForGame,
                    "Orvik: Waiting for a game, 4294967295 phones"},
        TooltipCase{4294967295u, GameState::Offline, "Orvik: Offline, 4294967295 phones"},
        TooltipCase{3, static_cast<GameState>(7), "Orvik: Offline, 3 phones"}));

// ---- the icon and its menu

TEST(TrayMenu, EntriesInOrderWithTheMarkFromStartAtLogin) {
    auto actions = icon()->contextMenu()->actions();
    // Five entries, because the separator at index 3 between "Reset phone link" and "Quit" counts
    // as one.
    ASSERT_EQ(actions.size(), 5);
    EXPECT_EQ(actions[0]->text(), "Show");
    EXPECT_EQ(actions[1]->text(), "Start at login");
    EXPECT_EQ(actions[2]->text(), "Reset phone link");
    EXPECT_TRUE(actions[3]->isSeparator());
    EXPECT_EQ(actions[4]->text(), "Quit");
    for (int i : {0, 2, 4}) {
        EXPECT_FALSE(actions[i]->isCheckable());
    }
    EXPECT_TRUE(actions[1]->isCheckable());
    // The harness turned start at login on before the icon was built.
    EXPECT_TRUE(actions[1]->isChecked());
    // Every entry, the separator included, must be enabled and have no keyboard shortcut.
    for (auto* a : actions) {
        EXPECT_TRUE(a->isEnabled());
        EXPECT_TRUE(a->shortcut().isEmpty());
    }
}

TEST(TrayMenu, TheIconStartsWithTheProgramsNameAndIcon) {
    EXPECT_FALSE(icon()->icon().isNull());
    // Only the id "main" finds a tray; any other id gives an empty optional.
    EXPECT_TRUE(fw::tray_by_id(app(), "main").has_value());
    EXPECT_FALSE(fw::tray_by_id(app(), "other").has_value());
}

TEST(TrayMenu, ShowShowsTheWindow) {
    int before = shell_calls().shows;
    // shows is counted by the show_main_window double, so the trigger must reach it synchronously
    // for the count to rise by the next line.
    action("Show")->trigger();
    EXPECT_EQ(shell_calls().shows, before + 1);
}

TEST(TrayMenu, StartAtLoginFollowsTheMark) {
    auto base = xdg("toggle");
    auto entry = base / "etc" / "autostart" / "Orvik.desktop";
    auto* a = action("Start at login");
    // The harness started with the mark on, so it is cleared first. Each trigger then flips the
    // check, and the entry under the machine-wide "etc/autostart" must appear and then vanish with
    // it.
    a->setChecked(false);
    a->trigger();  // checks it
    EXPECT_TRUE(a->isChecked());
    EXPECT_TRUE(fs::exists(entry));
    a->trigger();  // unchecks it
    EXPECT_FALSE(a->isChecked());
    EXPECT_FALSE(fs::exists(entry));
}

TEST(TrayMenu, AFailingTurnOnPutsTheMarkBack) {
    auto base = xdg("fail-on");
    // A machine-wide folder that is a file: neither written nor refused for lack of access.
    fs::remove_all(base / "etc");
    write_text(base / "etc", "x");
    LogCapture logs;
    auto* a = action("Start at login");
    a->setChecked(false);
    // The trigger checks the action, the turn-on fails because etc is a plain file, and the
    // handler must set the mark back to unchecked and log a warning.
    a->trigger();
    EXPECT_FALSE(a->isChecked());
    EXPECT_TRUE(has_record(logs, spdlog::level::warn, "orvik_desktop::tray",
                           "could not change start with Windows: "));
}

TEST(TrayMenu, AFailingTurnOffPutsTheMarkBack) {
    auto base = xdg("fail-off");
    // The per-user entry is a folder with a child, so it is not empty and removing it fails.
    // Turning off therefore fails, and the mark must return to checked.
    fs::create_directories(base / "config" / "autostart" / "Orvik.desktop" / "x");
    LogCapture logs;
    auto* a = action("Start at login");
    a->setChecked(true);
    a->trigger();
    EXPECT_TRUE(a->isChecked());
    EXPECT_TRUE(has_record(logs, spdlog::level::warn, "orvik_desktop::tray",
                           "could not change start with Windows: "));
}

TEST(TrayMenu, AnUnreadableMarkCountsAsOff) {
    auto base = xdg("unreadable");
    // A per-user entry exists beforehand, so counting as off is judged by that entry being
    // removed.
    write_text(base / "config" / "autostart" / "Orvik.desktop", "[Desktop Entry]\n");
    fw::CheckMenuItem entry("autostart", "Start at login", true);
    // Read from another thread, the mark cannot be read.
    std::thread([&] {
        // The entry starts checked and the event id is "autostart". The test expects the off path,
        // which removes the per-user file.
        orvik_desktop::on_tray_menu(entry, app(), fw::MenuEvent{"autostart"});
    }).join();
    EXPECT_FALSE(fs::exists(base / "config" / "autostart" / "Orvik.desktop"));
}

TEST(TrayMenu, AnUnknownIdDoesNothing) {
    int before = shell_calls().shows;
    fw::CheckMenuItem entry("autostart", "Start at login", false);
    // Neither "Show" nor "show " with its trailing space is an id the handler acts on, so the show
    // count must stay the same.
    orvik_desktop::on_tray_menu(entry, app(), fw::MenuEvent{"Show"});
    orvik_desktop::on_tray_menu(entry, app(), fw::MenuEvent{"show "});
    EXPECT_EQ(shell_calls().shows, before);
}

TEST(TrayIcon, OnlyTheReleaseOfALeftClickShowsTheWindow) {
    using K = fw::TrayIconEventKind;
    using B = fw::MouseButton;
    using S = fw::MouseButtonState;
    struct Case {
        K kind;
        B button;
        S state;
        bool shows;
    };
    // Only a Click with the left button in state Up shows the window. The same button Down, the
    // right or middle button, a double click, and Enter, Move and Leave must all do nothing.
    const Case cases[] = {
        {K::Click, B::Left, S::Up, true},        {K::Click, B::Left, S::Down, false},
        {K::Click, B::Right, S::Up, false},      {K::Click, B::Middle, S::Up, false},
        {K::DoubleClick, B::Left, S::Up, false}, {K::Enter, B::Left, S::Up, false},
        {K::Move, B::Left, S::Up, false},        {K::Leave, B::Left, S::Up, false},
    };
    for (const auto& c : cases) {
        int before = shell_calls().shows;
        orvik_desktop::on_tray_icon(app(),
                                    fw::TrayIconEvent{c.kind, "main", {}, c.button, c.state});
        // The kind is streamed as an int so a failing case can be told apart.
        EXPECT_EQ(shell_calls().shows, before + (c.shows ? 1 : 0)) << static_cast<int>(c.kind);
    }
}

TEST(TrayIcon, WhatQtReportsReachesTheHandler) {
    struct Case {
        QSystemTrayIcon::ActivationReason reason;
        bool shows;
    };
    // A Trigger, Qt's reason for a plain click, must end in exactly one show. Context,
    // MiddleClick, DoubleClick and Unknown must cause none.
    const Case cases[] = {{QSystemTrayIcon::Trigger, true},
                          {QSystemTrayIcon::Context, false},
                          {QSystemTrayIcon::MiddleClick, false},
                          {QSystemTrayIcon::DoubleClick, false},
                          {QSystemTrayIcon::Unknown, false}};
    for (const auto& c : cases) {
        int before = shell_calls().shows;
        // The signal is emitted directly because the offscreen platform has no notification area
        // to click.
        Q_EMIT icon()->activated(c.reason);
        EXPECT_EQ(shell_calls().shows, before + (c.shows ? 1 : 0)) << c.reason;
        // The left button never opens the menu.
        EXPECT_FALSE(icon()->contextMenu()->isVisible());
    }
}

// ---- phone link

TEST(ResetPhoneLink, ANewLinkGoesToTheCoreAndItsBoardOpens) {
    LogCapture logs;
    auto before = shared().store.lock()->pairing;
    auto& pairing_rx = harness.core->pairing_rx;
    (void)pairing_rx.read_and_mark();
    auto opens = shell_calls().opens().size();

    // The pairing, the log record, the channel and the state file are checked at once after the
    // trigger. The board open is spawned as a coroutine and only lands later, hence the qWaitFor.
    action("Reset phone link")->trigger();

    auto after = shared().store.lock()->pairing;
    EXPECT_NE(after, before);
    EXPECT_TRUE(has_record(logs, spdlog::level::info, "orvik_desktop::tray", "phone link reset"));
    ASSERT_TRUE(pairing_rx.has_changed());
    EXPECT_EQ(*pairing_rx.read_and_mark(), after);
    // The new secret must be in the state file, which the store double writes under "writeSecret".
    EXPECT_NE(read_text(shared().store.lock()->path).find(after.secret), std::string::npos);
    ASSERT_TRUE(QTest::qWaitFor([&] { return shell_calls().opens().size() == opens + 1; }));
    // The open_board double reads the id from the store under open_lock, so it must see the new
    // pairing's id.
    EXPECT_EQ(shell_calls().opens().back(), after.id);
}

TEST(ResetPhoneLink, AFailedSaveKeepsTheCoreOnTheOldLink) {
    LogCapture logs;
    auto& pairing_rx = harness.core->pairing_rx;
    (void)pairing_rx.read_and_mark();
    auto opens = shell_calls().opens().size();
    fs::path good;
    {
        // The store lock is held only inside this block, so the handler can take it again when
        // triggered.
        auto store = shared().store.lock();
        good = store->path;
        // A state file that is a folder cannot be replaced.
        store->path = harness.root / "broken" / "state.json";
        // Giving state.json a child makes it a non-empty folder. The rename in Store::save then
        // fails and reset_pairing returns the error.
        fs::create_directories(store->path / "x");
    }

    action("Reset phone link")->trigger();

    EXPECT_TRUE(has_record(logs, spdlog::level::err, "orvik_desktop::tray",
                           "could not save the new phone link: "));
    EXPECT_FALSE(has_record(logs, spdlog::level::info, "orvik_desktop::tray", "phone link reset"));
    // When the save fails, no new pairing may reach the core and "phone link reset" must not be
    // logged.
    EXPECT_FALSE(pairing_rx.has_changed());
    QTest::qWait(100);  // any board open would have been spawned at once
    EXPECT_EQ(shell_calls().opens().size(), opens);
    // The path is restored so later tests that read the store's file use the working one.
    shared().store.lock()->path = good;
}

// ---- tooltip task

TEST(TooltipTask, FollowsTheCoresStatus) {
    EXPECT_EQ(icon()->toolTip(), "Orvik");
    // The task must first set the tooltip from the core's current status, Offline with no phones,
    // and then follow each publish_status. qWaitFor spins the event loop so the spawned task can
    // run.
    app().spawn(orvik_desktop::watch_tray_status(app()));
    EXPECT_TRUE(QTest::qWaitFor([] { return icon()->toolTip() == "Orvik: Offline"; }));
    publish_status(harness.core->status_tx, Status{2, GameState::Live});
    EXPECT_TRUE(QTest::qWaitFor([] { return icon()->toolTip() == "Orvik: Live, 2 phones"; }));
    publish_status(harness.core->status_tx, Status{1, GameState::WaitingForGame});
    EXPECT_TRUE(
        QTest::qWaitFor([] { return icon()->toolTip() == "Orvik: Waiting for a game, 1 phone"; }));
}

// ---- start at login at start-up

TEST(EnsureAutostart, TheFirstStartTurnsItOnAndSavesTheFlag) {
    auto base = xdg("first-start");
    auto store = fresh_store("first-start-data");
    // With the flag false, ensure_autostart must create the machine-wide entry, set the flag and
    // save it. The double writes the flag as "autostartInitialized": true.
    orvik_desktop::ensure_autostart(app(), store);
    EXPECT_TRUE(fs::exists(base / "etc" / "autostart" / "Orvik.desktop"));
    EXPECT_TRUE(store.autostart_initialized);
    EXPECT_NE(read_text(store.path).find("\"autostartInitialized\": true"), std::string::npos)
        << read_text(store.path);
}

TEST(EnsureAutostart, ALaterStartAsksNothing) {
    auto base = xdg("later-start");
    auto store = fresh_store("later-start-data");
    store.autostart_initialized = true;
    // With the flag already true, no entry is created and the store is never saved, so state.json
    // stays absent.
    orvik_desktop::ensure_autostart(app(), store);
    EXPECT_FALSE(fs::exists(base / "etc" / "autostart" / "Orvik.desktop"));
    EXPECT_FALSE(fs::exists(store.path));
}

TEST(EnsureAutostart, AFailureIsLoggedAndNotRecorded) {
    auto base = xdg("failing-start");
    fs::remove_all(base / "etc");
    // etc as a plain file makes turning on fail. The flag must stay false and nothing may be
    // saved, and a warning is expected under the "orvik_desktop" target rather than the tray's.
    write_text(base / "etc", "x");
    auto store = fresh_store("failing-start-data");
    LogCapture logs;
    orvik_desktop::ensure_autostart(app(), store);
    EXPECT_FALSE(store.autostart_initialized);
    EXPECT_FALSE(fs::exists(store.path));
    EXPECT_TRUE(has_record(logs, spdlog::level::warn, "orvik_desktop",
                           "could not turn on start with Windows: "));
}

TEST(EnsureAutostart, AFailedSaveIsDroppedSilently) {
    xdg("unsaved-start");
    auto store = fresh_store("unsaved-start-data");
    // state.json as a non-empty folder makes save fail. The flag is still set in memory, and no
    // log record of any kind is expected.
    fs::create_directories(store.path / "x");
    LogCapture logs;
    orvik_desktop::ensure_autostart(app(), store);
    EXPECT_TRUE(store.autostart_initialized);
    EXPECT_TRUE(logs.records().empty());
}

}  // namespace orvik::test

int main(int argc, char** argv) {
    using namespace orvik;
    testing::InitGoogleTest(&argc, argv);
    auto& h = test::harness;
    char root[] = "/tmp/orvik-tray-XXXXXX";
    // mkdtemp fills in the XXXXXX of root in place, giving one fresh folder for every test's
    // subfolders.
    h.root = mkdtemp(root);
    // Start at login is on when the icon is built.
    auto base = test::xdg("at-build");
    // Written before build_tray reads the mark, so the menu test can expect "Start at login"
    // checked.
    test::write_text(base / "etc" / "autostart" / "Orvik.desktop",
                     "[Desktop Entry]\nType=Application\nName=Orvik\nExec=x\n");

    auto context = manifest::build_context_on_thread(manifest::asset_table());
    context.config.windows.clear();  // no web engine: the tray needs none
    fw::Builder builder;
    builder.plugin(fw::autostart_plugin({"--hidden"}))
        .setup([](fw::AppHandle& handle) -> Expected<Ok, std::string> {
            auto& hh = test::harness;
            hh.app = handle;
            auto store = test::fresh_store("data");
            // The store is written once up front; if that fails, setup returns the file error's
            // text.
            if (auto saved = store.save(); !saved) {
                return unexpected(saved.error().text());
            }
            auto config = Config::from_env("0.1.0");
            auto core = build_core(config, store.pairing);
            if (!core) {
                return unexpected(core.error());
            }
            // Only the task is kept, and it is never run. Its channel ends let tests read
            // pairing_rx and publish on status_tx.
            hh.core.emplace(std::move(core->task));
            // Shared takes the store moved in here, so tests reach it through
            // shared().store.lock() rather than this local.
            handle.manage<orvik_desktop::Shared>(config, std::move(core->handle), std::move(store),
                                                 std::nullopt);
            auto tray = orvik_desktop::build_tray(handle);
            if (!tray) {
                return unexpected(tray.error());
            }
            // A zero-delay timer starts the tests on an event loop turn after setup has returned
            // and the tray exists. RUN_ALL_TESTS's result becomes the code passed to exit.
            QTimer::singleShot(0, [handle] { handle.exit(RUN_ALL_TESTS()); });
            return Ok{};
        });
    auto app = builder.build(std::move(context));
    if (!app) {
        std::fprintf(stderr, "build failed: %s\n", app.error().c_str());
        return 2;
    }
    // run() returns the code given to exit. The handle and core task are then dropped, and the
    // test root is removed with every per-test folder.
    int code = app->run();
    h.app.reset();
    h.core.reset();
    std::filesystem::remove_all(h.root);
    return code;
}
