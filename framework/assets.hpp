// Local content: the asset table (files stored brotli-compressed, keyed by path) and the
// helpers that serve one entry: decompression, content type, and the content security
// policy written into HTML documents.
#pragma once

#include "core/expected.hpp"

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvik::fw {

struct Asset {
    std::string path;  // "/index.html"
    std::span<const unsigned char> brotli;
    std::size_t size = 0;  // decompressed size
    friend bool operator==(const Asset& a, const Asset& b) {
        return a.path == b.path && a.size == b.size &&
               std::equal(a.brotli.begin(), a.brotli.end(), b.brotli.begin(), b.brotli.end());
    }
};

struct AssetTable {
    std::vector<Asset> assets;
    // Source expressions ("'sha256-...'") of the scripts the framework injects.
    std::vector<std::string> global_script_hashes;
    // Per HTML document, the hashes of its own inline scripts.
    std::vector<std::pair<std::string, std::vector<std::string>>> inline_script_hashes;
    friend bool operator==(const AssetTable&, const AssetTable&) = default;

    const Asset* find(std::string_view path) const;
};

Expected<std::string, std::string> decompress(const Asset& asset);

// The content type for a path, by its extension.
std::string content_type_for(std::string_view path);

// The policy with `sources` added to its script-src directive (one is created when the
// policy has none).
std::string add_script_sources(std::string_view csp, const std::vector<std::string>& sources);

// The document with a <meta http-equiv="Content-Security-Policy"> as the first element of
// its head (a head is created when the document has none).
std::string insert_csp_meta(std::string_view html, std::string_view csp);

}  // namespace orvik::fw
