// The core's front door, the one header the shell includes: configuration from the
// environment, the records that travel over the channels (core/records.hpp),
// construction of the core, its run task and the page probe.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/channel.hpp"
#include "core/expected.hpp"
#include "core/http.hpp"
#include "core/pairing.hpp"
#include "core/records.hpp"
#include "core/snapshot.hpp"
#include "core/tls.hpp"

namespace orvik {

// The variable's value trimmed of Unicode white space; absent when unset, not valid
// UTF-8 or empty after trimming.
std::optional<std::string> env_value(const char* name);

inline constexpr std::string_view default_live_url =
    "https://127.0.0.1:2999/liveclientdata/allgamedata";
#ifndef ORVIK_DEFAULT_RELAY_URL
#define ORVIK_DEFAULT_RELAY_URL "wss://relay.orvik.invalid"
#endif
// The relay server's base URL: a deployment value, set when the program is built.
inline constexpr std::string_view default_relay_url = ORVIK_DEFAULT_RELAY_URL;

struct CoreHandle {
    channel::Receiver<Status> status_rx;
    channel::Receiver<OptionalSnapshot> snapshot_rx;
    channel::Sender<Pairing> pairing_tx;

    // The current Status, read without marking it seen.
    Status status() const;
    // Hands a new phone link to the core, which reconnects with it.
    void set_pairing(Pairing pairing);
};

// Everything the core's run task owns; nothing runs until it is spawned.
struct RunTask {
    Config config;
    LiveClient live;
    channel::Sender<OptionalSnapshot> snapshot_tx;
    channel::Receiver<Pairing> pairing_rx;
    channel::Receiver<OptionalSnapshot> relay_snapshot_rx;
    channel::Sender<RelayState> relay_tx;
    channel::Receiver<OptionalSnapshot> status_snapshot_rx;
    channel::Receiver<RelayState> relay_rx;
    channel::Sender<Status> status_tx;
};

struct Core {
    CoreHandle handle;
    RunTask task;
};

// Builds the live client and the four channels; fails only when the client cannot be built.
Expected<Core, std::string> build_core(Config config, Pairing pairing);

// The core's one task: the initial reading, then the live loop, the relay connection
// and the status loop together; the first to end ends it. Spawn it on a strand.
boost::asio::awaitable<void> run(RunTask task);

// Replaces the Status and wakes its receivers only when it differs.
void publish_status(channel::Sender<Status>& status_tx, Status status);

// Derives the Status from the relay state and the presence of a snapshot, whenever
// either changes; returns once either channel's sender is gone.
boost::asio::awaitable<void> status_loop(channel::Sender<Status>& status_tx,
                                         channel::Receiver<RelayState> relay_rx,
                                         channel::Receiver<OptionalSnapshot> snapshot_rx);

// True when a GET of `url` ends in a 2xx answer within 6 s; the body is never read.
boost::asio::awaitable<bool> page_reachable(std::string_view url);

}  // namespace orvik
