/*
 * Joins the roaming data folder with the identifier and passes its error on unchanged.
 */
#include "framework/data_folder.hpp"

namespace orvik::fw {

Expected<std::filesystem::path, std::string> app_data_dir(std::string_view identifier) {
    auto base = roaming_data_dir();
    if (!base) {
        return unexpected(std::move(base.error()));
    }
    return *base / identifier;
}

}  // namespace orvik::fw
