/*
 * Reads minisign public-key and signature files and checks data against them with libsodium's
 * Ed25519. verify_encoded decodes both inputs through decode_public_key and decode_signature.
 * These undo an outer base64 layer and hand the file text to parse_public_key and parse_signature,
 * whose results verify then checks. verify first matches the key ids, then checks the signature
 * over the data, or over its BLAKE2b digest when the signature is prehashed. Last, it checks the
 * global signature over the signature bytes followed by the trusted comment. libsodium is started
 * lazily, once, on the first verification.
 */
#include "framework/plugins/minisign.hpp"

#include <sodium.h>

#include <fmt/format.h>
#include <algorithm>
#include <optional>
#include <vector>

namespace orvik::fw::minisign {

namespace {

constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";
// A decoded key line holds two algorithm bytes, an 8-byte key id and a 32-byte Ed25519 key, 42
// bytes in all. A signature line holds the same header followed by a 64-byte signature, 74 bytes.
constexpr std::size_t kKeyBytes = 2 + 8 + 32;
constexpr std::size_t kSignatureBytes = 2 + 8 + 64;

bool sodium_ready() {
    // The static is initialized once, on the first call, and later calls reuse its result.
    // sodium_init returns 1 when already started, so any result of 0 or more counts as ready.
    static const bool ready = sodium_init() >= 0;
    return ready;
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Standard base64 with padding; line breaks are skipped. Absent for anything else.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
    // Every 4 base64 characters yield at most 3 bytes, and 3 are added as slack. The check on end
    // then rejects input that was not read all the way to its last character.
    std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
    std::size_t length = 0;
    const char* end = nullptr;
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), "\r\n", &length, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size()) {
        return std::nullopt;
    }
    out.resize(length);
    return out;
}

// The lines of a file, without their line ends; one final empty line is dropped.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    // For "a\nb\n" the loop yields "a" and "b", because the text is empty after the last line end.
    // "a\n\nb" yields three lines, including an empty middle one.
    while (!text.empty()) {
        const auto end = text.find('\n');
        auto line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        lines.push_back(line);
        if (end == std::string_view::npos) {
            break;
        }
        text.remove_prefix(end + 1);
    }
    return lines;
}

// The lines of a file of `count` lines, allowing empty lines after them.
std::optional<std::vector<std::string_view>> exact_lines(std::string_view text, std::size_t count) {
    auto lines = lines_of(text);
    // Blank lines after the expected ones are accepted; anything else after them rejects the file.
    // A two-line key file ending in "\n\n" thus still parses.
    if (lines.size() < count ||
        !std::all_of(lines.begin() + static_cast<std::ptrdiff_t>(count), lines.end(),
                     [](std::string_view l) { return l.empty(); })) {
        return std::nullopt;
    }
    lines.resize(count);
    return lines;
}

template <std::size_t N>
void copy_to(std::array<std::uint8_t, N>& to, const std::vector<std::uint8_t>& from,
             std::size_t offset) {
    // Callers check the decoded size first, so offset plus N never passes the end of from.
    std::copy_n(from.begin() + static_cast<std::ptrdiff_t>(offset), N, to.begin());
}

Expected<std::string, std::string> decoded_text(std::string_view base64, std::string_view what) {
    auto bytes = base64_decode(base64);
    if (!bytes) {
        return unexpected(fmt::format("the {} is not valid base64", what));
    }
    return std::string(bytes->begin(), bytes->end());
}

bool ed25519_ok(const std::array<std::uint8_t, 64>& signature, std::span<const std::uint8_t> data,
                const PublicKey& key) {
    return crypto_sign_verify_detached(signature.data(), data.data(), data.size(),
                                       key.key.data()) == 0;
}

}  // namespace

Expected<PublicKey, std::string> parse_public_key(std::string_view file_text) {
    const auto lines = exact_lines(file_text, 2);
    if (!lines || !(*lines)[0].starts_with(kUntrusted)) {
        return unexpected(std::string("the public key is not a minisign public key file"));
    }
    const auto raw = base64_decode((*lines)[1]);
    // Keys are accepted only for the "Ed" algorithm; signatures also accept "ED".
    if (!raw || raw->size() != kKeyBytes || (*raw)[0] != 'E' || (*raw)[1] != 'd') {
        return unexpected(std::string("the public key's key line does not decode"));
    }
    PublicKey key;
    copy_to(key.key_id, *raw, 2);
    copy_to(key.key, *raw, 10);
    return key;
}

Expected<PublicKey, std::string> decode_public_key(std::string_view encoded) {
    auto text = decoded_text(encoded, "public key");
    if (!text) {
        return unexpected(std::move(text.error()));
    }
    return parse_public_key(*text);
}

Expected<Signature, std::string> parse_signature(std::string_view file_text) {
    const auto lines = exact_lines(file_text, 4);
    if (!lines || !(*lines)[0].starts_with(kUntrusted) || !(*lines)[2].starts_with(kTrusted)) {
        return unexpected(std::string("the signature is not a minisign signature file"));
    }
    const auto raw = base64_decode((*lines)[1]);
    // The second byte chooses the signed message: 'd' means the data itself, 'D' means its digest.
    // The value is stored as prehashed below.
    if (!raw || raw->size() != kSignatureBytes || (*raw)[0] != 'E' ||
        ((*raw)[1] != 'D' && (*raw)[1] != 'd')) {
        return unexpected(std::string("the signature line does not decode"));
    }
    const auto global = base64_decode((*lines)[3]);
    if (!global || global->size() != 64) {
        return unexpected(std::string("the trusted comment's signature does not decode"));
    }
    Signature signature;
    signature.prehashed = (*raw)[1] == 'D';
    copy_to(signature.key_id, *raw, 2);
    copy_to(signature.signature, *raw, 10);
    // The text after "trusted comment: " is kept byte for byte, because the global signature
    // covers exactly these bytes.
    signature.trusted_comment = std::string((*lines)[2].substr(kTrusted.size()));
    copy_to(signature.global_signature, *global, 0);
    return signature;
}

Expected<Signature, std::string> decode_signature(std::string_view encoded) {
    auto text = decoded_text(encoded, "signature");
    if (!text) {
        return unexpected(std::move(text.error()));
    }
    return parse_signature(*text);
}

Expected<Ok, std::string> verify(const PublicKey& key, const Signature& signature,
                                 std::span<const std::uint8_t> data) {
    if (!sodium_ready()) {
        return unexpected(std::string("the signature library could not start"));
    }
    // The ids are compared before any signature work, so a signature made with another key reports
    // both ids rather than a mismatch.
    if (signature.key_id != key.key_id) {
        return unexpected(fmt::format("the signature was made with another key ({}, expected {})",
                                      key_id_text(signature.key_id), key_id_text(key.key_id)));
    }
    bool valid = false;
    if (signature.prehashed) {
        // crypto_generichash_BYTES_MAX is 64, so the prehashed form signs a 64-byte BLAKE2b digest
        // of the data with no key.
        std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
        crypto_generichash(digest.data(), digest.size(), data.data(), data.size(), nullptr, 0);
        valid = ed25519_ok(signature.signature, digest, key);
    } else {
        valid = ed25519_ok(signature.signature, data, key);
    }
    if (!valid) {
        return unexpected(std::string("the signature does not match the data"));
    }
    // Builds the message of the global signature: the 64 signature bytes followed by the trusted
    // comment. A comment of 10 bytes gives a 74-byte message.
    std::vector<std::uint8_t> global(signature.signature.begin(), signature.signature.end());
    const auto comment = bytes_of(signature.trusted_comment);
    global.insert(global.end(), comment.begin(), comment.end());
    if (!ed25519_ok(signature.global_signature, global, key)) {
        return unexpected(std::string("the trusted comment's signature does not verify"));
    }
    return Ok{};
}

// Both inputs carry an extra base64 layer around the whole file text, which decoded_text removes
// before parsing.
Expected<Ok, std::string> verify_encoded(std::string_view public_key_base64,
                                         std::string_view signature_base64, std::string_view data) {
    const auto key = decode_public_key(public_key_base64);
    if (!key) {
        return unexpected(key.error());
    }
    const auto signature = decode_signature(signature_base64);
    if (!signature) {
        return unexpected(signature.error());
    }
    return verify(*key, *signature, bytes_of(data));
}

std::string key_id_text(const KeyId& id) {
    // minisign prints the id as a little-endian 64-bit number.
    std::string text;
    // Walks from the last byte to the first. Id bytes 01 02 03 04 05 06 07 08 print as
    // 0807060504030201.
    for (auto it = id.rbegin(); it != id.rend(); ++it) {
        text += fmt::format("{:02X}", *it);
    }
    return text;
}

}  // namespace orvik::fw::minisign
