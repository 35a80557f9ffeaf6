// Deeply nested JSON without recursion: Boost.JSON's parser recurses once per nesting
// level and so must limit the depth. The state file reader lets it see only the top
// levels; whatever opens deeper is checked here with an explicit stack of one bit per
// open array or object, and replaced by a placeholder.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace orvik_desktop {

// `text` with every array or object that opens at nesting depth `depth` (0 is the top
// level) replaced by " 0 ", once it has been checked to be valid JSON; absent when such
// a value is not. Text outside those values is copied unchanged and left for a JSON
// parser to judge, so that the result is valid JSON exactly when `text` is, and nests
// at most `depth` levels.
std::optional<std::string> without_deep_values(std::string_view text, std::size_t depth);

}  // namespace orvik_desktop
