// The release manifest that an update endpoint answers with (layout in updater.hpp).
#pragma once

#include "core/expected.hpp"
#include "framework/plugins/updater_semver.hpp"

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace orvik::fw {

struct ReleasePackage {
    std::string url;
    std::string signature;  // base64 of the package's .minisig file
};

struct Release {
    std::string version_text;
    Version version;
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
    std::map<std::string, ReleasePackage> platforms;
};

// The manifest from its JSON text; the error says what is missing or malformed.
Expected<Release, std::string> parse_release(std::string_view json);

}  // namespace orvik::fw
