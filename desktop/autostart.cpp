#include "desktop/autostart.hpp"

#include "core/log.hpp"
#include "framework/plugins/autostart.hpp"

namespace orvik_desktop {

void ensure_autostart(const orvik::fw::AppHandle& app, Store& store) {
    if (store.autostart_initialized) {
        return;
    }
    auto enabled = app.state<orvik::fw::Autostart>().enable();
    if (!enabled) {
        orvik::log::warn("orvik_desktop", "could not turn on start with Windows: {}",
                         enabled.error());
        return;
    }
    // A failed save is dropped: the next start turns it on again and retries the save.
    (void)store.mark_autostart_initialized();
}

}  // namespace orvik_desktop
