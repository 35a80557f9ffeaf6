/*
 * Pins the JSON text produced by json_writer's number and string writers and by
 * Snapshot::serialize, and checks Snapshot equality. Two small helpers wrap each writer, so every
 * case compares a fresh string against an expected literal. The float table covers whole numbers,
 * which keep a trailing .0, the switch between plain and exponent notation, shortest round-trip
 * digits, and non-finite values written as null. The serialize tests fix the exact key names and
 * their order. The equality test shows that comparison looks at each member and at list order,
 * treats -0.0 like 0.0, and never finds a NaN time equal to itself.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "core/json_writer.hpp"
#include "core/snapshot.hpp"

namespace orvik {
namespace {

// Gives write_f64 an empty buffer, so the returned text is exactly what it wrote for this one
// value.
std::string f64_text(double v) {
    std::string out;
    json_writer::write_f64(out, v);
    return out;
}

std::string string_text(std::string_view s) {
    std::string out;
    json_writer::write_string(out, s);
    return out;
}

TEST(JsonWriter, FloatText) {
    struct Case {
        double value;
        const char* text;
    };
    // The plain/exponent switch is pinned at both ends: 0.00001 stays plain while 0.000001 becomes
    // 1e-6, and 1e15 is written in full with .0 while 1e16 becomes 1e+16. The case 0.1 + 0.2 shows
    // that all 17 significant digits are kept when they are needed to read back the same double.
    const Case cases[] = {
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {12.0, "12.0"},
        {754.5, "754.5"},
        {123.456, "123.456"},
        {0.5, "0.5"},
        {0.001234, "0.001234"},
        {0.00001, "0.00001"},
        {0.000001, "1e-6"},
        {1.25e-7, "1.25e-7"},
        {1e15, "1000000000000000.0"},
        {1e16, "1e+16"},
        {1.5e20, "1.5e+20"},
        {-2.5, "-2.5"},
        {0.1 + 0.2, "0.30000000000000004"},
        {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
        {std::numeric_limits<double>::denorm_min(), "5e-324"},
        {std::nan(""), "null"},
        {std::numeric_limits<double>::infinity(), "null"},
        {-std::numeric_limits<double>::infinity(), "null"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(f64_text(c.value), c.text);
    }
}

TEST(JsonWriter, TextEscapes) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"plain", R"("plain")"},
        {"a\"b", R"("a\"b")"},
        {"a\\b", R"("a\\b")"},
        {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
        {std::string("\x01\x1f\0", 3), R"("\u0001\u001f\u0000")"},
        {"a/b", R"("a/b")"},
        {"\x7f", "\"\x7f\""},
        {"Kha'Zix \u00e9\u4e2d", "\"Kha'Zix \u00e9\u4e2d\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(string_text(c.in), c.out);
    }
}

// Builds a fixed snapshot with two players and two events; tests below call it again for equal
// copies and change one member at a time. The positional SnapshotPlayer fields line up with the
// expected keys champ, team, role, level, k, d, a, cs, items, dead and respawn, and the second
// event leaves team empty so the null case is written.
Snapshot sample() {
    Snapshot s;
    s.time = 754.5;
    s.mode = "CLASSIC";
    s.map = 11;
    s.me = 1;
    s.gold_now = 1234;
    s.players.push_back(SnapshotPlayer{
        "Ahri", "ORDER", "MIDDLE", 11, 3, 1, 4, 120, {SnapshotItem{3020, 1, 1100}}, false, 0.0});
    s.players.push_back(SnapshotPlayer{"Jinx", "CHAOS", "NONE", 9, 0, 2, 1, 88, {}, true, 12.5});
    s.events.push_back(SnapshotEvent{120.0, "DragonKill", "ORDER"});
    s.events.push_back(SnapshotEvent{300.25, "TurretKilled", std::nullopt});
    return s;
}

TEST(Snapshot, WritesEveryMemberInOrder) {
    std::string out;
    sample().serialize(out);
    EXPECT_EQ(
        out,
        R"({"v":1,"time":754.5,"mode":"CLASSIC","map":11,"me":1,"goldNow":1234,"players":[)"
        R"({"champ":"Ahri","team":"ORDER","role":"MIDDLE","level":11,"k":3,"d":1,"a":4,"cs":120,)"
        R"("items":[{"id":3020,"count":1,"price":1100}],"dead":false,"respawn":0.0},)"
        R"({"champ":"Jinx","team":"CHAOS","role":"NONE","level":9,"k":0,"d":2,"a":1,"cs":88,)"
        R"("items":[],"dead":true,"respawn":12.5}],"events":[)"
        R"({"t":120.0,"type":"DragonKill","team":"ORDER"},)"
        R"({"t":300.25,"type":"TurretKilled","team":null}]})");
}

// A default Snapshot serializes with empty strings, zeros and empty arrays, the whole time 12
// still gets its .0, and "v":1 is written although nothing here sets it.
TEST(Snapshot, EmptyListsAndWholeTime) {
    Snapshot s;
    s.time = 12;
    std::string out;
    s.serialize(out);
    EXPECT_EQ(
        out,
        R"({"v":1,"time":12.0,"mode":"","map":0,"me":0,"goldNow":0,"players":[],"events":[]})");
}

// Doubles are compared by value, so -0.0 equals 0.0 while a time off by 1e-11 differs. Player
// order and whether an optional team is set both count, and a NaN time makes a snapshot unequal
// even to itself.
TEST(Snapshot, Equality) {
    const auto base = sample();
    EXPECT_EQ(base, sample());

    auto price = sample();
    price.players[0].items[0].price += 1;
    EXPECT_NE(base, price);

    auto zero_sign = sample();
    zero_sign.players[0].respawn = -0.0;
    EXPECT_EQ(base, zero_sign);

    auto swapped = sample();
    std::swap(swapped.players[0], swapped.players[1]);
    EXPECT_NE(base, swapped);

    auto no_team = sample();
    no_team.events[0].team.reset();
    EXPECT_NE(base, no_team);

    auto time = sample();
    time.time = 754.50000000001;
    EXPECT_NE(base, time);

    auto nan = sample();
    nan.time = std::nan("");
    EXPECT_NE(nan, nan);

    // The list comparisons can also be called on their own, outside a whole-snapshot comparison.
    EXPECT_TRUE(players_eq(base.players, sample().players));
    EXPECT_FALSE(events_eq(base.events, no_team.events));

    // Two empty optionals compare equal, and an empty one never equals one holding a snapshot.
    const std::optional<Snapshot> none;
    EXPECT_EQ(none, std::optional<Snapshot>());
    EXPECT_NE(none, std::optional<Snapshot>(base));
}

}  // namespace
}  // namespace orvik
