// The state file's bytes → the saved record; a record that reads must write back to
// bytes that read as the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "desktop/store.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const auto saved = orvik_desktop::read_saved(bytes);
    if (saved && orvik_desktop::read_saved(orvik_desktop::write_saved(*saved)) != saved) {
        std::abort();
    }
    return 0;
}
