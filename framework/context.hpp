// The application context: the one record the builder receives at start-up. It holds the
// configuration (identity, windows, security, plugin settings), the asset table, the
// default window icon, the package information, the permission set and the page-side
// API scripts.
#pragma once

#include "framework/acl.hpp"
#include "framework/assets.hpp"

#include <boost/json.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orvik::fw {

// The origin of local content and of the page-to-program command channel.
inline constexpr const char* kLocalOrigin = "orvik://localhost";
inline constexpr const char* kCommandChannelOrigin = "orvik-ipc://localhost";

struct Rgba {
    std::uint8_t red = 0;
    std::uint8_t green = 0;
    std::uint8_t blue = 0;
    std::uint8_t alpha = 255;
    friend bool operator==(const Rgba&, const Rgba&) = default;
};

struct Size {
    int width = 0;
    int height = 0;
    friend bool operator==(const Size&, const Size&) = default;
};

// One window of the window list, as the framework creates it.
struct WindowConfig {
    std::string label;
    bool create = true;
    std::string url;  // a path of the asset table ("index.html") or an external URL
    bool external_url = false;
    std::string title;
    Size inner_size;
    std::optional<Size> min_inner_size;
    std::optional<Size> max_inner_size;
    bool center = false;
    bool visible = true;
    std::optional<Rgba> background_color;
    bool resizable = true;
    bool maximizable = true;
    bool minimizable = true;
    bool closable = true;
    bool decorations = true;
    bool shadow = true;
    bool focus = true;
    bool focusable = true;
    bool fullscreen = false;
    bool maximized = false;
    bool transparent = false;
    bool always_on_top = false;
    bool always_on_bottom = false;
    bool visible_on_all_workspaces = false;
    bool content_protected = false;
    bool skip_taskbar = false;
    bool zoom_hotkeys_enabled = false;
    bool javascript_enabled = true;
    bool incognito = false;
    bool autofill = true;
    bool use_https_scheme = false;
    friend bool operator==(const WindowConfig&, const WindowConfig&) = default;
};

struct SecurityConfig {
    std::string csp;
    std::optional<std::string> dev_csp;
    std::vector<std::string> asset_protocol_scope;
    bool isolation = false;
    std::vector<std::pair<std::string, std::string>> headers;
    friend bool operator==(const SecurityConfig&, const SecurityConfig&) = default;
};

struct BundleConfig {
    std::string frontend_dist;
    std::vector<std::string> icons;
    friend bool operator==(const BundleConfig&, const BundleConfig&) = default;
};

struct Config {
    std::string product_name;
    std::optional<std::string> version;
    std::string identifier;
    std::vector<WindowConfig> windows;
    SecurityConfig security;
    bool global_api = false;
    BundleConfig bundle;
    boost::json::object plugins;
    friend bool operator==(const Config&, const Config&) = default;
};

struct Icon {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgba;
    friend bool operator==(const Icon&, const Icon&) = default;
};

struct SemVer {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    friend bool operator==(const SemVer&, const SemVer&) = default;

    // "MAJOR.MINOR.PATCH" with plain decimal numbers; absent for anything else.
    static std::optional<SemVer> parse(std::string_view text);
    std::string to_string() const;
};

struct PackageInfo {
    std::string name;
    SemVer version;
    std::string authors;
    std::string description;
    std::string package_name;
    friend bool operator==(const PackageInfo&, const PackageInfo&) = default;
};

struct Context {
    Config config;
    AssetTable assets;
    std::optional<Icon> default_window_icon;
    PackageInfo package_info;
    PermissionSet permissions;
    std::vector<std::string> api_scripts;
    friend bool operator==(const Context&, const Context&) = default;
};

}  // namespace orvik::fw
