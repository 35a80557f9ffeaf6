// The phone link: a 32-byte secret as lowercase hex and the id derived from it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace orvik {

struct Pairing {
    std::string secret;  // 64 lowercase hexadecimal characters
    std::string id;      // 22 characters of URL-safe base64

    // A new link from the system random number generator; aborts when it fails.
    static Pairing generate();
    // The link for a stored secret; absent unless it is exactly 64 of 0-9 a-f.
    static std::optional<Pairing> from_secret(std::string_view text);

    friend bool operator==(const Pairing&, const Pairing&) = default;
};

// URL-safe base64, unpadded, of the first 16 bytes of SHA-256 over the secret bytes.
std::string pairing_id(std::span<const std::uint8_t> secret_bytes);

std::string hex_lower(std::span<const std::uint8_t> bytes);

}  // namespace orvik
