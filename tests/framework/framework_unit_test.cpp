// The manifest's context, permission set and asset table, the framework's policy and
// state helpers, and the setup step's failure as a whole process.
#include "framework/acl.hpp"
#include "framework/assets.hpp"
#include "framework/state.hpp"
#include "manifest/acl.hpp"
#include "manifest/assets.hpp"
#include "manifest/context.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <sys/wait.h>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

namespace orvik::test {

namespace {

// The test application runs the web engine offscreen and, as root, without its sandbox.
std::string test_app(const std::string& args) {
    // Each run gets a fresh empty XDG_DATA_HOME from mktemp -d. The arguments follow the binary
    // path unquoted, so redirections such as 2>&1 placed in them are applied by the shell that
    // popen and std::system start.
    return "XDG_DATA_HOME=$(mktemp -d) QT_QPA_PLATFORM=offscreen QTWEBENGINE_DISABLE_SANDBOX=1 " +
           std::string(ORVIK_TEST_APP) + " " + args;
}

// Reads in binary mode so the bytes compare exactly with what the framework serves. A missing file
// gives an empty string rather than an error, which is why the script test below asserts each
// source is non-empty.
std::string read_source(const std::string& path) {
    std::ifstream in(std::string(ORVIK_SOURCE_DIR) + "/" + path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A type used only as a key for the state registry; its fully qualified name, anonymous namespace
// included, is what the death test expects in the fatal message.
struct Foo {
    int value = 0;
};

}  // namespace

// The second context is built with the update URL, relay URL and HOME pointed elsewhere, and
// through build_context_on_thread instead of generate_context. Equality shows neither the
// environment nor the building path changes the result.
TEST(Context, IsTheSameWhateverTheEnvironment) {
    auto first = manifest::generate_context(manifest::asset_table());
    setenv("ORVIK_UPDATE_URL", "https://elsewhere.invalid/x.json", 1);
    setenv("ORVIK_RELAY_URL", "wss://relay.invalid", 1);
    setenv("HOME", "/nonexistent", 1);
    auto second = manifest::build_context_on_thread(manifest::asset_table());
    unsetenv("ORVIK_UPDATE_URL");
    unsetenv("ORVIK_RELAY_URL");
    EXPECT_TRUE(first == second);
}

// The window starts hidden and not loaded from an external URL. The policy limits every source to
// the app itself, plus data: images and the orvik-ipc connection.
TEST(Context, MainWindowAndIdentity) {
    auto c = manifest::generate_context(manifest::asset_table());
    EXPECT_EQ(c.config.product_name, "Orvik");
    EXPECT_EQ(c.config.identifier, "com.mossgate.orvik");
    EXPECT_FALSE(c.config.version.has_value());
    ASSERT_EQ(c.config.windows.size(), 1u);
    const auto& w = c.config.windows[0];
    EXPECT_EQ(w.label, "main");
    EXPECT_EQ(w.url, "index.html");
    EXPECT_FALSE(w.external_url);
    EXPECT_EQ(w.title, "Orvik");
    EXPECT_EQ(w.inner_size, (fw::Size{1100, 760}));
    EXPECT_EQ(w.min_inner_size, (fw::Size{480, 520}));
    EXPECT_FALSE(w.max_inner_size.has_value());
    EXPECT_TRUE(w.center);
    EXPECT_FALSE(w.visible);
    EXPECT_EQ(w.background_color, (fw::Rgba{0x0b, 0x0d, 0x10, 255}));
    EXPECT_FALSE(w.zoom_hotkeys_enabled);
    EXPECT_TRUE(w.javascript_enabled);
    EXPECT_EQ(c.config.security.csp,
              "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
              "connect-src orvik-ipc://localhost");
    EXPECT_TRUE(c.config.security.asset_protocol_scope.empty());
    EXPECT_EQ(c.package_info.name, "Orvik");
    EXPECT_EQ(c.package_info.version.to_string(), "0.1.0");
    EXPECT_EQ(c.package_info.version.to_string(), manifest::kVersion);
    // Only the description's length, 55 characters, is pinned; its wording is not checked.
    EXPECT_EQ(c.package_info.description.size(), 55u);
    EXPECT_EQ(c.package_info.package_name, "orvik-desktop");
    ASSERT_TRUE(c.default_window_icon.has_value());
    // A 32 by 32 icon with 4 bytes per pixel gives 32 × 32 × 4 = 4096 bytes of RGBA.
    EXPECT_EQ(c.default_window_icon->width, 32);
    EXPECT_EQ(c.default_window_icon->rgba.size(), 32u * 32u * 4u);
    EXPECT_EQ(c.api_scripts.size(), 3u);
}

TEST(Context, UpdaterSettings) {
    auto c = manifest::generate_context(manifest::asset_table());
    const auto& updater = c.config.plugins.at("updater").as_object();
    const auto& endpoints = updater.at("endpoints").as_array();
    ASSERT_EQ(endpoints.size(), 1u);
    std::string endpoint(endpoints[0].as_string());
    EXPECT_EQ(endpoint.rfind("https://", 0), 0u);
    EXPECT_NE(endpoint.find("/dl/desktop/latest.json"), std::string::npos);
    std::string key(updater.at("pubkey").as_string());
    EXPECT_EQ(key.size(), 152u);
    EXPECT_EQ(key, manifest::update_public_key());
    // 152 base64 characters decode to at most 152 / 4 × 3 = 114 bytes, so a 160-byte buffer is
    // enough.
    std::array<unsigned char, 160> decoded{};
    int n = EVP_DecodeBlock(decoded.data(), reinterpret_cast<const unsigned char*>(key.data()),
                            static_cast<int>(key.size()));
    ASSERT_GT(n, 0);
    std::string file(reinterpret_cast<char*>(decoded.data()), static_cast<size_t>(n));
    // The decoded key must start with this fixed comment line.
    EXPECT_EQ(file.rfind("untrusted comment: minisign public key ", 0), 0u);
    EXPECT_EQ(updater.at("windows").as_object().at("installMode").as_string(), "passive");
    // The updater is the only plugin entry in the configuration.
    EXPECT_EQ(c.config.plugins.size(), 1u);
}

TEST(Permissions, ResolvedSet) {
    auto set = manifest::app_permissions();
    EXPECT_TRUE(set.resolved.has_app_manifest);
    // Exactly two commands are allowed. Each has a single grant for the main window, no webview
    // restriction and local origins only, with no remote origin.
    ASSERT_EQ(set.resolved.allowed_commands.size(), 2u);
    for (const char* command : {"retry", "status"}) {
        const auto& grants = set.resolved.allowed_commands.at(command);
        ASSERT_EQ(grants.size(), 1u);
        EXPECT_EQ(grants[0].windows, std::vector<std::string>{"main"});
        EXPECT_TRUE(grants[0].webviews.empty());
        EXPECT_TRUE(grants[0].origin.local);
        EXPECT_TRUE(grants[0].origin.remote_origins.empty());
    }
    EXPECT_TRUE(set.resolved.denied_commands.empty());
    ASSERT_EQ(set.manifests.size(), 1u);
    EXPECT_EQ(set.manifests[0].name, "__app-acl__");
    // The permission set holds one app manifest under the fixed name "__app-acl__", which has four
    // permissions.
    EXPECT_EQ(set.manifests[0].permissions.size(), 4u);
}

TEST(Permissions, CheckOfOneCall) {
    auto set = manifest::app_permissions().resolved;
    struct Case {
        const char* command;
        const char* window;
        bool local;
        const char* origin;
        bool allowed;
    };
    // The cases cover a remote origin in the main window (denied) and another window with a local
    // origin (denied). They also show command names match case-sensitively, plugin commands are
    // not granted, and an empty command is refused.
    const Case cases[] = {
        {"status", "main", true, "orvik://localhost", true},
        {"retry", "main", true, "orvik://localhost", true},
        {"status", "main", false, "https://board.example.invalid", false},
        {"retry", "main", false, "http://127.0.0.1:8000", false},
        {"status", "other", true, "orvik://localhost", false},
        {"Status", "main", true, "orvik://localhost", false},
        {"STATUS", "main", true, "orvik://localhost", false},
        {"plugin:window|close", "main", true, "orvik://localhost", false},
        {"plugin:updater|check", "main", true, "orvik://localhost", false},
        {"plugin:autostart|enable", "main", true, "orvik://localhost", false},
        {"", "main", true, "orvik://localhost", false},
    };
    for (const auto& c : cases) {
        // The empty braces leave the second field of the call's context at its default.
        auto result = fw::check_call(set, c.command, {c.window, {}, c.local, c.origin});
        EXPECT_EQ(result.has_value(), c.allowed) << c.command << " from " << c.window;
        if (!result) {
            // Every denial carries the same message shape, with the command name placed in it
            // verbatim.
            EXPECT_EQ(result.error(), std::string("Command ") + c.command + " not allowed by ACL");
        }
    }
}

TEST(Assets, TableServesThePageFiles) {
    auto table = manifest::asset_table();
    const char* keys[] = {"/fallback.css", "/index.html", "/fallback.js"};
    // The table holds exactly these three paths, in this order. Each must decompress to the page
    // source byte for byte and be smaller in its brotli form.
    ASSERT_EQ(table.assets.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(table.assets[i].path, keys[i]);
        auto text = fw::decompress(table.assets[i]);
        ASSERT_TRUE(text.has_value());
        EXPECT_EQ(*text, read_source(std::string("manifest/page") + keys[i]));
        EXPECT_LT(table.assets[i].brotli.size(), text->size());
    }
    EXPECT_EQ(fw::content_type_for("/index.html"), "text/html");
    EXPECT_EQ(fw::content_type_for("/fallback.css"), "text/css");
    EXPECT_EQ(fw::content_type_for("/fallback.js"), "text/javascript");
    ASSERT_EQ(table.inline_script_hashes.size(), 1u);
    EXPECT_EQ(table.inline_script_hashes[0].first, "/index.html");
    // The index page has an entry with no hashes, so it contributes no inline script sources.
    EXPECT_TRUE(table.inline_script_hashes[0].second.empty());
}

TEST(Assets, GlobalScriptHashIsThatOfTheFrameworksOwnScript) {
    auto table = manifest::asset_table();
    auto script = read_source("framework/page_api.js");
    unsigned char digest[32];
    unsigned int len = 0;
    // The SHA-256 digest is 32 bytes, which encodes to 44 base64 characters. The zeroed 64-byte
    // buffer keeps the text terminated.
    EVP_Digest(script.data(), script.size(), digest, &len, EVP_sha256(), nullptr);
    unsigned char b64[64] = {};
    EVP_EncodeBlock(b64, digest, 32);
    ASSERT_EQ(table.global_script_hashes.size(), 1u);
    // The expected value is a CSP hash source, quotes included, for the framework's page script
    // alone.
    EXPECT_EQ(table.global_script_hashes[0],
              "'sha256-" + std::string(reinterpret_cast<char*>(b64)) + "'");
}

TEST(Context, CarriesThePageScriptsOfTheFrameworkAndBothPluginsInOrder) {
    // The order is framework first, then autostart, then updater, and both the manifest list and
    // the context must keep it.
    const std::vector<std::string> sources = {
        read_source("framework/page_api.js"),
        read_source("framework/page_api_autostart.js"),
        read_source("framework/page_api_updater.js"),
    };
    for (const auto& source : sources) {
        ASSERT_FALSE(source.empty());
    }
    EXPECT_EQ(manifest::page_api_scripts(), sources);
    EXPECT_EQ(manifest::generate_context(manifest::asset_table()).api_scripts, sources);
}

TEST(Assets, PolicyIsWrittenIntoTheDocumentHead) {
    // An existing script-src gets the hash appended to its sources. Without one, a new script-src
    // 'self' directive is added at the end.
    EXPECT_EQ(fw::add_script_sources("default-src 'self'; script-src 'self'; style-src 'self'",
                                     {"'sha256-abc'"}),
              "default-src 'self'; script-src 'self' 'sha256-abc'; style-src 'self'");
    EXPECT_EQ(fw::add_script_sources("default-src 'self'", {"'sha256-abc'"}),
              "default-src 'self'; script-src 'self' 'sha256-abc'");
    // The head tag is found regardless of case and its attributes are kept, with the meta inserted
    // right after it. Single quotes pass through unchanged.
    EXPECT_EQ(fw::insert_csp_meta("<html><HEAD lang=x><title>t</title></HEAD></html>", "a 'b'"),
              "<html><HEAD lang=x><meta http-equiv=\"Content-Security-Policy\" content=\"a "
              "'b'\"><title>t</title></HEAD></html>");
    // With no head, one is created before the body, and a double quote in the policy becomes
    // &quot;.
    EXPECT_EQ(fw::insert_csp_meta("<html><body>x</body></html>", "p\"q"),
              "<html><head><meta http-equiv=\"Content-Security-Policy\" "
              "content=\"p&quot;q\"></head><body>x</body></html>");
}

TEST(StateRegistry, ManageOnceThenLookUp) {
    fw::StateRegistry registry;
    EXPECT_EQ(registry.try_state<Foo>(), nullptr);
    // The first manage stores the value and returns true. A second one for the same type returns
    // false and keeps the first value, 7.
    EXPECT_TRUE(registry.manage<Foo>(Foo{7}));
    EXPECT_FALSE(registry.manage<Foo>(Foo{8}));
    EXPECT_EQ(registry.state<Foo>().value, 7);
}

TEST(StateRegistryDeathTest, LookUpBeforeManageIsFatal) {
    fw::StateRegistry registry;
    // The message is matched as a regular expression, hence the escaped parentheses.
    EXPECT_DEATH(registry.state<Foo>(),
                 "state\\(\\) called before manage\\(\\) for orvik::test::\\(anonymous "
                 "namespace\\)::Foo");
}

TEST(Setup, FailureEndsTheProgramWithItsMessage) {
    std::string command = test_app("fail-setup 2>&1");
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buffer[4096];
    // Reads until end of file, so the output is complete before pclose collects the wait status.
    while (size_t n = fread(buffer, 1, sizeof buffer, pipe)) {
        output.append(buffer, n);
    }
    int status = pclose(pipe);
    EXPECT_NE(output.find("Failed to setup app: no data folder"), std::string::npos) << output;
    // Passes on a nonzero exit or on death by a signal; only a clean zero exit fails.
    EXPECT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(Setup, ExitCodeReachesTheCaller) {
    std::string command = test_app("exit 7 >/dev/null 2>&1");
    // std::system returns a wait status, so exit code 7 must come through the shell unchanged.
    int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 7);
}

}  // namespace orvik::test
