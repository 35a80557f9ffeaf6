// A message from the relay server → the viewer count; a count is only ever read from a
// text that is strict JSON.
#include <boost/json/parse.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/relay.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto n = orvik::relay::parse_incoming(text);
    if (n) {
        boost::system::error_code ec;
        (void)boost::json::parse(text, ec);
        if (ec) {
            std::abort();
        }
    }
    return 0;
}
