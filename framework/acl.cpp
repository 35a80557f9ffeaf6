/*
 * Decides whether a page may call a command: resolve expands permission ids from a manifest into
 * per-command lists of grants, and check_call matches the call site against those lists, with a
 * matching deny beating any allow.
 */
#include "framework/acl.hpp"

#include <fmt/format.h>
#include <algorithm>

namespace orvik::fw {

namespace {

// Patterns are compared as exact strings; no wildcard is read.
bool label_matches(const std::vector<std::string>& patterns, std::string_view label) {
    return std::any_of(patterns.begin(), patterns.end(),
                       [&](const std::string& p) { return p == label; });
}

bool origin_matches(const OriginRule& rule, const CallSite& site) {
    // A local call needs rule.local and ignores the origin list; a remote call ignores rule.local
    // and needs its exact origin to be listed.
    if (site.local) {
        return rule.local;
    }
    return std::find(rule.remote_origins.begin(), rule.remote_origins.end(), site.origin) !=
           rule.remote_origins.end();
}

bool grant_matches(const Grant& grant, const CallSite& site) {
    bool window_ok = label_matches(grant.windows, site.window);
    // An empty webview label never matches, so such calls rely on the window label alone.
    bool webview_ok = !site.webview.empty() && label_matches(grant.webviews, site.webview);
    return (window_ok || webview_ok) && origin_matches(grant.origin, site);
}

bool any_grant_matches(const std::map<std::string, std::vector<Grant>>& table,
                       std::string_view command, const CallSite& site) {
    auto it = table.find(std::string(command));
    if (it == table.end()) {
        return false;
    }
    return std::any_of(it->second.begin(), it->second.end(),
                       [&](const Grant& g) { return grant_matches(g, site); });
}

}  // namespace

std::string not_allowed_message(std::string_view command) {
    return fmt::format("Command {} not allowed by ACL", command);
}

ResolvedPermissions resolve(const PermissionManifest& manifest,
                            const std::vector<std::string>& permission_ids, const Grant& grant) {
    ResolvedPermissions set;
    // Set to true whatever ids are given.
    set.has_app_manifest = true;
    // Ids with no matching permission add nothing; a repeated id, or a permission listed twice,
    // adds the grant again.
    for (const auto& id : permission_ids) {
        for (const auto& p : manifest.permissions) {
            if (p.identifier != id) {
                continue;
            }
            for (const auto& c : p.commands_allow) {
                set.allowed_commands[c].push_back(grant);
            }
            for (const auto& c : p.commands_deny) {
                set.denied_commands[c].push_back(grant);
            }
        }
    }
    return set;
}

Expected<Ok, std::string> check_call(const ResolvedPermissions& set, std::string_view command,
                                     const CallSite& site) {
    if (any_grant_matches(set.denied_commands, command, site)) {
        return unexpected(not_allowed_message(command));
    }
    // A command with no allow entry is refused too, so unknown commands are denied by default.
    if (!any_grant_matches(set.allowed_commands, command, site)) {
        return unexpected(not_allowed_message(command));
    }
    return Ok{};
}

}  // namespace orvik::fw
