// The records shared by the core's modules and its front door: durations and instants,
// the configuration, the Status and RelayState that travel over the channels, the
// optional Snapshot, and the live-data client the run task owns.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/expected.hpp"
#include "core/live_http.hpp"
#include "core/snapshot.hpp"

namespace orvik {

using Duration = std::chrono::nanoseconds;
using Instant = std::chrono::steady_clock::time_point;

struct Config {
    std::optional<std::uint64_t> spectate_as;
    std::string live_url;
    std::string relay_url;
    std::string app_version;
    Duration poll_every{std::chrono::seconds(2)};
    Duration tick_every{std::chrono::seconds(1)};
    Duration idle_every{std::chrono::seconds(10)};
    Duration grace{std::chrono::seconds(3)};
    Duration ping_every{std::chrono::seconds(20)};
    Duration connect_timeout{std::chrono::seconds(10)};
    Duration send_timeout{std::chrono::seconds(10)};
    Duration backoff_base{std::chrono::seconds(1)};
    Duration backoff_max{std::chrono::seconds(30)};

    // From ORVIK_LIVE_URL, ORVIK_RELAY_URL and ORVIK_SPECTATE_AS; never fails.
    static Config from_env(std::string app_version);
};

enum class GameState : std::uint8_t { WaitingForGame, Live, Offline };

// "waitingForGame", "live" or "offline".
std::string_view json_name(GameState state);

struct Status {
    std::uint32_t viewers = 0;
    GameState state = GameState::Offline;
    friend bool operator==(const Status&, const Status&) = default;
};

struct RelayState {
    std::uint32_t viewers = 0;
    bool connected = false;
    friend bool operator==(const RelayState&, const RelayState&) = default;
};

using OptionalSnapshot = std::optional<Snapshot>;

// The largest live-data body read: a full match reading is about 72 KB, so this is far
// above any real one; a longer body is a failed reading, downloaded no further.
inline constexpr std::size_t max_reading_size = std::size_t{8} * 1024 * 1024;

// The live-data client: no certificate checks, no proxy, no redirects, 0.8 s connect
// and 1.5 s total time-outs, at most max_reading_size bytes of body, a new connection
// for every reading.
struct LiveClient {
    std::string url;
    live_http::Client http;

    static Expected<LiveClient, std::string> create(std::string url);
};

}  // namespace orvik
