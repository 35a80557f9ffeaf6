// A window of the application as its code sees it: a copyable, thread-safe handle. Calls
// made off the main thread are carried to it; the current URL is readable anywhere.
#pragma once

#include "core/expected.hpp"

#include <memory>
#include <optional>
#include <string>

class QWebEnginePage;
class QWidget;

namespace orvik::fw {

class AppHandle;

namespace detail {
struct WindowShared;
}

class Window {
  public:
    explicit Window(std::shared_ptr<detail::WindowShared> shared);

    const std::string& label() const;
    // The application the window belongs to; absent once the application is gone.
    std::optional<AppHandle> app_handle() const;

    Expected<Ok, std::string> navigate(const std::string& url) const;
    std::optional<std::string> url() const;
    Expected<Ok, std::string> show() const;
    Expected<Ok, std::string> hide() const;
    Expected<Ok, std::string> unminimize() const;
    Expected<Ok, std::string> set_focus() const;
    bool is_visible() const;  // main thread

    // The web page, for the main thread only (tests and framework code).
    QWebEnginePage* page() const;
    // The native window, for the main thread only.
    QWidget* widget() const;

  private:
    std::shared_ptr<detail::WindowShared> shared_;
};

enum class WindowEventKind { CloseRequested };

struct WindowEvent {
    WindowEventKind kind = WindowEventKind::CloseRequested;
    // For a close request: keeps the window open.
    void prevent_close() { close_prevented = true; }
    bool close_prevented = false;
};

}  // namespace orvik::fw
