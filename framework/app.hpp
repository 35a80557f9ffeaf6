// The application: a builder that collects plugins and handlers, the application built
// from a context (its Qt event loop runs on the main thread), and a cheap, copyable,
// thread-safe handle to it.
#pragma once

#include "core/expected.hpp"
#include "framework/context.hpp"
#include "framework/state.hpp"
#include "framework/window.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orvik::fw {

namespace detail {
struct AppShared;
struct ResponderState;
}  // namespace detail

class AppHandle {
  public:
    explicit AppHandle(std::shared_ptr<detail::AppShared> shared);

    std::optional<Window> get_window(std::string_view label) const;
    const Context& context() const;

    // Runs `work` on the main thread (at once when called there).
    void run_on_main_thread(std::function<void()> work) const;
    // Main thread only: runs `event` once the setup step has run (at once after that).
    // Plugins deliver their events to the program through it.
    void deliver_event(std::function<void()> event) const;
    // Runs `task` on the application's asynchronous runtime, detached.
    void spawn(boost::asio::awaitable<void> task) const;
    // Runs `task` on a strand of its own: its branches never run at the same time.
    void spawn_on_strand(boost::asio::awaitable<void> task) const;
    boost::asio::thread_pool::executor_type executor() const;

    // Ends the event loop; App::run returns `code`.
    void exit(int code) const;
    // Ends the event loop and starts the program again with the same arguments.
    void restart() const;

    // Registers the state of type T, constructed in place; false when one exists.
    template <class T, class... Args>
    bool manage(Args&&... args) const {
        return registry().template manage<T>(std::forward<Args>(args)...);
    }
    // The registered T; fatal "state() called before manage() for {}" before it exists.
    template <class T>
    T& state() const {
        return registry().template state<T>();
    }

  private:
    StateRegistry& registry() const;
    std::shared_ptr<detail::AppShared> shared_;
};

// The answer to one page call: copyable, and usable from any thread; the answer is
// carried to the main thread. Only the first answer counts; a call that is never
// answered is rejected when the last copy goes.
class Responder {
  public:
    explicit Responder(std::shared_ptr<detail::ResponderState> state);
    void resolve(const std::string& json) const;
    void reject(const std::string& message) const;

  private:
    std::shared_ptr<detail::ResponderState> state_;
};

// One page-to-program call that the permission set admitted.
struct Invoke {
    std::string command;
    std::string args;  // JSON text
    Window window;
    Responder responder;
};

// True when the call was handled (answered at once or later through its responder).
using InvokeHandler = std::function<bool(const AppHandle&, Invoke&)>;
using WindowEventHandler = std::function<void(Window&, WindowEvent&)>;
using SetupStep = std::function<Expected<Ok, std::string>(AppHandle&)>;

class Plugin {
  public:
    virtual ~Plugin() = default;
    virtual std::string name() const = 0;
    // Called once when the application is built.
    virtual Expected<Ok, std::string> setup(AppHandle& app) = 0;
};

class App;

class Builder {
  public:
    Builder& plugin(std::unique_ptr<Plugin> plugin);
    Builder& invoke_handler(InvokeHandler handler);
    Builder& on_window_event(WindowEventHandler handler);
    Builder& setup(SetupStep step);
    // Creates the Qt application, sets up the plugins, then creates the windows of the
    // context (a plugin may end a second copy of the program before any window exists).
    Expected<App, std::string> build(Context context);

  private:
    std::vector<std::unique_ptr<Plugin>> plugins_;
    InvokeHandler invoke_handler_;
    std::vector<WindowEventHandler> window_handlers_;
    SetupStep setup_;
};

class App {
  public:
    App(App&&) noexcept;
    App& operator=(App&&) noexcept;
    ~App();

    AppHandle handle() const;
    // Runs the event loop on this (the main) thread; runs the setup step once when the
    // loop is ready. Returns the exit code; a failing setup step ends the program.
    int run();

  private:
    friend class Builder;
    struct Parts;
    explicit App(std::unique_ptr<Parts> parts);
    std::unique_ptr<Parts> parts_;
};

// The process's own command-line arguments, its path first.
std::vector<std::string> command_line();

}  // namespace orvik::fw
