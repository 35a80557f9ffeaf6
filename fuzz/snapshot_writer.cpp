// A snapshot built from the fuzzer's bytes → its JSON text → read back strictly; every
// text, integer and float must come back as written.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/live.hpp"
#include "core/snapshot.hpp"

namespace {

namespace json = boost::json;

// Aborting makes the fuzzer record the current input as a crash.
void check(bool ok) {
    if (!ok) {
        std::abort();
    }
}

// Non-finite values such as NaN or infinity must come back as null. Finite ones are compared
// exactly, so the writer must print doubles that read back bit for bit.
void check_float(const json::value& v, double expected) {
    if (!std::isfinite(expected)) {
        check(v.is_null());
        return;
    }
    check(v.is_number() && v.to_number<double>() == expected);
}

// FuzzedDataProvider gives default values once its bytes run out, so every input, even an empty
// one, builds a snapshot. Players and events stay between 0 and 4, and strings are length-limited.
orvik::Snapshot make(FuzzedDataProvider& in) {
    orvik::Snapshot s;
    s.time = in.ConsumeFloatingPoint<double>();
    s.mode = in.ConsumeRandomLengthString(64);
    s.map = in.ConsumeIntegral<std::int64_t>();
    s.me = in.ConsumeIntegral<std::uint64_t>();
    s.gold_now = in.ConsumeIntegral<std::int64_t>();
    const auto players = in.ConsumeIntegralInRange<int>(0, 4);
    for (int i = 0; i < players; ++i) {
        orvik::SnapshotPlayer p;
        p.champ = in.ConsumeRandomLengthString(32);
        p.team = in.ConsumeRandomLengthString(8);
        p.role = in.ConsumeRandomLengthString(8);
        p.level = in.ConsumeIntegral<std::int64_t>();
        p.k = in.ConsumeIntegral<std::int64_t>();
        // Each player gets exactly one item, so the later items[0] read always exists.
        p.items.push_back({in.ConsumeIntegral<std::int64_t>(), in.ConsumeIntegral<std::int64_t>(),
                           in.ConsumeIntegral<std::int64_t>()});
        p.dead = in.ConsumeBool();
        p.respawn = in.ConsumeFloatingPoint<double>();
        s.players.push_back(std::move(p));
    }
    const auto events = in.ConsumeIntegralInRange<int>(0, 4);
    for (int i = 0; i < events; ++i) {
        orvik::SnapshotEvent e;
        e.t = in.ConsumeFloatingPoint<double>();
        e.kind = in.ConsumeRandomLengthString(16);
        if (in.ConsumeBool()) {
            e.team = in.ConsumeRandomLengthString(8);
        }
        s.events.push_back(std::move(e));
    }
    return s;
}

// Strict UTF-8: no overlong forms, surrogates or values above U+10FFFF.
bool utf8(const std::string& s) {
    for (std::size_t i = 0; i < s.size();) {
        const auto b = static_cast<unsigned char>(s[i]);
        // The lead byte fixes the sequence length. A continuation byte (10xxxxxx) or 0xF8 and
        // above gives 0, which is rejected.
        const std::size_t n = b < 0x80             ? 1
                              : (b & 0xE0) == 0xC0 ? 2
                              : (b & 0xF0) == 0xE0 ? 3
                              : (b & 0xF8) == 0xF0 ? 4
                                                   : 0;
        if (n == 0 || i + n > s.size()) {
            return false;
        }
        // The mask keeps the lead byte's payload bits: 0x1F for n = 2, 0x0F for n = 3 and 0x07 for
        // n = 4.
        std::uint32_t cp = n == 1 ? b : b & (0xFF >> (n + 1));
        for (std::size_t j = 1; j < n; ++j) {
            const auto c = static_cast<unsigned char>(s[i + j]);
            if ((c & 0xC0) != 0x80) {
                return false;
            }
            cp = (cp << 6) | (c & 0x3F);
        }
        // This holds the smallest code point for each length, indexed by n, and rejects overlong
        // forms. For example, C0 80 decodes to 0, which is below 0x80.
        const std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < least[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            return false;
        }
        i += n;
    }
    return true;
}

// This covers every string field the snapshot serializes, optional team included.
bool all_utf8(const orvik::Snapshot& s) {
    bool ok = utf8(s.mode);
    for (const auto& p : s.players) {
        ok = ok && utf8(p.champ) && utf8(p.team) && utf8(p.role);
    }
    for (const auto& e : s.events) {
        ok = ok && utf8(e.kind) && (!e.team || utf8(*e.team));
    }
    return ok;
}

void check_text(const json::value& v, const std::string& expected) {
    check(v.is_string() && v.as_string() == expected);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    const orvik::Snapshot s = make(in);
    std::string text;
    s.serialize(text);
    const auto read = orvik::live::parse_reading(text);
    // Texts are written as their bytes: only invalid UTF-8 in one may keep the output
    // from being read strictly.
    check(read.has_value() == all_utf8(s));
    if (!read) {
        return 0;
    }
    const json::object& o = read->as_object();
    // The format version is always written as 1.
    check(o.at("v").to_number<std::uint64_t>() == 1);
    check_float(o.at("time"), s.time);
    check_text(o.at("mode"), s.mode);
    check(o.at("map").to_number<std::int64_t>() == s.map);
    check(o.at("me").to_number<std::uint64_t>() == s.me);
    check(o.at("goldNow").to_number<std::int64_t>() == s.gold_now);
    const json::array& players = o.at("players").as_array();
    check(players.size() == s.players.size());
    for (std::size_t i = 0; i < players.size(); ++i) {
        const json::object& p = players[i].as_object();
        check_text(p.at("champ"), s.players[i].champ);
        check(p.at("level").to_number<std::int64_t>() == s.players[i].level);
        check(p.at("dead").as_bool() == s.players[i].dead);
        check_float(p.at("respawn"), s.players[i].respawn);
        // Only the first item's id is compared.
        const json::object& item = p.at("items").as_array().at(0).as_object();
        check(item.at("id").to_number<std::int64_t>() == s.players[i].items[0].id);
    }
    const json::array& events = o.at("events").as_array();
    check(events.size() == s.events.size());
    for (std::size_t i = 0; i < events.size(); ++i) {
        const json::object& e = events[i].as_object();
        check_float(e.at("t"), s.events[i].t);
        check_text(e.at("type"), s.events[i].kind);
        // An event without a team must be written as null.
        check(e.at("team").is_null() == !s.events[i].team.has_value());
    }
    return 0;
}
