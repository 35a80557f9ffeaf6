// Start at login until turning it on has succeeded once.
#pragma once

#include "desktop/store.hpp"
#include "framework/app.hpp"

namespace orvik_desktop {

// Unless the store says it has succeeded before, turns start at login on and records
// the success in the store; a failure is logged and tried again at the next start.
void ensure_autostart(const orvik::fw::AppHandle& app, Store& store);

}  // namespace orvik_desktop
