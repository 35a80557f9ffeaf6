// The relay connection: the messages exchanged with the relay server
// (relay_messages.cpp), the send gate, back-off and jitter (relay_gate.cpp), the
// reconnect policy (relay_policy.cpp) and the connection with its session loop
// (relay_connection.cpp).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/channel.hpp"
#include "core/expected.hpp"
#include "core/pairing.hpp"
#include "core/records.hpp"
#include "core/snapshot.hpp"
#include "core/wait_order.hpp"
#include "core/wall_clock.hpp"

namespace orvik::relay {

inline constexpr std::string_view log_target = "orvik_core::relay";

// ---- Messages ----------------------------------------------------------------------

// {"type":"snapshot","v":1,"app":...,"sentAt":...,"data":{...}}
std::string snapshot_text(std::string_view app, std::uint64_t sent_at, const Snapshot& snapshot);
// {"type":"idle","app":...}
std::string idle_text(std::string_view app);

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
    // The earliest instant from which decide, given the same snapshot, no longer skips
    // (an idle message coming due, the grace period ending); none when only a new
    // snapshot or a viewer report can change its answer.
    std::optional<Instant> next_due(const OptionalSnapshot& current) const;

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

// ---- Reconnect policy --------------------------------------------------------------

// How one attempt ended; an attempt that failed with an error counts as Closed.
enum class SessionEnd { ReconnectNow, Closed, Stop };

// How a back-off wait ended.
enum class WaitEnd { Elapsed, PairingChanged, PairingGone };

// What the loop does next: return, connect at once, or wait `delay` first.
struct Reconnect {
    enum class Kind { Stop, Now, After };
    Kind kind = Kind::Now;
    Duration delay{};
    friend bool operator==(const Reconnect&, const Reconnect&) = default;
};

// An attempt that lasted this long resets the back-off, whatever the Config says.
inline constexpr Duration backoff_reset_after = std::chrono::seconds(10);

// The reconnect decisions of the loop, free of I/O: a new link reconnects at once and
// starts the back-off over; a close waits for the next back-off delay, which starts over
// when the attempt lasted `long_connection` or more; a wait cut short by a new link
// starts it over too; a gone sender stops the loop.
class ReconnectPolicy {
  public:
    ReconnectPolicy(Duration base, Duration max, Duration long_connection = backoff_reset_after)
        : backoff_(base, max), long_connection_(long_connection) {}

    // After an attempt that ended with `end`, `lasted` after it started; `r` is the
    // jitter for the delay (only drawn on by a close).
    Reconnect after_session(SessionEnd end, Duration lasted, double r);
    // After the back-off wait ended with `end`.
    Reconnect after_wait(WaitEnd end);

    std::uint32_t attempt() const { return backoff_.attempt(); }

  private:
    Backoff backoff_;
    Duration long_connection_;
};

// ---- The connection ----------------------------------------------------------------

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
    ReconnectPolicy policy;
    // PEM roots trusted besides the built-in ones; only tests set any.
    std::string extra_roots_pem;
    // Where trying the session's waits starts.
    WaitOrder order;
};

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
