/*
 * Registers the updater's key and test seams as app state, then builds the update flow from them.
 * UpdaterBuilder::from_app merges the context's "updater" section with that state and the running
 * version, and build checks the result. Updater::check asks each endpoint, following redirects to
 * https only, and returns an Update for this platform's package when the release is newer.
 * Update::download fetches the package and verifies its minisign signature; Update::install
 * verifies the bytes it is given again and hands them to the platform backend. Each Update keeps
 * its own copy of the settings it was made from.
 */
#include "framework/plugins/updater.hpp"

#include "core/log.hpp"
#include "framework/plugins/minisign.hpp"
#include "framework/plugins/updater_install.hpp"
#include "framework/plugins/updater_release.hpp"
#include "framework/plugins/updater_semver.hpp"

#include <fmt/format.h>
#include <algorithm>
#include <boost/url/parse.hpp>
#include <chrono>

namespace orvik::fw {

namespace {

using namespace std::chrono_literals;

constexpr auto kConnectTimeout = 30s;
constexpr auto kCheckTimeout = 60s;
// The package download's total time limit; the release check gets one minute (kCheckTimeout).
constexpr auto kDownloadTimeout = 30min;
constexpr long kMaxRedirects = 5;
// The body limit given to the client for a release manifest: 4 * 1024 * 1024 = 4194304 bytes.
// Packages use kMaxPackageBytes instead.
constexpr std::size_t kMaxReleaseBytes = std::size_t{4} * 1024 * 1024;

class UpdaterPlugin final : public Plugin {
  public:
    UpdaterPlugin(std::string pubkey, UpdaterTestSeams seams)
        : pubkey_(std::move(pubkey)), seams_(std::move(seams)) {}

    std::string name() const override { return "updater"; }

    Expected<Ok, std::string> setup(AppHandle& app) override {
        // The key given in code and the seams become app state, which from_app reads back.
        app.manage<UpdaterPluginState>(UpdaterPluginState{pubkey_, seams_});
        return Ok{};
    }

  private:
    std::string pubkey_;
    UpdaterTestSeams seams_;
};

// Only text that parses as a URI with the scheme https passes; unparsable text and relative
// references count as not https.
bool is_https(std::string_view url) {
    const auto parsed = boost::urls::parse_uri(url);
    return parsed.has_value() && parsed->scheme_id() == boost::urls::scheme::https;
}

void warn_insecure_download(std::string_view url) {
    log::warn(kUpdaterLogTarget, "the update download URL {} does not use the `https` protocol",
              url);
}

bool is_2xx(long status) {
    return status >= 200 && status <= 299;
}

// The release check follows redirects to https only: the release's version is not
// covered by the signature, so a plain-http leg could choose which signed package is
// newer. A package may be redirected to http (warned about): its signature is checked.
enum class Redirects { HttpsOnly, HttpOrHttps };

// Both requests share this configuration; only the Accept type, the body limit, the total timeout
// and the redirect rule differ.
http::ClientSettings client_settings(const UpdaterSettings& settings, std::string_view accept,
                                     std::size_t max_body, std::chrono::milliseconds timeout,
                                     Redirects redirects) {
    http::ClientSettings s;
    s.max_redirects = kMaxRedirects;
    s.https_redirects_only = redirects == Redirects::HttpsOnly;
    s.connect_timeout = kConnectTimeout;
    s.total_timeout = timeout;
    s.headers = {fmt::format("Accept: {}", accept)};
    s.max_body_bytes = max_body;
    s.extra_ca_file = settings.seams.extra_ca_file;
    return s;
}

// The settings of the context's "updater" plugin section; missing parts stay empty.
void read_plugin_config(const boost::json::object& plugins, UpdaterSettings& settings) {
    // A missing or wrongly typed entry is skipped on its own, so a partly wrong section still
    // gives its valid parts.
    const auto* section = plugins.if_contains("updater");
    if (section == nullptr || !section->is_object()) {
        return;
    }
    const auto& config = section->get_object();
    if (const auto* endpoints = config.if_contains("endpoints");
        endpoints && endpoints->is_array()) {
        // Entries that are not strings are skipped without a message; the URLs are added after any
        // endpoints already present.
        for (const auto& url : endpoints->get_array()) {
            if (url.is_string()) {
                settings.endpoints.emplace_back(url.get_string());
            }
        }
    }
    if (const auto* key = config.if_contains("pubkey"); key && key->is_string()) {
        settings.pubkey = std::string(key->get_string());
    }
    const auto* windows = config.if_contains("windows");
    if (windows != nullptr && windows->is_object()) {
        const auto* mode = windows->get_object().if_contains("installMode");
        if (mode != nullptr && mode->is_string()) {
            settings.install_mode = std::string(mode->get_string());
        }
    }
}

}  // namespace

std::unique_ptr<Plugin> updater_plugin(std::string pubkey) {
    return updater_plugin(std::move(pubkey), {});
}

std::unique_ptr<Plugin> updater_plugin(std::string pubkey, UpdaterTestSeams seams) {
    return std::make_unique<UpdaterPlugin>(std::move(pubkey), std::move(seams));
}

// ---- builder

UpdaterBuilder UpdaterBuilder::from_app(const AppHandle& app) {
    // Order matters: the section's "pubkey" is read first, then replaced by a non-empty key from
    // the plugin state.
    const auto& context = app.context();
    UpdaterSettings settings;
    read_plugin_config(context.config.plugins, settings);
    const auto& state = app.state<UpdaterPluginState>();
    if (!state.pubkey.empty()) {
        settings.pubkey = state.pubkey;
    }
    settings.seams = state.seams;
    // Taken as text; build refuses it later if it does not parse as a semantic version.
    settings.current_version = context.package_info.version.to_string();
    settings.target = updater_backend::platform_key();
    return UpdaterBuilder(std::move(settings));
}

Expected<Ok, std::string> UpdaterBuilder::endpoints(std::vector<std::string> urls) {
    // One non-https URL rejects the whole list and leaves the current endpoints unchanged. An
    // empty list is accepted here and refused by build.
    if (!std::all_of(urls.begin(), urls.end(), is_https)) {
        return unexpected(std::string(kInsecureEndpoint));
    }
    settings_.endpoints = std::move(urls);
    return Ok{};
}

Expected<Updater, std::string> UpdaterBuilder::build() const {
    if (settings_.endpoints.empty()) {
        return unexpected(std::string("no update endpoint is configured"));
    }
    // Checked again because endpoints read from the plugin section never passed through
    // endpoints().
    if (!std::all_of(settings_.endpoints.begin(), settings_.endpoints.end(), is_https)) {
        return unexpected(std::string(kInsecureEndpoint));
    }
    // The key is decoded here only to test it; download and install decode it again from the
    // stored text.
    if (const auto key = minisign::decode_public_key(settings_.pubkey); !key) {
        return unexpected("the update public key is not usable: " + key.error());
    }
    if (!Version::parse(settings_.current_version)) {
        return unexpected("the running version " + settings_.current_version +
                          " is not a semantic version");
    }
    return Updater(settings_);
}

// ---- check

boost::asio::awaitable<Expected<std::optional<Update>, std::string>> Updater::check() const {
    // Parsed again from the settings text; an Updater constructed without build may hold a version
    // that does not parse.
    const auto current = Version::parse(settings_.current_version);
    auto client = http::Client::build(client_settings(
        settings_, "application/json", kMaxReleaseBytes, kCheckTimeout, Redirects::HttpsOnly));
    if (!current || !client) {
        co_return unexpected(!client ? client.error() : std::string("no running version"));
    }
    for (const auto& endpoint : settings_.endpoints) {
        // A transport error, a non-2xx status or an unreadable manifest moves on to the next
        // endpoint. A 204, a parsed release, or a missing package for this platform ends the loop.
        auto response = co_await client->get(endpoint, http::Body::ReadOn2xx);
        if (!response) {
            log::error(kUpdaterLogTarget, "failed to check for updates: {}", response.error());
            continue;
        }
        // Tested before is_2xx because 204 is itself a 2xx status but carries no manifest.
        if (response->status == 204) {
            co_return std::optional<Update>();
        }
        if (!is_2xx(response->status)) {
            log::error(kUpdaterLogTarget,
                       "update endpoint did not respond with a successful status code");
            continue;
        }
        auto release = parse_release(response->body);
        if (!release) {
            log::error(kUpdaterLogTarget, "failed to deserialize update response: {}",
                       release.error());
            continue;
        }
        // For example, when 1.2.0 is running, a release of 1.2.0 or 1.1.9 gives no update and
        // 1.3.0 goes on; only operator> is used.
        if (!(release->version > *current)) {
            co_return std::optional<Update>();
        }
        const auto package = release->platforms.find(settings_.target);
        if (package == release->platforms.end()) {
            // A missing package for this platform fails the check outright rather than trying the
            // next endpoint.
            co_return unexpected(
                fmt::format("the release has no package for the platform {}", settings_.target));
        }
        co_return std::optional<Update>(Update(settings_, release->version_text, release->notes,
                                               release->pub_date, package->second.url,
                                               package->second.signature));
    }
    // Reached when every endpoint failed, or when the endpoint list is empty.
    co_return unexpected(std::string(kNoValidRelease));
}

// ---- update

Update::Update(UpdaterSettings settings, std::string version_, std::optional<std::string> notes_,
               std::optional<std::string> pub_date_, std::string url_, std::string signature_)
    : version(std::move(version_)),
      current_version(settings.current_version),
      notes(std::move(notes_)),
      pub_date(std::move(pub_date_)),
      target(settings.target),
      url(std::move(url_)),
      signature(std::move(signature_)),
      settings_(std::move(settings)) {}

boost::asio::awaitable<Expected<std::string, std::string>> Update::download() const {
    // Plain http is allowed here with a warning; the signature check below decides whether the
    // bytes are used.
    if (!is_https(url)) {
        warn_insecure_download(url);
    }
    auto client =
        http::Client::build(client_settings(settings_, "application/octet-stream", kMaxPackageBytes,
                                            kDownloadTimeout, Redirects::HttpOrHttps));
    if (!client) {
        co_return unexpected(std::move(client.error()));
    }
    auto response = co_await client->get(url, http::Body::ReadOn2xx);
    if (!response) {
        co_return unexpected("could not download the update: " + response.error());
    }
    // Warns only when an https URL ended on http, because an http URL was already warned about
    // above.
    if (is_https(url) && !is_https(response->url)) {
        warn_insecure_download(response->url);  // redirected to plain http
    }
    if (!is_2xx(response->status)) {
        co_return unexpected(
            fmt::format("the update download answered with status {}", response->status));
    }
    // The body is returned only after it verifies against the manifest's signature text and the
    // configured key.
    if (auto ok = minisign::verify_encoded(settings_.pubkey, signature, response->body); !ok) {
        co_return unexpected("the update's signature does not verify: " + ok.error());
    }
    co_return std::move(response->body);
}

Expected<Ok, std::string> Update::install(const std::string& bytes) const {
    // Verified again because install accepts any bytes, not only those download returned.
    if (auto ok = minisign::verify_encoded(settings_.pubkey, signature, bytes); !ok) {
        return unexpected("the update's signature does not verify: " + ok.error());
    }
    return updater_backend::install_package(bytes, settings_.install_mode,
                                            settings_.seams.install_target);
}

}  // namespace orvik::fw
