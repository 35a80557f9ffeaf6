// Registered state: one value per type, registered once and reachable by type from any
// thread for the rest of the process.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <typeindex>
#include <utility>

namespace orvik::fw {

// The readable (demangled) name of a type, e.g. "orvik_desktop::Shared".
std::string type_name(const std::type_info& type);

[[noreturn]] void state_before_manage(const std::type_info& type);

class StateRegistry {
  public:
    // Constructs a T in place; false (and nothing changes) when one is registered.
    template <class T, class... Args>
    bool manage(Args&&... args) {
        std::lock_guard lock(mutex_);
        auto key = std::type_index(typeid(T));
        if (values_.count(key)) {
            return false;
        }
        values_.emplace(key, std::make_shared<T>(std::forward<Args>(args)...));
        return true;
    }

    // The registered T; a look-up before registration ends the program.
    template <class T>
    T& state() const {
        auto* value = try_state<T>();
        if (!value) {
            state_before_manage(typeid(T));
        }
        return *value;
    }

    template <class T>
    T* try_state() const {
        std::lock_guard lock(mutex_);
        auto it = values_.find(std::type_index(typeid(T)));
        return it == values_.end() ? nullptr : static_cast<T*>(it->second.get());
    }

  private:
    mutable std::mutex mutex_;
    std::map<std::type_index, std::shared_ptr<void>> values_;
};

}  // namespace orvik::fw
