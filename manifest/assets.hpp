// The built-in page's asset table and the page-side API scripts, generated at build time
// from manifest/page and the framework's page script.
#pragma once

#include "framework/assets.hpp"

#include <string>
#include <vector>

namespace orvik::manifest {

fw::AssetTable asset_table();
std::vector<std::string> page_api_scripts();

}  // namespace orvik::manifest
