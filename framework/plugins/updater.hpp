// The update plugin: looks for a signed release at the configured endpoints, downloads
// its package for this platform, verifies it and installs it.
//
// Settings (the application context, plugins section, key "updater"):
//   "endpoints"   list of https URLs of the release manifest, asked in turn
//   "pubkey"      base64 of a minisign public key file (the plugin's own key wins)
//   "windows"     {"installMode": "passive"}: the installer shows progress, asks nothing
//
// The release manifest, the answer of an endpoint (status 200; 204 means no update):
//   {
//     "version": "0.2.0",                   semantic version, required
//     "notes": "...",                       optional text
//     "pub_date": "2025-03-01T09:00:00Z",   optional text
//     "platforms": {                        required; one entry per platform key
//       "linux-x86_64":   {"url": "https://...", "signature": "<base64>"},
//       "windows-x86_64": {"url": "https://...", "signature": "<base64>"}
//     }
//   }
// "signature" is the base64 of the whole text of the package's minisign signature file
// (.minisig, as `minisign -S` writes it). A release is an update when its version is
// higher than the running one by semantic-version precedence. On Linux the package is
// the new executable itself; on Windows it is an MSI installer.
//
// The release check follows redirects to https URLs only. A package URL that is plain
// http, or that redirects to plain http, is warned about and downloaded all the same:
// the package's signature is checked before anything is installed.
//
// Log records go to the target "orvik_framework::updater".
#pragma once

#include "core/expected.hpp"
#include "core/http.hpp"
#include "framework/app.hpp"

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orvik::fw {

inline constexpr const char* kUpdaterLogTarget = "orvik_framework::updater";
inline constexpr std::size_t kMaxPackageBytes = std::size_t{256} * 1024 * 1024;
inline constexpr const char* kInsecureEndpoint =
    "The configured updater endpoint must use a secure protocol like `https`.";
inline constexpr const char* kNoValidRelease =
    "Could not fetch a valid release JSON from the remote";

// Test seams, never set by the program.
struct UpdaterTestSeams {
    std::string extra_ca_file;             // PEM certificates trusted besides the system's
    std::filesystem::path install_target;  // replaced instead of the running executable
};

// The plugin's registered state.
struct UpdaterPluginState {
    std::string pubkey;
    UpdaterTestSeams seams;
};

std::unique_ptr<Plugin> updater_plugin(std::string pubkey);
std::unique_ptr<Plugin> updater_plugin(std::string pubkey, UpdaterTestSeams seams);

struct UpdaterSettings {
    std::vector<std::string> endpoints;
    std::string pubkey;
    std::string install_mode = "passive";
    std::string current_version;  // the running program's
    std::string target;           // platform key of the release manifest
    UpdaterTestSeams seams;
};

class Update;

class Updater {
  public:
    explicit Updater(UpdaterSettings settings) : settings_(std::move(settings)) {}

    // Asks each endpoint in turn; no update on 204 or when the release is not newer.
    // Fails with kNoValidRelease when no endpoint gives a readable release.
    boost::asio::awaitable<Expected<std::optional<Update>, std::string>> check() const;

  private:
    UpdaterSettings settings_;
};

class UpdaterBuilder {
  public:
    explicit UpdaterBuilder(UpdaterSettings settings) : settings_(std::move(settings)) {}
    // Endpoints and install mode from the context, the key from the plugin's state. The
    // plugin must be registered: the state look-up ends the program otherwise.
    static UpdaterBuilder from_app(const AppHandle& app);

    // Replaces the endpoint list; refuses (and keeps the old list) a URL that is not https.
    Expected<Ok, std::string> endpoints(std::vector<std::string> urls);
    // Fails without endpoints, with an insecure one, or with a key that does not decode.
    Expected<Updater, std::string> build() const;

    const UpdaterSettings& settings() const { return settings_; }

  private:
    UpdaterSettings settings_;
};

class Update {
  public:
    Update(UpdaterSettings settings, std::string version, std::optional<std::string> notes,
           std::optional<std::string> pub_date, std::string url, std::string signature);

    std::string version;
    std::string current_version;
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
    std::string target;
    std::string url;
    std::string signature;

    // The package's bytes, bounded by kMaxPackageBytes, verified against the key.
    boost::asio::awaitable<Expected<std::string, std::string>> download() const;
    // Verifies again, then installs: on Linux replaces the executable in one rename
    // (the caller restarts); on Windows starts the installer and ends the process.
    Expected<Ok, std::string> install(const std::string& bytes) const;

  private:
    UpdaterSettings settings_;
};

}  // namespace orvik::fw
