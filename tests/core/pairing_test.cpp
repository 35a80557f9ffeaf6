/*
 * Checks pairing links. generate gives a 64-character lowercase hex secret and a 22-character
 * URL-safe base64 id. from_secret rebuilds the same pair from the secret alone, and the id is a
 * digest of the decoded bytes rather than of the hex text. Malformed secrets are refused with an
 * empty optional.
 */
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "core/pairing.hpp"

namespace orvik {
namespace {

// True when every character of s is in alphabet, and so also for an empty s.
bool all_of(const std::string& s, std::string_view alphabet) {
    return s.find_first_not_of(alphabet) == std::string::npos;
}

TEST(Pairing, GeneratedLinkHasTheSecretAndIdShape) {
    const auto a = Pairing::generate();
    const auto b = Pairing::generate();
    EXPECT_EQ(a.secret.size(), 64U);
    EXPECT_TRUE(all_of(a.secret, "0123456789abcdef"));
    EXPECT_EQ(a.id.size(), 22U);
    EXPECT_TRUE(all_of(a.id, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"));
    // Two generated secrets must differ, and from_secret must give back the very pairing that
    // generate produced.
    EXPECT_NE(a.secret, b.secret);
    EXPECT_EQ(Pairing::from_secret(a.secret), a);
}

// Known answers, computed independently:
//   printf '%s' SECRET | xxd -r -p | openssl dgst -sha256 -binary | head -c 16 | basenc --base64url
TEST(Pairing, IdIsDigestOfTheDecodedBytes) {
    struct Case {
        std::string secret;
        std::string id;
    };
    const Case cases[] = {
        {std::string(64, '0'), "Zmh6rfhivXdsj8GLjp-OIA"},
        {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
         "Yw3NKWbEM2aRElRIu7JbTw"},
    };
    for (const auto& c : cases) {
        const auto pairing = Pairing::from_secret(c.secret);
        ASSERT_TRUE(pairing.has_value());
        EXPECT_EQ(pairing->secret, c.secret);
        EXPECT_EQ(pairing->id, c.id);
    }
}

TEST(Pairing, MalformedSecretsAreRefused) {
    const std::string good(64, 'a');
    // Each case breaks a single rule: length 0, 63 or 65, an uppercase hex letter, a letter
    // outside hex, or whitespace at either end or inside.
    const std::string cases[] = {
        "",
        std::string(63, 'a'),
        std::string(65, 'a'),
        "A" + good.substr(1),
        good.substr(1) + "F",
        " " + good.substr(1),
        good.substr(1) + "\n",
        good.substr(0, 30) + "g" + good.substr(31),
        good.substr(0, 30) + " " + good.substr(31),
    };
    for (const auto& text : cases) {
        EXPECT_FALSE(Pairing::from_secret(text).has_value()) << "secret: " << text;
    }
}

TEST(Pairing, HexLower) {
    const std::array<std::uint8_t, 4> bytes{0, 15, 16, 255};
    EXPECT_EQ(hex_lower(bytes), "000f10ff");
    // An empty span gives an empty string.
    EXPECT_EQ(hex_lower({}), "");
}

TEST(Pairing, HashingTheHexTextGivesAnotherId) {
    const std::string secret(64, '0');
    const std::span<const std::uint8_t> text_bytes(
        reinterpret_cast<const std::uint8_t*>(secret.data()), secret.size());
    // pairing_id over the 64 ASCII bytes must differ from the id of the 32 decoded bytes, so
    // hashing the wrong one would be caught.
    EXPECT_NE(pairing_id(text_bytes), Pairing::from_secret(secret)->id);
}

}  // namespace
}  // namespace orvik
