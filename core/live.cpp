/*
 * Turns the game's local live-data JSON into Snapshot records and polls it on a fixed period. Each
 * reading flows from an HTTP GET into a reused body buffer and is parsed by a custom handler into
 * an arena. build_snapshot then picks the player, maps player and champion names to teams, keeps
 * only objective and structure events and converts every player. The result is published only when
 * it differs from the previous one. Conversion errors are FrameError variants that
 * frame_from_value logs before dropping the frame. ReadingScratch carries the body buffer and the
 * arena from poll to poll within one run loop, so repeated readings reuse their memory.
 */
#include "core/live.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>
#include <boost/json/basic_parser_impl.hpp>
#include <charconv>
#include <cmath>
#include <limits>
#include <unordered_map>
#include <utility>

#include "core/log.hpp"

namespace orvik::live {

namespace json = boost::json;

namespace {

constexpr std::string_view log_target = "orvik_core::live";

// The keys under which the game names a player, in the order they are tried.
constexpr std::array<std::string_view, 3> name_keys = {"riotId", "summonerName", "riotIdGameName"};

// Name texts (names and champion names) to team texts, both views into the document.
using TeamByName = std::unordered_map<std::string_view, std::string_view>;

// The path names the missing or mistyped field in the error text.
Unexpected<FrameError> missing(std::string_view path) {
    return unexpected(FrameError{MissingOrWrongType{std::string(path)}});
}

// `value[key]`; null when the value is no object or lacks the key (a null value is present).
const json::value* member(const json::value* value, std::string_view key) {
    if (value == nullptr) {
        return nullptr;
    }
    const json::object* object = value->if_object();
    return object != nullptr ? object->if_contains(key) : nullptr;
}

const json::value* member(const json::value& value, std::string_view key) {
    return member(&value, key);
}

const json::string* string_at(const json::value* value) {
    return value != nullptr ? value->if_string() : nullptr;
}

std::optional<std::string_view> non_empty_string(const json::value* value) {
    const json::string* text = string_at(value);
    if (text == nullptr || text->empty()) {
        return std::nullopt;
    }
    return std::string_view(*text);
}

const json::array* array_at(const json::value* value) {
    return value != nullptr ? value->if_array() : nullptr;
}

// Goes through json_i64, so doubles are truncated and unsigned values above the int64 maximum are
// clamped.
std::optional<std::int64_t> i64_at(const json::value* value) {
    return value != nullptr ? json_i64(*value) : std::nullopt;
}

// Integers are widened to double; an integer beyond 2^53 may be rounded in the process.
std::optional<double> f64_at(const json::value* value) {
    if (value == nullptr) {
        return std::nullopt;
    }
    switch (value->kind()) {
        case json::kind::double_:
            return value->get_double();
        case json::kind::int64:
            return static_cast<double>(value->get_int64());
        case json::kind::uint64:
            return static_cast<double>(value->get_uint64());
        default:
            return std::nullopt;
    }
}

// Casting an out-of-range double to int64 is undefined behaviour, so out-of-range values are
// clamped first. For example, 3.9 gives 3, -3.9 gives -3, 1e19 gives the int64 maximum and NaN
// gives 0.
std::int64_t truncate_clamped(double d) {
    constexpr double two_to_63 = 9223372036854775808.0;
    if (std::isnan(d)) {
        return 0;
    }
    if (d >= two_to_63) {
        return std::numeric_limits<std::int64_t>::max();
    }
    if (d <= -two_to_63) {
        return std::numeric_limits<std::int64_t>::min();
    }
    return static_cast<std::int64_t>(d);  // truncates toward zero
}

bool has_name(const json::value& active_player) {
    return std::any_of(name_keys.begin(), name_keys.end(), [&](std::string_view key) {
        return non_empty_string(member(active_player, key)).has_value();
    });
}

// The game answers a spectator with an "activePlayer" object that holds only an error
// text; such a value names nobody and is treated as no active player at all.
bool is_spectator_placeholder(const json::value& active_player) {
    // An object that has an "error" member but also a non-empty name still counts as a real active
    // player.
    return member(active_player, "error") != nullptr && !has_name(active_player);
}

// The "activePlayer" value when the reading has one (any value, null included).
const json::value* active_player_of(const json::value& doc) {
    const json::value* active = member(doc, "activePlayer");
    if (active == nullptr || is_spectator_placeholder(*active)) {
        return nullptr;
    }
    return active;
}

// Maps each player's names and champion name to that player's team. A text shared by two players
// ends up with the later player's team, because of insert_or_assign. The views point into the
// document, so the map must not outlive it. A player whose "team" is not a string fails the whole
// reading. The reserve covers the case of four texts per player.
Expected<TeamByName, FrameError> build_team_by_name(const json::array& players) {
    constexpr std::array<std::string_view, 4> keys = {"riotId", "summonerName", "riotIdGameName",
                                                      "championName"};
    TeamByName teams;
    teams.reserve(players.size() * keys.size());
    for (const json::value& entry : players) {
        // A player without a string "team" fails the whole reading; such a player is not just
        // skipped.
        const json::string* team = string_at(member(entry, "team"));
        if (team == nullptr) {
            return missing("allPlayers[].team");
        }
        for (std::string_view key : keys) {
            if (const auto name = non_empty_string(member(entry, key))) {
                teams.insert_or_assign(*name, std::string_view(*team));
            }
        }
    }
    return teams;
}

// Exact and case-sensitive comparisons.
bool is_objective_kill(std::string_view name) {
    return name == "BaronKill" || name == "HordeKill" || name == "DragonKill" ||
           name == "HeraldKill";
}

bool is_structure_kill(std::string_view name) {
    return name == "TurretKilled" || name == "InhibKilled";
}

// The team named by a structure's text: the first marker it contains decides.
std::optional<std::string> structure_team(const json::value* structure) {
    struct Marker {
        std::string_view text;
        std::string_view team;
    };
    constexpr std::array<Marker, 6> markers = {{
        {"_T1_", "ORDER"},
        {"_TOrder_", "ORDER"},
        {"_T2_", "CHAOS"},
        {"_TChaos_", "CHAOS"},
        {"_T100_", "ORDER"},
        {"_T200_", "CHAOS"},
    }};
    const json::string* text = string_at(structure);
    if (text == nullptr) {
        return std::nullopt;
    }
    const std::string_view s(*text);
    for (const Marker& marker : markers) {
        if (s.find(marker.text) != std::string_view::npos) {
            return std::string(marker.team);
        }
    }
    return std::nullopt;
}

// Only a killer whose name equals some player's name or champion name gets a team; any other
// killer leaves the team absent.
std::optional<std::string> killer_team(const json::value& event, const TeamByName& teams) {
    const json::string* killer = string_at(member(event, "KillerName"));
    if (killer == nullptr) {
        return std::nullopt;
    }
    const auto found = teams.find(std::string_view(*killer));
    if (found == teams.end()) {
        return std::nullopt;
    }
    return std::string(found->second);
}

// The kept event, none for an event that is left out, or the reading's error.
Expected<std::optional<SnapshotEvent>, FrameError> build_event(const json::value& event,
                                                               const TeamByName& teams) {
    // An event without a string EventName is skipped and is not an error.
    const json::string* name_text = string_at(member(event, "EventName"));
    if (name_text == nullptr) {
        return std::optional<SnapshotEvent>();
    }
    const std::string_view name(*name_text);
    const bool objective = is_objective_kill(name);
    // Other events are dropped before their time is read, so a missing EventTime is an error only
    // for kept events.
    if (!objective && !is_structure_kill(name)) {
        return std::optional<SnapshotEvent>();
    }
    const auto t = f64_at(member(event, "EventTime"));
    if (!t) {
        return missing("events[].EventTime");
    }
    SnapshotEvent out{*t, std::string(name), std::nullopt};
    if (objective) {
        const json::string* dragon = string_at(member(event, "DragonType"));
        // A DragonKill whose DragonType reads "elder" in any letter case is renamed ElderKill; its
        // team still comes from the killer.
        if (name == "DragonKill" && dragon != nullptr && is_elder(*dragon)) {
            out.kind = "ElderKill";
        }
        out.team = killer_team(event, teams);
    } else {
        // The structure's text is read from the member named after the event itself, for example
        // event["TurretKilled"].
        out.team = structure_team(member(event, name));
    }
    return std::optional<SnapshotEvent>(std::move(out));
}

Expected<std::vector<SnapshotEvent>, FrameError> build_events(const json::value& doc,
                                                              const TeamByName& teams) {
    std::vector<SnapshotEvent> events;
    boost::system::error_code ec;
    // find_pointer is given an error_code, so a missing path yields null instead of throwing. A
    // missing or non-array list gives no events and is not an error.
    const json::array* list = array_at(doc.find_pointer("/events/Events", ec));
    if (list == nullptr) {
        return events;
    }
    for (const json::value& event : *list) {
        auto kept = build_event(event, teams);
        if (!kept) {
            return unexpected(std::move(kept.error()));
        }
        if (*kept) {
            events.push_back(std::move(**kept));
        }
    }
    return events;
}

Expected<std::vector<SnapshotPlayer>, FrameError> build_players(const json::array& entries) {
    std::vector<SnapshotPlayer> players;
    players.reserve(entries.size());
    // The first player that fails to convert fails the whole list.
    for (const json::value& entry : entries) {
        auto player = build_snapshot_player(entry);
        if (!player) {
            return unexpected(std::move(player.error()));
        }
        players.push_back(std::move(*player));
    }
    return players;
}

std::int64_t current_gold(const json::value& doc) {
    if (active_player_of(doc) == nullptr) {
        return 0;  // a spectator's placeholder may not lend the reading any gold
    }
    boost::system::error_code ec;
    return i64_at(doc.find_pointer("/activePlayer/currentGold", ec)).value_or(0);
}

}  // namespace

// ---- Conversion errors -------------------------------------------------------------

std::string to_string(const FrameError& error) {
    struct Display {
        std::string operator()(const MissingOrWrongType& e) const {
            return fmt::format("missing or wrong type: {}", e.path);
        }
        std::string operator()(NoActivePlayer) const {
            return "could not find the active player in allPlayers";
        }
        std::string operator()(PlayerIndexOutOfRange e) const {
            return fmt::format("player index {} is out of range (players: {})", e.index, e.players);
        }
    };
    return std::visit(Display{}, error);
}

// ---- Number readings ---------------------------------------------------------------

std::optional<std::int64_t> json_i64(const json::value& value) {
    switch (value.kind()) {
        case json::kind::int64:
            return value.get_int64();
        case json::kind::uint64: {
            constexpr auto max =
                static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
            return static_cast<std::int64_t>(std::min(value.get_uint64(), max));
        }
        case json::kind::double_:
            return truncate_clamped(value.get_double());
        default:
            return std::nullopt;
    }
}

Expected<std::int64_t, FrameError> required_i64(const json::value& object, std::string_view key,
                                                std::string_view path) {
    // The path is used only in the error.
    const auto number = i64_at(member(object, key));
    if (!number) {
        return missing(path);
    }
    return *number;
}

Expected<double, FrameError> read_game_time(const json::value& game_data) {
    const auto time = f64_at(member(game_data, "gameTime"));
    if (!time) {
        return missing("gameData.gameTime");
    }
    return *time;
}

// ---- Active player -----------------------------------------------------------------

std::vector<std::string_view> active_player_names(const json::value& active_player) {
    // Collects names in the order of name_keys, skipping non-string and empty values. An empty
    // result means find_active_player matches nobody.
    std::vector<std::string_view> names;
    for (std::string_view key : name_keys) {
        if (const auto name = non_empty_string(member(active_player, key))) {
            names.push_back(*name);
        }
    }
    return names;
}

// The result is the first position in allPlayers where any name key holds any of the active
// player's names. The keys need not agree: an active player's riotId that equals a player's
// summonerName is a match.
std::optional<std::uint64_t> find_active_player(const json::value& doc) {
    const json::value* active = active_player_of(doc);
    if (active == nullptr) {
        return std::nullopt;
    }
    const auto candidates = active_player_names(*active);
    const json::array* players = array_at(member(doc, "allPlayers"));
    if (players == nullptr) {
        return std::nullopt;
    }
    for (std::size_t position = 0; position < players->size(); ++position) {
        for (std::string_view key : name_keys) {
            const auto name = non_empty_string(member((*players)[position], key));
            if (name &&
                std::find(candidates.begin(), candidates.end(), *name) != candidates.end()) {
                return position;
            }
        }
    }
    return std::nullopt;
}

// ---- Conversion --------------------------------------------------------------------

// Only the ASCII letters E, L, D and R have a lower-case mapping that contains one of the
// letters of "elder", and no other character maps to ASCII; for UTF-8 text the Unicode
// lower-case comparison is therefore exactly an ASCII case-insensitive one.
bool is_elder(std::string_view text) {
    constexpr std::string_view elder = "elder";
    // Comparing the lengths first rejects "elders" and any multibyte spelling. "Elder" and "ELDER"
    // both match.
    if (text.size() != elder.size()) {
        return false;
    }
    for (std::size_t i = 0; i < elder.size(); ++i) {
        const char c = text[i];
        const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        if (lower != elder[i]) {
            return false;
        }
    }
    return true;
}

Expected<SnapshotItem, FrameError> build_snapshot_item(const json::value& item) {
    const auto id = i64_at(member(item, "itemID"));
    if (!id) {
        return missing("items[].itemID");
    }
    // Only itemID is required; a missing count is taken as 1 and a missing price as 0.
    return SnapshotItem{*id, i64_at(member(item, "count")).value_or(1),
                        i64_at(member(item, "price")).value_or(0)};
}

Expected<SnapshotPlayer, FrameError> build_snapshot_player(const json::value& entry) {
    // Fields are checked in a fixed order (scores, items, championName, team, level, then each
    // score), and the first failure is the error reported.
    const json::value* scores = member(entry, "scores");
    if (scores == nullptr) {
        return missing("players[].scores");
    }
    SnapshotPlayer player;
    if (const json::array* items = array_at(member(entry, "items"))) {
        player.items.reserve(items->size());
        for (const json::value& item : *items) {
            auto built = build_snapshot_item(item);
            if (!built) {
                return unexpected(std::move(built.error()));
            }
            player.items.push_back(*built);
        }
    }
    const json::string* champ = string_at(member(entry, "championName"));
    if (champ == nullptr) {
        return missing("players[].championName");
    }
    const json::string* team = string_at(member(entry, "team"));
    if (team == nullptr) {
        return missing("players[].team");
    }
    const auto level = i64_at(member(entry, "level"));
    if (!level) {
        return missing("players[].level");
    }
    struct Score {
        std::string_view key;
        std::string_view path;
        // A pointer to member lets one loop fill the four required score fields.
        std::int64_t SnapshotPlayer::*field;
    };
    constexpr std::array<Score, 4> scores_read = {{
        {"kills", "players[].scores.kills", &SnapshotPlayer::k},
        {"deaths", "players[].scores.deaths", &SnapshotPlayer::d},
        {"assists", "players[].scores.assists", &SnapshotPlayer::a},
        {"creepScore", "players[].scores.creepScore", &SnapshotPlayer::cs},
    }};
    for (const Score& score : scores_read) {
        const auto value = required_i64(*scores, score.key, score.path);
        if (!value) {
            return unexpected(value.error());
        }
        player.*score.field = *value;
    }
    player.champ = std::string(*champ);
    player.team = std::string(*team);
    // A missing, non-string or empty position gives "NONE".
    player.role = std::string(non_empty_string(member(entry, "position")).value_or("NONE"));
    player.level = *level;
    const json::value* dead = member(entry, "isDead");
    // Only a JSON true counts as dead; a missing or non-boolean value counts as alive.
    player.dead = dead != nullptr && dead->is_bool() && dead->get_bool();
    // A missing or non-numeric timer reads as 0.
    player.respawn = f64_at(member(entry, "respawnTimer")).value_or(0.0);
    return player;
}

Expected<Snapshot, FrameError> build_snapshot(const json::value& doc,
                                              std::optional<std::uint64_t> index) {
    const json::array* entries = array_at(member(doc, "allPlayers"));
    if (entries == nullptr) {
        return missing("allPlayers");
    }
    // A given index is used as it is; only an absent one is searched for by name.
    if (!index) {
        index = find_active_player(doc);
        if (!index) {
            return unexpected(FrameError{NoActivePlayer{}});
        }
    }
    // For example, index 10 with 10 players gives PlayerIndexOutOfRange{10, 10}.
    if (*index >= entries->size()) {
        return unexpected(FrameError{PlayerIndexOutOfRange{*index, entries->size()}});
    }
    auto teams = build_team_by_name(*entries);
    if (!teams) {
        return unexpected(std::move(teams.error()));
    }
    auto events = build_events(doc, *teams);
    if (!events) {
        return unexpected(std::move(events.error()));
    }
    const json::value* game_data = member(doc, "gameData");
    if (game_data == nullptr) {
        return missing("gameData");
    }
    auto players = build_players(*entries);
    if (!players) {
        return unexpected(std::move(players.error()));
    }
    const auto time = read_game_time(*game_data);
    if (!time) {
        return unexpected(time.error());
    }
    Snapshot snapshot;
    snapshot.v = 1;
    snapshot.time = *time;
    const json::string* mode = string_at(member(game_data, "gameMode"));
    // A missing or non-string mode gives "?"; a missing map number gives 0.
    snapshot.mode = mode != nullptr ? std::string(*mode) : std::string("?");
    snapshot.map = i64_at(member(game_data, "mapNumber")).value_or(0);
    snapshot.me = *index;
    snapshot.gold_now = current_gold(doc);
    snapshot.players = std::move(*players);
    snapshot.events = std::move(*events);
    return snapshot;
}

std::optional<Snapshot> frame_from_value(const json::value& doc,
                                         std::optional<std::uint64_t> spectate_as) {
    const json::array* entries = array_at(member(doc, "allPlayers"));
    // A missing or empty player list drops the frame without logging.
    if (entries == nullptr || entries->empty()) {
        return std::nullopt;
    }
    std::optional<std::uint64_t> index;
    // With a real active player, spectate_as is ignored and the index comes from the name search.
    // Without one, spectate_as is the only source of the index.
    if (active_player_of(doc) != nullptr) {
        index = find_active_player(doc);
    } else {
        index = spectate_as;
    }
    // An index that cannot be found drops the frame without logging; only build_snapshot's errors
    // are logged.
    if (!index) {
        return std::nullopt;
    }
    auto snapshot = build_snapshot(doc, index);
    if (!snapshot) {
        log::debug(log_target, "frame skipped: {}", to_string(snapshot.error()));
        return std::nullopt;
    }
    return std::move(*snapshot);
}

// ---- Reading and publishing --------------------------------------------------------

namespace {

// Builds the document like Boost.JSON's own parser, except that every float is read
// again from its text with std::from_chars, which rounds to the nearest 64-bit float
// (the library's own reading can be one unit in the last place off).
struct ReadingHandler {
    // Boost.JSON's basic_parser requires a handler to declare these limits; the container maxima
    // mean the handler imposes no limit of its own.
    static constexpr std::size_t max_object_size = json::object::max_size();
    static constexpr std::size_t max_array_size = json::array::max_size();
    static constexpr std::size_t max_key_size = json::string::max_size();
    static constexpr std::size_t max_string_size = json::string::max_size();

    ReadingHandler(json::storage_ptr sp, unsigned char* buffer, std::size_t size)
        : stack(std::move(sp), buffer, size) {}

    json::value_stack stack;
    // Cleared after every number, so a stale prefix never joins the next number.
    std::string number;  // the start of a number that arrived in parts

    using error_code = boost::system::error_code;
    using string_view = json::string_view;

    bool on_document_begin(error_code&) { return true; }
    bool on_document_end(error_code&) { return true; }
    bool on_object_begin(error_code&) { return true; }
    bool on_object_end(std::size_t n, error_code&) {
        // Builds an object from the n key and value pairs pushed since it began.
        stack.push_object(n);
        return true;
    }
    bool on_array_begin(error_code&) { return true; }
    bool on_array_end(std::size_t n, error_code&) {
        stack.push_array(n);
        return true;
    }
    bool on_key_part(string_view s, std::size_t, error_code&) {
        stack.push_chars(s);
        return true;
    }
    bool on_key(string_view s, std::size_t, error_code&) {
        stack.push_key(s);
        return true;
    }
    bool on_string_part(string_view s, std::size_t, error_code&) {
        stack.push_chars(s);
        return true;
    }
    bool on_string(string_view s, std::size_t, error_code&) {
        stack.push_string(s);
        return true;
    }
    bool on_number_part(string_view s, error_code&) {
        number.append(s.data(), s.size());
        return true;
    }
    bool on_int64(std::int64_t i, string_view, error_code&) {
        number.clear();
        stack.push_int64(i);
        return true;
    }
    bool on_uint64(std::uint64_t u, string_view, error_code&) {
        number.clear();
        stack.push_uint64(u);
        return true;
    }
    // When parts arrived earlier, the full text is those parts followed by the final piece. If
    // from_chars fails or does not consume the whole text, the library's value d is kept; "1e400",
    // for example, is out of range for from_chars, so the library's value is used.
    bool on_double(double d, string_view s, error_code&) {
        std::string_view text(s.data(), s.size());
        if (!number.empty()) {
            number.append(s.data(), s.size());
            text = number;
        }
        double nearest = 0.0;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), nearest);
        stack.push_double(ec == std::errc() && end == text.data() + text.size() ? nearest : d);
        number.clear();
        return true;
    }
    bool on_bool(bool b, error_code&) {
        stack.push_bool(b);
        return true;
    }
    bool on_null(error_code&) {
        stack.push_null();
        return true;
    }
    bool on_comment_part(string_view, error_code&) { return true; }
    bool on_comment(string_view, error_code&) { return true; }
};

}  // namespace

// The whole body is given in one write_some call with more set to false, so a cut-off value is
// reported as an error. The returned document's memory belongs to sp.
Expected<json::value, std::string> parse_reading(std::string_view body, json::storage_ptr sp) {
    json::parse_options options;
    options.max_depth = 127;  // the 128th nested array or object is refused
    unsigned char scratch[BOOST_JSON_STACK_BUFFER_SIZE];
    // The parser forwards sp and the scratch buffer to ReadingHandler, whose value_stack builds in
    // that buffer first and moves on to sp once it is full.
    json::basic_parser<ReadingHandler> parser(options, sp, scratch, sizeof scratch);
    // A value_stack must be reset before anything is pushed onto it; the reset also sets sp as the
    // storage of the value being built.
    parser.handler().stack.reset(std::move(sp));
    boost::system::error_code ec;
    const std::size_t used = parser.write_some(false, body.data(), body.size(), ec);
    if (ec) {
        return unexpected(ec.message());
    }
    // The parser stops after one complete value, so anything it left unread means that more text
    // followed the value.
    if (used < body.size() || !parser.done()) {
        return unexpected(std::string("text after the JSON value"));
    }
    return parser.handler().stack.release();
}

namespace {

// Only statuses 200 to 299 pass; a transfer failure passes its own description, and any other
// status gives a text such as "status 404".
Expected<Ok, std::string> check_status(const Expected<http::Response, std::string>& answer) {
    if (!answer) {
        return unexpected(answer.error());
    }
    if (answer->status < 200 || answer->status > 299) {
        return unexpected(fmt::format("status {}", answer->status));
    }
    return Ok{};
}

// A reading kept below this size is parsed into the kept arena; a larger one gets an
// arena of its own, so that one huge reading does not stay resident.
constexpr std::size_t max_kept_arena = std::size_t{2} * 1024 * 1024;
constexpr std::size_t min_arena = std::size_t{64} * 1024;

// A parsed document takes a few times the space of its text.
std::size_t arena_size_for(std::size_t text_size) {
    // For example, a 100 KiB text asks for 400 KiB and a 10 KiB text for the 64 KiB minimum. Any
    // text above 512 KiB asks for more than 2 MiB and so gets an arena of its own.
    return std::max(min_arena, text_size * 4);
}

}  // namespace

// The kept buffer only grows, and never beyond max_kept_arena, since any larger need gets a
// separate resource. A monotonic_resource that runs out of its buffer takes further blocks from
// its upstream allocator, so a document larger than the estimate still parses.
json::monotonic_resource ReadingScratch::arena_for(std::size_t text_size) {
    const std::size_t wanted = arena_size_for(text_size);
    if (wanted > max_kept_arena) {
        return json::monotonic_resource(wanted);
    }
    if (arena_.size() < wanted) {
        arena_.resize(wanted);
    }
    return json::monotonic_resource(arena_.data(), arena_.size());
}

void ReadingScratch::trim() {
    // A body buffer grown past 2 MiB by one large reading is released, so that it does not stay
    // resident between polls.
    if (body.capacity() > max_kept_arena) {
        body = std::string();
    }
}

boost::asio::awaitable<Expected<json::value, std::string>> fetch(const LiveClient& client) {
    // Uses plain get and default storage, so the returned document owns its memory and outlives
    // the call.
    auto answer = co_await client.http.get(client.url);
    if (auto ok = check_status(answer); !ok) {
        co_return unexpected(std::move(ok.error()));
    }
    Expected<json::value, std::string> reading = parse_reading(answer->body);
    co_return reading;
}

boost::asio::awaitable<std::optional<Snapshot>> poll_with(const LiveClient& client,
                                                          std::optional<std::uint64_t> spectate_as,
                                                          ReadingScratch& scratch) {
    // Any failure in the transfer, the status, the parse or the conversion gives an absent
    // snapshot; a parse failure is not logged.
    const auto answer = co_await client.http.get_into(client.url, scratch.body);
    std::optional<Snapshot> snapshot;
    if (!check_status(answer)) {
        co_return snapshot;
    }
    // The arena must outlive the document; the inner scope below ends the document first.
    json::monotonic_resource arena = scratch.arena_for(scratch.body.size());
    {
        // The document lives in the arena and is gone before it.
        const auto reading = parse_reading(scratch.body, json::storage_ptr(&arena));
        if (reading) {
            snapshot = frame_from_value(*reading, spectate_as);
        }
    }
    // Runs only after the document is gone.
    scratch.trim();
    co_return snapshot;
}

boost::asio::awaitable<std::optional<Snapshot>> poll_once(
    const LiveClient& client, std::optional<std::uint64_t> spectate_as) {
    // A fresh scratch on each call, so this one reading keeps no buffers afterwards.
    ReadingScratch scratch;
    auto snapshot = co_await poll_with(client, spectate_as, scratch);
    co_return snapshot;
}

void publish_snapshot(channel::Sender<OptionalSnapshot>& snapshot_tx, OptionalSnapshot next) {
    // Identical consecutive snapshots, or two absent ones in a row, wake no receivers.
    snapshot_tx.replace_if_changed(std::move(next));
}

namespace detail {

Tick next_tick(std::chrono::steady_clock::time_point due, std::chrono::steady_clock::time_point now,
               Duration period) {
    // Missed ticks are not made up in a burst. With a 1 s period and due at 10.0 s: if now is 10.3
    // s, it fires at once and the next is due at 11.3 s; if now is 9.8 s, it fires at 10.0 s and
    // the next is due at 11.0 s.
    const auto fire_at = std::max(due, now);
    const auto step = std::chrono::duration_cast<std::chrono::steady_clock::duration>(period);
    return Tick{fire_at, fire_at + step};
}

}  // namespace detail

boost::asio::awaitable<void> run(LiveClient client, std::optional<std::uint64_t> spectate_as,
                                 Duration poll_every,
                                 channel::Sender<OptionalSnapshot>& snapshot_tx) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    ReadingScratch scratch;
    // due starts at now, so the first poll happens at once.
    auto due = std::chrono::steady_clock::now();
    // The loop never returns on its own; it ends only when a cancelled timer wait or poll throws.
    for (;;) {
        const detail::Tick tick =
            detail::next_tick(due, std::chrono::steady_clock::now(), poll_every);
        timer.expires_at(tick.fire_at);
        co_await timer.async_wait(boost::asio::use_awaitable);
        // due advances from the fire time and not from the end of the poll, so the poll's own
        // duration counts against the period. For example, a 300 ms poll with a 1 s period is
        // followed by a 700 ms wait.
        due = tick.next_due;
        auto snapshot = co_await poll_with(client, spectate_as, scratch);
        publish_snapshot(snapshot_tx, std::move(snapshot));
    }
}

}  // namespace orvik::live
