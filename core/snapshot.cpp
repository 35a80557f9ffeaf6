/*
 * Writes the snapshot structs as compact JSON appended to a caller's string. Keys come in a fixed
 * order, and nested players, items and events go through one list writer. Each serialize call
 * appends one complete object and leaves what is already in `out` untouched. The two equality
 * helpers defer to the defaulted member-wise operators.
 */
#include "core/snapshot.hpp"

#include "core/json_writer.hpp"

namespace orvik {

using namespace json_writer;

namespace {

// Writes elements separated by commas with no spaces, so an empty vector becomes "[]"; T needs a
// serialize(std::string&) member.
template <class T>
void write_list(std::string& out, const std::vector<T>& list) {
    out.push_back('[');
    bool first = true;
    for (const auto& element : list) {
        if (!first) {
            out.push_back(',');
        }
        first = false;
        element.serialize(out);
    }
    out.push_back(']');
}

}  // namespace

void SnapshotItem::serialize(std::string& out) const {
    out.append(R"({"id":)");
    write_i64(out, id);
    out.append(R"(,"count":)");
    write_i64(out, count);
    out.append(R"(,"price":)");
    write_i64(out, price);
    out.push_back('}');
}

void SnapshotPlayer::serialize(std::string& out) const {
    out.append(R"({"champ":)");
    write_string(out, champ);
    out.append(R"(,"team":)");
    write_string(out, team);
    out.append(R"(,"role":)");
    write_string(out, role);
    out.append(R"(,"level":)");
    write_i64(out, level);
    out.append(R"(,"k":)");
    write_i64(out, k);
    out.append(R"(,"d":)");
    write_i64(out, d);
    out.append(R"(,"a":)");
    write_i64(out, a);
    out.append(R"(,"cs":)");
    write_i64(out, cs);
    out.append(R"(,"items":)");
    write_list(out, items);
    out.append(R"(,"dead":)");
    write_bool(out, dead);
    out.append(R"(,"respawn":)");
    write_f64(out, respawn);
    out.push_back('}');
}

void SnapshotEvent::serialize(std::string& out) const {
    out.append(R"({"t":)");
    write_f64(out, t);
    out.append(R"(,"type":)");
    write_string(out, kind);
    out.append(R"(,"team":)");
    // An absent team is written as null, so the "team" key is present on every event.
    if (team) {
        write_string(out, *team);
    } else {
        write_null(out);
    }
    out.push_back('}');
}

void Snapshot::serialize(std::string& out) const {
    out.append(R"({"v":)");
    write_u64(out, v);
    out.append(R"(,"time":)");
    write_f64(out, time);
    out.append(R"(,"mode":)");
    write_string(out, mode);
    out.append(R"(,"map":)");
    write_i64(out, map);
    out.append(R"(,"me":)");
    write_u64(out, me);
    out.append(R"(,"goldNow":)");
    write_i64(out, gold_now);
    out.append(R"(,"players":)");
    write_list(out, players);
    out.append(R"(,"events":)");
    write_list(out, events);
    out.push_back('}');
}

// Vector equality compares the sizes first and then each element in order with the defaulted
// operator; a NaN respawn makes a player unequal even to itself.
bool players_eq(const std::vector<SnapshotPlayer>& a, const std::vector<SnapshotPlayer>& b) {
    return a == b;
}

bool events_eq(const std::vector<SnapshotEvent>& a, const std::vector<SnapshotEvent>& b) {
    return a == b;
}

}  // namespace orvik
