// A small program with the shell's notification-area icon and menu on the framework: it
// prints "ready" once the icon exists, then the menu's state, then picks "Quit" from
// the menu.
#include "core/lib.hpp"
#include "desktop/shared.hpp"
#include "desktop/tray.hpp"
#include "framework/plugins/autostart.hpp"
#include "manifest/assets.hpp"
#include "manifest/context.hpp"

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <optional>

namespace {

// Keeps the core's task, and so its channel ends, alive past setup. It is never run and is reset
// after run() returns.
std::optional<orvik::RunTask> core_task;

void print(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

// Prints one "autostart checked" line for each checkable entry, then the tooltip, and then
// triggers "Quit". The process test reads these lines and expects exit code 0.
void report_and_quit(const orvik::fw::AppHandle& app) {
    auto* icon = orvik::fw::tray_by_id(app, "main")->native();
    for (auto* action : icon->contextMenu()->actions()) {
        if (action->isCheckable()) {
            print(std::string("autostart checked: ") + (action->isChecked() ? "1" : "0"));
        }
    }
    print("tooltip: " + icon->toolTip().toStdString());
    for (auto* action : icon->contextMenu()->actions()) {
        if (action->text() == "Quit") {
            action->trigger();
        }
    }
}

}  // namespace

int main() {
    using namespace orvik;
    char data[] = "/tmp/orvik-tray-app-XXXXXX";
    const std::filesystem::path folder = mkdtemp(data);

    auto context = manifest::build_context_on_thread(manifest::asset_table());
    fw::Builder builder;
    builder.plugin(fw::autostart_plugin({"--hidden"}))
        .on_window_event([](fw::Window& window, fw::WindowEvent& event) {
            event.prevent_close();
            (void)window.hide();
        })
        .setup([&](fw::AppHandle& app) -> Expected<Ok, std::string> {
            orvik_desktop::Store store{folder / "state.json", Pairing::generate(), false};
            auto config = Config::from_env("0.1.0");
            auto core = build_core(config, store.pairing);
            if (!core) {
                return unexpected(core.error());
            }
            core_task.emplace(std::move(core->task));
            app.manage<orvik_desktop::Shared>(config, std::move(core->handle), std::move(store),
                                              std::nullopt);
            auto tray = orvik_desktop::build_tray(app);
            if (!tray) {
                return unexpected(tray.error());
            }
            // Runs on an event loop turn after setup has returned, and "ready" is printed first.
            // "ready" therefore comes before the menu state in the output.
            QTimer::singleShot(0, [app] { report_and_quit(app); });
            print("ready");
            return Ok{};
        });
    auto app = builder.build(std::move(context));
    if (!app) {
        std::fprintf(stderr, "error while building Orvik\n");
        return 2;
    }
    // Returns the code that the "Quit" handler passes to exit.
    int code = app->run();
    core_task.reset();
    std::filesystem::remove_all(folder);
    return code;
}
