/*
 * Tests for Config::from_env, env_value, build_core and json_name, driven by environment variables
 * set through ScopedEnv. Each table-driven test sets one variable per case, builds a fresh Config
 * and compares one field, so the cases don't depend on each other. The BuildCore tests check the
 * starting values shared between the handle and task halves of a built core, and how reads and
 * replacements on them behave.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>

#include "core/lib.hpp"

namespace orvik {
namespace {

// Sets one environment variable for the scope of a test case.
class ScopedEnv {
  public:
    // An empty optional unsets the variable instead of setting it to an empty string, so the
    // "unset" and "empty" cases stay distinct. The overwrite flag of 1 replaces any value already
    // present.
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
        if (value) {
            setenv(name, value->c_str(), 1);
        } else {
            unsetenv(name);
        }
    }
    // Destruction always unsets the variable and does not restore an earlier value. name_ is kept
    // as a pointer, so the caller's string must outlive the object; every caller here passes a
    // literal.
    ~ScopedEnv() { unsetenv(name_); }
    // Copying is deleted, so only one object unsets a given name when it goes out of scope.
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    const char* name_;
};

// One row: the raw variable value, with nullopt meaning unset, and the spectate index expected,
// with nullopt meaning the value is rejected.
struct SpectateCase {
    std::optional<std::string> raw;
    std::optional<std::uint64_t> expected;
};

TEST(ConfigFromEnv, SpectateIndexNumberRules) {
    // The rows fix the accepted form: optional surrounding blanks, non-ASCII ones included, at
    // most one leading plus, then decimal digits within the uint64 range. "-0", hex, decimals,
    // inner blanks and 2^64 all give nullopt.
    const SpectateCase cases[] = {
        {std::nullopt, std::nullopt},
        {"7", 7},
        {"  7\t", 7},
        {"+7", 7},
        {"007", 7},
        {"0", 0},
        {"-0", std::nullopt},
        {"+", std::nullopt},
        {"++7", std::nullopt},
        {"7a", std::nullopt},
        {"7 8", std::nullopt},
        {"7.0", std::nullopt},
        {"0x7", std::nullopt},
        {"18446744073709551615", 18446744073709551615ULL},
        {"18446744073709551616", std::nullopt},
        {"\u00a07\u3000", 7},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        // The ScopedEnv lives inside the loop body, so each case's value is removed before the
        // next case sets its own.
        ScopedEnv env("ORVIK_SPECTATE_AS", c.raw);
        EXPECT_EQ(Config::from_env("0.1.0").spectate_as, c.expected)
            << "value: " << c.raw.value_or("<unset>");
    }
}

struct UrlCase {
    std::optional<std::string> raw;
    std::string expected;
};

// Unset, empty and blank values fall back to default_live_url. Any other value is only trimmed at
// both ends, and its inner blanks are kept.
TEST(ConfigFromEnv, LiveUrlIsTrimmedButOtherwiseUnchanged) {
    const UrlCase cases[] = {
        {std::nullopt, std::string(default_live_url)},
        {"", std::string(default_live_url)},
        {" \t\n ", std::string(default_live_url)},
        {"https://127.0.0.1:9999/x/", "https://127.0.0.1:9999/x/"},
        {"  https://a b/  ", "https://a b/"},
    };
    for (const auto& c : cases) {
        ScopedEnv env("ORVIK_LIVE_URL", c.raw);
        EXPECT_EQ(Config::from_env("0.1.0").live_url, c.expected);
    }
}

TEST(ConfigFromEnv, RelayUrlLosesEveryTrailingSlashAfterTrimming) {
    const UrlCase cases[] = {
        {std::nullopt, std::string(default_relay_url)},
        {"   ", std::string(default_relay_url)},
        {"wss://relay.test///", "wss://relay.test"},
        {"wss://relay.test/ \u2003", "wss://relay.test"},
        {"///", ""},
        {"ws://127.0.0.1:8080/base/", "ws://127.0.0.1:8080/base"},
    };
    for (const auto& c : cases) {
        ScopedEnv env("ORVIK_RELAY_URL", c.raw);
        EXPECT_EQ(Config::from_env("0.1.0").relay_url, c.expected);
    }
}

TEST(EnvValue, InvalidUtf8CountsAsUnset) {
    // The value ends in a byte that is not valid UTF-8, so env_value treats the variable as absent
    // and from_env falls back to the default.
    ScopedEnv env("ORVIK_LIVE_URL", std::string("https://x/\xff"));
    EXPECT_EQ(env_value("ORVIK_LIVE_URL"), std::nullopt);
    EXPECT_EQ(Config::from_env("0.1.0").live_url, default_live_url);
}

TEST(ConfigFromEnv, FixedDurationsAndVersion) {
    using namespace std::chrono_literals;
    // The durations don't depend on the environment; only the version argument passes through,
    // into app_version.
    const auto config = Config::from_env("9.8.7");
    EXPECT_EQ(config.app_version, "9.8.7");
    EXPECT_EQ(config.poll_every, 2s);
    EXPECT_EQ(config.tick_every, 1s);
    EXPECT_EQ(config.idle_every, 10s);
    EXPECT_EQ(config.grace, 3s);
    EXPECT_EQ(config.ping_every, 20s);
    EXPECT_EQ(config.connect_timeout, 10s);
    EXPECT_EQ(config.send_timeout, 10s);
    EXPECT_EQ(config.backoff_base, 1s);
    EXPECT_EQ(config.backoff_max, 30s);
}

TEST(BuildCore, StartsOfflineWithNoSnapshot) {
    // A fresh core reports status {0, Offline}, holds no snapshot and has relay state {0, false}.
    auto core = build_core(Config::from_env("0.1.0"), Pairing::generate());
    ASSERT_TRUE(core);
    EXPECT_EQ(core->handle.status(), (Status{0, GameState::Offline}));
    EXPECT_FALSE(core->handle.snapshot_rx.read()->has_value());
    EXPECT_EQ(*core->task.relay_rx.read(), (RelayState{0, false}));
}

TEST(BuildCore, StatusReadDoesNotMarkTheValueSeen) {
    auto core = build_core(Config::from_env("0.1.0"), Pairing::generate());
    ASSERT_TRUE(core);
    core->task.status_tx.replace(Status{2, GameState::Live});
    EXPECT_EQ(core->handle.status(), (Status{2, GameState::Live}));
    // The receiver is copied after status() has read the value, and the copy still reports a
    // change, so status() did not mark the value as seen.
    auto copy = core->handle.status_rx;
    EXPECT_TRUE(copy.has_changed());
}

TEST(BuildCore, SetPairingAfterTheTaskEndedStillReplaces) {
    auto core = build_core(Config::from_env("0.1.0"), Pairing::generate());
    ASSERT_TRUE(core);
    auto pairing_rx = core->task.pairing_rx;
    { auto ended = std::move(core->task); }
    const auto next = Pairing::generate();
    core->handle.set_pairing(next);
    EXPECT_EQ(*pairing_rx.read(), next);
}

TEST(GameStateJson, Names) {
    EXPECT_EQ(json_name(GameState::WaitingForGame), "waitingForGame");
    EXPECT_EQ(json_name(GameState::Live), "live");
    EXPECT_EQ(json_name(GameState::Offline), "offline");
}

}  // namespace
}  // namespace orvik
