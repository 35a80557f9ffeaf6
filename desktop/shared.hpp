// The shell's shared application state, registered with the framework once by the
// setup step and reached by every handler and task through the registered-state look-up.
#pragma once

#include "core/lib.hpp"
#include "desktop/async_mutex.hpp"
#include "desktop/guarded.hpp"
#include "desktop/store.hpp"

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

namespace orvik_desktop {

// The main window with respect to the hosted board page.
enum class BoardState : std::uint8_t { Opening = 0, Offline = 1, Hosted = 2 };

struct Shared {
    Shared(orvik::Config config_, orvik::CoreHandle core_, Store store_,
           std::optional<std::string> fallback_url_)
        : config(std::move(config_)),
          core(std::move(core_)),
          store("store lock", std::move(store_)),
          fallback_url("url lock", std::move(fallback_url_)) {}

    orvik::Config config;
    orvik::CoreHandle core;
    Guarded<Store> store;
    // The main window's first address (the built-in page); absent when unreadable.
    Guarded<std::optional<std::string>> fallback_url;
    // Held for a whole board open, so that board opens never overlap.
    AsyncMutex open_lock;
    // A BoardState; written only by a board open while it holds open_lock.
    std::atomic<std::uint8_t> board_state{static_cast<std::uint8_t>(BoardState::Opening)};

    BoardState load_board_state() const { return static_cast<BoardState>(board_state.load()); }
};

}  // namespace orvik_desktop
