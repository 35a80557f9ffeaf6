// A value behind a blocking mutex that is poisoned when an exception leaves a holder:
// every later lock ends the program with the guard's message, since the value may be
// half changed.
#pragma once

#include "core/fatal.hpp"

#include <exception>
#include <mutex>
#include <string_view>
#include <utility>

namespace orvik_desktop {

template <class T>
class Guarded {
  public:
    Guarded(std::string_view poison_message, T value)
        : message_(poison_message), value_(std::move(value)) {}
    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;

    class Lock {
      public:
        explicit Lock(Guarded& owner) : owner_(&owner), exceptions_(std::uncaught_exceptions()) {}
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;
        ~Lock() {
            if (std::uncaught_exceptions() > exceptions_) {
                owner_->poisoned_ = true;
            }
            owner_->mutex_.unlock();
        }
        T& operator*() const { return owner_->value_; }
        T* operator->() const { return &owner_->value_; }

      private:
        Guarded* owner_;
        int exceptions_;
    };

    // Blocks until the value is free; fatal with the guard's message when poisoned.
    Lock lock() {
        mutex_.lock();
        if (poisoned_) {
            mutex_.unlock();
            orvik::fatal(message_);
        }
        return Lock(*this);
    }

  private:
    std::string_view message_;
    std::mutex mutex_;
    bool poisoned_ = false;
    T value_;
};

}  // namespace orvik_desktop
