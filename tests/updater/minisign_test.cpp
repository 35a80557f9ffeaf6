// Minisign signatures made by the real minisign command, and what breaks them.
#include "framework/plugins/minisign.hpp"
#include "tests/updater/update_server.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <functional>
#include <memory>

namespace orvik::test {

namespace {

using fw::minisign::verify_encoded;

// EVP_EncodeBlock writes 4 characters per started group of 3 bytes plus a terminating NUL, hence
// the extra 1. The returned count excludes the NUL: 4 bytes give a 9-byte buffer and n = 8.
std::string base64(const std::string& bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()),
                                  static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

std::string unbase64(const std::string& text) {
    // EVP_DecodeBlock counts 3 bytes for every 4 characters, padding included. One byte is
    // therefore taken off per trailing '=': 8 characters ending in "==" give n = 6, trimmed to 4
    // bytes.
    std::string out(3 * (text.size() / 4) + 3, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(text.data()),
                                  static_cast<int>(text.size()));
    std::size_t size = n < 0 ? 0 : static_cast<std::size_t>(n);
    for (auto it = text.rbegin(); it != text.rend() && *it == '='; ++it) {
        --size;
    }
    out.resize(size);
    return out;
}

// Splits on '\n'. A final newline adds no empty line, an empty text gives no lines, and blank
// lines in the middle are kept, so "a\n\nb" gives "a", "", "b".
std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        lines.push_back(text.substr(start, end - start));
        if (end == std::string::npos) {
            break;
        }
        start = end + 1;
    }
    return lines;
}

// Every line, the last one too, gets a newline, so joining the split of a newline-terminated text
// gives it back unchanged.
std::string join_lines(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& l : lines) {
        text += l + "\n";
    }
    return text;
}

// Changes one line of the base64-wrapped signature file.
std::string edit_line(const std::string& signature, std::size_t index,
                      const std::function<void(std::string&)>& edit) {
    // Signature and key strings are the base64 of a whole multi-line file. Edits therefore decode,
    // change one line and encode again; at() throws if the line is missing.
    auto lines = split_lines(unbase64(signature));
    edit(lines.at(index));
    return base64(join_lines(lines));
}

// Flips a byte inside a base64 line's decoded bytes.
std::function<void(std::string&)> flip_decoded(std::size_t at) {
    return [at](std::string& line) {
        auto bytes = unbase64(line);
        // XOR with 0x01 flips only the lowest bit, so the line keeps its length and still decodes.
        bytes.at(at) = static_cast<char>(bytes.at(at) ^ 0x01);
        line = base64(bytes);
    };
}

// key and other_key are encoded public keys from the server, data is the signed bytes, and
// prehashed and legacy are the two encoded signatures of data by the main key. verify_encoded
// takes key, prehashed and data, so cases move a signature into prehashed to test it.
struct Material {
    std::string key;
    std::string other_key;
    std::string data;
    std::string prehashed;
    std::string legacy;
};

class Signatures : public ::testing::Test {
  protected:
    // Built once for the suite and kept in statics, so the server signs only once, and every test
    // copies from material_.
    static void SetUpTestSuite() {
        server_ = std::make_unique<UpdateServer>();
        folder_ = std::make_unique<TempFolder>();
        const auto file = folder_->path() / "package.bin";
        std::string data;
        // 100000 bytes, each value in 0..250, long enough for case offsets such as 5000 to exist.
        for (int i = 0; i < 100000; ++i) {
            data += static_cast<char>((i * 7919) % 251);
        }
        write_bytes(file, data);
        // The server answers with the encoded keys and signatures; "legacy" asks for the -l form
        // checked in MadeByMinisignInBothForms.
        material_ = Material{server_->pubkey("main"), server_->pubkey("other"), data,
                             server_->value("sign main " + file.string()),
                             server_->value("sign main " + file.string() + " legacy")};
    }
    static void TearDownTestSuite() {
        server_.reset();
        folder_.reset();
    }
    static inline std::unique_ptr<UpdateServer> server_;
    static inline std::unique_ptr<TempFolder> folder_;
    static inline Material material_;
};

struct Case {
    const char* name;
    std::function<void(Material&)> change;
    // A substring that must appear somewhere in verify_encoded's error text.
    const char* error;  // nullptr: verifies
};

}  // namespace

TEST_F(Signatures, MadeByMinisignInBothForms) {
    // "ED" (prehashed) by default, "Ed" with -l.
    EXPECT_EQ(unbase64(split_lines(unbase64(material_.prehashed)).at(1)).substr(0, 2), "ED");
    EXPECT_EQ(unbase64(split_lines(unbase64(material_.legacy)).at(1)).substr(0, 2), "Ed");
}

TEST_F(Signatures, Table) {
    const std::vector<Case> cases = {
        {"prehashed verifies", [](Material&) {}, nullptr},
        {"legacy verifies", [](Material& m) { m.prehashed = m.legacy; }, nullptr},
        {"flipped byte in the package",
         [](Material& m) { m.data[5000] = static_cast<char>(m.data[5000] ^ 0x01); },
         "the signature does not match the data"},
        {"flipped byte in the legacy package",
         [](Material& m) {
             // The same tampering as above, aimed at the legacy signature, at the last byte of
             // data.
             m.prehashed = m.legacy;
             m.data.back() = static_cast<char>(m.data.back() ^ 0x01);
         },
         "the signature does not match the data"},
        {"flipped byte in the signature",
         [](Material& m) { m.prehashed = edit_line(m.prehashed, 1, flip_decoded(40)); },
         "the signature does not match the data"},
        {"algorithm changed from prehashed to legacy",
         [](Material& m) {
             m.prehashed = edit_line(m.prehashed, 1, [](std::string& line) {
                 auto bytes = unbase64(line);
                 // Changing byte 1 turns "ED" into "Ed". The data is then checked unhashed against
                 // a prehash signature, and this fails as a mismatch, not as a format error.
                 bytes[1] = 'd';
                 line = base64(bytes);
             });
         },
         "the signature does not match the data"},
        {"changed trusted comment",
         [](Material& m) {
             m.prehashed = edit_line(m.prehashed, 2, [](std::string& l) { l += "!"; });
         },
         "the trusted comment's signature does not verify"},
        {"flipped byte in the trusted comment's signature",
         [](Material& m) { m.prehashed = edit_line(m.prehashed, 3, flip_decoded(10)); },
         "the trusted comment's signature does not verify"},
        {"another key's id", [](Material& m) { m.key = m.other_key; },
         "the signature was made with another key"},
        {"truncated key", [](Material& m) { m.key.resize(100); }, "public key"},
        {"truncated key line",
         [](Material& m) {
             auto lines = split_lines(unbase64(m.key));
             lines.at(1).resize(40);
             m.key = base64(join_lines(lines));
         },
         "public key"},
        {"garbage key", [](Material& m) { m.key = "not a key at all"; }, "public key"},
        {"empty key", [](Material& m) { m.key.clear(); }, "public key"},
        {"key without its comment line",
         [](Material& m) { m.key = base64(split_lines(unbase64(m.key)).at(1)); }, "public key"},
        {"truncated signature", [](Material& m) { m.prehashed.resize(120); }, "signature"},
        {"signature cut after two lines",
         [](Material& m) {
             // Keeps only the comment and signature lines, dropping the trusted comment and its
             // signature.
             auto lines = split_lines(unbase64(m.prehashed));
             lines.resize(2);
             m.prehashed = base64(join_lines(lines));
         },
         "signature"},
        {"garbage signature", [](Material& m) { m.prehashed = "%%%"; }, "signature"},
        {"base64 of garbage as signature",
         [](Material& m) { m.prehashed = base64(std::string(300, '\x07')); }, "signature"},
        {"empty signature", [](Material& m) { m.prehashed.clear(); }, "signature"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case works on its own copy, so no change carries over into later cases.
        Material m = material_;
        c.change(m);
        const auto result = verify_encoded(m.key, m.prehashed, m.data);
        if (c.error == nullptr) {
            EXPECT_TRUE(result.has_value()) << result.error();
        } else {
            // This ASSERT stops the whole table at the first case that verifies when it should
            // not.
            ASSERT_FALSE(result.has_value());
            EXPECT_NE(result.error().find(c.error), std::string::npos) << result.error();
        }
    }
}

TEST_F(Signatures, KeyIdIsPrintedAsMinisignDoes) {
    const auto key = fw::minisign::decode_public_key(material_.key);
    ASSERT_TRUE(key.has_value());
    const auto comment = split_lines(unbase64(material_.key)).at(0);
    // minisign leaves out leading zeros of the id in its comment.
    auto id = fw::minisign::key_id_text(key->key_id);
    // minisign's comment line ends in the id without leading zeros, so the same zeros are stripped
    // from key_id_text before comparing.
    id.erase(0, id.find_first_not_of('0'));
    EXPECT_TRUE(comment.ends_with(id)) << comment;
}

}  // namespace orvik::test
