/*
 * Declares the permission manifest "__app-acl__" with four permissions: an allow and a deny entry
 * for each of the retry and status commands. It resolves the two allow entries into the program's
 * permission set for window "main", under an origin rule whose first field is true.
 */
#include "manifest/acl.hpp"

namespace orvik::manifest {

fw::PermissionManifest app_permission_manifest() {
    return {"__app-acl__",
            {
                {"allow-retry", {"retry"}, {}},
                {"allow-status", {"status"}, {}},
                {"deny-retry", {}, {"retry"}},
                {"deny-status", {}, {"status"}},
            },
            std::nullopt};
}

fw::PermissionSet app_permissions() {
    auto manifest = app_permission_manifest();
    fw::Grant main_window_local{{"main"}, {}, fw::OriginRule{true, {}}};
    // Only the two allow permissions are granted; the deny entries are declared but left out of
    // this set.
    auto resolved = fw::resolve(manifest, {"allow-retry", "allow-status"}, main_window_local);
    return {{std::move(manifest)}, std::move(resolved)};
}

}  // namespace orvik::manifest
