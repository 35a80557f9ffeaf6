// Semantic-version precedence, and what is not a version.
#include "framework/plugins/updater_semver.hpp"

#include <gtest/gtest.h>

namespace orvik::test {

using fw::Version;

// The chain checks several ordering rules. A pre-release sorts below its release (0.1.0-rc.1 <
// 0.1.0). Numeric identifiers compare as numbers (beta.2 < beta.11). A numeric identifier sorts
// below an alphanumeric one (alpha.1 < alpha.beta). The largest 64-bit major number still parses.
TEST(Semver, PrecedenceChain) {
    // Each is lower than the next.
    const std::vector<std::string> chain = {
        "0.0.9",      "0.1.0-alpha",  "0.1.0-alpha.1", "0.1.0-alpha.beta",
        "0.1.0-beta", "0.1.0-beta.2", "0.1.0-beta.11", "0.1.0-rc.1",
        "0.1.0",      "0.1.1-0",      "0.1.1-1a",      "0.1.1",
        "0.2.0",      "0.10.0",       "1.0.0",         "18446744073709551615.0.0"};
    // Each adjacent pair is checked in both directions, so both operator< and operator> are
    // tested.
    for (std::size_t i = 0; i + 1 < chain.size(); ++i) {
        SCOPED_TRACE(chain[i] + " < " + chain[i + 1]);
        const auto lower = Version::parse(chain[i]);
        const auto higher = Version::parse(chain[i + 1]);
        ASSERT_TRUE(lower && higher);
        EXPECT_LT(*lower, *higher);
        EXPECT_GT(*higher, *lower);
    }
}

// Anything after "+" is ignored when versions are compared, whether it is present on one side or
// differs on both.
TEST(Semver, BuildMetadataDoesNotCount) {
    const struct {
        const char* a;
        const char* b;
    } equal[] = {{"0.1.0+build.5", "0.1.0"}, {"1.0.0-rc.1+x", "1.0.0-rc.1+y"}, {"0.1.0", "0.1.0"}};
    for (const auto& c : equal) {
        SCOPED_TRACE(std::string(c.a) + " == " + c.b);
        EXPECT_EQ(*Version::parse(c.a), *Version::parse(c.b));
    }
}

// Refused texts include fewer or more than three parts, leading zeros, empty identifiers, an
// underscore, surrounding spaces, a "v" prefix, a negative part, and a major one past the 64-bit
// maximum.
TEST(Semver, NotVersions) {
    for (const char* text : {"", "1", "1.0", "1.0.0.0", "01.0.0", "1.00.0", "1.0.0-", "1.0.0-01",
                             "1.0.0-a..b", "1.0.0+", "1.0.0+a..b", "1.0.0-al_pha", "a.b.c",
                             " 1.0.0", "1.0.0 ", "v1.0.0", "1.-1.0", "18446744073709551616.0.0"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(Version::parse(text).has_value());
    }
}

}  // namespace orvik::test
