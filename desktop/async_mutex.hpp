// An asynchronous mutex for coroutines on Asio: waiters are granted the lock one after
// the other in the order they asked, and a waiting coroutine blocks no thread.
#pragma once

#include "core/completion.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <mutex>

namespace orvik_desktop {

class AsyncMutex {
  public:
    AsyncMutex() = default;
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;

    // Releases the lock when it goes.
    class Guard {
      public:
        explicit Guard(AsyncMutex* owner) : owner_(owner) {}
        Guard(Guard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
        Guard& operator=(Guard&&) = delete;
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard() {
            if (owner_) {
                owner_->unlock();
            }
        }

      private:
        AsyncMutex* owner_;
    };

    // Waits for the lock, first come first served.
    boost::asio::awaitable<Guard> lock() {
        co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable),
                                             void(boost::system::error_code)>(
            [this](auto handler) { enqueue(orvik::detail::Completion(std::move(handler))); },
            boost::asio::use_awaitable);
        co_return Guard(this);
    }

    // True while someone holds the lock (for tests and diagnostics).
    bool locked() const {
        std::lock_guard lock(mutex_);
        return locked_;
    }
    // How many wait for the lock (for tests and diagnostics).
    std::size_t waiting() const {
        std::lock_guard lock(mutex_);
        return waiters_.size();
    }

  private:
    void enqueue(orvik::detail::Completion waiter) {
        std::unique_lock lock(mutex_);
        if (locked_) {
            waiters_.push_back(std::move(waiter));
            return;
        }
        locked_ = true;
        lock.unlock();
        std::move(waiter).complete({});
    }

    // Hands the lock straight to the longest waiter, or frees it.
    void unlock() {
        std::unique_lock lock(mutex_);
        if (waiters_.empty()) {
            locked_ = false;
            return;
        }
        auto next = std::move(waiters_.front());
        waiters_.pop_front();
        lock.unlock();
        std::move(next).complete({});
    }

    mutable std::mutex mutex_;
    bool locked_ = false;
    std::deque<orvik::detail::Completion> waiters_;
};

}  // namespace orvik_desktop
