// The release manifest's layout.
#include "framework/plugins/updater_release.hpp"

#include <gtest/gtest.h>

namespace orvik::test {

// The manifest keeps the version string exactly as written in version_text and also parses it into
// a Version. Its platforms object becomes a map from platform name to that platform's url and
// signature.
TEST(Release, FullManifest) {
    const auto release = fw::parse_release(R"({
      "version": "0.2.0-rc.1", "notes": "fixes", "pub_date": "2025-03-01T09:00:00Z",
      "platforms": {
        "linux-x86_64": {"url": "https://u.test/orvik", "signature": "c2ln"},
        "windows-x86_64": {"url": "https://u.test/orvik.msi", "signature": "d2lu"}}})");
    // Streaming error() into the assertion puts the parser's own message in the output when
    // parsing fails.
    ASSERT_TRUE(release.has_value()) << release.error();
    EXPECT_EQ(release->version_text, "0.2.0-rc.1");
    // The parsed version equals one parsed separately from the same text, so the pre-release part
    // "-rc.1" is kept and not dropped.
    EXPECT_EQ(release->version, *fw::Version::parse("0.2.0-rc.1"));
    EXPECT_EQ(release->notes, "fixes");
    EXPECT_EQ(release->pub_date, "2025-03-01T09:00:00Z");
    ASSERT_EQ(release->platforms.size(), 2u);
    EXPECT_EQ(release->platforms.at("linux-x86_64").url, "https://u.test/orvik");
    EXPECT_EQ(release->platforms.at("windows-x86_64").signature, "d2lu");
}

TEST(Release, NotesAndDateAreOptional) {
    // An empty platforms object is accepted. When notes and pub_date are missing, they come back
    // as empty optionals, not as empty strings.
    const auto release = fw::parse_release(R"({"version": "1.0.0", "platforms": {}})");
    ASSERT_TRUE(release.has_value()) << release.error();
    EXPECT_FALSE(release->notes.has_value());
    EXPECT_FALSE(release->pub_date.has_value());
}

TEST(Release, Unreadable) {
    // Each case pairs a document that must be refused with text that must appear in the error. The
    // cases cover a missing field, a field of the wrong type, a version without three numeric
    // parts, and a platform entry that is not an object or lacks url or signature.
    const struct {
        const char* json;
        const char* error;
    } cases[] = {
        {"not json", ""},
        {"[1]", "not a JSON object"},
        {R"({"platforms": {}})", "\"version\""},
        {R"({"version": 2, "platforms": {}})", "\"version\""},
        {R"({"version": "2.0", "platforms": {}})", "not a semantic version"},
        {R"({"version": "2.0.0"})", "\"platforms\""},
        {R"({"version": "2.0.0", "platforms": {"linux-x86_64": "x"}})", "not an object"},
        {R"({"version": "2.0.0", "platforms": {"linux-x86_64": {"url": "u"}}})", "\"signature\""},
        {R"({"version": "2.0.0", "platforms": {"linux-x86_64": {"signature": "s"}}})", "\"url\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        const auto release = fw::parse_release(c.json);
        ASSERT_FALSE(release.has_value());
        // A substring match is used, so the wording around the quoted field name can change
        // without breaking the test.
        EXPECT_NE(release.error().find(c.error), std::string::npos) << release.error();
    }
}

}  // namespace orvik::test
