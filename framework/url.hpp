// The URL parser used where a text must be a URL before it is used (the board page's
// address, the update endpoint): an RFC 3986 parser with the WHATWG steps in front of it
// that inputs of this program need.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvik::fw {

// The serialized URL for `input`, or absent when it is not an absolute URL. Before
// parsing, leading and trailing C0 controls and spaces are removed and every tab, line
// feed and carriage return is dropped; the scheme comes out in lower case.
std::optional<std::string> parse_url(std::string_view input);

}  // namespace orvik::fw
