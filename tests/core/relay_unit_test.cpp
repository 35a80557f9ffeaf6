// The relay module's pure parts: message texts, the incoming reader, the send gate,
// the back-off, the duration text and the reconnect policy.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/relay.hpp"

namespace orvik::relay {
namespace {

using namespace std::chrono_literals;

// The idle text has no spaces between members, 29 bytes in all.
TEST(RelayMessages, IdleTextIsExact) {
    EXPECT_EQ(idle_text("0.1.0"), R"({"type":"idle","app":"0.1.0"})");
    EXPECT_EQ(idle_text("0.1.0").size(), 29u);
}

TEST(RelayMessages, AppTextIsEscaped) {
    EXPECT_EQ(idle_text("a\"b\\c\td\x01/\x7f\xc3\xa9"),
              "{\"type\":\"idle\",\"app\":\"a\\\"b\\\\c\\td\\u0001/\x7f\xc3\xa9\"}");
}

// data is the snapshot's own serialization, put in unchanged as the last member after type, v, app
// and sentAt.
TEST(RelayMessages, SnapshotTextMembersInOrder) {
    Snapshot snapshot;
    snapshot.mode = "CLASSIC";
    std::string data;
    snapshot.serialize(data);
    EXPECT_EQ(
        snapshot_text("0.1.0", 1700000000123, snapshot),
        R"({"type":"snapshot","v":1,"app":"0.1.0","sentAt":1700000000123,"data":)" + data + "}");
}

// FILETIME counts 100 ns units from its own epoch, so dividing by 10,000 gives milliseconds, and
// any time before the Unix epoch is clamped to 0. For example, epoch + 19,999 units is 1.9999 ms
// and truncates to 1, and epoch + 17e15 units is 1.7e12 ms.
TEST(RelayMessages, UnixMillisArithmetic) {
    const std::uint64_t epoch = unix_epoch_as_filetime;
    EXPECT_EQ(unix_millis_from_filetime(0), 0u);                   // 1601
    EXPECT_EQ(unix_millis_from_filetime(epoch - 10'000'000), 0u);  // 1969
    EXPECT_EQ(unix_millis_from_filetime(epoch), 0u);
    EXPECT_EQ(unix_millis_from_filetime(epoch + 19'999), 1u);  // 1.9999 ms
    EXPECT_EQ(unix_millis_from_filetime(epoch + 20'000), 2u);
    EXPECT_EQ(unix_millis_from_filetime(epoch + 17'000'000'000'000'000ULL), 1'700'000'000'000u);
    // The live clock reads after 2023 and before 2200.
    EXPECT_GT(unix_millis(), 1'690'000'000'000u);
    EXPECT_LT(unix_millis(), 7'258'118'400'000u);
}

struct IncomingCase {
    std::string text;
    // Empty when parse_incoming must refuse the text.
    std::optional<std::uint32_t> expected;
};

class ParseIncoming : public testing::TestWithParam<IncomingCase> {};

TEST_P(ParseIncoming, Reads) {
    EXPECT_EQ(parse_incoming(GetParam().text), GetParam().expected) << GetParam().text;
}

std::string nested(int depth) {
    // depth opening brackets and then as many closing ones, so nested(126) is 126 levels of empty
    // arrays.
    return std::string(static_cast<std::size_t>(depth), '[') +
           std::string(static_cast<std::size_t>(depth), ']');
}

// Shorthand for a refusal in the table below.
const std::optional<std::uint32_t> none;

// A count is accepted from an object with exactly one type, the string viewers after escapes, and
// exactly one n, or from the array ["viewers", n]. n must be an integer from 0 to 4294967295 with
// no sign, fraction, exponent or leading zero, and -0 is refused. Duplicate keys, trailing text or
// comments, a BOM, raw control characters, out-of-range numbers and bad escapes refuse the whole
// text. With the outer object as level one, x adds 126 levels for 127, and 127 more makes the
// refused 128th.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseIncoming,
    testing::Values(
        // Member order, extra members, whitespace.
        IncomingCase{R"({"type":"viewers","n":3})", 3},
        IncomingCase{R"({"n":3,"type":"viewers"})", 3},
        IncomingCase{R"({"n":3,"x":[1,{"a":null}],"x":"y","type":"viewers","z":true})", 3},
        IncomingCase{" \t\r\n{ \"type\" :\n\"viewers\" ,\r\n\"n\"\t: 3 }\n ", 3},
        IncomingCase{"{\"type\":\"viewers\",\"n\":3}\n", 3},
        IncomingCase{R"({"type":"vi\u0065wers","n":3})", 3},
        IncomingCase{R"({"\u0074ype":"viewers","\u006e":3})", 3},
        // Values of n.
        IncomingCase{R"({"type":"viewers","n":0})", 0},
        IncomingCase{R"({"type":"viewers","n":4294967295})", 4294967295u},
        IncomingCase{R"({"type":"viewers","n":4294967296})", none},
        IncomingCase{R"({"type":"viewers","n":18446744073709551616})", none},
        IncomingCase{R"({"type":"viewers","n":-1})", none},
        IncomingCase{R"({"type":"viewers","n":-0})", none},
        IncomingCase{R"({"type":"viewers","n":2.0})", none},
        IncomingCase{R"({"type":"viewers","n":2e0})", none},
        IncomingCase{R"({"type":"viewers","n":2E0})", none},
        IncomingCase{R"({"type":"viewers","n":"2"})", none},
        IncomingCase{R"({"type":"viewers","n":null})", none},
        IncomingCase{R"({"type":"viewers","n":true})", none},
        IncomingCase{R"({"type":"viewers","n":[2]})", none},
        IncomingCase{R"({"type":"viewers","n":{}})", none},
        IncomingCase{R"({"type":"viewers","n":02})", none},
        IncomingCase{R"({"type":"viewers","n":+2})", none},
        IncomingCase{R"({"type":"viewers"})", none},
        // Duplicates and the tag.
        IncomingCase{R"({"type":"viewers","n":2,"n":2})", none},
        IncomingCase{R"({"type":"viewers","type":"viewers","n":2})", none},
        IncomingCase{R"({"type":"viewers","n":2,"type":"other"})", none},
        IncomingCase{R"({"type":1,"n":2})", none}, IncomingCase{R"({"type":null,"n":2})", none},
        IncomingCase{R"({"Type":"viewers","n":2})", none},
        IncomingCase{R"({"type":"Viewers","n":2})", none},
        IncomingCase{R"({"type":"snapshot","n":2})", none},
        IncomingCase{R"({"type":"idle","n":2})", none}, IncomingCase{R"({"type":"","n":2})", none},
        IncomingCase{R"({"n":2})", none},
        IncomingCase{R"({"type":{"type":"viewers"},"n":2})", none},
        // Trailing text and syntax.
        IncomingCase{R"({"type":"viewers","n":3} x)", none},
        IncomingCase{R"({"type":"viewers","n":3}{"type":"viewers","n":3})", none},
        IncomingCase{R"({"type":"viewers","n":3,})", none},
        IncomingCase{"{\"type\":\"viewers\",\"n\":3} // c", none},
        IncomingCase{"\xef\xbb\xbf{\"type\":\"viewers\",\"n\":3}", none},
        IncomingCase{"{\"type\":\"view\x01\",\"n\":3}", none},
        IncomingCase{R"({"type":"viewers","n":3,"x":1e400})", none},
        IncomingCase{R"({"type":"viewers","n":3,"x":NaN})", none},
        IncomingCase{R"({"type":"viewers","n":3,"x":"\q"})", none}, IncomingCase{"", none},
        IncomingCase{" \n", none}, IncomingCase{"not json", none},
        IncomingCase{R"("viewers")", none}, IncomingCase{"3", none}, IncomingCase{"true", none},
        IncomingCase{"null", none},
        // Arrays.
        IncomingCase{R"(["viewers",7])", 7}, IncomingCase{R"(["viewers"])", none},
        IncomingCase{R"(["viewers",7,8])", none}, IncomingCase{"[]", none},
        IncomingCase{R"(["other",7])", none}, IncomingCase{R"([1,7])", none},
        IncomingCase{R"(["viewers",-7])", none},
        // Nesting: 127 levels are read, the 128th is refused.
        IncomingCase{R"({"type":"viewers","n":1,"x":)" + nested(126) + "}", 1},
        IncomingCase{R"({"type":"viewers","n":1,"x":)" + nested(127) + "}", none}));

// ---- Send gate ----------------------------------------------------------------------

Snapshot snapshot_at(double time) {
    // Fixed mode, so snapshots made here differ only in time.
    Snapshot s;
    s.time = time;
    s.mode = "CLASSIC";
    return s;
}

// The gate idles every 10 s, grants 3 s of grace and counts from t0 as the connect time; a is a
// snapshot at time 1.0.
struct GateFixture : testing::Test {
    Instant t0 = std::chrono::steady_clock::now();
    SendGate gate{10s, 3s, t0};
    OptionalSnapshot a = snapshot_at(1.0);

    // Decision holds one of SendSnapshot, Skip or SendIdle; these tell which one decide returned.
    static bool sends(const Decision& d) { return std::holds_alternative<SendSnapshot>(d); }
    static bool skips(const Decision& d) { return std::holds_alternative<Skip>(d); }
    static bool idles(const Decision& d) { return std::holds_alternative<SendIdle>(d); }
};

// Before any viewer report a snapshot waits out the grace: skipped at 2.999999999 s, sent at
// exactly 3 s.
TEST_F(GateFixture, GraceWithoutViewerReport) {
    EXPECT_TRUE(skips(gate.decide(a, t0)));
    EXPECT_TRUE(skips(gate.decide(a, t0 + 2999999999ns)));
    const Decision d = gate.decide(a, t0 + 3s);
    ASSERT_TRUE(sends(d));
    EXPECT_EQ(std::get<SendSnapshot>(d).snapshot, *a);
    // A `now` before connected_at counts as no time elapsed.
    gate.reset(t0 + 10s);
    EXPECT_TRUE(skips(gate.decide(a, t0)));
}

// Zero viewers hold a snapshot back however late; a rise to 2 releases a once, and the same a is
// not sent again.
TEST_F(GateFixture, ZeroViewersThenRise) {
    gate.set_viewers(0);
    EXPECT_TRUE(skips(gate.decide(a, t0 + 100s)));
    gate.set_viewers(2);
    EXPECT_TRUE(sends(gate.decide(a, t0 + 100s)));
    EXPECT_TRUE(skips(gate.decide(a, t0 + 101s)));
}

// A report equal to or below the previous one keeps the last sent snapshot, so a is skipped. Only
// a rise over the previous report clears it, and 3 to 4 counts even though 5 was seen earlier.
TEST_F(GateFixture, EqualAndFallingCountsKeepLastSent) {
    gate.set_viewers(5);
    EXPECT_TRUE(sends(gate.decide(a, t0)));
    gate.set_viewers(5);
    EXPECT_TRUE(skips(gate.decide(a, t0)));
    gate.set_viewers(3);
    EXPECT_TRUE(skips(gate.decide(a, t0)));
    gate.set_viewers(4);
    EXPECT_TRUE(sends(gate.decide(a, t0)));
}

// reset forgets the viewer reports, since a is sent after grace again at 3 s. The first report
// after that, even of 1, clears the last sent snapshot, so a goes out once more.
TEST_F(GateFixture, FirstReportOfOneClearsLastSent) {
    EXPECT_TRUE(sends(gate.decide(a, t0 + 3s)));  // sent after grace, no report yet
    gate.set_viewers(0);
    gate.set_viewers(0);
    EXPECT_TRUE(skips(gate.decide(a, t0 + 4s)));
    gate.reset(t0);
    EXPECT_TRUE(sends(gate.decide(a, t0 + 3s)));
    gate.set_viewers(1);
    EXPECT_TRUE(sends(gate.decide(a, t0 + 4s)));
}

// Any change to the snapshot sends it again, but 0.0 and -0.0 compare equal, so the second of
// those is skipped.
TEST_F(GateFixture, ChangedSnapshotIsSentAgain) {
    gate.set_viewers(1);
    EXPECT_TRUE(sends(gate.decide(a, t0)));
    EXPECT_TRUE(skips(gate.decide(a, t0)));
    EXPECT_TRUE(sends(gate.decide(snapshot_at(1.5), t0)));
    OptionalSnapshot negative_zero = snapshot_at(-0.0);
    EXPECT_TRUE(sends(gate.decide(snapshot_at(0.0), t0)));
    EXPECT_TRUE(skips(gate.decide(negative_zero, t0)));
}

// With no snapshot, idle goes out at once and then every 10 s: skipped at 9.999999999 s, sent at
// 10 s. reset clears the last idle, so idle is due at once at t0+11s even though only 1 s has
// passed.
TEST_F(GateFixture, IdleEveryTenSeconds) {
    gate.set_viewers(0);
    EXPECT_TRUE(idles(gate.decide(std::nullopt, t0)));
    EXPECT_TRUE(skips(gate.decide(std::nullopt, t0 + 9999999999ns)));
    EXPECT_TRUE(idles(gate.decide(std::nullopt, t0 + 10s)));
    EXPECT_TRUE(skips(gate.decide(std::nullopt, t0 + 1s)));  // before last_idle: no time
    gate.reset(t0 + 11s);
    EXPECT_TRUE(idles(gate.decide(std::nullopt, t0 + 11s)));
}

// Any decision on a snapshot, even a skip, clears the last idle, so the next nullopt idles at
// once; an idle clears the last sent snapshot, so the same a is sent right after it.
TEST_F(GateFixture, SnapshotDecisionClearsIdleAndIdleClearsLastSent) {
    EXPECT_TRUE(idles(gate.decide(std::nullopt, t0)));
    EXPECT_TRUE(skips(gate.decide(a, t0)));  // in grace, yet clears last_idle
    EXPECT_TRUE(idles(gate.decide(std::nullopt, t0 + 1s)));
    gate.set_viewers(1);
    EXPECT_TRUE(sends(gate.decide(a, t0 + 2s)));
    EXPECT_TRUE(idles(gate.decide(std::nullopt, t0 + 2s)));
    EXPECT_TRUE(sends(gate.decide(a, t0 + 2s)));
}

// next_due tells when time alone makes decide stop skipping: decide skips just before
// it and answers just at it; with none it skips however long one waits.
TEST_F(GateFixture, NextDueIsWhenDecideStopsSkipping) {
    struct Case {
        const char* name;
        std::function<void(SendGate&)> prepare;
        OptionalSnapshot current;
        std::optional<Duration> due_after_t0;  // none: never; zero: already due
    };
    const OptionalSnapshot b = snapshot_at(2.0);
    // Worked values: an idle at 1 s is due again at 11 s; a snapshot in grace is due at 3 s; b
    // after a was sent at 3 s is due at the grace end, which has already come.
    const std::vector<Case> cases = {
        {"no idle sent yet", [](SendGate&) {}, std::nullopt, 0ns},
        {"idle sent at t0+1s", [&](SendGate& g) { g.decide(std::nullopt, t0 + 1s); }, std::nullopt,
         11s},
        {"snapshot in grace", [](SendGate&) {}, a, 3s},
        {"snapshot sent after grace", [&](SendGate& g) { g.decide(a, t0 + 3s); }, a, std::nullopt},
        {"new snapshot after grace", [&](SendGate& g) { g.decide(a, t0 + 3s); }, b, 3s},
        {"zero viewers", [](SendGate& g) { g.set_viewers(0); }, a, std::nullopt},
        {"viewers, unsent", [](SendGate& g) { g.set_viewers(2); }, a, 0ns},
        {"viewers, sent", [&](SendGate& g) { g.set_viewers(2), g.decide(a, t0); }, a, std::nullopt},
    };
    for (const Case& c : cases) {
        SendGate g{10s, 3s, t0};
        c.prepare(g);
        const auto due = g.next_due(c.current);
        // A gate with no due time must still skip 1000 s later.
        if (!c.due_after_t0) {
            EXPECT_FALSE(due.has_value()) << c.name;
            EXPECT_TRUE(skips(g.decide(c.current, t0 + 1000s))) << c.name;
            continue;
        }
        ASSERT_TRUE(due.has_value()) << c.name;
        // Already due: decide at t0 must answer rather than skip.
        if (*c.due_after_t0 == 0ns) {
            EXPECT_LE(*due, t0) << c.name;
            EXPECT_FALSE(skips(g.decide(c.current, t0))) << c.name;
            continue;
        }
        EXPECT_EQ(*due, t0 + *c.due_after_t0) << c.name;
        // Works on a copy so that deciding just before the due time does not change the state
        // decided on at it.
        SendGate early = g;
        EXPECT_TRUE(skips(early.decide(c.current, *due - 1ns))) << c.name;
        EXPECT_FALSE(skips(g.decide(c.current, *due))) << c.name;
    }
}

// ---- Back-off -----------------------------------------------------------------------

TEST(Backoff, DelaysForEachAttempt) {
    // Attempt k's full delay is base times 2^k, capped at max, and r picks between half and all of
    // it: full × (1 + r) / 2. With r = 0.5 at attempt 5, 32 s caps to 30 s, times 0.75 gives 22.5
    // s. An r of -3 acts as 0 and 7 as 1.
    struct Row {
        double r;
        std::vector<Duration> delays;  // attempts 0..6
    };
    // 1 − 2^-32 sits just under 1, so at attempt 3 the delay is 8 s × (1 − 2^-33), which rounds to
    // 7999999999 ns.
    const double r_max = 1.0 - 0x1p-32;
    const std::vector<Row> rows = {
        {0.0, {500ms, 1s, 2s, 4s, 8s, 15s, 15s}},
        {0.5, {750ms, 1500ms, 3s, 6s, 12s, 22500ms, 22500ms}},
        {r_max, {1s, 2s, 4s, 7999999999ns, 15999999998ns, 29999999997ns, 29999999997ns}},
        {-3.0, {500ms, 1s, 2s, 4s, 8s, 15s, 15s}},
        {7.0, {1s, 2s, 4s, 8s, 16s, 30s, 30s}},
    };
    for (const Row& row : rows) {
        Backoff backoff(1s, 30s);
        for (std::size_t i = 0; i < row.delays.size(); ++i) {
            EXPECT_EQ(backoff.next(row.r), row.delays[i]) << "r=" << row.r << " attempt " << i;
        }
    }
}

// The exponent stops at 16: 1 ms × 2^16 with r 1 is 65536 ms at attempt 40 or at the 32-bit
// maximum. The counter rises by one per call and stays at 4294967295 rather than wrapping; attempt
// 0 with r 0 gives half of 1 ms.
TEST(Backoff, AttemptCounterSaturatesAndExponentStopsAt16) {
    Backoff backoff(1ms, 1000s);
    backoff.set_attempt(4294967295u);
    EXPECT_EQ(backoff.next(1.0), 65536ms);
    EXPECT_EQ(backoff.attempt(), 4294967295u);
    backoff.set_attempt(40);
    EXPECT_EQ(backoff.next(1.0), 65536ms);
    EXPECT_EQ(backoff.attempt(), 41u);
    backoff.set_attempt(0);
    EXPECT_EQ(backoff.next(0.0), 500us);
}

TEST(Backoff, RoundsToNearestNanosecondHalfToEven) {
    // 1/512 s and 3/512 s are whole nanoseconds; halved they end in exactly half a
    // nanosecond: 976562.5 ns goes down to the even 976562, 2929687.5 ns up to 2929688.
    EXPECT_EQ(Backoff(1953125ns, 30s).next(0.0), 976562ns);
    EXPECT_EQ(Backoff(5859375ns, 30s).next(0.0), 2929688ns);
}

// Over a thousand draws, jitter stays within [0, 1), the range of r that Backoff is given.
TEST(Backoff, JitterIsInUnitInterval) {
    for (int i = 0; i < 1000; ++i) {
        const double r = jitter();
        ASSERT_GE(r, 0.0);
        ASSERT_LT(r, 1.0);
    }
}

// The unit is the largest of s, ms, µs and ns that the value reaches, and the number is the exact
// decimal without trailing zeros: 512345678 ns becomes 512.345678ms, and zero is 0ns.
TEST(RelayDurationText, Forms) {
    EXPECT_EQ(duration_text(2s), "2s");
    EXPECT_EQ(duration_text(1500ms), "1.5s");
    EXPECT_EQ(duration_text(17s + 1ns), "17.000000001s");
    EXPECT_EQ(duration_text(750ms), "750ms");
    EXPECT_EQ(duration_text(512345678ns), "512.345678ms");
    EXPECT_EQ(duration_text(1ms), "1ms");
    EXPECT_EQ(duration_text(3500ns), "3.5\u00b5s");
    EXPECT_EQ(duration_text(42ns), "42ns");
    EXPECT_EQ(duration_text(0ns), "0ns");
}

namespace policy {

// One step fed to the reconnect policy and what it must answer. A session step
// gives how the attempt ended and how long it lasted; a wait step how the back-off
// wait ended. Jitter 0 makes every delay exactly half of the capped doubling.
struct Step {
    std::optional<SessionEnd> session;
    Duration lasted{};
    std::optional<WaitEnd> wait;
    Reconnect expected;
};

// Builders of expected answers; Stop and Now carry no duration.
Reconnect stop() {
    return {Reconnect::Kind::Stop, {}};
}
Reconnect now() {
    return {Reconnect::Kind::Now, {}};
}
Reconnect after(Duration d) {
    return {Reconnect::Kind::After, d};
}
// A session step leaves wait empty and a wait step leaves session empty, and Decides uses that to
// pick which policy call to make.
Step session(SessionEnd end, Duration lasted, Reconnect expected) {
    return {end, lasted, std::nullopt, expected};
}
Step wait(WaitEnd end, Reconnect expected) {
    return {std::nullopt, {}, end, expected};
}

struct Case {
    const char* name;
    std::vector<Step> steps;
};

class ReconnectPolicyTable : public ::testing::TestWithParam<Case> {};

TEST_P(ReconnectPolicyTable, Decides) {
    // One policy keeps its state across all the steps of a case, so each answer depends on the
    // steps before it; base 1 s, cap 30 s, jitter 0.
    ReconnectPolicy policy(1s, 30s);
    for (std::size_t i = 0; i < GetParam().steps.size(); ++i) {
        const Step& step = GetParam().steps[i];
        const Reconnect got = step.session ? policy.after_session(*step.session, step.lasted, 0.0)
                                           : policy.after_wait(*step.wait);
        EXPECT_EQ(got, step.expected) << "step " << i;
    }
}

using SE = SessionEnd;
using WE = WaitEnd;

// Repeated closes give 500 ms, 1 s, 2 s and so on, capped at 15 s, half of 30 s at jitter 0. An
// elapsed wait keeps the count. A session of 10 s or more, a ReconnectNow end, or a wait cut short
// by a pairing change starts over at 500 ms, while 9999 ms does not. Stop and a gone pairing stop.
// The last argument names each test after its case, so names must be unique identifiers.
INSTANTIATE_TEST_SUITE_P(
    Steps, ReconnectPolicyTable,
    ::testing::Values(
        Case{"CloseDoublesTheDelayUpToTheCap",
             {session(SE::Closed, 1s, after(500ms)), wait(WE::Elapsed, now()),
              session(SE::Closed, 1s, after(1s)), wait(WE::Elapsed, now()),
              session(SE::Closed, 1s, after(2s)), session(SE::Closed, 1s, after(4s)),
              session(SE::Closed, 1s, after(8s)), session(SE::Closed, 1s, after(15s)),
              session(SE::Closed, 1s, after(15s))}},
        Case{"AnAttemptOfTenSecondsStartsOver",
             {session(SE::Closed, 1s, after(500ms)), session(SE::Closed, 9999ms, after(1s)),
              session(SE::Closed, 10s, after(500ms)), session(SE::Closed, 0s, after(1s))}},
        Case{"ANewLinkReconnectsAtOnceAndStartsOver",
             {session(SE::Closed, 1s, after(500ms)), session(SE::Closed, 1s, after(1s)),
              session(SE::ReconnectNow, 1s, now()), session(SE::Closed, 1s, after(500ms))}},
        Case{"AWaitCutShortByANewLinkStartsOver",
             {session(SE::Closed, 1s, after(500ms)), session(SE::Closed, 1s, after(1s)),
              wait(WE::PairingChanged, now()), session(SE::Closed, 1s, after(500ms))}},
        Case{"AnElapsedWaitKeepsTheCount",
             {session(SE::Closed, 1s, after(500ms)), wait(WE::Elapsed, now()),
              session(SE::Closed, 1s, after(1s))}},
        Case{"AGoneSenderStops",
             {session(SE::Stop, 1s, stop()), session(SE::Closed, 1s, after(500ms)),
              wait(WE::PairingGone, stop())}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace policy

}  // namespace
}  // namespace orvik::relay
