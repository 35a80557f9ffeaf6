/*
 * Parses and prints three-part version numbers. parse splits on the first two dots and requires
 * each part to be a plain decimal that has no leading zero and fits in 64 bits; anything else,
 * such as "1.2" or "1.2.3-beta", gives nullopt.
 */
#include "framework/context.hpp"

#include <fmt/format.h>
#include <charconv>

namespace orvik::fw {

namespace {

std::optional<std::uint64_t> number(std::string_view part) {
    // Rejects empty parts and leading zeros: "01" fails, "0" passes.
    if (part.empty() || (part.size() > 1 && part[0] == '0')) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    if (ec != std::errc() || end != part.data() + part.size()) {
        return std::nullopt;
    }
    return value;
}

}  // namespace

std::optional<SemVer> SemVer::parse(std::string_view text) {
    auto first = text.find('.');
    if (first == std::string_view::npos) {
        return std::nullopt;
    }
    auto second = text.find('.', first + 1);
    if (second == std::string_view::npos) {
        return std::nullopt;
    }
    auto major = number(text.substr(0, first));
    auto minor = number(text.substr(first + 1, second - first - 1));
    auto patch = number(text.substr(second + 1));
    if (!major || !minor || !patch) {
        return std::nullopt;
    }
    return SemVer{*major, *minor, *patch};
}

std::string SemVer::to_string() const {
    return fmt::format("{}.{}.{}", major, minor, patch);
}

}  // namespace orvik::fw
