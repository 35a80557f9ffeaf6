// A time limit on one operation whose outcome is decided once: the operation's end or
// the time-out, whichever is recorded first. A time-out whose handler is already queued
// when the operation ends changes nothing, so an operation that succeeded stays so.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <memory>

namespace orvik {

class Watchdog {
  public:
    // `on_time_out` runs once, from the timer's handler, when `deadline` passes before
    // settle() is called.
    Watchdog(const boost::asio::any_io_executor& executor,
             std::chrono::steady_clock::time_point deadline, std::function<void()> on_time_out);
    ~Watchdog();
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

    // Records the operation's end, right after it. True when the end came first and the
    // operation's result stands; false when the time-out came first (`on_time_out` ran).
    bool settle();

  private:
    enum class Verdict { Pending, Ended, TimedOut };

    boost::asio::steady_timer timer_;
    std::shared_ptr<std::atomic<Verdict>> verdict_;
};

}  // namespace orvik
