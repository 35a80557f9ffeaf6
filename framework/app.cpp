/*
 * Builds and runs the Qt-based application and hands out handles to it. Builder::build puts the
 * handlers into a shared AppShared record, runs each plugin's setup against a handle, then creates
 * the configured windows. App::run schedules the setup step as the event loop's first task, then
 * replays the events that deliver held back, in order. Work from other threads reaches the main
 * thread through post, which queues it on the dispatcher object under dispatch_mutex, while
 * coroutine tasks run on a two-thread pool. When a restart was requested, the parts are torn down
 * once the loop ends and the process replaces itself through execv.
 */
#include "framework/app.hpp"

#include "core/fatal.hpp"
#include "core/log.hpp"
#include "framework/detail.hpp"

#include <unistd.h>
#include <QApplication>
#include <QPointer>
#include <QTimer>
#include <QWebEnginePage>
#include <QWebEngineView>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

namespace orvik::fw {

namespace detail {

namespace {
unsigned worker_count() {
    // The core's strand and the shell's few tasks: more threads only make the strand
    // move between them.
    return 2;
}
}  // namespace

AppShared::AppShared(Context ctx) : context(std::move(ctx)), pool(worker_count()) {}

// The lock keeps the Parts destructor from clearing the dispatcher between this check and the
// queued call; once it is cleared, the work is dropped without notice.
void AppShared::post(std::function<void()> work) {
    std::lock_guard lock(dispatch_mutex);
    if (!dispatcher) {
        return;
    }
    QMetaObject::invokeMethod(dispatcher, std::move(work), Qt::QueuedConnection);
}

// Main thread only, since ready and deferred carry no lock; until the first task of App::run sets
// ready, events pile up in arrival order.
void AppShared::deliver(std::function<void()> event) {
    if (ready) {
        event();
    } else {
        deferred.push_back(std::move(event));
    }
}

}  // namespace detail

// ---- handle

AppHandle::AppHandle(std::shared_ptr<detail::AppShared> shared) : shared_(std::move(shared)) {}

std::optional<Window> AppHandle::get_window(std::string_view label) const {
    // No lock: windows is filled during build and only read afterwards; an unknown label gives
    // nullopt.
    auto it = shared_->windows.find(label);
    if (it == shared_->windows.end()) {
        return std::nullopt;
    }
    return Window(it->second);
}

void AppHandle::deliver_event(std::function<void()> event) const {
    shared_->deliver(std::move(event));
}

const Context& AppHandle::context() const {
    return shared_->context;
}

void AppHandle::run_on_main_thread(std::function<void()> work) const {
    if (shared_->on_main_thread()) {
        work();
    } else {
        // Off the main thread the work runs later, or never when the dispatcher is already gone.
        shared_->post(std::move(work));
    }
}

namespace {

// A task's exception is logged; the program goes on.
void log_task_end(const std::exception_ptr& error) {
    // A task that finished normally passes a null exception pointer.
    if (!error) {
        return;
    }
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        log::error("orvik_framework", "task ended with an exception: {}", e.what());
    }
}

}  // namespace

void AppHandle::spawn(boost::asio::awaitable<void> task) const {
    boost::asio::co_spawn(shared_->pool, std::move(task), log_task_end);
}

void AppHandle::spawn_on_strand(boost::asio::awaitable<void> task) const {
    // Each call makes a new strand, so two tasks spawned here may still run at the same time; only
    // the steps of one task are serialized.
    boost::asio::co_spawn(boost::asio::make_strand(shared_->pool), std::move(task), log_task_end);
}

boost::asio::thread_pool::executor_type AppHandle::executor() const {
    return shared_->pool.get_executor();
}

void AppHandle::exit(int code) const {
    // Always queued, even on the main thread, so exit returns before the loop is asked to stop.
    shared_->post([code] { QCoreApplication::exit(code); });
}

void AppHandle::restart() const {
    // The flag is set before the exit is queued, so App::run sees it once exec returns.
    shared_->restart_requested = true;
    exit(0);
}

StateRegistry& AppHandle::registry() const {
    return shared_->states;
}

// ---- builder

Builder& Builder::plugin(std::unique_ptr<Plugin> p) {
    plugins_.push_back(std::move(p));
    return *this;
}

Builder& Builder::invoke_handler(InvokeHandler handler) {
    invoke_handler_ = std::move(handler);
    return *this;
}

Builder& Builder::on_window_event(WindowEventHandler handler) {
    window_handlers_.push_back(std::move(handler));
    return *this;
}

Builder& Builder::setup(SetupStep step) {
    setup_ = std::move(step);
    return *this;
}

struct App::Parts {
    std::vector<std::string> args;
    // The executable's path, read at start: once an update has been renamed over it,
    // /proc/self/exe names the old, deleted file.
    std::string executable;
    std::vector<char*> argv;
    int argc = 0;
    std::unique_ptr<QApplication> qt;
    std::unique_ptr<QObject> dispatcher;
    std::shared_ptr<detail::AppShared> shared;
    std::vector<std::unique_ptr<Plugin>> plugins;
    SetupStep setup;
    std::vector<QPointer<QWebEngineView>> views;

    // The order matters: the pool is stopped and joined so no task can still post, then the
    // dispatcher is cleared under the lock before its QObject is destroyed, and the Qt objects go
    // before the QApplication.
    ~Parts() {
        if (shared) {
            shared->pool.stop();
            shared->pool.join();
            std::lock_guard lock(shared->dispatch_mutex);
            shared->dispatcher = nullptr;
        }
        // A page goes before its profile, which its view owns.
        for (auto& view : views) {
            // A QPointer turns null once Qt has deleted the view, so it is not deleted a second
            // time.
            if (!view) {
                continue;
            }
            delete view->page();
            delete view.data();
        }
        plugins.clear();
        dispatcher.reset();
        qt.reset();
    }
};

Expected<App, std::string> Builder::build(Context context) {
    static std::once_flag schemes;
    // Qt needs the schemes registered before any QApplication exists; the flag keeps a second
    // build in the same process from registering them again.
    std::call_once(schemes, detail::register_schemes);

    auto parts = std::make_unique<App::Parts>();
    parts->args = command_line();
    std::error_code no_path;
    // On failure the error is ignored and executable stays empty.
    parts->executable = std::filesystem::read_symlink("/proc/self/exe", no_path).string();
    for (auto& a : parts->args) {
        // QApplication keeps referring to argc and argv, which point into the strings in args;
        // Parts keeps args alive as long as qt.
        parts->argv.push_back(a.data());
    }
    // A terminating null that argc does not count.
    parts->argv.push_back(nullptr);
    parts->argc = static_cast<int>(parts->args.size());

    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QCoreApplication::setApplicationName(QString::fromStdString(context.config.identifier));
    parts->qt = std::make_unique<QApplication>(parts->argc, parts->argv.data());
    // Closing the last window does not end the program; only exit or restart ends it.
    QApplication::setQuitOnLastWindowClosed(false);
    QApplication::setApplicationDisplayName(QString::fromStdString(context.config.product_name));

    auto shared = std::make_shared<detail::AppShared>(std::move(context));
    shared->invoke_handler = std::move(invoke_handler_);
    shared->window_handlers = std::move(window_handlers_);
    parts->dispatcher = std::make_unique<QObject>();
    shared->dispatcher = parts->dispatcher.get();
    parts->shared = shared;
    parts->setup = std::move(setup_);

    AppHandle handle(shared);
    // Plugins run before any window exists; the first failure stops the build and returns its
    // message with the plugin's name.
    for (auto& p : plugins_) {
        auto ok = p->setup(handle);
        if (!ok) {
            return unexpected("plugin " + p->name() + ": " + ok.error());
        }
    }
    for (const auto& config : shared->context.config.windows) {
        if (!config.create) {
            continue;
        }
        // Two created windows with the same label fail the build; windows with create false are
        // not checked.
        if (shared->windows.count(config.label)) {
            return unexpected("a window labelled " + config.label + " exists already");
        }
        auto window = detail::create_window(shared, config);
        // Parts keeps a QPointer to each view so that its destructor can delete the page before
        // the view.
        parts->views.push_back(window->view);
        shared->windows.emplace(config.label, std::move(window));
    }

    parts->plugins = std::move(plugins_);
    return App(std::move(parts));
}

// ---- application

App::App(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}
App::App(App&&) noexcept = default;
App& App::operator=(App&&) noexcept = default;
App::~App() = default;

AppHandle App::handle() const {
    return AppHandle(parts_->shared);
}

int App::run() {
    auto shared = parts_->shared;
    // A zero-delay single shot runs as the loop's first task, so the setup step runs with the loop
    // already running and on the main thread.
    QTimer::singleShot(0, parts_->dispatcher.get(), [this, shared] {
        AppHandle handle(shared);
        if (parts_->setup) {
            auto ok = parts_->setup(handle);
            if (!ok) {
                fatal("Failed to setup app: " + ok.error());
            }
        }
        shared->ready = true;
        // Moving the list out first means an event that calls deliver runs its event at once,
        // since ready is already true, rather than appending to the list being walked.
        auto waiting = std::move(shared->deferred);
        for (auto& event : waiting) {
            event();
        }
    });
    int code = QApplication::exec();
    if (shared->restart_requested) {
        auto args = parts_->args;
        auto executable = parts_->executable;
        // Destroys windows, pool and QApplication before execv; args and executable were copied
        // out first so that they outlive this.
        parts_.reset();
        std::vector<char*> argv;
        argv.reserve(args.size() + 1);
        for (auto& a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        ::execv(executable.c_str(), argv.data());
        // execv returns only on failure.
        fatal("restart failed");
    }
    return code;
}

std::vector<std::string> command_line() {
    // The kernel ends each argument with a NUL byte: "app\0--x\0" gives {"app", "--x"}, and an
    // empty argument gives an empty string.
    std::ifstream file("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::vector<std::string> args;
    std::string current;
    for (char c : all) {
        if (c == '\0') {
            args.push_back(current);
            current.clear();
        } else {
            current += c;
        }
    }
    // Keeps a last argument that lacks its terminating NUL.
    if (!current.empty()) {
        args.push_back(current);
    }
    return args;
}

}  // namespace orvik::fw
