// The notification-area icon and its menu. The icon is created on the main thread and
// stays registered under its id until the program ends; it is found by id from any
// thread. Menu and icon events reach the program's handlers on the main thread.
#pragma once

#include "core/expected.hpp"
#include "framework/app.hpp"
#include "framework/context.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

class QSystemTrayIcon;

namespace orvik::fw {

namespace detail {
struct MenuItemState;
struct TrayShared;
}  // namespace detail

// ---- menu

// A plain menu entry.
struct MenuItem {
    std::string id;
    std::string text;
};

// A check entry: a handle that keeps reaching the entry after the menu is built.
// Reading and setting the mark works on the main thread only.
class CheckMenuItem {
  public:
    CheckMenuItem(std::string id, std::string text, bool checked);

    const std::string& id() const;
    Expected<bool, std::string> is_checked() const;
    Expected<Ok, std::string> set_checked(bool checked) const;

  private:
    friend struct detail::TrayShared;
    std::shared_ptr<detail::MenuItemState> state_;
};

struct Separator {};

using MenuEntry = std::variant<MenuItem, CheckMenuItem, Separator>;

// The entries in their order; every entry is enabled and has no shortcut.
struct Menu {
    std::vector<MenuEntry> entries;
};

// ---- events

enum class MouseButton { Left, Right, Middle };
enum class MouseButtonState { Up, Down };
enum class TrayIconEventKind { Click, DoubleClick, Enter, Move, Leave };

struct Position {
    double x = 0;
    double y = 0;
};

struct TrayIconEvent {
    TrayIconEventKind kind = TrayIconEventKind::Click;
    std::string id;
    Position position;
    MouseButton button = MouseButton::Left;
    MouseButtonState button_state = MouseButtonState::Up;
};

struct MenuEvent {
    std::string id;
};

using MenuEventHandler = std::function<void(const AppHandle&, const MenuEvent&)>;
using TrayIconEventHandler = std::function<void(const AppHandle&, const TrayIconEvent&)>;

// ---- icon

struct TrayIconSettings {
    std::string id;
    std::optional<Icon> icon;
    std::optional<std::string> tooltip;
    std::optional<Menu> menu;
    bool menu_on_left_click = true;
    MenuEventHandler on_menu_event;
    TrayIconEventHandler on_tray_icon_event;
};

// A handle to a registered icon; copyable and usable from any thread.
class TrayIcon {
  public:
    explicit TrayIcon(std::shared_ptr<detail::TrayShared> shared);

    const std::string& id() const;
    // Off the main thread the change is carried there; it fails only when the icon is
    // gone by the time it is made on the main thread.
    Expected<Ok, std::string> set_tooltip(std::optional<std::string> tooltip) const;

    // The native icon, for the main thread only (tests and framework code).
    QSystemTrayIcon* native() const;

  private:
    std::shared_ptr<detail::TrayShared> shared_;
};

// Creates, shows and registers the icon; main thread only. Fails when the id is taken.
Expected<TrayIcon, std::string> create_tray_icon(const AppHandle& app, TrayIconSettings settings);

// The icon registered under `id`, from any thread.
std::optional<TrayIcon> tray_by_id(const AppHandle& app, std::string_view id);

// True when the desktop has a notification area to show icons in right now (many Linux
// desktops have none); main thread only.
bool tray_available();

}  // namespace orvik::fw
