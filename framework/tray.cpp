/*
 * Creates notification-area icons and their menus on the main thread. create_tray_icon builds a
 * TrayShared that holds the id, the app handle, the handlers and QPointers to the Qt icon and
 * menu. It hands this to a TrayHost, which owns the Qt objects until quit, and records a weak
 * entry in a per-application TrayRegistry, so that tray_by_id can find it from any thread. Qt
 * signal lambdas capture only weak pointers, so events reach handlers only while the tray lives. A
 * CheckMenuItem shares its MenuItemState with the built menu.
 */
#include "framework/tray.hpp"

#include <QAction>
#include <QApplication>
#include <QCursor>
#include <QImage>
#include <QMenu>
#include <QPixmap>
#include <QPointer>
#include <QSystemTrayIcon>
#include <QThread>
#include <map>
#include <mutex>

namespace orvik::fw {

namespace detail {

// Until build_menu sets built, checked holds the mark; afterwards the QAction does, and a deleted
// action leaves the QPointer null so reads and writes fail.
struct MenuItemState {
    std::string id;
    std::string text;
    bool checked = false;
    bool built = false;
    QPointer<QAction> action;  // main thread only
};

// TrayHost and every TrayIcon handle hold this strongly; the registry and the Qt connections hold
// it weakly.
struct TrayShared {
    TrayShared(std::string id_, AppHandle app_) : id(std::move(id_)), app(std::move(app_)) {}

    std::string id;
    AppHandle app;
    MenuEventHandler on_menu_event;
    TrayIconEventHandler on_tray_icon_event;
    bool menu_on_left_click = true;
    QPointer<QSystemTrayIcon> icon;  // main thread only
    QPointer<QMenu> menu;            // main thread only

    // The friend access through which build_menu reaches a CheckMenuItem's private state.
    static std::shared_ptr<MenuItemState> state_of(const CheckMenuItem& item) {
        return item.state_;
    }
};

// Registered with the application: the icons by id, for look-ups from any thread.
struct TrayRegistry {
    std::mutex mutex;
    // std::less<> lets find take a string_view directly. Entries are weak, so an expired one
    // counts as absent and can be overwritten.
    std::map<std::string, std::weak_ptr<TrayShared>, std::less<>> icons;
};

namespace {

// False before a QApplication exists, so every main-thread-only call fails at that point.
bool on_main_thread() {
    return qApp && QThread::currentThread() == qApp->thread();
}

// Owns the icons' Qt objects; a child of the Qt application, which ends them when the
// event loop quits (or, failing that, when it goes).
class TrayHost final : public QObject {
  public:
    explicit TrayHost(QObject* parent) : QObject(parent) {
        // Released at aboutToQuit while the event loop still runs; the destructor calls release
        // again, which then finds nothing left.
        connect(qApp, &QCoreApplication::aboutToQuit, this, &TrayHost::release);
    }
    ~TrayHost() override { release(); }

    void keep(std::shared_ptr<TrayShared> tray) { trays_.push_back(std::move(tray)); }

  private:
    void release() {
        for (auto& tray : trays_) {
            if (tray->icon) {
                tray->icon->hide();
                delete tray->icon.data();
            }
            // The menu was built without a parent, so it is deleted here explicitly.
            delete tray->menu.data();
        }
        trays_.clear();
    }

    std::vector<std::shared_ptr<TrayShared>> trays_;
};

TrayHost* host() {
    // A QPointer, so a host destroyed with the application is recreated on the next use instead of
    // dangling.
    static QPointer<TrayHost> instance;
    if (!instance) {
        instance = new TrayHost(qApp);
    }
    return instance.data();
}

QIcon to_qicon(const std::optional<Icon>& icon) {
    // The pixel buffer must hold exactly width*height*4 bytes (a 16x16 icon needs 1024). Otherwise
    // the application's window icon is used, and failing that a transparent 32x32 pixmap.
    if (icon && icon->width > 0 && icon->height > 0 &&
        icon->rgba.size() == static_cast<std::size_t>(icon->width) * icon->height * 4) {
        QImage image(icon->rgba.data(), icon->width, icon->height,
                     static_cast<qsizetype>(icon->width) * 4, QImage::Format_RGBA8888);
        // This QImage wraps the rgba buffer without copying it, so copy() detaches the pixels
        // before the settings go away.
        return QIcon(QPixmap::fromImage(image.copy()));
    }
    if (!QApplication::windowIcon().isNull()) {
        return QApplication::windowIcon();
    }
    QPixmap blank(32, 32);
    blank.fill(Qt::transparent);
    return QIcon(blank);
}

void deliver_menu_event(const std::weak_ptr<TrayShared>& weak, const std::string& id) {
    auto tray = weak.lock();
    if (tray && tray->on_menu_event) {
        tray->on_menu_event(tray->app, MenuEvent{id});
    }
}

QAction* add_action(QMenu& menu, const std::weak_ptr<TrayShared>& tray, const std::string& id,
                    const std::string& text) {
    auto* action = menu.addAction(QString::fromStdString(text));
    // With the menu as context object, the connection ends when the menu is deleted; the lambda
    // keeps only a weak tray reference and its own copy of the id.
    QObject::connect(action, &QAction::triggered, &menu,
                     [tray, id] { deliver_menu_event(tray, id); });
    return action;
}

std::unique_ptr<QMenu> build_menu(const Menu& menu, const std::weak_ptr<TrayShared>& tray) {
    auto qmenu = std::make_unique<QMenu>();
    for (const auto& entry : menu.entries) {
        if (const auto* plain = std::get_if<MenuItem>(&entry)) {
            add_action(*qmenu, tray, plain->id, plain->text);
        } else if (const auto* check = std::get_if<CheckMenuItem>(&entry)) {
            auto state = TrayShared::state_of(*check);
            auto* action = add_action(*qmenu, tray, state->id, state->text);
            action->setCheckable(true);
            action->setChecked(state->checked);
            // From here on, the QAction carries the mark; the caller's CheckMenuItem shares this
            // state and follows it.
            state->action = action;
            state->built = true;
        } else {
            // The only remaining alternative is Separator.
            qmenu->addSeparator();
        }
    }
    return qmenu;
}

// What Qt reports of the icon, as icon events. Qt reports one "trigger" for a left
// click (when the button goes down on X11) and nothing for pointer movement, so each
// report becomes the click with the button up.
std::optional<TrayIconEvent> to_event(const std::string& id,
                                      QSystemTrayIcon::ActivationReason reason) {
    // The position is the cursor's position when the report is handled; Qt's signal gives no
    // position of its own.
    QPointF at = QCursor::pos();
    TrayIconEvent event{TrayIconEventKind::Click, id, Position{at.x(), at.y()}, MouseButton::Left,
                        MouseButtonState::Up};
    switch (reason) {
        case QSystemTrayIcon::Trigger:
            return event;
        case QSystemTrayIcon::DoubleClick:
            event.kind = TrayIconEventKind::DoubleClick;
            return event;
        case QSystemTrayIcon::MiddleClick:
            event.button = MouseButton::Middle;
            return event;
        case QSystemTrayIcon::Context:
            event.button = MouseButton::Right;
            return event;
        // Any other reason, such as Unknown, produces no event.
        default:
            return std::nullopt;
    }
}

void on_activated(const std::weak_ptr<TrayShared>& weak, QSystemTrayIcon::ActivationReason reason) {
    auto tray = weak.lock();
    if (!tray) {
        return;
    }
    // A left click pops up the menu when it is enabled and exists; the click event is still
    // delivered afterwards.
    if (reason == QSystemTrayIcon::Trigger && tray->menu_on_left_click && tray->menu) {
        tray->menu->popup(QCursor::pos());
    }
    auto event = to_event(tray->id, reason);
    if (event && tray->on_tray_icon_event) {
        tray->on_tray_icon_event(tray->app, *event);
    }
}

TrayRegistry& registry(const AppHandle& app) {
    // manage returns false without any change when a registry exists, so only the first call
    // creates one.
    app.manage<TrayRegistry>();
    return app.state<TrayRegistry>();
}

}  // namespace

}  // namespace detail

// ---- check entry

CheckMenuItem::CheckMenuItem(std::string id, std::string text, bool checked)
    : state_(std::make_shared<detail::MenuItemState>(
          detail::MenuItemState{std::move(id), std::move(text), checked, false, nullptr})) {}

const std::string& CheckMenuItem::id() const {
    return state_->id;
}

Expected<bool, std::string> CheckMenuItem::is_checked() const {
    if (!detail::on_main_thread()) {
        return unexpected(std::string("a menu entry is read on the main thread only"));
    }
    // Before the entry is in a built menu, the stored flag answers.
    if (!state_->built) {
        return state_->checked;
    }
    if (!state_->action) {
        return unexpected(std::string("the menu entry is gone"));
    }
    return state_->action->isChecked();
}

Expected<Ok, std::string> CheckMenuItem::set_checked(bool checked) const {
    if (!detail::on_main_thread()) {
        return unexpected(std::string("a menu entry is changed on the main thread only"));
    }
    if (!state_->built) {
        state_->checked = checked;
        return Ok{};
    }
    if (!state_->action) {
        return unexpected(std::string("the menu entry is gone"));
    }
    state_->action->setChecked(checked);
    return Ok{};
}

// ---- icon

TrayIcon::TrayIcon(std::shared_ptr<detail::TrayShared> shared) : shared_(std::move(shared)) {}

const std::string& TrayIcon::id() const {
    return shared_->id;
}

Expected<Ok, std::string> TrayIcon::set_tooltip(std::optional<std::string> tooltip) const {
    // The lambda copies the shared pointer, so the tray state outlives a change carried to the
    // main thread.
    auto apply = [shared = shared_, tooltip = std::move(tooltip)]() -> Expected<Ok, std::string> {
        if (!shared->icon) {
            return unexpected(std::string("the notification-area icon is gone"));
        }
        shared->icon->setToolTip(tooltip ? QString::fromStdString(*tooltip) : QString());
        return Ok{};
    };
    if (detail::on_main_thread()) {
        return apply();
    }
    // The deferred result is discarded; the caller gets Ok at once.
    shared_->app.run_on_main_thread([apply] { (void)apply(); });
    return Ok{};
}

QSystemTrayIcon* TrayIcon::native() const {
    return shared_->icon.data();
}

Expected<TrayIcon, std::string> create_tray_icon(const AppHandle& app, TrayIconSettings settings) {
    if (!detail::on_main_thread()) {
        return unexpected(std::string("a notification-area icon is created on the main thread"));
    }
    auto& reg = detail::registry(app);
    std::lock_guard lock(reg.mutex);
    // An id whose entry has expired is free again; its entry is replaced below.
    if (auto it = reg.icons.find(settings.id); it != reg.icons.end() && !it->second.expired()) {
        return unexpected("a notification-area icon with id " + settings.id + " exists already");
    }

    auto tray = std::make_shared<detail::TrayShared>(settings.id, app);
    tray->on_menu_event = std::move(settings.on_menu_event);
    tray->on_tray_icon_event = std::move(settings.on_tray_icon_event);
    tray->menu_on_left_click = settings.menu_on_left_click;
    std::weak_ptr<detail::TrayShared> weak = tray;

    // Created without a parent; the host deletes it in release.
    auto* icon = new QSystemTrayIcon(detail::to_qicon(settings.icon));  // owned by the host
    tray->icon = icon;
    if (settings.tooltip) {
        icon->setToolTip(QString::fromStdString(*settings.tooltip));
    }
    if (settings.menu) {
        tray->menu = detail::build_menu(*settings.menu, weak).release();  // owned by the host
        icon->setContextMenu(tray->menu);
    }
    // With the icon as context object, the connection goes when the icon is deleted.
    QObject::connect(
        icon, &QSystemTrayIcon::activated, icon,
        [weak](QSystemTrayIcon::ActivationReason reason) { detail::on_activated(weak, reason); });
    // The host's strong reference keeps the tray alive until release.
    detail::host()->keep(tray);
    icon->show();
    // Registered only after the icon is shown, and only weakly.
    reg.icons[settings.id] = tray;
    return TrayIcon(tray);
}

std::optional<TrayIcon> tray_by_id(const AppHandle& app, std::string_view id) {
    auto& reg = detail::registry(app);
    std::lock_guard lock(reg.mutex);
    auto it = reg.icons.find(id);
    if (it == reg.icons.end()) {
        return std::nullopt;
    }
    // An expired entry is reported as absent, just like a missing one.
    if (auto tray = it->second.lock()) {
        return TrayIcon(tray);
    }
    return std::nullopt;
}

bool tray_available() {
    return QSystemTrayIcon::isSystemTrayAvailable();
}

}  // namespace orvik::fw
