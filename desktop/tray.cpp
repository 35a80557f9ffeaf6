/*
 * Builds the tray icon and routes its events: build_tray creates the icon with a menu of four
 * entries and a separator, menu clicks go to on_tray_menu by entry id, and icon clicks go to
 * on_tray_icon. The autostart entry is handed to the menu handler so that toggle_autostart can
 * read its check mark and put it back on failure. watch_tray_status keeps the tooltip in step with
 * the core's status channel. reset_phone_link replaces the pairing in the store and then in the
 * core before spawning a board reopen.
 */
#include "desktop/tray.hpp"

#include "core/log.hpp"
#include "desktop/app.hpp"
#include "desktop/autostart_label.hpp"
#include "desktop/board.hpp"
#include "desktop/shared.hpp"
#include "framework/plugins/autostart.hpp"

namespace orvik_desktop {

namespace {

constexpr const char* kTarget = "orvik_desktop::tray";

// Any state other than waiting or live reads as "Offline".
std::string_view state_word(orvik::GameState state) {
    switch (state) {
        case orvik::GameState::WaitingForGame:
            return "Waiting for a game";
        case orvik::GameState::Live:
            return "Live";
        default:
            return "Offline";
    }
}

void toggle_autostart(const orvik::fw::CheckMenuItem& entry, const orvik::fw::AppHandle& app) {
    // The menu has flipped the mark already: it holds the wanted setting.
    auto mark = entry.is_checked();
    // A failed read of the mark counts as unchecked, so the request becomes a disable.
    const bool wanted = mark && *mark;
    auto& autostart = app.state<orvik::fw::Autostart>();
    auto done = wanted ? autostart.enable() : autostart.disable();
    // On failure the mark is flipped back to its state before the click; the result of set_checked
    // is ignored.
    if (!done) {
        orvik::log::warn(kTarget, "could not change start with Windows: {}", done.error());
        (void)entry.set_checked(!wanted);
    }
}

}  // namespace

orvik::Expected<orvik::Ok, std::string> build_tray(const orvik::fw::AppHandle& app) {
    auto enabled = app.state<orvik::fw::Autostart>().is_enabled();
    // When the query fails, the entry starts unchecked.
    const bool on = enabled && *enabled;

    orvik::fw::CheckMenuItem autostart("autostart", std::string(autostart_label()), on);
    orvik::fw::Menu menu{{
        orvik::fw::MenuItem{"show", "Show"},
        autostart,
        orvik::fw::MenuItem{"reset", "Reset phone link"},
        orvik::fw::Separator{},
        orvik::fw::MenuItem{"quit", "Quit"},
    }};

    orvik::fw::TrayIconSettings settings;
    settings.id = kTrayId;
    settings.icon = app.context().default_window_icon;
    settings.tooltip = "Orvik";
    settings.menu = std::move(menu);
    // Left clicks do not open the menu; on_tray_icon handles them and shows the window instead.
    settings.menu_on_left_click = false;
    // The lambda keeps its own autostart entry for toggle_autostart to read and reset.
    settings.on_menu_event = [autostart](const orvik::fw::AppHandle& handle,
                                         const orvik::fw::MenuEvent& event) {
        on_tray_menu(autostart, handle, event);
    };
    settings.on_tray_icon_event = on_tray_icon;

    auto icon = orvik::fw::create_tray_icon(app, std::move(settings));
    if (!icon) {
        return orvik::unexpected(icon.error());
    }
    return orvik::Ok{};
}

// Ids that match none of these are ignored.
void on_tray_menu(const orvik::fw::CheckMenuItem& autostart, const orvik::fw::AppHandle& app,
                  const orvik::fw::MenuEvent& event) {
    if (event.id == "show") {
        show_main_window(app);
    } else if (event.id == "quit") {
        app.exit(0);
    } else if (event.id == "reset") {
        reset_phone_link(app);
    } else if (event.id == "autostart") {
        toggle_autostart(autostart, app);
    }
}

void on_tray_icon(const orvik::fw::AppHandle& app, const orvik::fw::TrayIconEvent& event) {
    // Only the release of a left click counts, so the press and other buttons do nothing.
    if (event.kind == orvik::fw::TrayIconEventKind::Click &&
        event.button == orvik::fw::MouseButton::Left &&
        event.button_state == orvik::fw::MouseButtonState::Up) {
        show_main_window(app);
    }
}

void reset_phone_link(const orvik::fw::AppHandle& app) {
    auto& shared = app.state<Shared>();
    orvik::Pairing pairing;
    {
        // The store lock is held only while the pairing is replaced and copied out; logging, the
        // core update and the spawn all run after it is released.
        auto store = shared.store.lock();
        auto reset = store->reset_pairing();
        // On a failed save the core keeps the old link, while the store's in-memory pairing is
        // already the new one.
        if (!reset) {
            orvik::log::error(kTarget, "could not save the new phone link: {}",
                              reset.error().text());
            return;
        }
        pairing = store->pairing;
    }
    orvik::log::info(kTarget, "phone link reset");
    shared.core.set_pairing(std::move(pairing));
    app.spawn(board_reopen_task(app));
}

// Example: 3 viewers while Live gives "Orvik: Live, 3 phones"; 0 viewers gives just "Orvik: Live".
std::string tray_tooltip(std::uint32_t viewers, orvik::GameState state) {
    std::string text = "Orvik: ";
    text += state_word(state);
    if (viewers == 1) {
        text += ", 1 phone";
    } else if (viewers != 0) {
        text += ", " + std::to_string(viewers) + " phones";
    }
    return text;
}

boost::asio::awaitable<void> watch_tray_status(orvik::fw::AppHandle app) {
    auto status_rx = app.state<Shared>().core.status_rx;
    for (;;) {
        // read_and_mark shows the current status at once and marks it seen, so changed() below
        // waits for a newer one.
        const orvik::Status status = *status_rx.read_and_mark();
        // Without an icon the update is skipped, and errors from set_tooltip are ignored.
        if (auto icon = orvik::fw::tray_by_id(app, kTrayId)) {
            (void)icon->set_tooltip(tray_tooltip(status.viewers, status.state));
        }
        // changed() yields false once the sender is gone, which ends the task.
        if (!co_await status_rx.changed()) {
            co_return;
        }
    }
}

// The handle is taken by value, so the spawned coroutine holds its own handle across suspension.
boost::asio::awaitable<void> board_reopen_task(orvik::fw::AppHandle app) {
    co_await open_board(std::move(app));
}

}  // namespace orvik_desktop
