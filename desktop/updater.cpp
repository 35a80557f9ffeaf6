/*
 * Runs the background update check: run_update_loop paces passes with a given sleep and pass, and
 * update_loop binds these to a timer sleep and check_and_install. Each pass builds the plugin's
 * updater, pointed at the ORVIK_UPDATE_URL endpoint when that is set and valid, and downloads any
 * newer release. It then waits on the core's snapshot channel until no game is present, installs
 * the release and restarts the program.
 */
#include "desktop/updater.hpp"

#include "core/lib.hpp"
#include "core/log.hpp"
#include "desktop/shared.hpp"
#include "framework/plugins/updater.hpp"
#include "framework/url.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdlib>

namespace orvik_desktop {

namespace {

namespace asio = boost::asio;
using orvik::Expected;
using orvik::Ok;

// True for well-formed UTF-8: shortest forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t extra = 0;
        char32_t code = 0;
        // ASCII bytes stand alone.
        if (lead < 0x80) {
            ++i;
            continue;
        }
        // Leads 0xC0 and 0xC1 could only start overlong two-byte forms, so the range starts at
        // 0xC2; the 0xF4 cap keeps four-byte forms near U+10FFFF.
        if (lead >= 0xC2 && lead <= 0xDF) {
            extra = 1;
            code = lead & 0x1Fu;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            extra = 2;
            code = lead & 0x0Fu;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            extra = 3;
            code = lead & 0x07u;
        } else {
            return false;
        }
        // i + extra is the index of the last continuation byte, which must lie inside the text.
        if (i + extra >= text.size()) {
            return false;
        }
        for (std::size_t k = 1; k <= extra; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0u) != 0x80u) {
                return false;
            }
            code = (code << 6) | (next & 0x3Fu);
        }
        // Example: E0 80 80 decodes to 0 with extra 2, which is overlong; ED A0 80 gives U+D800, a
        // surrogate; F4 90 80 80 gives 0x110000, above the limit.
        const bool overlong = (extra == 2 && code < 0x800) || (extra == 3 && code < 0x10000);
        if (overlong || (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF) {
            return false;
        }
        i += extra + 1;
    }
    return true;
}

asio::awaitable<void> sleep_for(std::chrono::seconds duration) {
    // The timer runs on the executor of the awaiting coroutine.
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(asio::use_awaitable);
}

// True once the Snapshot channel holds no Snapshot; false when its sender went first.
asio::awaitable<bool> wait_for_no_game(orvik::channel::Receiver<orvik::OptionalSnapshot> rx) {
    // read_and_mark marks the value seen, so changed() waits for the next write.
    bool game = rx.read_and_mark()->has_value();
    while (game) {
        const bool changed = co_await rx.changed();
        if (!changed) {
            co_return false;
        }
        game = rx.read_and_mark()->has_value();
    }
    co_return true;
}

}  // namespace

std::optional<std::string> update_url_override() {
    const char* raw = std::getenv("ORVIK_UPDATE_URL");
    // Invalid UTF-8 is rejected before parse_url sees the text.
    if (raw == nullptr || !valid_utf8(raw)) {
        return std::nullopt;
    }
    return orvik::fw::parse_url(raw);
}

asio::awaitable<Expected<Ok, std::string>> check_and_install(orvik::fw::AppHandle app) {
    auto builder = orvik::fw::UpdaterBuilder::from_app(app);
    if (auto url = update_url_override()) {
        // The override replaces the configured endpoints rather than adding to them.
        if (auto replaced = builder.endpoints({std::move(*url)}); !replaced) {
            co_return orvik::unexpected(std::move(replaced.error()));
        }
    }
    const auto updater = builder.build();
    if (!updater) {
        co_return orvik::unexpected(updater.error());
    }
    auto checked = co_await updater->check();
    if (!checked) {
        co_return orvik::unexpected(std::move(checked.error()));
    }
    // The check succeeded but found no newer release.
    if (!checked->has_value()) {
        co_return Ok{};
    }
    const orvik::fw::Update& update = **checked;
    orvik::log::info(kUpdaterTarget, "update {} found, downloading", update.version);
    // The download happens before the wait, so the install can follow as soon as the game ends.
    auto package = co_await update.download();
    if (!package) {
        co_return orvik::unexpected(std::move(package.error()));
    }
    const bool no_game = co_await wait_for_no_game(app.state<Shared>().core.snapshot_rx);
    if (!no_game) {
        co_return Ok{};  // the core is gone: nothing to wait for, nothing installed
    }
    orvik::log::info(kUpdaterTarget, "installing update {}", update.version);
    if (auto installed = update.install(*package); !installed) {
        co_return orvik::unexpected(std::move(installed.error()));
    }
    // The restart follows only a successful install.
    app.restart();
    co_return Ok{};
}

asio::awaitable<void> run_update_loop(UpdateSleep sleep, UpdatePass pass) {
    // The interval is slept after each pass, so it counts from the end of a pass, not its start; a
    // failed pass is only logged and the loop goes on.
    co_await sleep(kUpdateFirstDelay);
    for (;;) {
        const auto result = co_await pass();
        if (!result) {
            orvik::log::warn(kUpdaterTarget, "update check failed: {}", result.error());
        }
        co_await sleep(kUpdateInterval);
    }
}

asio::awaitable<void> update_loop(orvik::fw::AppHandle app) {
    // The lambda holds a copy of the handle, and each call starts a fresh pass coroutine.
    co_await run_update_loop(sleep_for, [app] { return check_and_install(app); });
}

}  // namespace orvik_desktop
