// The update plugin against the local update server: endpoints, check, download and
// install.
#include "framework/plugins/updater.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/updater/update_server.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

namespace orvik::test {

namespace {

using fw::Update;
using fw::UpdaterBuilder;
using fw::UpdaterSettings;
using CheckResult = Expected<std::optional<Update>, std::string>;

constexpr const char* kPluginTarget = "orvik_framework::updater";

class UpdatePlugin : public ::testing::Test {
  protected:
    // The package is far larger than the running file. running() is made 0755 so the install test
    // can check that this mode is kept.
    void SetUp() override {
        write_bytes(folder_.path() / "package", "#!/bin/sh\necho new\n" + std::string(5000, 'x'));
        write_bytes(folder_.path() / "running", "#!/bin/sh\necho old\n");
        ::chmod((folder_.path() / "running").c_str(), 0755);
    }

    // Points the updater at the local server over https, trusts its certificate through the extra
    // CA file, and makes installs replace running() in the temp folder.
    UpdaterSettings settings() {
        UpdaterSettings s;
        s.endpoints = {server_.url()};
        s.pubkey = server_.pubkey();
        s.current_version = "0.1.0";
        s.target = "linux-x86_64";
        s.seams.extra_ca_file = server_.cert().string();
        s.seams.install_target = folder_.path() / "running";
        return s;
    }

    CheckResult check(const UpdaterSettings& s) {
        // A new updater per call, so settings changed inside a test apply to the next check;
        // run_to_end waits for the check's result.
        auto updater = UpdaterBuilder(s).build();
        EXPECT_TRUE(updater.has_value()) << updater.error();
        return run_to_end(updater->check());
    }

    CheckResult check() { return check(settings()); }

    void release(const std::string& version, const std::string& flags = "") {
        // flags go to the server as they are, for example "tamper", "http" or "moved=http".
        const auto command = "release " + version + " " + package().string() + " " + flags;
        ASSERT_EQ(server_.ask(command), "ok " + command);
    }

    std::filesystem::path package() const { return folder_.path() / "package"; }
    std::filesystem::path running() const { return folder_.path() / "running"; }

    // Narrows the fixture-wide capture to the updater plugin's target, keeping capture order.
    std::vector<LogRecord> plugin_records() {
        std::vector<LogRecord> out;
        for (auto& r : logs_.records()) {
            if (r.target == kPluginTarget) {
                out.push_back(r);
            }
        }
        return out;
    }

    LogCapture logs_;
    UpdateServer server_;
    TempFolder folder_;
};

}  // namespace

TEST_F(UpdatePlugin, EndpointsMustBeHttps) {
    UpdaterBuilder builder(settings());
    for (const char* url : {"http://127.0.0.1/latest.json", "ftp://u.test/x", "not a url"}) {
        SCOPED_TRACE(url);
        // One non-https entry fails the whole list. The builder then keeps its previous endpoints,
        // not even the valid first entry of the rejected list.
        const auto replaced = builder.endpoints({server_.url(), url});
        ASSERT_FALSE(replaced.has_value());
        EXPECT_EQ(replaced.error(),
                  "The configured updater endpoint must use a secure protocol like `https`.");
        EXPECT_EQ(builder.settings().endpoints, std::vector<std::string>{server_.url()});
    }
    EXPECT_TRUE(builder.endpoints({"https://a.test/x.json", "HTTPS://b.test/y.json"}).has_value());
    EXPECT_EQ(builder.settings().endpoints.size(), 2u);
}

TEST_F(UpdatePlugin, BuildRefusesWhatCannotWork) {
    const struct {
        const char* name;
        std::function<void(UpdaterSettings&)> change;
        const char* error;
    } cases[] = {
        {"no endpoint", [](UpdaterSettings& s) { s.endpoints.clear(); }, "no update endpoint"},
        {"configured http endpoint",
         [](UpdaterSettings& s) { s.endpoints = {"http://127.0.0.1/latest.json"}; },
         "must use a secure protocol"},
        {"key that does not decode", [](UpdaterSettings& s) { s.pubkey = "garbage"; },
         "the update public key is not usable"},
        {"running version that is none", [](UpdaterSettings& s) { s.current_version = "1.0"; },
         "not a semantic version"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case changes one field of otherwise working settings, so the named error comes from
        // that field alone.
        auto s = settings();
        c.change(s);
        const auto built = UpdaterBuilder(s).build();
        ASSERT_FALSE(built.has_value());
        EXPECT_NE(built.error().find(c.error), std::string::npos) << built.error();
    }
}

TEST_F(UpdatePlugin, NoUpdateOn204OrANotNewerVersion) {
    ASSERT_EQ(server_.ask("status 204"), "ok status 204");
    auto result = check();
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_FALSE(result->has_value());
    // Equal and older versions are no update. Under semantic versioning a pre-release of 0.1.0
    // sorts before 0.1.0, and build metadata is ignored, so neither of these is newer.
    for (const char* version : {"0.1.0", "0.0.9", "0.1.0-rc.1", "0.1.0+build.7"}) {
        SCOPED_TRACE(version);
        release(version);
        result = check();
        ASSERT_TRUE(result.has_value()) << result.error();
        EXPECT_FALSE(result->has_value());
    }
    EXPECT_TRUE(logs_.records().empty());
}

TEST_F(UpdatePlugin, NewerVersionIsAnUpdate) {
    // Each is newer than 0.1.0: a pre-release of a later patch, a later minor, and a later major
    // carrying build metadata. update.version keeps each one exactly as written.
    for (const char* version : {"0.1.1-rc.1", "0.2.0", "1.0.0+build.1"}) {
        SCOPED_TRACE(version);
        release(version);
        auto result = check();
        ASSERT_TRUE(result.has_value()) << result.error();
        ASSERT_TRUE(result->has_value());
        const Update& update = **result;
        EXPECT_EQ(update.version, version);
        EXPECT_EQ(update.current_version, "0.1.0");
        EXPECT_EQ(update.notes, "test release");
        EXPECT_EQ(update.pub_date, "2025-03-01T09:00:00Z");
        EXPECT_TRUE(update.url.starts_with(server_.url("/pkg/"))) << update.url;
        EXPECT_FALSE(update.signature.empty());
    }
    // One manifest request per check. The server records each request as its path and the
    // requested type.
    EXPECT_EQ(server_.requests(), std::vector<std::string>(3, "/latest.json application/json"));
}

TEST_F(UpdatePlugin, FailedChecksLogTheirCauseAndFail) {
    const struct {
        const char* command;
        const char* log;
    } cases[] = {
        {"status 500", "update endpoint did not respond with a successful status code"},
        {"status 404", "update endpoint did not respond with a successful status code"},
        {"status 302", "update endpoint did not respond with a successful status code"},
        {"garbage", "failed to deserialize update response: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        // The server's answer to ask is not checked here.
        server_.ask(c.command);
        // A capture scoped to this iteration sees only this check's record. The caller gets one
        // generic error for every cause, while the log carries the specific one.
        LogCapture logs;
        const auto result = check();
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), "Could not fetch a valid release JSON from the remote");
        const auto records = logs.records();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].level, spdlog::level::err);
        EXPECT_EQ(records[0].target, kPluginTarget);
        EXPECT_TRUE(records[0].message.starts_with(c.log)) << records[0].message;
    }
}

TEST_F(UpdatePlugin, UnreachableEndpointIsLoggedAndTheNextOneAsked) {
    release("0.2.0");
    auto s = settings();
    // Port 1 on loopback refuses the connection. That failure is logged once, and the second
    // endpoint's answer is used.
    s.endpoints = {"https://127.0.0.1:1/latest.json", server_.url()};
    const auto result = check(s);
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_TRUE(result->has_value());
    const auto records = plugin_records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, spdlog::level::err);
    EXPECT_TRUE(records[0].message.starts_with("failed to check for updates: "))
        << records[0].message;
}

TEST_F(UpdatePlugin, ReleaseCheckFollowsRedirectsToHttpsOnly) {
    release("0.2.0");  // served by the plain-http listener too
    auto s = settings();
    s.endpoints = {server_.url("/moved/https/latest.json")};
    const auto found = check(s);
    ASSERT_TRUE(found.has_value()) << found.error();
    EXPECT_TRUE(found->has_value());
    // The redirect to https is followed, both paths reach the server, and nothing is logged.
    EXPECT_EQ(server_.requests(),
              (std::vector<std::string>{"/moved/https/latest.json application/json",
                                        "/latest.json application/json"}));
    EXPECT_TRUE(plugin_records().empty());

    s.endpoints = {server_.url("/moved/http/latest.json")};
    const auto refused = check(s);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "Could not fetch a valid release JSON from the remote");
    // The plain-http listener was never asked.
    EXPECT_EQ(server_.requests(),
              std::vector<std::string>{"/moved/http/latest.json application/json"});
    const auto records = plugin_records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, spdlog::level::err);
    EXPECT_TRUE(records[0].message.starts_with("failed to check for updates: "))
        << records[0].message;
}

TEST_F(UpdatePlugin, UntrustedServerFailsTheCheck) {
    release("0.2.0");
    auto s = settings();
    // Without the extra CA file the server's certificate is not trusted, so the connection fails
    // and is logged like an unreachable endpoint.
    s.seams.extra_ca_file.clear();
    const auto result = check(s);
    ASSERT_FALSE(result.has_value());
    ASSERT_EQ(plugin_records().size(), 1u);
    EXPECT_TRUE(plugin_records()[0].message.starts_with("failed to check for updates: "));
}

TEST_F(UpdatePlugin, DownloadVerifiesThePackage) {
    release("0.2.0");
    auto update = check();
    ASSERT_TRUE(update.has_value() && update->has_value());
    const auto bytes = run_to_end((*update)->download());
    ASSERT_TRUE(bytes.has_value()) << bytes.error();
    EXPECT_EQ(*bytes, read_file(package()));
    const auto requests = server_.requests();
    // The manifest, then the package, which is asked for as an octet-stream.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_TRUE(requests[1].starts_with("/pkg/"));
    EXPECT_TRUE(requests[1].ends_with(" application/octet-stream")) << requests[1];
    EXPECT_TRUE(plugin_records().empty());
}

TEST_F(UpdatePlugin, DownloadFailsForABadSignature) {
    const struct {
        const char* flags;
        const char* error;
    } cases[] = {
        {"tamper", "the signature does not match the data"},
        {"tamper legacy", "the signature does not match the data"},
        {"key=other", "the signature was made with another key"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.flags);
        // Each flag makes the server publish a release whose signature fails in a different way.
        // The download puts the verifier's message after a fixed prefix.
        release("0.2.0", c.flags);
        auto update = check();
        ASSERT_TRUE(update.has_value() && update->has_value());
        const auto bytes = run_to_end((*update)->download());
        ASSERT_FALSE(bytes.has_value());
        EXPECT_TRUE(bytes.error().starts_with("the update's signature does not verify: "));
        EXPECT_NE(bytes.error().find(c.error), std::string::npos) << bytes.error();
    }
}

TEST_F(UpdatePlugin, PlainHttpDownloadIsWarnedAboutAndGoesOn) {
    release("0.2.0", "http");
    auto update = check();
    ASSERT_TRUE(update.has_value() && update->has_value());
    const auto bytes = run_to_end((*update)->download());
    ASSERT_TRUE(bytes.has_value()) << bytes.error();
    EXPECT_EQ(*bytes, read_file(package()));
    // A plain-http package URL draws exactly one warning, which names the URL from the manifest;
    // the download still succeeds.
    EXPECT_EQ(plugin_records(),
              (std::vector<LogRecord>{{spdlog::level::warn, kPluginTarget,
                                       "the update download URL " + (*update)->url +
                                           " does not use the `https` protocol"}}));
}

TEST_F(UpdatePlugin, PackageRedirectedToPlainHttpIsWarnedAboutAndGoesOn) {
    const struct {
        const char* scheme;
        bool warned;
    } cases[] = {{"http", true}, {"https", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scheme);
        release("0.2.0", std::string("moved=") + c.scheme);
        auto update = check();
        ASSERT_TRUE(update.has_value() && update->has_value());
        // The package name is the last path part of the advertised URL. A redirect keeps that name
        // and lands either on the http listener's port or on the https port.
        const std::string name = (*update)->url.substr((*update)->url.rfind('/') + 1);
        const std::string port =
            c.warned ? server_.value("http-port") : std::to_string(server_.port());
        const auto landed = fmt::format("{}://127.0.0.1:{}/pkg/{}", c.scheme, port, name);

        LogCapture logs;
        const auto bytes = run_to_end((*update)->download());
        ASSERT_TRUE(bytes.has_value()) << bytes.error();
        EXPECT_EQ(*bytes, read_file(package()));
        std::vector<LogRecord> expected;
        // The warning names where the redirect landed, not the advertised URL; landing on https
        // logs nothing.
        if (c.warned) {
            expected.push_back(
                {spdlog::level::warn, kPluginTarget,
                 "the update download URL " + landed + " does not use the `https` protocol"});
        }
        EXPECT_EQ(logs.records(), expected);
    }
}

TEST_F(UpdatePlugin, InstallReplacesTheExecutableInOneStep) {
    release("0.2.0");
    auto update = check();
    ASSERT_TRUE(update.has_value() && update->has_value());
    const auto bytes = run_to_end((*update)->download());
    ASSERT_TRUE(bytes.has_value());
    const auto installed = (*update)->install(*bytes);
    ASSERT_TRUE(installed.has_value()) << installed.error();
    EXPECT_EQ(read_file(running()), read_file(package()));
    struct stat st {};
    ASSERT_EQ(::stat(running().c_str(), &st), 0);
    // The replaced file keeps the 0755 permission bits set in SetUp.
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    // Only the package and the replaced executable are left.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder_.path()),
                            std::filesystem::directory_iterator()),
              2);
}

TEST_F(UpdatePlugin, InstallVerifiesAgainAndFailsCleanly) {
    release("0.2.0");
    auto update = check();
    ASSERT_TRUE(update.has_value() && update->has_value());
    const auto bytes = run_to_end((*update)->download());
    ASSERT_TRUE(bytes.has_value());
    const auto before = read_file(running());

    auto changed = *bytes;
    // One changed byte fails install's own signature check, and running() is left as it was.
    changed[0] = 'X';
    auto refused = (*update)->install(changed);
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().starts_with("the update's signature does not verify: "));

    // A folder that cannot take the new file, and a target that cannot be replaced.
    auto s = settings();
    // The parent folders do not exist, so no new file can be made beside this target.
    const auto blocked_folder = folder_.path() / "missing" / "orvik";
    // A non-empty folder sits at the target path, so it cannot be replaced by a file.
    const auto blocked_target = folder_.path() / "occupied";
    std::filesystem::create_directories(blocked_target / "inside");
    for (const auto& target : {blocked_folder, blocked_target}) {
        SCOPED_TRACE(target.string());
        s.seams.install_target = target;
        auto elsewhere = check(s);
        ASSERT_TRUE(elsewhere.has_value() && elsewhere->has_value());
        const auto failed = (*elsewhere)->install(*bytes);
        ASSERT_FALSE(failed.has_value());
        // The error names the target the update was to be placed beside.
        EXPECT_NE(failed.error().find("the update beside " + target.string()), std::string::npos)
            << failed.error();
    }
    // Neither failure changed running() or left an extra file in the folder.
    EXPECT_EQ(read_file(running()), before);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder_.path()),
                            std::filesystem::directory_iterator()),
              3);  // package, running, occupied: no scratch file left behind
}

}  // namespace orvik::test

namespace orvik::test {

// A 3999-byte bound refuses the 4000-byte body, a 4000-byte bound takes it exactly, and a bound of
// 0 sets no limit at all.
TEST(HttpBodyBound, ABodyLongerThanTheBoundFails) {
    UpdateServer server;
    TempFolder folder;
    const auto file = folder.path() / "package";
    write_bytes(file, std::string(4000, 'p'));
    const auto command = "release 0.2.0 " + file.string();
    ASSERT_EQ(server.ask(command), "ok " + command);
    const struct {
        std::size_t bound;
        bool fits;
    } cases[] = {{3999, false}, {4000, true}, {0, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bound);
        http::ClientSettings settings;
        settings.max_body_bytes = c.bound;
        settings.extra_ca_file = server.cert().string();
        auto client = http::Client::build(settings);
        ASSERT_TRUE(client.has_value());
        // The server names its first package p2 (its first signature counted as 1).
        const auto response = run_to_end(client->get(server.url("/pkg/p2"), http::Body::ReadOn2xx));
        if (c.fits) {
            ASSERT_TRUE(response.has_value()) << response.error();
            EXPECT_EQ(response->body.size(), 4000u);
        } else {
            ASSERT_FALSE(response.has_value());
            // The error names the bound, not the body's actual size.
            EXPECT_EQ(response.error(), "the answer's body is larger than 3999 bytes");
        }
    }
}

}  // namespace orvik::test
