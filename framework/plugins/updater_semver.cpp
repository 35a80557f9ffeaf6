/*
 * Parses and orders semantic versions. Version::parse cuts off build metadata after the first '+',
 * then a pre-release after the first '-', and then requires exactly three numeric core parts,
 * checking every identifier with the helpers here. operator<=> compares the core numbers first,
 * then ranks a release above its pre-releases, then compares pre-release identifiers pair by pair,
 * with the longer list winning a tie; build metadata is stored but never compared.
 */
#include "framework/plugins/updater_semver.hpp"

#include <algorithm>
#include <charconv>
#include <tuple>

namespace orvik::fw {

namespace {

bool all_digits(std::string_view s) {
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool identifier_chars(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
               c == '-';
    });
}

std::optional<std::uint64_t> number(std::string_view s) {
    // A leading zero is refused except in "0" itself; from_chars reports a value past the uint64
    // range as an error, so oversized numbers are refused too.
    if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc() || end != s.data() + s.size()) {
        return std::nullopt;
    }
    return value;
}

// Keeps empty pieces: "1..2" gives "1", "", "2", and "" gives one empty piece, which the callers
// then reject.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> parts;
    for (;;) {
        const auto at = s.find(sep);
        parts.push_back(s.substr(0, at));
        if (at == std::string_view::npos) {
            return parts;
        }
        s.remove_prefix(at + 1);
    }
}

// Numeric identifiers rank below alphanumeric ones and compare by value.
std::strong_ordering compare_identifier(const std::string& a, const std::string& b) {
    const bool a_number = all_digits(a);
    const bool b_number = all_digits(b);
    if (a_number && b_number) {
        // Parse refuses leading zeros in numeric pre-release identifiers, so a longer one is
        // larger and equal lengths compare as text: "9" < "10" by length, "12" < "19" by
        // characters.
        if (a.size() != b.size()) {
            return a.size() <=> b.size();  // no leading zeros: longer is larger
        }
        return a.compare(b) <=> 0;
    }
    if (a_number != b_number) {
        return a_number ? std::strong_ordering::less : std::strong_ordering::greater;
    }
    return a.compare(b) <=> 0;
}

}  // namespace

std::optional<Version> Version::parse(std::string_view text) {
    Version v;
    if (const auto plus = text.find('+'); plus != std::string_view::npos) {
        v.build = std::string(text.substr(plus + 1));
        const auto parts = split(v.build, '.');
        if (!std::all_of(parts.begin(), parts.end(), identifier_chars)) {
            return std::nullopt;
        }
        text = text.substr(0, plus);
    }
    // Searched only after the build is cut off, so the first '-' splits and later hyphens stay
    // inside identifiers: "1.0.0-rc-1" gives the single identifier "rc-1".
    if (const auto dash = text.find('-'); dash != std::string_view::npos) {
        for (const auto part : split(text.substr(dash + 1), '.')) {
            if (!identifier_chars(part) || (all_digits(part) && !number(part))) {
                return std::nullopt;
            }
            v.pre_release.emplace_back(part);
        }
        text = text.substr(0, dash);
    }
    const auto core = split(text, '.');
    if (core.size() != 3) {
        return std::nullopt;
    }
    const auto major = number(core[0]);
    const auto minor = number(core[1]);
    const auto patch = number(core[2]);
    if (!major || !minor || !patch) {
        return std::nullopt;
    }
    v.major = *major;
    v.minor = *minor;
    v.patch = *patch;
    return v;
}

std::strong_ordering operator<=>(const Version& a, const Version& b) {
    if (auto c = std::tie(a.major, a.minor, a.patch) <=> std::tie(b.major, b.minor, b.patch);
        std::is_neq(c)) {
        return c;
    }
    // With equal numbers, an empty list marks a release. Because true ranks above false, 1.0.0 >
    // 1.0.0-alpha, and two releases compare equal.
    if (a.pre_release.empty() || b.pre_release.empty()) {
        return a.pre_release.empty() <=> b.pre_release.empty();
    }
    const auto n = std::min(a.pre_release.size(), b.pre_release.size());
    for (std::size_t i = 0; i < n; ++i) {
        if (auto c = compare_identifier(a.pre_release[i], b.pre_release[i]); std::is_neq(c)) {
            return c;
        }
    }
    return a.pre_release.size() <=> b.pre_release.size();
}

}  // namespace orvik::fw
