// The send gate, the reconnect back-off with its jitter, and the text of a delay.
#include <algorithm>
#include <cmath>
#include <limits>

#include "core/fatal.hpp"
#include "core/random.hpp"
#include "core/relay.hpp"

namespace orvik::relay {

// Clamps to zero when `now` is not after `since`, so an out-of-order reading never yields a
// negative span.
Duration elapsed(Instant since, Instant now) {
    return now > since ? std::chrono::duration_cast<Duration>(now - since) : Duration::zero();
}

SendGate SendGate::create(Duration idle_every, Duration grace) {
    return SendGate(idle_every, grace, std::chrono::steady_clock::now());
}

SendGate::SendGate(Duration idle_every, Duration grace, Instant connected_at)
    : connected_at_(connected_at), idle_every_(idle_every), grace_(grace) {}

void SendGate::reset(Instant now) {
    viewers_.reset();
    last_sent_.reset();
    last_idle_.reset();
    connected_at_ = now;
}

void SendGate::set_viewers(std::uint32_t n) {
    // A rise is unknown-to-nonzero or a strictly larger count (0→2 rises, 3→2 does not);
    // forgetting the last sent snapshot makes the next decide resend it unchanged for the new
    // viewer.
    const bool rose = viewers_ ? n > *viewers_ : n != 0;
    viewers_ = n;
    if (rose) {
        last_sent_.reset();
    }
}

// With no snapshot it sends idle at most once per idle_every_. With one, it skips during the grace
// window before any viewer count arrives, when the count is zero, and when the snapshot equals the
// last one sent; otherwise it records and sends it.
Decision SendGate::decide(const OptionalSnapshot& current, Instant now) {
    if (!current) {
        last_sent_.reset();
        if (last_idle_ && elapsed(*last_idle_, now) < idle_every_) {
            return Skip{};
        }
        last_idle_ = now;
        return SendIdle{};
    }
    // Clearing this lets the next idle period send idle at once instead of waiting on an older
    // timer.
    last_idle_.reset();
    if (!viewers_ && elapsed(connected_at_, now) < grace_) {
        return Skip{};
    }
    if (viewers_ && *viewers_ == 0) {
        return Skip{};
    }
    if (last_sent_ && *last_sent_ == *current) {
        return Skip{};
    }
    last_sent_ = *current;
    return SendSnapshot{*current};
}

// Mirrors decide: Instant::min means due now, nullopt means nothing is due until the state
// changes, and an unknown viewer count is due when the grace ends.
std::optional<Instant> SendGate::next_due(const OptionalSnapshot& current) const {
    if (!current) {
        return last_idle_ ? *last_idle_ + idle_every_ : Instant::min();
    }
    if (viewers_ && *viewers_ == 0) {
        return std::nullopt;
    }
    if (last_sent_ && *last_sent_ == *current) {
        return std::nullopt;
    }
    return viewers_ ? Instant::min() : connected_at_ + grace_;
}

namespace {

__extension__ typedef unsigned __int128 U128;

// `seconds` as a duration rounded to the nearest nanosecond, a tie going to the even
// one; exact, from the float's binary form.
Duration seconds_to_duration(double seconds) {
    // The negated test also rejects NaN; the upper bound keeps the nanosecond count below the
    // int64 maximum.
    if (!(seconds >= 0.0) || seconds >= 9223372036.0) {
        fatal("a reconnect delay out of range");
    }
    int exponent = 0;
    const double mantissa = std::frexp(seconds, &exponent);  // seconds = mantissa * 2^exponent
    // seconds = m * 2^e with m a 53-bit integer.
    const auto m = static_cast<std::uint64_t>(std::ldexp(mantissa, 53));
    const int e = exponent - 53;
    if (m == 0) {
        return Duration::zero();
    }
    if (e >= 0) {
        return Duration(static_cast<std::int64_t>((U128{m} << e) * 1'000'000'000));
    }
    const int shift = -e;
    // With m below 2^53, scaled stays below 2^83; a shift above 100 leaves under 2^-17 ns and also
    // keeps every shift below 128 bits.
    if (shift > 100) {
        return Duration::zero();  // far below half a nanosecond
    }
    const U128 scaled = U128{m} * 1'000'000'000;  // nanoseconds * 2^shift
    U128 nanos = scaled >> shift;
    const U128 rest = scaled - (nanos << shift);
    const U128 half = U128{1} << (shift - 1);
    // Round half to even: scaled 5 with shift 1 gives 2 remainder 1, a tie on an even value, so 2;
    // scaled 7 gives 3, an odd tie, so 4.
    if (rest > half || (rest == half && (nanos & 1) != 0)) {
        ++nanos;
    }
    return Duration(static_cast<std::int64_t>(nanos));
}

}  // namespace

// Doubles base_ per attempt with the exponent capped at 16, saturates at Duration::max, caps at
// max_, then scales by a factor in [0.5, 1]; base 1 s at attempt 3 gives 8 s, and r = 0.5 gives a
// factor of 0.75, so 6 s.
Duration Backoff::next(double r) {
    const std::uint32_t k = std::min<std::uint32_t>(attempt_, 16);
    Duration d = Duration::max();
    // Shifting left by k stays in range only when base ≤ max >> k.
    if (base_.count() <= (Duration::max().count() >> k)) {
        d = Duration(base_.count() << k);
    }
    // The counter saturates instead of wrapping back to the shortest delay.
    if (attempt_ != std::numeric_limits<std::uint32_t>::max()) {
        ++attempt_;
    }
    if (max_ < d) {
        d = max_;
    }
    double f = std::clamp(r, 0.0, 1.0);
    f = f * 0.5 + 0.5;
    const auto whole = std::chrono::duration_cast<std::chrono::seconds>(d);
    const auto nanos = (d - whole).count();
    const double s =
        static_cast<double>(whole.count()) + static_cast<double>(nanos) / 1'000'000'000.0;
    return seconds_to_duration(s * f);
}

// Scales 32 random bits by 2^-32 into [0, 1); if the source fails it returns 0.5, which next turns
// into a factor of 0.75.
double jitter() {
    const auto value = os_random_u32();
    if (!value) {
        return 0.5;
    }
    return static_cast<double>(*value) * 0x1p-32;
}

namespace {

// `value` as `digits` digits with the trailing zeros removed; empty when 0.
std::string fraction_text(std::int64_t value, int digits) {
    if (value == 0) {
        return {};
    }
    std::string text = std::to_string(value);
    // Left-pads to `digits`; value 5000 with 6 digits gives "005000", then ".005". The value must
    // be below 10^digits.
    text.insert(0, static_cast<std::size_t>(digits) - text.size(), '0');
    while (text.back() == '0') {
        text.pop_back();
    }
    return "." + text;
}

}  // namespace

// Clamps negatives to 0 and uses the largest unit that is at least one: 1'500'000'000 ns gives
// "1.5s", 2'000'000 gives "2ms" and 0 gives "0ns"; µs is written in UTF-8.
std::string duration_text(Duration d) {
    const std::int64_t ns = std::max<std::int64_t>(d.count(), 0);
    if (ns >= 1'000'000'000) {
        return std::to_string(ns / 1'000'000'000) + fraction_text(ns % 1'000'000'000, 9) + "s";
    }
    if (ns >= 1'000'000) {
        return std::to_string(ns / 1'000'000) + fraction_text(ns % 1'000'000, 6) + "ms";
    }
    if (ns >= 1'000) {
        return std::to_string(ns / 1'000) + fraction_text(ns % 1'000, 3) + "\u00b5s";
    }
    return std::to_string(ns) + "ns";
}

}  // namespace orvik::relay
