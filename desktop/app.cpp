/*
 * Builds the desktop application on the framework with the single-instance, autostart and updater
 * plugins, then runs its event loop until exit. The setup step opens the data folder, logging and
 * store, starts the core on a strand, and registers the Shared state. It then builds the tray and
 * spawns the tray, update and board loops. Shared is registered before the board loop and
 * show_main_window, which both read it, are started. Close requests become hides unless there is
 * no notification area, and a second launch only shows the window again.
 */
#include "desktop/app.hpp"

#include "core/fatal.hpp"
#include "core/lib.hpp"
#include "core/log.hpp"
#include "desktop/autostart.hpp"
#include "desktop/board.hpp"
#include "desktop/commands.hpp"
#include "desktop/log_file.hpp"
#include "desktop/shared.hpp"
#include "desktop/store.hpp"
#include "desktop/tray.hpp"
#include "desktop/updater.hpp"
#include "framework/data_folder.hpp"
#include "framework/plugins/autostart.hpp"
#include "framework/plugins/single_instance.hpp"
#include "framework/plugins/updater.hpp"
#include "framework/qt_log.hpp"
#include "framework/tray.hpp"
#include "manifest/assets.hpp"
#include "manifest/context.hpp"

#include <algorithm>
#include <cstdio>

namespace orvik_desktop {

namespace fw = orvik::fw;
using orvik::Expected;
using orvik::Ok;
using orvik::unexpected;

namespace {

constexpr const char* kTarget = "orvik_desktop";

// The main window's current address, when the window exists and has one.
std::optional<std::string> main_window_url(const fw::AppHandle& app) {
    auto window = app.get_window(kMainWindow);
    return window ? window->url() : std::nullopt;
}

}  // namespace

int app_main() {
    fw::forward_qt_messages();
    fw::Builder builder;
    builder.plugin(fw::single_instance_plugin(on_second_instance))
        .plugin(fw::autostart_plugin({kHiddenArgument}))
        .plugin(fw::updater_plugin(orvik::manifest::update_public_key()))
        .invoke_handler(invoke_handler)
        .on_window_event(on_window_event)
        .setup(setup_app);
    auto context = orvik::manifest::build_context_on_thread(orvik::manifest::asset_table());
    auto app = builder.build(std::move(context));
    if (!app) {
        std::fprintf(stderr, "%s\n", app.error().c_str());
        orvik::fatal("error while building Orvik");
    }
    return app->run();
}

Expected<Ok, std::string> setup_app(fw::AppHandle& app) {
    auto folder = fw::app_data_dir(app.context().config.identifier);
    if (!folder) {
        return unexpected(std::move(folder.error()));
    }
    init_logging(*folder);
    auto store = Store::open(*folder);
    if (!store) {
        return unexpected(store.error().text());
    }
    auto config = orvik::Config::from_env(kAppVersion);
    orvik::log::info(kTarget, "Orvik {} starting, relay {}", config.app_version, config.relay_url);
    // Runs before the store is moved into Shared below, and build_core takes its pairing from the
    // same store first.
    ensure_autostart(app, *store);
    auto core = orvik::build_core(config, store->pairing);
    if (!core) {
        return unexpected(std::move(core.error()));
    }
    // The core's task runs on the framework's strand, and its handle goes into Shared, where
    // status() queries it.
    app.spawn_on_strand(orvik::run(std::move(core->task)));
    // The window's address is taken before board_loop is spawned, so no board navigation has
    // happened yet.
    app.manage<Shared>(std::move(config), std::move(core->handle), std::move(*store),
                       main_window_url(app));
    if (auto tray = build_tray(app); !tray) {
        return unexpected(std::move(tray.error()));
    }
    app.spawn(watch_tray_status(app));
    app.spawn(update_loop(app));
    app.spawn(board_loop(app));
    // Starting with the argument that was handed to the autostart plugin leaves the window hidden
    // until something shows it.
    if (!started_hidden(fw::command_line())) {
        show_main_window(app);
    }
    return Ok{};
}

bool started_hidden(const std::vector<std::string>& args) {
    return std::find(args.begin(), args.end(), kHiddenArgument) != args.end();
}

void show_main_window(const fw::AppHandle& app) {
    if (auto window = app.get_window(kMainWindow)) {
        // Each call is tried even when the one before failed; failures are not reported.
        (void)window->unminimize();
        (void)window->show();
        (void)window->set_focus();
    }
    // If the board is Offline when the window is shown, one open starts at once instead of waiting
    // for board_loop's next interval.
    if (app.state<Shared>().load_board_state() == BoardState::Offline) {
        app.spawn(board_retry_task(app));
    }
}

void on_second_instance(const fw::AppHandle& app, const std::vector<std::string>& /*args*/,
                        const std::string& /*cwd*/) {
    show_main_window(app);
}

void on_window_event(fw::Window& window, fw::WindowEvent& event) {
    if (event.kind != fw::WindowEventKind::CloseRequested) {
        return;
    }
    // The close is always cancelled first, so the window is never destroyed here; it is either
    // hidden or the program exits.
    event.prevent_close();
    // A hidden window with no icon to bring it back would leave no way to quit: without a
    // notification area the close ends the program, as the menu's "Quit" does.
    if (!fw::tray_available()) {
        // A window with no app handle falls through to being hidden even without a notification
        // area.
        if (auto app = window.app_handle()) {
            orvik::log::info(kTarget, "no notification area to hide in, quitting on window close");
            app->exit(0);
            return;
        }
    }
    (void)window.hide();
}

boost::asio::awaitable<void> board_retry_task(fw::AppHandle app) {
    co_await open_board(std::move(app));
}

}  // namespace orvik_desktop
