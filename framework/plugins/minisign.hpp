// Minisign signatures (Ed25519), checked with libsodium.
//
// A public key file is two lines: "untrusted comment: ..." and the base64 of
// "Ed" + key id (8 bytes) + public key (32 bytes). A signature file (.minisig) is four
// lines: "untrusted comment: ...", the base64 of algorithm (2 bytes) + key id (8 bytes)
// + signature (64 bytes), "trusted comment: <text>", and the base64 of the global
// signature (64 bytes) over the signature followed by the trusted comment's text.
// Algorithm "ED" signs the BLAKE2b-512 digest of the data (minisign's default), "Ed"
// (legacy) signs the data itself.
//
// The update settings and the release manifest carry both files as standard base64 of
// their whole text; `decode_public_key` and `decode_signature` take that form.
#pragma once

#include "core/expected.hpp"

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace orvik::fw::minisign {

using KeyId = std::array<std::uint8_t, 8>;

struct PublicKey {
    KeyId key_id{};
    std::array<std::uint8_t, 32> key{};
};

struct Signature {
    bool prehashed = true;  // "ED"; false for the legacy "Ed"
    KeyId key_id{};
    std::array<std::uint8_t, 64> signature{};
    std::string trusted_comment;  // the text after "trusted comment: "
    std::array<std::uint8_t, 64> global_signature{};
};

// The text of a public key file.
Expected<PublicKey, std::string> parse_public_key(std::string_view file_text);
// The base64 of a public key file's text.
Expected<PublicKey, std::string> decode_public_key(std::string_view base64_text);

// The text of a signature file.
Expected<Signature, std::string> parse_signature(std::string_view file_text);
// The base64 of a signature file's text.
Expected<Signature, std::string> decode_signature(std::string_view base64_text);

// Checks the key id, the signature of `data` and the global signature.
Expected<Ok, std::string> verify(const PublicKey& key, const Signature& signature,
                                 std::span<const std::uint8_t> data);

// Decodes both (base64 forms) and verifies `data`.
Expected<Ok, std::string> verify_encoded(std::string_view public_key_base64,
                                         std::string_view signature_base64, std::string_view data);

// A key id as minisign prints it: 16 upper-case hexadecimal digits.
std::string key_id_text(const KeyId& id);

}  // namespace orvik::fw::minisign
