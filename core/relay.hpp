// The relay connection: the messages exchanged with the relay server, the send gate
// that decides what to send, the reconnect back-off and the connection loop itself.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <variant>

#include "core/channel.hpp"
#include "core/expected.hpp"
#include "core/lib.hpp"
#include "core/pairing.hpp"
#include "core/snapshot.hpp"

namespace orvik::relay {

inline constexpr std::string_view log_target = "orvik_core::relay";

using Instant = std::chrono::steady_clock::time_point;

// ---- Messages ----------------------------------------------------------------------

// {"type":"snapshot","v":1,"app":...,"sentAt":...,"data":{...}}
std::string snapshot_text(std::string_view app, std::uint64_t sent_at, const Snapshot& snapshot);
// {"type":"idle","app":...}
std::string idle_text(std::string_view app);

// 100-ns intervals from 1601-01-01T00:00:00Z to the Unix epoch.
inline constexpr std::uint64_t unix_epoch_as_filetime = 116444736000000000ULL;
// Whole milliseconds since the Unix epoch for a count of 100-ns intervals since 1601;
// 0 before the epoch.
std::uint64_t unix_millis_from_filetime(std::uint64_t filetime);
// The wall clock in whole milliseconds since the Unix epoch; 0 before the epoch.
std::uint64_t unix_millis();

// The viewer count of a viewers message; absent for every other text.
std::optional<std::uint32_t> parse_incoming(std::string_view text);

// ---- Send gate and back-off --------------------------------------------------------

// Time from `since` to `now`; zero when `now` is earlier.
Duration elapsed(Instant since, Instant now);

struct Skip {
    friend bool operator==(Skip, Skip) = default;
};
struct SendIdle {
    friend bool operator==(SendIdle, SendIdle) = default;
};
struct SendSnapshot {
    Snapshot snapshot;
    friend bool operator==(const SendSnapshot&, const SendSnapshot&) = default;
};
using Decision = std::variant<Skip, SendIdle, SendSnapshot>;

class SendGate {
  public:
    // A gate connected "now": no viewers, nothing sent, no idle time.
    static SendGate create(Duration idle_every, Duration grace);
    SendGate(Duration idle_every, Duration grace, Instant connected_at);

    // Forgets the connection's state; `now` is the moment after a successful connect.
    void reset(Instant now);
    // Records a viewer report; a rise makes the next snapshot go out even if unchanged.
    void set_viewers(std::uint32_t n);
    // What to send now for the current snapshot (or none).
    Decision decide(const OptionalSnapshot& current, Instant now);

  private:
    OptionalSnapshot last_sent_;
    std::optional<std::uint32_t> viewers_;
    Instant connected_at_;
    Duration idle_every_;
    Duration grace_;
    std::optional<Instant> last_idle_;
};

// Reconnect delays: doubling from `base` up to `max`, shortened by a factor in [0.5, 1].
class Backoff {
  public:
    Backoff(Duration base, Duration max) : base_(base), max_(max) {}

    // The next delay for a jitter value `r` (limited to [0, 1]); counts the attempt.
    Duration next(double r);

    std::uint32_t attempt() const { return attempt_; }
    void set_attempt(std::uint32_t attempt) { attempt_ = attempt; }

  private:
    Duration base_;
    Duration max_;
    std::uint32_t attempt_ = 0;
};

// A uniform value in [0, 1) in steps of 2^-32 from the OS random number generator;
// 0.5 when it fails.
double jitter();

// "2s", "1.5s", "750ms", "512.345678ms", "3µs", "42ns": exact, no rounding.
std::string duration_text(Duration d);

// ---- The connection ----------------------------------------------------------------

enum class SessionEnd { ReconnectNow, Closed, Stop };

// Keeps the relay connection until the pairing or the snapshot channel's sender is gone.
boost::asio::awaitable<void> run(Config config, channel::Receiver<Pairing> pairing_rx,
                                 channel::Receiver<OptionalSnapshot> snapshot_rx,
                                 channel::Sender<RelayState>& relay_tx);

// viewers = n, connected unchanged; always wakes the receivers.
void set_relay_viewers(channel::Sender<RelayState>& relay_tx, std::uint32_t n);
// viewers = 0, connected = c; always wakes the receivers.
void set_relay_connected(channel::Sender<RelayState>& relay_tx, bool connected);

namespace detail {

// Everything the connection loop keeps across attempts.
struct LoopState {
    Config config;
    channel::Receiver<Pairing> pairing_rx;
    channel::Receiver<OptionalSnapshot> snapshot_rx;
    channel::Sender<RelayState>& relay_tx;
    SendGate gate;
    Backoff backoff;
    // PEM roots trusted besides the built-in ones; only tests set any.
    std::string extra_roots_pem;
    // How long an attempt must have lasted for the back-off to start over.
    Duration long_connection;
    // Chooses where trying the waits starts; need not be cryptographic.
    std::minstd_rand rng;
};

// An attempt that lasted this long resets the back-off, whatever the Config says.
inline constexpr Duration backoff_reset_after = std::chrono::seconds(10);

// What tests may change about the loop; the program always uses the defaults.
struct Seams {
    std::string extra_roots_pem;  // PEM roots trusted besides the built-in ones
    Duration long_connection = backoff_reset_after;
};

// The loop with test seams; `run` passes the defaults.
boost::asio::awaitable<void> run_with_seams(Config config, channel::Receiver<Pairing> pairing_rx,
                                            channel::Receiver<OptionalSnapshot> snapshot_rx,
                                            channel::Sender<RelayState>& relay_tx, Seams seams);

// One attempt: connect with `pairing` and serve the connection until it ends.
boost::asio::awaitable<Expected<SessionEnd, std::string>> run_session(LoopState& state,
                                                                      Pairing pairing);

}  // namespace detail

}  // namespace orvik::relay
