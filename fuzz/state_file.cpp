// The state file's bytes → the saved record. The store writes only secrets that make a
// phone link (64 lowercase hexadecimal characters); such a record must write back to
// bytes that read as the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/pairing.hpp"
#include "desktop/store.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const auto saved = orvik_desktop::read_saved(bytes);
    if (!saved || !orvik::Pairing::from_secret(saved->write_secret)) {
        return 0;
    }
    if (orvik_desktop::read_saved(orvik_desktop::write_saved(*saved)) != saved) {
        std::abort();
    }
    return 0;
}
