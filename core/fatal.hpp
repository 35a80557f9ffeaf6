// Ends the program for a broken internal rule, with its message on the error stream.
#pragma once

#include <string_view>

namespace orvik {

[[noreturn]] void fatal(std::string_view message);

}  // namespace orvik
