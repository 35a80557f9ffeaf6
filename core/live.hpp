// The live-data reader: turns one reading of the game's live data into an optional
// Snapshot, fetches readings over HTTPS and runs the polling loop that publishes them.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/storage_ptr.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/channel.hpp"
#include "core/expected.hpp"
#include "core/records.hpp"
#include "core/snapshot.hpp"

namespace orvik::live {

// ---- Conversion errors -------------------------------------------------------------

// A required value is absent or of another type; `path` names the place generically.
struct MissingOrWrongType {
    std::string path;
    friend bool operator==(const MissingOrWrongType&, const MissingOrWrongType&) = default;
};

// No entry of "allPlayers" carries one of the active player's names.
struct NoActivePlayer {
    friend bool operator==(NoActivePlayer, NoActivePlayer) = default;
};

// The index of the player to follow is not below the number of entries.
struct PlayerIndexOutOfRange {
    std::uint64_t index = 0;
    std::uint64_t players = 0;
    friend bool operator==(PlayerIndexOutOfRange, PlayerIndexOutOfRange) = default;
};

using FrameError = std::variant<MissingOrWrongType, NoActivePlayer, PlayerIndexOutOfRange>;

// "missing or wrong type: {path}", "could not find the active player in allPlayers",
// "player index {index} is out of range (players: {players})".
std::string to_string(const FrameError& error);

// ---- Number readings ---------------------------------------------------------------

// A number as a signed 64-bit integer: unsigned values above the signed range and
// floats beyond it are clamped, floats are truncated toward zero, NaN gives 0.
// Absent for anything that is not a number.
std::optional<std::int64_t> json_i64(const boost::json::value& value);

// json_i64 of `object[key]`; MissingOrWrongType{path} when that reading is absent
// (also when `object` is not an object).
Expected<std::int64_t, FrameError> required_i64(const boost::json::value& object,
                                                std::string_view key, std::string_view path);

// "gameTime" of the "gameData" value as a float, or MissingOrWrongType "gameData.gameTime".
Expected<double, FrameError> read_game_time(const boost::json::value& game_data);

// ---- Active player -----------------------------------------------------------------

// The non-empty string values of "riotId", "summonerName" and "riotIdGameName", in that
// order, as views into the document; none when the value is not an object.
std::vector<std::string_view> active_player_names(const boost::json::value& active_player);

// The lowest position in "allPlayers" whose entry shares a non-empty name with the
// active player; none without an active player, a match or players.
std::optional<std::uint64_t> find_active_player(const boost::json::value& doc);

// ---- Conversion --------------------------------------------------------------------

// True when the text's lower-case form is "elder".
bool is_elder(std::string_view text);

Expected<SnapshotItem, FrameError> build_snapshot_item(const boost::json::value& item);
Expected<SnapshotPlayer, FrameError> build_snapshot_player(const boost::json::value& entry);

// The Snapshot of a reading, following `index` (or the active player when none is
// given); the first fault met, in reading order, is the error.
Expected<Snapshot, FrameError> build_snapshot(const boost::json::value& doc,
                                              std::optional<std::uint64_t> index);

// The Snapshot of a reading, or none: silently when no match can be followed, with one
// DEBUG line "frame skipped: {}" when the reading is faulty.
std::optional<Snapshot> frame_from_value(const boost::json::value& doc,
                                         std::optional<std::uint64_t> spectate_as);

// ---- Reading and publishing --------------------------------------------------------

// A reading's body as exactly one strict JSON value, nested at most 127 levels deep,
// with JSON white space allowed around it; floats are read as the nearest 64-bit value.
// The document, its stack while parsing included, is made in `sp`.
Expected<boost::json::value, std::string> parse_reading(std::string_view body,
                                                        boost::json::storage_ptr sp = {});

// What the live loop keeps from one reading to the next, so that a reading costs no
// new buffers: the answer's body and the space its document is parsed into.
class ReadingScratch {
  public:
    ReadingScratch() = default;
    // A copy starts empty: buffers are never shared between readers.
    ReadingScratch(const ReadingScratch&) {}
    ReadingScratch& operator=(const ReadingScratch&) { return *this; }

    std::string body;

    // A monotonic arena for the document of a `text_size`-byte reading, on the kept
    // buffer when that reading is of a usual size.
    boost::json::monotonic_resource arena_for(std::size_t text_size);
    // Lets go of a body buffer grown by an unusually large reading.
    void trim();

  private:
    std::vector<unsigned char> arena_;
};

// One GET of the live-data URL; a status outside 200..299 or a body that does not parse
// is a failure, like no answer at all.
boost::asio::awaitable<Expected<boost::json::value, std::string>> fetch(const LiveClient& client);

// One reading: no snapshot (silently) when the fetch fails, else frame_from_value.
boost::asio::awaitable<std::optional<Snapshot>> poll_once(const LiveClient& client,
                                                          std::optional<std::uint64_t> spectate_as);

// A reading with kept buffers: like poll_once, without new buffers per reading.
boost::asio::awaitable<std::optional<Snapshot>> poll_with(const LiveClient& client,
                                                          std::optional<std::uint64_t> spectate_as,
                                                          ReadingScratch& scratch);

// Stores `next` only when it differs from the current value, waking the receivers.
void publish_snapshot(channel::Sender<OptionalSnapshot>& snapshot_tx, OptionalSnapshot next);

// The live loop: a reading every `poll_every`, the first at once, each published. A late
// reading delays the next tick by a full period; missed ticks never come in a burst.
// Never returns.
boost::asio::awaitable<void> run(LiveClient client, std::optional<std::uint64_t> spectate_as,
                                 Duration poll_every,
                                 channel::Sender<OptionalSnapshot>& snapshot_tx);

namespace detail {

// When the loop's next tick fires and when the one after it is due, given the tick that
// is due and the moment the loop waits: a tick already due fires at once and the next
// one follows a full period later.
struct Tick {
    std::chrono::steady_clock::time_point fire_at;
    std::chrono::steady_clock::time_point next_due;
};
Tick next_tick(std::chrono::steady_clock::time_point due, std::chrono::steady_clock::time_point now,
               Duration period);

}  // namespace detail

}  // namespace orvik::live
