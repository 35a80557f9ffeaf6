// The built-in page's asset table and the page-side API scripts, generated at build time
// from manifest/page and the framework's page scripts.
#pragma once

#include "framework/assets.hpp"

#include <string>
#include <vector>

namespace orvik::manifest {

fw::AssetTable asset_table();
// The framework's own API, then those of the start-at-login and update plugins, in the
// order they are injected into pages.
std::vector<std::string> page_api_scripts();

}  // namespace orvik::manifest
