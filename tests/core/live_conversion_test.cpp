/*
 * Tests for the live module, which turns a JSON game reading into a Snapshot. parse_reading parses
 * the text, frame_from_value picks the followed player and returns a snapshot or nothing, and
 * build_snapshot and build_snapshot_player report the first FrameError they meet. Helpers such as
 * json_i64, required_i64, read_game_time, is_elder, active_player_names and find_active_player are
 * also checked directly. Most tests take the small reading() document or a fixture file, apply one
 * edit and compare the result. LogCapture records the log output of each case, which shows that
 * silent outcomes log nothing and that each fault logs exactly one debug line.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <boost/json.hpp>
#include <cmath>

#include <fstream>
#include <functional>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/live.hpp"
#include "tests/support/log_capture.hpp"

namespace orvik::live {
namespace {

namespace json = boost::json;

// boost::json::parse throws on malformed text, so a typo in a test literal fails that test at
// once.
json::value parse(std::string_view text) {
    return json::parse(text);
}

json::value fixture(const std::string& name) {
    // The path is built from ORVIK_FIXTURES_DIR. The .value() call throws if parse_reading refuses
    // the text, so a broken fixture fails loudly instead of giving an empty document.
    std::ifstream in(std::string(ORVIK_FIXTURES_DIR) + "/" + name);
    std::stringstream text;
    text << in.rdbuf();
    return parse_reading(text.str()).value();
}

// A shorthand for the MissingOrWrongType error with the given path, as it appears in the expected
// results.
FrameError missing(const char* path) {
    return MissingOrWrongType{path};
}

// A small valid reading: the active player "Bee" is the second of two players.
json::value reading() {
    // Each call returns a fresh document, so every case can edit its own copy without affecting
    // the others.
    return parse(R"({
        "activePlayer": {"riotId": "Bee#1", "summonerName": "Bee#1", "currentGold": 500.75},
        "allPlayers": [
            {"championName": "Ahri", "team": "ORDER", "riotId": "Ann#1", "riotIdGameName": "Ann",
             "summonerName": "Ann#1", "level": 3, "position": "MIDDLE", "isDead": false,
             "respawnTimer": 0.0, "items": [{"itemID": 1055, "count": 1, "price": 450}],
             "scores": {"kills": 1, "deaths": 0, "assists": 2, "creepScore": 30}},
            {"championName": "Garen", "team": "CHAOS", "riotId": "Bee#1", "riotIdGameName": "Bee",
             "summonerName": "Bee#1", "level": 4, "position": "TOP", "isDead": true,
             "respawnTimer": 7.5, "items": [],
             "scores": {"kills": 0, "deaths": 1, "assists": 0, "creepScore": 41}}
        ],
        "events": {"Events": [
            {"EventID": 0, "EventName": "GameStart", "EventTime": 0.02},
            {"EventID": 1, "EventName": "DragonKill", "EventTime": 300.5, "DragonType": "Fire",
             "KillerName": "Bee"}
        ]},
        "gameData": {"gameMode": "CLASSIC", "gameTime": 312.25, "mapNumber": 11}
    })");
}

json::object& root(json::value& doc) {
    return doc.as_object();
}
json::object& entry(json::value& doc, std::size_t i) {
    // The at() and as_*() calls throw if the edited shape no longer matches, so these helpers are
    // used only on parts that a case has left intact.
    return doc.at("allPlayers").as_array().at(i).as_object();
}
json::array& events(json::value& doc) {
    return doc.at("events").at("Events").as_array();
}
void add_event(json::value& doc, std::string_view text) {
    events(doc).push_back(parse(text));
}

using Edit = std::function<void(json::value&)>;

// ---- frame_from_value: the silent outcomes ----------------------------------------------

TEST(LiveConversion, ReadingsWithNothingToFollowGiveNoSnapshotSilently) {
    struct Case {
        const char* name;
        Edit edit;
        std::optional<std::uint64_t> spectate_as;
    };
    // No case gives a snapshot or a log line, because a reading with no players or nobody to
    // follow is not treated as a fault. Name matching is exact, so a different letter case or a
    // leading blank matches nobody. In the last case nobody is followed, so the missing gameData
    // is never examined.
    const Case cases[] = {
        {"document is an array", [](json::value& d) { d = json::array{}; }, 0},
        {"document is null", [](json::value& d) { d = nullptr; }, 0},
        {"no allPlayers", [](json::value& d) { root(d).erase("allPlayers"); }, 0},
        {"allPlayers empty", [](json::value& d) { d.at("allPlayers").as_array().clear(); }, 0},
        {"allPlayers an object", [](json::value& d) { root(d)["allPlayers"] = json::object{}; }, 0},
        {"activePlayer null", [](json::value& d) { root(d)["activePlayer"] = nullptr; }, 0},
        {"activePlayer a number", [](json::value& d) { root(d)["activePlayer"] = 7; }, 0},
        {"activePlayer names nobody",
         [](json::value& d) { root(d)["activePlayer"] = parse(R"({"riotId": "Zed#9"})"); }, 0},
        {"names differ in case",
         [](json::value& d) { root(d)["activePlayer"] = parse(R"({"riotId": "bee#1"})"); }, 0},
        {"names differ by blanks",
         [](json::value& d) { root(d)["activePlayer"] = parse(R"({"riotId": " Bee#1"})"); }, 0},
        {"no activePlayer and no spectate index",
         [](json::value& d) { root(d).erase("activePlayer"); }, std::nullopt},
        {"spectator placeholder and no spectate index",
         [](json::value& d) { root(d)["activePlayer"] = parse(R"({"error": "Spectator mode"})"); },
         std::nullopt},
        {"faults elsewhere do not matter",
         [](json::value& d) {
             root(d).erase("activePlayer");
             root(d).erase("gameData");
         },
         std::nullopt},
    };
    for (const auto& c : cases) {
        // The capture is created before the call, so any record the call makes during conversion
        // would show up here.
        test::LogCapture capture;
        auto doc = reading();
        c.edit(doc);
        EXPECT_FALSE(frame_from_value(doc, c.spectate_as).has_value()) << c.name;
        EXPECT_TRUE(capture.records().empty()) << c.name;
    }
}

// ---- frame_from_value and build_snapshot: the faults -------------------------------------

TEST(LiveConversion, FaultyReadingsReportTheirFirstFaultInOneDebugLine) {
    struct Case {
        const char* name;
        Edit edit;
        FrameError error;
        std::optional<std::uint64_t> spectate_as = std::nullopt;
    };
    // Only the first fault is reported, in an order these rows pin down. Teams are checked over
    // allPlayers before scores and gameData, event times before gameData, and the presence of
    // gameData before any player field. Within a player, scores presence comes before items and
    // items before championName. An earlier entry wins over a later one, and all player faults
    // come before gameData.gameTime. In the first row, index 2 with two players gives
    // PlayerIndexOutOfRange{2, 2}.
    const Case cases[] = {
        {"spectate index beyond the players", [](json::value& d) { root(d).erase("activePlayer"); },
         PlayerIndexOutOfRange{2, 2}, 2},
        {"team missing", [](json::value& d) { entry(d, 1).erase("team"); },
         missing("allPlayers[].team")},
        {"team a number beats a later missing gameData and scores",
         [](json::value& d) {
             entry(d, 1)["team"] = 100;
             entry(d, 0).erase("scores");
             root(d).erase("gameData");
         },
         missing("allPlayers[].team")},
        {"dragon without time beats a missing gameData",
         [](json::value& d) {
             add_event(d, R"({"EventName": "DragonKill", "DragonType": "Elder"})");
             root(d).erase("gameData");
         },
         missing("events[].EventTime")},
        {"structure kill with a text time",
         [](json::value& d) { add_event(d, R"({"EventName": "InhibKilled", "EventTime": "9"})"); },
         missing("events[].EventTime")},
        {"gameData missing beats a player fault",
         [](json::value& d) {
             root(d).erase("gameData");
             entry(d, 0).erase("scores");
         },
         missing("gameData")},
        {"scores missing beats items, champion and game time",
         [](json::value& d) {
             entry(d, 0).erase("scores");
             entry(d, 0)["items"] = parse("[5]");
             entry(d, 0).erase("championName");
             root(d)["gameData"] = 3;
         },
         missing("players[].scores")},
        {"item that is a number", [](json::value& d) { entry(d, 0)["items"] = parse("[5]"); },
         missing("items[].itemID")},
        {"item with a text id beats a missing champion",
         [](json::value& d) {
             entry(d, 1)["items"] = parse(R"([{"itemID": "1055"}])");
             entry(d, 1).erase("championName");
         },
         missing("items[].itemID")},
        {"champion a number", [](json::value& d) { entry(d, 0)["championName"] = 1; },
         missing("players[].championName")},
        {"level missing", [](json::value& d) { entry(d, 0).erase("level"); },
         missing("players[].level")},
        {"level a text", [](json::value& d) { entry(d, 0)["level"] = "3"; },
         missing("players[].level")},
        {"scores null", [](json::value& d) { entry(d, 0)["scores"] = nullptr; },
         missing("players[].scores.kills")},
        {"deaths missing",
         [](json::value& d) { entry(d, 1)["scores"].as_object().erase("deaths"); },
         missing("players[].scores.deaths")},
        {"assists a text",
         [](json::value& d) { entry(d, 1)["scores"].as_object()["assists"] = "1"; },
         missing("players[].scores.assists")},
        {"creep score missing",
         [](json::value& d) { entry(d, 0)["scores"].as_object().erase("creepScore"); },
         missing("players[].scores.creepScore")},
        {"first failing entry decides",
         [](json::value& d) {
             entry(d, 0).erase("level");
             entry(d, 1).erase("scores");
         },
         missing("players[].level")},
        {"gameData a number", [](json::value& d) { root(d)["gameData"] = 5; },
         missing("gameData.gameTime")},
        {"gameData null", [](json::value& d) { root(d)["gameData"] = nullptr; },
         missing("gameData.gameTime")},
        {"game time a text",
         [](json::value& d) { root(d)["gameData"].as_object()["gameTime"] = "312"; },
         missing("gameData.gameTime")},
        {"player fault beats a bad gameData",
         [](json::value& d) {
             root(d)["gameData"] = 5;
             entry(d, 1)["scores"].as_object().erase("kills");
         },
         missing("players[].scores.kills")},
    };
    for (const auto& c : cases) {
        test::LogCapture capture;
        auto doc = reading();
        c.edit(doc);
        EXPECT_FALSE(frame_from_value(doc, c.spectate_as).has_value()) << c.name;
        // The log line is the to_string of the error, logged at debug level under the
        // "orvik_core::live" logger.
        const std::vector<test::LogRecord> expected = {
            {spdlog::level::debug, "orvik_core::live", "frame skipped: " + to_string(c.error)}};
        EXPECT_EQ(capture.records(), expected) << c.name;

        // Rows without a spectate index pass 1, which is Bee's own index. Because the active
        // player wins over the index, the followed player is the same either way.
        const auto direct = build_snapshot(doc, c.spectate_as.value_or(1));
        ASSERT_FALSE(direct.has_value()) << c.name;
        EXPECT_EQ(direct.error(), c.error) << c.name;
    }
}

// build_snapshot reports cases that frame_from_value leaves silent. A missing allPlayers gives
// missing("allPlayers"), and an active player that names nobody, with no index, gives
// NoActivePlayer.
TEST(LiveConversion, ErrorsOnlyBuildSnapshotMeetsByItself) {
    auto doc = reading();
    root(doc).erase("allPlayers");
    ASSERT_FALSE(build_snapshot(doc, 0).has_value());
    EXPECT_EQ(build_snapshot(doc, 0).error(), missing("allPlayers"));

    doc = reading();
    root(doc)["activePlayer"] = parse(R"({"riotId": "Nobody"})");
    ASSERT_FALSE(build_snapshot(doc, std::nullopt).has_value());
    EXPECT_EQ(build_snapshot(doc, std::nullopt).error(), FrameError{NoActivePlayer{}});
    // With no index, the active player Bee#1 is found at index 1.
    EXPECT_EQ(build_snapshot(reading(), std::nullopt)->me, 1u);

    // build_snapshot_player reports a missing team under the "players[].team" path, unlike the
    // "allPlayers[].team" path of the earlier check on the whole document.
    auto entry_without_team = parse(R"({"scores": {}, "championName": "Ahri", "level": 1})");
    ASSERT_FALSE(build_snapshot_player(entry_without_team).has_value());
    EXPECT_EQ(build_snapshot_player(entry_without_team).error(), missing("players[].team"));
}

TEST(LiveConversion, ErrorTexts) {
    EXPECT_EQ(to_string(missing("players[].level")), "missing or wrong type: players[].level");
    EXPECT_EQ(to_string(NoActivePlayer{}), "could not find the active player in allPlayers");
    EXPECT_EQ(to_string(PlayerIndexOutOfRange{12, 10}),
              "player index 12 is out of range (players: 10)");
}

// ---- The values of a Snapshot ------------------------------------------------------------

TEST(LiveConversion, FullMatchFixture) {
    test::LogCapture capture;
    // The fixture's active player sits at index 2, so index 7 is ignored. The times compare
    // exactly because the parse keeps the nearest double of each number.
    const auto snapshot = frame_from_value(fixture("live_match.json"), 7);
    ASSERT_TRUE(snapshot.has_value());
    EXPECT_TRUE(capture.records().empty());
    EXPECT_EQ(snapshot->v, 1u);
    EXPECT_EQ(snapshot->time, 1641.8870239257812);
    EXPECT_EQ(snapshot->mode, "CLASSIC");
    EXPECT_EQ(snapshot->map, 11);
    EXPECT_EQ(snapshot->me, 2u);  // the active player wins over the spectate index
    EXPECT_EQ(snapshot->gold_now, 1234);
    ASSERT_EQ(snapshot->players.size(), 10u);

    const auto& jinx = snapshot->players[3];
    EXPECT_EQ(jinx.champ, "Jinx");
    EXPECT_EQ(jinx.team, "ORDER");
    EXPECT_EQ(jinx.role, "BOTTOM");
    EXPECT_EQ(jinx.level, 14);
    EXPECT_EQ((std::vector<std::int64_t>{jinx.k, jinx.d, jinx.a, jinx.cs}),
              (std::vector<std::int64_t>{6, 2, 3, 240}));
    EXPECT_TRUE(jinx.dead);
    EXPECT_EQ(jinx.respawn, 12.84375);
    ASSERT_EQ(jinx.items.size(), 5u);
    EXPECT_EQ(jinx.items[2], (SnapshotItem{3031, 1, 3400}));
    EXPECT_EQ(snapshot->players[2].items[4], (SnapshotItem{2003, 2, 50}));
    EXPECT_EQ(snapshot->players[9].role, "NONE");
    EXPECT_EQ(snapshot->players[9].team, "CHAOS");

    using Team = std::optional<std::string>;
    const std::vector<SnapshotEvent> expected = {
        {362.17999267578125, "DragonKill", Team("ORDER")},
        {421.5, "HordeKill", Team("CHAOS")},
        {611.2286376953125, "TurretKilled", Team("CHAOS")},
        {840.0, "HeraldKill", Team("CHAOS")},
        {905.9046630859375, "TurretKilled", Team("CHAOS")},
        {968.25, "DragonKill", std::nullopt},
        {1102.5, "TurretKilled", Team("ORDER")},
        {1245.75, "BaronKill", Team("ORDER")},
        {1390.125, "InhibKilled", Team("CHAOS")},
        {1396.5, "InhibKilled", Team("ORDER")},
        {1512.0, "ElderKill", Team("ORDER")},
    };
    EXPECT_EQ(snapshot->events, expected);
}

TEST(LiveConversion, SpectatorReadingsFollowTheSpectateIndex) {
    // Neither fixture gives a usable active player, so the spectate index alone decides me. Any
    // index below 10 is followed, and gold_now is 0 because no active player's gold is read.
    // Without an index the result is silently nothing, while index 12 with 10 players logs one
    // out-of-range line.
    for (const char* name : {"live_no_active_player.json", "live_observer_error.json"}) {
        test::LogCapture capture;
        const auto doc = fixture(name);
        const auto followed = frame_from_value(doc, 3);
        ASSERT_TRUE(followed.has_value()) << name;
        EXPECT_EQ(followed->me, 3u) << name;
        EXPECT_EQ(followed->gold_now, 0) << name;
        EXPECT_EQ(followed->players.size(), 10u) << name;
        EXPECT_EQ(frame_from_value(doc, 9)->me, 9u) << name;
        EXPECT_FALSE(frame_from_value(doc, std::nullopt).has_value()) << name;
        EXPECT_FALSE(find_active_player(doc).has_value()) << name;
        EXPECT_TRUE(capture.records().empty()) << name;

        EXPECT_FALSE(frame_from_value(doc, 12).has_value()) << name;
        const std::vector<test::LogRecord> expected = {
            {spdlog::level::debug, "orvik_core::live",
             "frame skipped: player index 12 is out of range (players: 10)"}};
        EXPECT_EQ(capture.records(), expected) << name;
    }
}

TEST(LiveConversion, OnlyTheNamelessErrorObjectCountsAsNoActivePlayer) {
    test::LogCapture capture;
    auto doc = fixture("live_no_active_player.json");
    root(doc)["activePlayer"] = nullptr;
    // A null activePlayer is not the error placeholder, so the index is not followed and no
    // snapshot results, silently.
    EXPECT_FALSE(frame_from_value(doc, 3).has_value());
    root(doc)["activePlayer"] = parse(R"({"error": "x", "currentGold": 99})");
    // An object with an error and no usable name counts as absent. The index is followed and its
    // currentGold of 99 is ignored, which gives 0.
    EXPECT_EQ(frame_from_value(doc, 3)->gold_now, 0);
    // With a name, an object that carries an error is an active player like any other.
    root(doc)["activePlayer"] = parse(R"({"error": "x", "riotIdGameName": "Orvane"})");
    EXPECT_EQ(find_active_player(doc), 4u);
    EXPECT_EQ(frame_from_value(doc, 3)->me, 4u);
    // An empty riotId is not a usable name, so this object still counts as absent and index 3 is
    // followed.
    root(doc)["activePlayer"] = parse(R"({"error": "x", "riotId": ""})");
    EXPECT_EQ(frame_from_value(doc, 3)->me, 3u);
    // Without an error member, even a nameless object counts as an active player. It matches
    // nobody, so there is no snapshot, and there is no log line either.
    root(doc)["activePlayer"] = parse(R"({"riotId": ""})");  // no error member: present
    EXPECT_FALSE(frame_from_value(doc, 3).has_value());
    EXPECT_TRUE(capture.records().empty());
}

TEST(LiveConversion, ActivePlayerMatching) {
    const auto doc = parse(R"({
        "activePlayer": {"riotId": "", "summonerName": "Dee", "riotIdGameName": 5},
        "allPlayers": [
            {"riotId": "Dee#1"}, 7, {"summonerName": "dee"},
            {"riotIdGameName": "Dee"}, {"riotId": "Dee"}
        ]})");
    // Only non-empty string names are collected, so the empty riotId and the numeric
    // riotIdGameName drop out, leaving "Dee".
    EXPECT_EQ(active_player_names(doc.at("activePlayer")), std::vector<std::string_view>{"Dee"});
    // Entry 0 has "Dee#1", entry 1 is not an object and entry 2 differs in case. Entry 3 matches
    // through riotIdGameName, and the first match wins over entry 4.
    EXPECT_EQ(find_active_player(doc), 3u);
    // An argument that is not an object yields no names.
    EXPECT_TRUE(active_player_names(parse("[\"Dee\"]")).empty());
    // The names are views into the document.
    EXPECT_EQ(active_player_names(doc.at("activePlayer"))[0].data(),
              doc.at("activePlayer").at("summonerName").as_string().data());
}

TEST(LiveConversion, DefaultsAndOptionalValues) {
    auto doc = reading();
    auto& a = entry(doc, 0);
    // An empty position reads as "NONE", and an isDead that isn't a boolean reads as false.
    a["position"] = "";
    a["isDead"] = "true";
    a.erase("respawnTimer");
    // A missing count defaults to 1 and a missing price to 0. The id 8.9 truncates to 8, and the
    // text count "2" is not a number, so it defaults to 1.
    a["items"] = parse(R"([{"itemID": 7}, {"itemID": 8.9, "count": "2", "price": 3}])");
    // An items value that is an object gives an empty list, not a fault.
    entry(doc, 1)["items"] = json::object{};
    auto& game = root(doc)["gameData"].as_object();
    game["gameMode"] = "";
    game["mapNumber"] = 11.9;
    // An integer gameTime is accepted and read as 120.0. mapNumber 11.9 truncates to 11 and
    // currentGold -5.5 truncates toward zero to -5.
    game["gameTime"] = 120;
    root(doc)["activePlayer"].as_object()["currentGold"] = -5.5;

    const auto s = frame_from_value(doc, std::nullopt);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->players[0].role, "NONE");
    EXPECT_FALSE(s->players[0].dead);
    EXPECT_EQ(s->players[0].respawn, 0.0);
    EXPECT_EQ(s->players[0].items, (std::vector<SnapshotItem>{{7, 1, 0}, {8, 1, 3}}));
    EXPECT_TRUE(s->players[1].items.empty());
    EXPECT_TRUE(s->players[1].dead);
    EXPECT_EQ(s->players[1].respawn, 7.5);
    EXPECT_EQ(s->mode, "");
    EXPECT_EQ(s->map, 11);
    EXPECT_EQ(s->time, 120.0);
    EXPECT_EQ(s->gold_now, -5);

    // A non-string gameMode reads as "?", a non-number mapNumber as 0, and a missing currentGold
    // as 0.
    game["gameMode"] = 4;
    game["mapNumber"] = "11";
    root(doc)["activePlayer"].as_object().erase("currentGold");
    const auto t = frame_from_value(doc, std::nullopt);
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->mode, "?");
    EXPECT_EQ(t->map, 0);
    EXPECT_EQ(t->gold_now, 0);
}

// ---- Number readings ----------------------------------------------------------------------

TEST(LiveConversion, NumbersReadAsSignedIntegers) {
    constexpr auto max = std::numeric_limits<std::int64_t>::max();
    constexpr auto min = std::numeric_limits<std::int64_t>::min();
    struct Case {
        const char* json;
        std::optional<std::int64_t> value;
    };
    // Integers saturate at the int64 bounds instead of failing: 2^63, uint64 max and 2^64 all give
    // max. Fractions truncate toward zero, so -0.5 gives 0 and 11.9 gives 11. Strings, null,
    // booleans and arrays give nullopt.
    const Case cases[] = {
        {"5", 5},
        {"-5", -5},
        {"0", 0},
        {"9223372036854775807", max},
        {"9223372036854775808", max},
        {"18446744073709551615", max},
        {"18446744073709551616", max},
        {"-9223372036854775808", min},
        {"-9223372036854775809", min},
        {"1e30", max},
        {"-1e30", min},
        {"9223372036854775808.0", max},
        {"11.9", 11},
        {"-5.5", -5},
        {"-0.5", 0},
        {"1234.56", 1234},
        {"120.0", 120},
        {"\"5\"", std::nullopt},
        {"null", std::nullopt},
        {"true", std::nullopt},
        {"[1]", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(json_i64(parse(c.json)), c.value) << c.json;
    }
    // NaN reads as 0, while infinity saturates like any large number.
    EXPECT_EQ(json_i64(json::value(std::numeric_limits<double>::quiet_NaN())), 0);
    EXPECT_EQ(json_i64(json::value(std::numeric_limits<double>::infinity())), max);

    // A level beyond the signed range is clamped, not refused.
    auto doc = reading();
    // uint64 max is stored as an unsigned integer and clamps to int64 max, and -1e30 clamps to
    // min.
    entry(doc, 0)["level"] = parse("18446744073709551615");
    entry(doc, 1)["level"] = -1e30;
    const auto s = frame_from_value(doc, std::nullopt);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->players[0].level, max);
    EXPECT_EQ(s->players[1].level, min);
}

TEST(LiveConversion, RequiredNumbersAndGameTime) {
    const auto scores = parse(R"({"kills": 3, "deaths": "1"})");
    EXPECT_EQ(*required_i64(scores, "kills", "k"), 3);
    // The third argument is the path reported, not the key, so a missing "deaths" is reported as
    // "d". A non-object also fails.
    EXPECT_EQ(required_i64(scores, "deaths", "d").error(), missing("d"));
    EXPECT_EQ(required_i64(parse("[3]"), "kills", "k").error(), missing("k"));
    // Game time takes any number, of either sign and integer or unsigned, as a double. A
    // non-object always reports the fixed "gameData.gameTime" path.
    EXPECT_EQ(*read_game_time(parse(R"({"gameTime": 18446744073709551615})")),
              18446744073709551615.0);
    EXPECT_EQ(*read_game_time(parse(R"({"gameTime": -3})")), -3.0);
    EXPECT_EQ(read_game_time(parse("null")).error(), missing("gameData.gameTime"));
}

// ---- Events -----------------------------------------------------------------------------

// The events of `reading()` with one more event appended.
std::vector<SnapshotEvent> events_with(std::string_view event) {
    auto doc = reading();
    // Clearing the list first leaves the given event as its only entry.
    events(doc).clear();
    add_event(doc, event);
    auto s = frame_from_value(doc, std::nullopt);
    // A failure here is recorded without stopping the helper, and the empty result then fails the
    // caller's size check.
    EXPECT_TRUE(s.has_value()) << event;
    return s ? s->events : std::vector<SnapshotEvent>{};
}

TEST(LiveConversion, ElderDragonsInAnyLetterCase) {
    struct Case {
        const char* event;
        const char* kind;
    };
    // Only a DragonKill whose DragonType equals "elder" in any letter case becomes ElderKill. A
    // trailing blank, another type, a non-string or a missing type keep DragonKill, and other
    // event names never change.
    const Case cases[] = {
        {R"({"EventName": "DragonKill", "EventTime": 1, "DragonType": "Elder"})", "ElderKill"},
        {R"({"EventName": "DragonKill", "EventTime": 1, "DragonType": "ELDER"})", "ElderKill"},
        {R"({"EventName": "DragonKill", "EventTime": 1, "DragonType": "eLdEr"})", "ElderKill"},
        {R"({"EventName": "DragonKill", "EventTime": 1, "DragonType": "Elder "})", "DragonKill"},
        {R"({"EventName": "DragonKill", "EventTime": 1, "DragonType": "Fire"})", "DragonKill"},
        {R"({"EventName": "DragonKill", "EventTime": 1, "DragonType": 5})", "DragonKill"},
        {R"({"EventName": "DragonKill", "EventTime": 1})", "DragonKill"},
        {R"({"EventName": "HeraldKill", "EventTime": 1, "DragonType": "Elder"})", "HeraldKill"},
    };
    for (const auto& c : cases) {
        const auto got = events_with(c.event);
        ASSERT_EQ(got.size(), 1u) << c.event;
        EXPECT_EQ(got[0].kind, c.kind) << c.event;
    }
    for (const char* text : {"elder", "Elder", "ELDER", "elDER"}) {
        EXPECT_TRUE(is_elder(text)) << text;
    }
    // is_elder rejects the empty string, prefixes, longer words and a digit in place of a letter.
    for (const char* text : {"", "elde", "elders", "Elder Dragon", "\xc3\x89lder", "e1der"}) {
        EXPECT_FALSE(is_elder(text)) << text;
    }
}

TEST(LiveConversion, StructureTeamsByTheFirstMarkerThatMatches) {
    struct Case {
        const char* name;
        const char* structure;
        std::optional<std::string> team;
    };
    // Markers match case-sensitively and are tried in a fixed order: _TOrder_ before _T2_, and
    // _T2_ before T100. "Turret_T1_C_05_A" therefore gives ORDER, while "Turret_T3_C", lower-case
    // markers and a missing field give no team.
    const Case cases[] = {
        {"TurretKilled", "Turret_T1_C_05_A", "ORDER"},
        {"TurretKilled", "Turret_T2_L_03_A", "CHAOS"},
        {"TurretKilled", "Turret_TOrder_R_01", "ORDER"},
        {"TurretKilled", "Turret_TChaos_R_01", "CHAOS"},
        {"TurretKilled", "Turret_T2_L_TOrder_", "ORDER"},  // _TOrder_ is tested before _T2_
        {"TurretKilled", "Turret_T200_L2_P3_2521511112", "CHAOS"},
        {"InhibKilled", "Inhib_T100_L0_P1", "ORDER"},
        {"TurretKilled", "Turret_T100_x_T2_", "CHAOS"},  // the older markers win
        {"TurretKilled", "Turret_t1_c_05", std::nullopt},
        {"TurretKilled", "Turret_T3_C", std::nullopt},
        {"TurretKilled", nullptr, std::nullopt},
    };
    for (const auto& c : cases) {
        json::object event{{"EventName", c.name}, {"EventTime", 10}};
        if (c.structure != nullptr) {
            // The structure field is added only when the row has one, which covers the "(no
            // field)" case.
            event[c.name] = c.structure;
        }
        const auto got = events_with(json::serialize(event));
        const std::string label = c.structure != nullptr ? c.structure : "(no field)";
        ASSERT_EQ(got.size(), 1u) << label;
        EXPECT_EQ(got[0], (SnapshotEvent{10.0, c.name, c.team})) << label;
    }
    // The field is the one named like the event itself.
    const auto crossed =
        events_with(R"({"EventName": "InhibKilled", "EventTime": 1, "TurretKilled": "T_T1_"})");
    EXPECT_EQ(crossed[0].team, std::nullopt);
}

TEST(LiveConversion, EventsKeptAndLeftOut) {
    auto doc = reading();
    // Unknown kinds are dropped before their time is checked, so ChampionKill without EventTime is
    // skipped silently. Names match case-sensitively, and non-string names, missing names and
    // non-objects are also skipped. The team comes from KillerName: "Ann" is entry 0's game name
    // and "Ahri" its champion, both ORDER. An unknown or non-string killer gives no team.
    events(doc) = parse(R"([
        {"EventName": "ChampionKill", "KillerName": "Ann"},
        {"EventName": "baronkill", "EventTime": 1},
        {"EventName": 5, "EventTime": 1},
        {"EventTime": 1},
        7,
        {"EventName": "BaronKill", "EventTime": 120, "KillerName": "Ann"},
        {"EventName": "HordeKill", "EventTime": 1.5, "KillerName": "Ahri"},
        {"EventName": "HeraldKill", "EventTime": 2, "KillerName": "Nobody"},
        {"EventName": "DragonKill", "EventTime": 3, "KillerName": 5}
    ])")
                      .as_array();
    const auto s = frame_from_value(doc, std::nullopt);
    ASSERT_TRUE(s.has_value());
    using Team = std::optional<std::string>;
    const std::vector<SnapshotEvent> expected = {
        {120.0, "BaronKill", Team("ORDER")},
        {1.5, "HordeKill", Team("ORDER")},
        {2.0, "HeraldKill", std::nullopt},
        {3.0, "DragonKill", std::nullopt},
    };
    EXPECT_EQ(s->events, expected);

    // An Events value that is not an array, or is empty, gives no events without a fault.
    for (const char* list : {"{}", "5", "[]"}) {
        root(doc)["events"] = parse(std::string(R"({"Events": )") + list + "}");
        EXPECT_TRUE(frame_from_value(doc, std::nullopt)->events.empty()) << list;
    }
    // A missing events member also gives an empty list.
    root(doc).erase("events");
    EXPECT_TRUE(frame_from_value(doc, std::nullopt)->events.empty());
}

TEST(LiveConversion, SharedNamesTakeTheLastTeamInserted) {
    auto doc = reading();
    // Ann's summoner name is Bee's champion, and Bee's game name is Ann's: the later
    // entry's team wins both, an empty team included.
    entry(doc, 0)["summonerName"] = "Garen";
    entry(doc, 1)["riotIdGameName"] = "Ann";
    entry(doc, 1)["team"] = "";
    events(doc) = parse(R"([
        {"EventName": "BaronKill", "EventTime": 1, "KillerName": "Garen"},
        {"EventName": "BaronKill", "EventTime": 2, "KillerName": "Ann"},
        {"EventName": "BaronKill", "EventTime": 3, "KillerName": "Ahri"}
    ])")
                      .as_array();
    const auto s = frame_from_value(doc, std::nullopt);
    ASSERT_TRUE(s.has_value());
    ASSERT_EQ(s->events.size(), 3u);
    EXPECT_EQ(s->events[0].team, std::optional<std::string>(""));
    EXPECT_EQ(s->events[1].team, std::optional<std::string>(""));
    // "Ahri" is only entry 0's champion, so it keeps ORDER.
    EXPECT_EQ(s->events[2].team, std::optional<std::string>("ORDER"));
}

// ---- Body parsing ---------------------------------------------------------------------

TEST(LiveConversion, ReadingBodiesParseAsOneStrictValue) {
    const auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    // Nesting depth 127 parses and 128 is refused.
    EXPECT_TRUE(parse_reading(nested(127)).has_value());
    EXPECT_FALSE(parse_reading(nested(128)).has_value());
    // Surrounding whitespace is allowed around the single value.
    EXPECT_TRUE(parse_reading(" \t\r\n{\"a\": [1, 2.5, null]} \n").has_value());
    EXPECT_EQ(*parse_reading("\"text\""), json::value("text"));
    // Floats are read as the nearest 64-bit value, integers keep their kind.
    for (const double d :
         {362.17999267578125, 905.9046630859375, 0.1, 1e-7, 1.7976931348623157e308}) {
        const std::string text = fmt::format("{}", d);
        EXPECT_EQ(parse_reading(text)->as_double(), d) << text;
    }
    // -0 becomes int64 0 and other non-negative integers become uint64, while a value beyond
    // uint64 becomes a double. Negatives stay int64, and 1.0 stays a double.
    EXPECT_EQ(parse_reading("[-0, 5, 18446744073709551615, 18446744073709551616, -1, 1.0]").value(),
              (json::array{std::int64_t{0}, std::uint64_t{5}, std::uint64_t{18446744073709551615u},
                           18446744073709551616.0, std::int64_t{-1}, 1.0}));
    // Refused: empty text, a second value or trailing text, trailing commas, comments, NaN, single
    // quotes, a string with an invalid UTF-8 byte, a missing colon and a leading form feed.
    for (const char* bad : {"", "{} {}", "{}x", "[1,]", "// c\n{}", "NaN", "{'a': 1}", "[1] 2",
                            "\"\xff\"", "{\"a\" 1}", "\x0c{}"}) {
        EXPECT_FALSE(parse_reading(bad).has_value()) << bad;
    }
}

}  // namespace
}  // namespace orvik::live
