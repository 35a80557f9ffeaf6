// Permissions for page-to-program commands: the manifests that define permissions, the
// resolved set that grants them, and the check of one call against that set.
#pragma once

#include "core/expected.hpp"

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvik::fw {

struct Permission {
    std::string identifier;
    std::vector<std::string> commands_allow;
    std::vector<std::string> commands_deny;
    friend bool operator==(const Permission&, const Permission&) = default;
};

struct PermissionManifest {
    std::string name;
    std::vector<Permission> permissions;
    std::optional<std::string> default_permission;
    friend bool operator==(const PermissionManifest&, const PermissionManifest&) = default;
};

// Which pages a grant admits: only local content (served from the asset table), or
// remote pages whose origin is one of the listed ones.
struct OriginRule {
    bool local = true;
    std::vector<std::string> remote_origins;
    friend bool operator==(const OriginRule&, const OriginRule&) = default;
};

struct Grant {
    std::vector<std::string> windows;  // window label patterns (plain names)
    std::vector<std::string> webviews;
    OriginRule origin;
    friend bool operator==(const Grant&, const Grant&) = default;
};

struct ResolvedPermissions {
    std::map<std::string, std::vector<Grant>> allowed_commands;
    std::map<std::string, std::vector<Grant>> denied_commands;
    bool has_app_manifest = false;
    friend bool operator==(const ResolvedPermissions&, const ResolvedPermissions&) = default;
};

struct PermissionSet {
    std::vector<PermissionManifest> manifests;
    ResolvedPermissions resolved;
    friend bool operator==(const PermissionSet&, const PermissionSet&) = default;
};

// Where a call comes from, as the engine reports it.
struct CallSite {
    std::string_view window;
    std::string_view webview;
    bool local = false;
    std::string_view origin;  // the calling page's origin, e.g. "http://127.0.0.1:8000"
};

// Grants `permission_ids` of `manifest` to `grant` and returns the resolved set.
ResolvedPermissions resolve(const PermissionManifest& manifest,
                            const std::vector<std::string>& permission_ids, const Grant& grant);

// Ok when the call may reach the command handler; otherwise the page's error text,
// "Command {} not allowed by ACL".
Expected<Ok, std::string> check_call(const ResolvedPermissions& set, std::string_view command,
                                     const CallSite& site);

std::string not_allowed_message(std::string_view command);

}  // namespace orvik::fw
