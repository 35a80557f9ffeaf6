// Internals shared by the application, its windows and the URL scheme handlers.
#pragma once

#include "framework/app.hpp"

#include <QPointer>
#include <QWebEngineUrlRequestJob>
#include <atomic>
#include <map>
#include <mutex>
#include <thread>

class QObject;
class QWebEngineView;

namespace orvik::fw::detail {

inline constexpr const char* kAssetScheme = "orvik";
inline constexpr const char* kIpcScheme = "orvik-ipc";
inline constexpr const char* kHost = "localhost";

struct AppShared {
    explicit AppShared(Context ctx);

    Context context;
    StateRegistry states;
    boost::asio::thread_pool pool;
    std::thread::id main_thread = std::this_thread::get_id();

    InvokeHandler invoke_handler;
    std::vector<WindowEventHandler> window_handlers;

    // Set once the windows exist; read-only afterwards.
    std::map<std::string, std::shared_ptr<WindowShared>, std::less<>> windows;

    std::mutex dispatch_mutex;
    QObject* dispatcher = nullptr;  // lives on the main thread while the loop may run
    std::atomic<bool> restart_requested{false};

    // Main thread only: events wait here until the setup step has run.
    bool ready = false;
    std::vector<std::function<void()>> deferred;

    bool on_main_thread() const { return std::this_thread::get_id() == main_thread; }
    void post(std::function<void()> work);
    // Runs `event` now when the setup step has run, else right after it.
    void deliver(std::function<void()> event);
};

struct WindowShared {
    std::string label;
    std::weak_ptr<AppShared> app;
    QPointer<QWebEngineView> view;  // main thread only

    mutable std::mutex url_mutex;
    std::optional<std::string> url;
};

struct ResponderState {
    ~ResponderState();
    void answer(std::string envelope);

    std::weak_ptr<AppShared> app;
    QPointer<QWebEngineUrlRequestJob> job;  // touched on the main thread only
    std::string command;
    std::atomic<bool> answered{false};
};

// Creates the Qt window for `config`, with its own profile and scheme handlers.
std::shared_ptr<WindowShared> create_window(const std::shared_ptr<AppShared>& app,
                                            const WindowConfig& config);

// Registers the custom schemes; must run before the Qt application exists.
void register_schemes();

}  // namespace orvik::fw::detail
