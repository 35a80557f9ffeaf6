// The publicly trusted web root certificates that the relay connection trusts, built
// into the program from the build machine's CA bundle; the OS store is never read.
#pragma once

#include <array>
#include <span>
#include <string_view>

namespace orvik::relay {

// One PEM certificate per element.
std::span<const std::string_view> web_roots_pem();

}  // namespace orvik::relay
