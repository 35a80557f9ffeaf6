/*
 * Turns the text of a release manifest into a Release. parse_release requires a JSON object with a
 * text "version" that parses as a semantic version, and a "platforms" object whose every entry has
 * a text "url" and "signature". "notes" and "pub_date" are taken only when they are text and are
 * dropped otherwise. Error messages name the part that failed; for example, an entry without a url
 * gives: platform "linux-x86_64" has no text field "url".
 */
#include "framework/plugins/updater_release.hpp"

#include <fmt/format.h>
#include <boost/json.hpp>

namespace orvik::fw {

namespace {

namespace json = boost::json;

Expected<std::string, std::string> text_field(const json::object& o, std::string_view key,
                                              std::string_view where) {
    const auto* value = o.if_contains(key);
    // A value that is present but not text is treated the same as a missing one.
    if (value == nullptr || !value->is_string()) {
        return unexpected(fmt::format("{} has no text field \"{}\"", where, key));
    }
    return std::string(value->get_string());
}

std::optional<std::string> optional_text(const json::object& o, std::string_view key) {
    const auto* value = o.if_contains(key);
    if (value == nullptr || !value->is_string()) {
        return std::nullopt;
    }
    return std::string(value->get_string());
}

Expected<std::map<std::string, ReleasePackage>, std::string> platforms_of(
    const json::object& root) {
    const auto* platforms = root.if_contains("platforms");
    if (platforms == nullptr || !platforms->is_object()) {
        return unexpected(std::string("the release has no object \"platforms\""));
    }
    std::map<std::string, ReleasePackage> out;
    // The first bad entry fails the whole release, even when the entry for this platform is fine.
    for (const auto& [key, value] : platforms->get_object()) {
        const std::string where = fmt::format("platform \"{}\"", std::string_view(key));
        if (!value.is_object()) {
            return unexpected(where + " is not an object");
        }
        auto url = text_field(value.get_object(), "url", where);
        auto signature = text_field(value.get_object(), "signature", where);
        if (!url || !signature) {
            return unexpected(!url ? url.error() : signature.error());
        }
        out.emplace(std::string(key), ReleasePackage{std::move(*url), std::move(*signature)});
    }
    return out;
}

}  // namespace

Expected<Release, std::string> parse_release(std::string_view text) {
    boost::system::error_code ec;
    const json::value root = json::parse(text, ec);
    if (ec) {
        return unexpected(ec.message());
    }
    if (!root.is_object()) {
        return unexpected(std::string("the release is not a JSON object"));
    }
    const auto& object = root.get_object();
    auto version_text = text_field(object, "version", "the release");
    if (!version_text) {
        return unexpected(std::move(version_text.error()));
    }
    const auto version = Version::parse(*version_text);
    if (!version) {
        return unexpected(
            fmt::format("the release's version {} is not a semantic version", *version_text));
    }
    auto platforms = platforms_of(object);
    if (!platforms) {
        return unexpected(std::move(platforms.error()));
    }
    // Keeps both the version text and its parsed form: check compares the parsed version and hands
    // the text on to the Update.
    return Release{std::move(*version_text), *version, optional_text(object, "notes"),
                   optional_text(object, "pub_date"), std::move(*platforms)};
}

}  // namespace orvik::fw
