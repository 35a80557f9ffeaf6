// The compact picture of one match reading, its equality and its JSON form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orvik {

struct SnapshotItem {
    std::int64_t id = 0;
    std::int64_t count = 1;
    std::int64_t price = 0;

    void serialize(std::string& out) const;
    friend bool operator==(const SnapshotItem&, const SnapshotItem&) = default;
};

struct SnapshotPlayer {
    std::string champ;
    std::string team;
    std::string role;
    std::int64_t level = 0;
    std::int64_t k = 0;
    std::int64_t d = 0;
    std::int64_t a = 0;
    std::int64_t cs = 0;
    std::vector<SnapshotItem> items;
    bool dead = false;
    double respawn = 0.0;

    void serialize(std::string& out) const;
    // Field by field; floats compare as numbers (0.0 == -0.0, NaN equals nothing).
    friend bool operator==(const SnapshotPlayer&, const SnapshotPlayer&) = default;
};

struct SnapshotEvent {
    double t = 0.0;
    std::string kind;  // written under the key "type"
    std::optional<std::string> team;

    void serialize(std::string& out) const;
    friend bool operator==(const SnapshotEvent&, const SnapshotEvent&) = default;
};

struct Snapshot {
    std::uint32_t v = 1;
    double time = 0.0;
    std::string mode;
    std::int64_t map = 0;
    std::uint64_t me = 0;
    std::int64_t gold_now = 0;
    std::vector<SnapshotPlayer> players;
    std::vector<SnapshotEvent> events;

    // Appends the snapshot's compact JSON object to `out`.
    void serialize(std::string& out) const;
    friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

bool players_eq(const std::vector<SnapshotPlayer>& a, const std::vector<SnapshotPlayer>& b);
bool events_eq(const std::vector<SnapshotEvent>& a, const std::vector<SnapshotEvent>& b);

}  // namespace orvik
