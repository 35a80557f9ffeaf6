/*
 * Creates the top-level web windows and carries out later calls made through Window handles.
 * create_window builds a WebWindow and gives it its own engine profile, with its storage, scheme
 * handlers and API scripts, then a page, flags, geometry and a start URL; it returns the
 * WindowShared state that handles share. Each Window method goes through on_view, which runs the
 * action at once on the main thread and posts it otherwise. The current URL lives in WindowShared
 * under url_mutex and is written by create_window, navigate and the view's urlChanged signal.
 * Close requests pass through every handler in app->window_handlers.
 */
#include "framework/window.hpp"

#include "framework/data_folder.hpp"
#include "framework/detail.hpp"
#include "framework/schemes.hpp"

#include <QApplication>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QImage>
#include <QKeyEvent>
#include <QScreen>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>
#include <QWebEngineView>
#include <QWheelEvent>
#include <filesystem>
#include <vector>

namespace orvik::fw::detail {

namespace {

// The top-level web view: delivers close requests to the window-event handlers and
// keeps the zoom keys and Ctrl+wheel from zooming the page.
class WebWindow final : public QWebEngineView {
  public:
    // The filter is installed on the whole application so that key and wheel events for child
    // widgets inside the view are seen before those widgets get them. Without it, the zoom keys
    // would reach the page.
    WebWindow(std::weak_ptr<AppShared> app, std::weak_ptr<WindowShared> window, bool zoom_keys)
        : app_(std::move(app)), window_(std::move(window)), zoom_keys_(zoom_keys) {
        if (!zoom_keys_) {
            qApp->installEventFilter(this);
        }
    }

  protected:
    // Every handler runs in order with the same WindowEvent. If any one of them calls
    // prevent_close, the window stays open, and later handlers still run.
    void closeEvent(QCloseEvent* event) override {
        auto app = app_.lock();
        auto window = window_.lock();
        // Before the setup step has run no event reaches the program; the window stays.
        if (!app || !window || !app->ready) {
            event->ignore();
            return;
        }
        WindowEvent ev{WindowEventKind::CloseRequested};
        Window handle(window);
        for (auto& handler : app->window_handlers) {
            handler(handle, ev);
        }
        if (ev.close_prevented) {
            event->ignore();
        } else {
            event->accept();
        }
    }

    // Returning true swallows the event. Ctrl with the wheel is dropped in either direction. Both
    // KeyPress and ShortcutOverride are filtered, so Ctrl with +, -, = or 0 reaches neither the
    // key path nor the shortcut path.
    bool eventFilter(QObject* watched, QEvent* event) override {
        auto* widget = qobject_cast<QWidget*>(watched);
        // The filter sees every object in the application, so events for other windows and
        // non-widgets pass through untouched.
        if (!widget || (widget != this && !isAncestorOf(widget))) {
            return false;
        }
        if (event->type() == QEvent::Wheel) {
            auto* wheel = static_cast<QWheelEvent*>(event);
            return wheel->modifiers().testFlag(Qt::ControlModifier);
        }
        if (event->type() == QEvent::KeyPress || event->type() == QEvent::ShortcutOverride) {
            auto* key = static_cast<QKeyEvent*>(event);
            bool ctrl = key->modifiers().testFlag(Qt::ControlModifier);
            int k = key->key();
            return ctrl && (k == Qt::Key_Plus || k == Qt::Key_Minus || k == Qt::Key_Equal ||
                            k == Qt::Key_0);
        }
        return false;
    }

  private:
    std::weak_ptr<AppShared> app_;
    std::weak_ptr<WindowShared> window_;
    bool zoom_keys_;
};

// An external URL is used as given. Otherwise config.url is a path under local_origin(), so
// "index.html" becomes local_origin() + "/index.html".
QUrl start_url(const WindowConfig& config) {
    if (config.external_url) {
        return QUrl(QString::fromStdString(config.url));
    }
    QString path = QString::fromStdString(config.url);
    if (!path.startsWith('/')) {
        path.prepend('/');
    }
    return QUrl(local_origin() + path);
}

QColor to_qcolor(const Rgba& c) {
    return QColor(c.red, c.green, c.blue, c.alpha);
}

// Order matters. resize sets inner_size, then the limits apply and may clamp it, and setFixedSize
// locks whatever size results. Centering uses the client size, not the frame, within the primary
// screen's available area; with no screen, placement is left to the system.
void apply_geometry(QWidget& widget, const WindowConfig& config) {
    widget.resize(config.inner_size.width, config.inner_size.height);
    if (config.min_inner_size) {
        widget.setMinimumSize(config.min_inner_size->width, config.min_inner_size->height);
    }
    if (config.max_inner_size) {
        widget.setMaximumSize(config.max_inner_size->width, config.max_inner_size->height);
    }
    if (!config.resizable) {
        widget.setFixedSize(widget.size());
    }
    if (config.center) {
        if (auto* screen = QGuiApplication::primaryScreen()) {
            QRect area = screen->availableGeometry();
            QRect frame(QPoint(0, 0), widget.size());
            frame.moveCenter(area.center());
            widget.move(frame.topLeft());
        }
    }
}

// The flags replace any earlier ones, starting from Qt::Window. Title and system-menu hints are
// always added; each button hint appears only when its option allows it. skip_taskbar is carried
// out with Qt::Tool.
void apply_flags(QWidget& widget, const WindowConfig& config) {
    Qt::WindowFlags flags = Qt::Window;
    if (!config.decorations) {
        flags |= Qt::FramelessWindowHint;
    }
    if (config.always_on_top) {
        flags |= Qt::WindowStaysOnTopHint;
    }
    if (config.always_on_bottom) {
        flags |= Qt::WindowStaysOnBottomHint;
    }
    if (config.skip_taskbar) {
        flags |= Qt::Tool;
    }
    flags |= Qt::WindowTitleHint | Qt::WindowSystemMenuHint;
    if (config.minimizable) {
        flags |= Qt::WindowMinimizeButtonHint;
    }
    if (config.maximizable) {
        flags |= Qt::WindowMaximizeButtonHint;
    }
    if (config.closable) {
        flags |= Qt::WindowCloseButtonHint;
    }
    widget.setWindowFlags(flags);
    if (!config.focusable) {
        widget.setFocusPolicy(Qt::NoFocus);
    }
}

// Scripts are named orvik-api-0, orvik-api-1 and so on in vector order. They run at document
// creation, in the main world and in subframes, so page code finds the API before its own scripts
// run.
void install_scripts(QWebEngineProfile& profile, const std::vector<std::string>& scripts) {
    int n = 0;
    for (const auto& source : scripts) {
        QWebEngineScript script;
        script.setName(QString("orvik-api-%1").arg(n++));
        script.setSourceCode(QString::fromStdString(source));
        script.setInjectionPoint(QWebEngineScript::DocumentCreation);
        script.setWorldId(QWebEngineScript::MainWorld);
        script.setRunsOnSubFrames(true);
        profile.scripts()->insert(script);
    }
}

// The folders, innermost first, that a named profile would make by default under the
// data folder and that do not exist yet.
std::vector<std::filesystem::path> absent_engine_folders(const std::string& identifier,
                                                         const std::string& label) {
    // The result stays empty when there is no data folder, so nothing is removed later.
    std::vector<std::filesystem::path> absent;
    auto data = app_data_dir(identifier);
    if (!data) {
        return absent;
    }
    // The list runs innermost first so that removing in this order deletes a child before its
    // parent. For label "main" it holds data/QtWebEngine/main, then data/QtWebEngine, then data.
    for (const auto& folder : {*data / "QtWebEngine" / label, *data / "QtWebEngine", *data}) {
        if (!std::filesystem::exists(folder)) {
            absent.push_back(folder);
        }
    }
    return absent;
}

// The engine's own storage goes to the local state folder, never into the program's
// data folder (which must not exist before the program creates it). A named profile
// makes its default folders under the data folder as it is constructed; those that it
// made are removed again while still empty.
void place_storage(QWebEngineProfile& profile, const std::string& identifier,
                   const std::string& label, const std::vector<std::filesystem::path>& made) {
    // Only folders that were absent before the profile existed are touched, so nothing that
    // existed beforehand is deleted. Failures, such as a non-empty folder, are ignored.
    for (const auto& folder : made) {
        std::error_code ignored;
        std::filesystem::remove(folder, ignored);  // only an empty folder goes
    }
    auto state = local_state_dir();
    if (!state) {
        return;
    }
    // The storage goes to state/identifier/webview/label/storage and the cache to the sibling
    // cache folder. Without a state folder, the profile keeps its default paths.
    auto base = *state / identifier / "webview" / label;
    profile.setPersistentStoragePath(QString::fromStdString((base / "storage").string()));
    profile.setCachePath(QString::fromStdString((base / "cache").string()));
}

QIcon window_icon(const std::optional<Icon>& icon) {
    if (!icon) {
        return {};
    }
    // The QImage wraps icon->rgba without copying, with a stride of width * 4. It expects at least
    // width * height * 4 bytes. copy() detaches the pixels before the pixmap is made.
    QImage image(icon->rgba.data(), icon->width, icon->height,
                 static_cast<qsizetype>(icon->width) * 4, QImage::Format_RGBA8888);
    return QIcon(QPixmap::fromImage(image.copy()));
}

}  // namespace

std::shared_ptr<WindowShared> create_window(const std::shared_ptr<AppShared>& app,
                                            const WindowConfig& config) {
    auto shared = std::make_shared<WindowShared>();
    shared->label = config.label;
    shared->app = app;
    // The view holds only weak pointers, so it keeps neither the application nor this window state
    // alive.
    auto* view = new WebWindow(app, shared, config.zoom_hotkeys_enabled);  // owned by App
    // Each window has its own profile, so the command channel knows the calling window.
    const auto absent = absent_engine_folders(app->context.config.identifier, config.label);
    // The profile is parented to the view and dies with it. An incognito profile has no name and
    // gets no storage placement.
    auto* profile = config.incognito
                        ? new QWebEngineProfile(view)
                        : new QWebEngineProfile(QString::fromStdString(config.label), view);
    if (!config.incognito) {
        place_storage(*profile, app->context.config.identifier, config.label, absent);
    }
    profile->installUrlSchemeHandler(kAssetScheme, new AssetSchemeHandler(app, profile));
    // The label tells the command handler which window's page is calling.
    profile->installUrlSchemeHandler(kIpcScheme, new IpcSchemeHandler(app, config.label, profile));
    install_scripts(*profile, app->context.api_scripts);
    auto* page = new QWebEnginePage(profile, view);
    page->settings()->setAttribute(QWebEngineSettings::JavascriptEnabled,
                                   config.javascript_enabled);
    page->settings()->setAttribute(QWebEngineSettings::AutoLoadIconsForPage, true);
    // Both the page and the widget palette get the colour, so the window shows it before the page
    // first paints.
    if (config.background_color) {
        QColor color = to_qcolor(*config.background_color);
        page->setBackgroundColor(color);
        QPalette palette = view->palette();
        palette.setColor(QPalette::Window, color);
        view->setPalette(palette);
        view->setAutoFillBackground(true);
    }
    view->setPage(page);
    apply_flags(*view, config);
    view->setWindowTitle(QString::fromStdString(config.title));
    view->setWindowIcon(window_icon(app->context.default_window_icon));
    apply_geometry(*view, config);
    // The view is the connection's context, so the slot disconnects when the view is destroyed.
    // The weak pointer keeps the slot from holding the window state alive.
    QObject::connect(view, &QWebEngineView::urlChanged, view,
                     [weak = std::weak_ptr(shared)](const QUrl& url) {
                         if (auto w = weak.lock()) {
                             std::lock_guard lock(w->url_mutex);
                             w->url = url.toString().toStdString();
                         }
                     });
    // The start URL is recorded before loading, so Window::url() has a value immediately, before
    // any urlChanged signal.
    QUrl url = start_url(config);
    {
        std::lock_guard lock(shared->url_mutex);
        shared->url = url.toString().toStdString();
    }
    view->setUrl(url);
    shared->view = view;
    // These run in order. Maximized and fullscreen show the window even when visible is false, and
    // fullscreen runs last.
    if (config.visible) {
        view->show();
    }
    if (config.maximized) {
        view->showMaximized();
    }
    if (config.fullscreen) {
        view->showFullScreen();
    }
    return shared;
}

}  // namespace orvik::fw::detail

namespace orvik::fw {

namespace {

using detail::WindowShared;

// On the main thread, a missing view is reported as an error. From other threads, the call returns
// Ok at once, and the posted action is skipped if the view is gone by then. Capturing w by value
// keeps the state alive until the task runs.
Expected<Ok, std::string> on_view(const std::shared_ptr<WindowShared>& w,
                                  std::function<void(QWebEngineView&)> action) {
    auto app = w->app.lock();
    if (!app) {
        return unexpected(std::string("the application has ended"));
    }
    if (app->on_main_thread()) {
        if (!w->view) {
            return unexpected("window " + w->label + " is gone");
        }
        action(*w->view);
        return Ok{};
    }
    app->post([w, action = std::move(action)] {
        if (w->view) {
            action(*w->view);
        }
    });
    return Ok{};
}

}  // namespace

Window::Window(std::shared_ptr<detail::WindowShared> shared) : shared_(std::move(shared)) {}

const std::string& Window::label() const {
    return shared_->label;
}

std::optional<AppHandle> Window::app_handle() const {
    if (auto app = shared_->app.lock()) {
        return AppHandle(std::move(app));
    }
    return std::nullopt;
}

// StrictMode makes malformed text fail isValid. The target is stored before the load is posted, so
// url() returns it at once from any thread; a later urlChanged overwrites it with what the engine
// reports.
Expected<Ok, std::string> Window::navigate(const std::string& url) const {
    QUrl target(QString::fromStdString(url), QUrl::StrictMode);
    if (!target.isValid()) {
        return unexpected("invalid URL: " + url);
    }
    {
        std::lock_guard lock(shared_->url_mutex);
        shared_->url = target.toString().toStdString();
    }
    return on_view(shared_, [target](QWebEngineView& v) { v.setUrl(target); });
}

std::optional<std::string> Window::url() const {
    std::lock_guard lock(shared_->url_mutex);
    // The URL is copied out under the lock, so callers never share the stored string.
    return shared_->url;
}

Expected<Ok, std::string> Window::show() const {
    return on_view(shared_, [](QWebEngineView& v) { v.show(); });
}

Expected<Ok, std::string> Window::hide() const {
    return on_view(shared_, [](QWebEngineView& v) { v.hide(); });
}

Expected<Ok, std::string> Window::unminimize() const {
    return on_view(shared_, [](QWebEngineView& v) {
        // Only the minimized bit is cleared, so a maximized or fullscreen state survives.
        v.setWindowState(v.windowState() & ~Qt::WindowMinimized);
    });
}

Expected<Ok, std::string> Window::set_focus() const {
    return on_view(shared_, [](QWebEngineView& v) {
        v.raise();
        v.activateWindow();
        v.setFocus();
    });
}

// Neither locked nor posted, so it is valid only on the main thread.
bool Window::is_visible() const {
    return shared_->view && shared_->view->isVisible();
}

QWebEnginePage* Window::page() const {
    return shared_->view ? shared_->view->page() : nullptr;
}

QWidget* Window::widget() const {
    // Null once the view has been destroyed.
    return shared_->view.data();
}

}  // namespace orvik::fw
