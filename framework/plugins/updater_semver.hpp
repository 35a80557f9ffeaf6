// Semantic versions with full precedence: MAJOR.MINOR.PATCH, an optional pre-release
// ("-alpha.1") and optional build metadata ("+build.5", ignored in comparisons).
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvik::fw {

struct Version {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::vector<std::string> pre_release;  // dot-separated identifiers
    std::string build;

    // Absent unless `text` is a semantic version (no leading zeros, no empty parts).
    static std::optional<Version> parse(std::string_view text);

    // Precedence: numbers, then a release above its pre-releases, then the
    // pre-release identifiers one by one; build metadata does not count.
    friend std::strong_ordering operator<=>(const Version& a, const Version& b);
    friend bool operator==(const Version& a, const Version& b) {
        return (a <=> b) == std::strong_ordering::equal;
    }
};

}  // namespace orvik::fw
