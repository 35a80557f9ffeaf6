// A live-data body → the strict reading parse → the snapshot conversion → its JSON text,
// which must read back as strict JSON.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/live.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    const auto reading = orvik::live::parse_reading(body);
    if (!reading) {
        return 0;
    }
    for (const auto spectate : {std::optional<std::uint64_t>{}, std::optional<std::uint64_t>{0}}) {
        const auto snapshot = orvik::live::frame_from_value(*reading, spectate);
        if (snapshot) {
            std::string text;
            snapshot->serialize(text);
            if (!orvik::live::parse_reading(text)) {
                std::abort();  // the snapshot's own JSON must be strict JSON
            }
        }
    }
    return 0;
}
