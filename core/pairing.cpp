/*
 * Turns 32 secret bytes into a Pairing: the bytes as lowercase hex, and an id from the first 16
 * bytes of their SHA-256 digest in unpadded URL-safe base64. generate draws the bytes from
 * os_random and from_secret decodes them from stored hex; both go through from_bytes, so a pairing
 * read back from its secret equals the one it was generated as.
 */
#include "core/pairing.hpp"

#include <openssl/sha.h>

#include <array>

#include "core/fatal.hpp"
#include "core/random.hpp"

namespace orvik {
namespace {

constexpr std::string_view hex_digits = "0123456789abcdef";

std::optional<std::uint8_t> hex_value(char c) {
    // Only lowercase digits are in the table, so 'A' to 'F' and any other character give no value
    // and make from_secret fail.
    const auto pos = hex_digits.find(c);
    if (pos == std::string_view::npos) {
        return std::nullopt;
    }
    return static_cast<std::uint8_t>(pos);
}

std::string base64url_unpadded(std::span<const std::uint8_t> bytes) {
    static constexpr char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    out.reserve((bytes.size() * 4 + 2) / 3);
    std::size_t i = 0;
    // Each full group of three bytes yields four six-bit characters.
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        out.push_back(alphabet[(n >> 18) & 63]);
        out.push_back(alphabet[(n >> 12) & 63]);
        out.push_back(alphabet[(n >> 6) & 63]);
        out.push_back(alphabet[n & 63]);
    }
    // One leftover byte gives two characters and two give three, with no '=' added, so 16 bytes
    // come to 5 × 4 + 2 = 22 characters, matching the reserve (16 × 4 + 2) / 3.
    const std::size_t rest = bytes.size() - i;
    if (rest == 1) {
        const std::uint32_t n = bytes[i] << 16;
        out.push_back(alphabet[(n >> 18) & 63]);
        out.push_back(alphabet[(n >> 12) & 63]);
    } else if (rest == 2) {
        const std::uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8);
        out.push_back(alphabet[(n >> 18) & 63]);
        out.push_back(alphabet[(n >> 12) & 63]);
        out.push_back(alphabet[(n >> 6) & 63]);
    }
    return out;
}

Pairing from_bytes(std::span<const std::uint8_t> bytes) {
    return Pairing{hex_lower(bytes), pairing_id(bytes)};
}

}  // namespace

std::string hex_lower(std::span<const std::uint8_t> bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const auto b : bytes) {
        out.push_back(hex_digits[b >> 4]);
        out.push_back(hex_digits[b & 0xF]);
    }
    return out;
}

std::string pairing_id(std::span<const std::uint8_t> secret_bytes) {
    std::array<std::uint8_t, SHA256_DIGEST_LENGTH> digest{};
    SHA256(secret_bytes.data(), secret_bytes.size(), digest.data());
    // Only the first half of the 32-byte digest is used, which is why the id is 22 characters
    // long.
    return base64url_unpadded(std::span(digest).first(16));
}

Pairing Pairing::generate() {
    std::array<std::uint8_t, 32> bytes{};
    if (auto filled = os_random(bytes); !filled) {
        fatal("the OS random number generator failed: " + filled.error());
    }
    return from_bytes(bytes);
}

std::optional<Pairing> Pairing::from_secret(std::string_view text) {
    if (text.size() != 64) {
        return std::nullopt;
    }
    std::array<std::uint8_t, 32> bytes{};
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const auto high = hex_value(text[2 * i]);
        const auto low = hex_value(text[2 * i + 1]);
        if (!high || !low) {
            return std::nullopt;
        }
        // The even-indexed character is the high nibble: "a5" becomes 0xa5.
        bytes[i] = static_cast<std::uint8_t>((*high << 4) | *low);
    }
    return from_bytes(bytes);
}

}  // namespace orvik
