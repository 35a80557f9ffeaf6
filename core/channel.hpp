// Latest-value channel: one current value with a version. The sender replaces or
// modifies the value; receivers read it and wait, as Asio awaitables, for a newer
// version. A wait fails once the sender is gone and every version has been seen.
#pragma once

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "core/completion.hpp"

namespace orvik::channel {

namespace detail {

// A parked wait-for-change; completed once with no error (woken) or
// operation_aborted (cancelled).
using Waiter = orvik::detail::Completion;

template <class T>
class Shared : public std::enable_shared_from_this<Shared<T>> {
  public:
    explicit Shared(T initial) : value_(std::move(initial)) {}

    mutable std::shared_mutex lock;  // guards value_
    T value_;
    std::atomic<std::uint64_t> version{0};
    std::atomic<bool> closed{false};

    // Wakes every parked waiter; called after the version advanced or the sender left.
    void wake_all() {
        std::list<Parked> woken;
        {
            std::lock_guard guard(waiters_lock_);
            woken.swap(waiters_);
        }
        for (auto& parked : woken) {
            std::move(parked.handler).complete({});
        }
    }

    // Parks a waiter unless the version moved past `seen` or the channel closed.
    template <class Handler>
    void park(std::uint64_t seen, Handler&& handler) {
        auto slot = boost::asio::get_associated_cancellation_slot(handler);
        Waiter waiter(std::forward<Handler>(handler));
        std::unique_lock guard(waiters_lock_);
        if (version.load() != seen || closed.load()) {
            guard.unlock();
            std::move(waiter).complete({});
            return;
        }
        // The canceller is installed before the waiter can be woken, so the slot is
        // never touched after the awaiting coroutine may have resumed elsewhere.
        const std::uint64_t ticket = next_ticket_++;
        if (slot.is_connected()) {
            slot.template emplace<Canceller>(
                Canceller{std::weak_ptr<Shared>(this->shared_from_this()), ticket});
        }
        waiters_.push_back(Parked{ticket, std::move(waiter)});
    }

  private:
    struct Parked {
        std::uint64_t ticket;
        Waiter handler;
    };

    // Removes a parked waiter on cancellation; a waiter already woken is left alone.
    struct Canceller {
        std::weak_ptr<Shared> shared;
        std::uint64_t ticket;
        void operator()(boost::asio::cancellation_type_t) const {
            if (auto state = shared.lock()) {
                state->cancel(ticket);
            }
        }
    };

    void cancel(std::uint64_t ticket) {
        Waiter handler;
        {
            std::lock_guard guard(waiters_lock_);
            for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
                if (it->ticket == ticket) {
                    handler = std::move(it->handler);
                    waiters_.erase(it);
                    break;
                }
            }
        }
        if (handler) {
            std::move(handler).complete(boost::asio::error::operation_aborted);
        }
    }

    std::mutex waiters_lock_;
    std::list<Parked> waiters_;
    std::uint64_t next_ticket_ = 0;
};

}  // namespace detail

// Shared read access to the current value; holds the channel's read lock while alive.
template <class T>
class ReadGuard {
  public:
    ReadGuard(std::shared_lock<std::shared_mutex> lock, const T& value)
        : lock_(std::move(lock)), value_(&value) {}
    const T& operator*() const { return *value_; }
    const T* operator->() const { return value_; }

  private:
    std::shared_lock<std::shared_mutex> lock_;
    const T* value_;
};

template <class T>
class Receiver {
  public:
    explicit Receiver(std::shared_ptr<detail::Shared<T>> shared)
        : shared_(std::move(shared)), seen_(shared_->version.load()) {}

    // read: the current value, not marked as seen.
    ReadGuard<T> read() const {
        std::shared_lock lock(shared_->lock);
        return ReadGuard<T>(std::move(lock), shared_->value_);
    }

    // read-and-mark: the current value, its version recorded as seen.
    ReadGuard<T> read_and_mark() {
        std::shared_lock lock(shared_->lock);
        seen_ = shared_->version.load();
        return ReadGuard<T>(std::move(lock), shared_->value_);
    }

    // True when a version this receiver has not seen is stored.
    bool has_changed() const { return shared_->version.load() != seen_; }

    // True once the sender is gone; a gone sender stores no new version.
    bool sender_gone() const { return shared_->closed.load(); }

    // Waits until a version this receiver has not seen is stored (true) or the sender
    // is gone with nothing unseen (false), marking nothing. For waits raced against
    // others: a wait that loses the race consumes no change; the winner marks with
    // mark_seen(). Throws operation_aborted when cancelled.
    boost::asio::awaitable<bool> unseen() {
        for (;;) {
            const bool closed = shared_->closed.load();
            if (shared_->version.load() != seen_) {
                co_return true;
            }
            if (closed) {
                co_return false;
            }
            auto park = [shared = shared_, seen = seen_](auto handler) {
                shared->park(seen, std::move(handler));
            };
            co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable),
                                                 void(boost::system::error_code)>(
                park, boost::asio::use_awaitable);
        }
    }

    // Returns once a version this receiver has not seen is stored, the sender is gone
    // or the wait is cancelled; marks nothing and never throws. For waits raced against
    // others, whose readiness the caller checks afterwards: a wait that loses the race
    // ends quietly instead of with an exception.
    boost::asio::awaitable<void> any_news() {
        constexpr auto quiet = boost::asio::as_tuple(boost::asio::use_awaitable);
        while (shared_->version.load() == seen_ && !shared_->closed.load()) {
            auto park = [shared = shared_, seen = seen_](auto handler) {
                shared->park(seen, std::move(handler));
            };
            auto [ec] =
                co_await boost::asio::async_initiate<decltype(quiet),
                                                     void(boost::system::error_code)>(park, quiet);
            if (ec) {
                co_return;  // cancelled
            }
        }
    }

    // Records the current version as seen.
    void mark_seen() { seen_ = shared_->version.load(); }

    // wait-for-change: true once a newer version is stored (recorded as seen),
    // false once the sender is gone. Throws operation_aborted when cancelled.
    boost::asio::awaitable<bool> changed() {
        const bool changed_now = co_await unseen();
        if (changed_now) {
            mark_seen();
        }
        co_return changed_now;
    }

  private:
    std::shared_ptr<detail::Shared<T>> shared_;
    std::uint64_t seen_;
};

template <class T>
class Sender {
  public:
    explicit Sender(std::shared_ptr<detail::Shared<T>> shared) : shared_(std::move(shared)) {}
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&& other) noexcept {
        if (this != &other) {
            close();
            shared_ = std::move(other.shared_);
        }
        return *this;
    }
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;
    ~Sender() { close(); }

    // replace: store, advance the version and wake every receiver, even when equal.
    void replace(T value) {
        {
            std::unique_lock lock(shared_->lock);
            shared_->value_ = std::move(value);
            shared_->version.fetch_add(1);
        }
        shared_->wake_all();
    }

    // replace-if-changed: store and wake only when the value differs. True when stored.
    bool replace_if_changed(T value) {
        {
            std::unique_lock lock(shared_->lock);
            if (shared_->value_ == value) {
                return false;
            }
            shared_->value_ = std::move(value);
            shared_->version.fetch_add(1);
        }
        shared_->wake_all();
        return true;
    }

    // modify: change the value in place; always advance the version and wake.
    template <class F>
    void modify(F&& change) {
        {
            std::unique_lock lock(shared_->lock);
            std::forward<F>(change)(shared_->value_);
            shared_->version.fetch_add(1);
        }
        shared_->wake_all();
    }

    ReadGuard<T> read() const {
        std::shared_lock lock(shared_->lock);
        return ReadGuard<T>(std::move(lock), shared_->value_);
    }

    Receiver<T> subscribe() const { return Receiver<T>(shared_); }

  private:
    void close() {
        if (shared_) {
            shared_->closed.store(true);
            shared_->wake_all();
            shared_.reset();
        }
    }

    std::shared_ptr<detail::Shared<T>> shared_;
};

// A new channel holding `initial`; the receiver starts having seen it.
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(T initial) {
    auto shared = std::make_shared<detail::Shared<T>>(std::move(initial));
    Receiver<T> receiver(shared);
    return {Sender<T>(std::move(shared)), std::move(receiver)};
}

}  // namespace orvik::channel
