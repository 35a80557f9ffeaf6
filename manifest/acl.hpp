// The program's permission manifest "__app-acl__" and the resolved set that grants
// "status" and "retry" to the built-in page of the window "main".
#pragma once

#include "framework/acl.hpp"

namespace orvik::manifest {

fw::PermissionManifest app_permission_manifest();
fw::PermissionSet app_permissions();

}  // namespace orvik::manifest
