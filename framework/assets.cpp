/*
 * Serves entries of the embedded asset table. It provides a path lookup, brotli decompression into
 * a buffer of the recorded size, a content type chosen by file extension, and rewriting of the
 * content security policy. add_script_sources extends the policy's script-src with extra sources,
 * and insert_csp_meta writes the policy into an HTML document as a meta tag in its head.
 */
#include "framework/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <cctype>

namespace orvik::fw {

namespace {

bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::string lower(std::string_view s) {
    std::string out(s);
    // The cast to unsigned char keeps tolower defined for bytes above 127.
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// Only the double quote and the ampersand are escaped, which is enough for text inside a
// double-quoted attribute.
std::string html_attribute_escape(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '"') {
            out += "&quot;";
        } else if (c == '&') {
            out += "&amp;";
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace

const Asset* AssetTable::find(std::string_view path) const {
    // A linear scan with an exact, case-sensitive comparison; the first match wins.
    for (const auto& a : assets) {
        if (a.path == path) {
            return &a;
        }
    }
    return nullptr;
}

Expected<std::string, std::string> decompress(const Asset& asset) {
    // The buffer has the recorded decompressed size; output that would not fit or that comes out
    // shorter counts as failure.
    std::string out(asset.size, '\0');
    std::size_t out_size = out.size();
    auto result = BrotliDecoderDecompress(asset.brotli.size(), asset.brotli.data(), &out_size,
                                          reinterpret_cast<std::uint8_t*>(out.data()));
    if (result != BROTLI_DECODER_RESULT_SUCCESS || out_size != asset.size) {
        return unexpected("asset " + asset.path + " does not decompress");
    }
    return out;
}

std::string content_type_for(std::string_view path) {
    // The suffix tests are case-sensitive: "INDEX.HTML" falls through to application/octet-stream.
    if (ends_with(path, ".html") || ends_with(path, ".htm")) {
        return "text/html";
    }
    if (ends_with(path, ".css")) {
        return "text/css";
    }
    if (ends_with(path, ".js") || ends_with(path, ".mjs")) {
        return "text/javascript";
    }
    if (ends_with(path, ".json")) {
        return "application/json";
    }
    if (ends_with(path, ".svg")) {
        return "image/svg+xml";
    }
    if (ends_with(path, ".png")) {
        return "image/png";
    }
    if (ends_with(path, ".ico")) {
        return "image/x-icon";
    }
    return "application/octet-stream";
}

std::string add_script_sources(std::string_view csp, const std::vector<std::string>& sources) {
    std::string extra;
    for (const auto& s : sources) {
        extra += " " + s;
    }
    // With no sources the policy comes back untouched.
    if (extra.empty()) {
        return std::string(csp);
    }
    std::string text(csp);
    auto at = text.find("script-src");
    if (at == std::string::npos) {
        return text + "; script-src 'self'" + extra;
    }
    // Sources go at the end of the first script-src directive: "script-src 'self'; img-src *" with
    // {"'sha256-a'"} becomes "script-src 'self' 'sha256-a'; img-src *".
    auto end = text.find(';', at);
    if (end == std::string::npos) {
        end = text.size();
    }
    text.insert(end, extra);
    return text;
}

std::string insert_csp_meta(std::string_view html, std::string_view csp) {
    std::string meta = "<meta http-equiv=\"Content-Security-Policy\" content=\"" +
                       html_attribute_escape(csp) + "\">";
    std::string text(html);
    // The search runs on a lowercase copy so that "<HEAD" matches too; tolower maps byte to byte,
    // so its offsets match the original.
    std::string low = lower(text);
    auto head = low.find("<head");
    if (head != std::string::npos) {
        // The meta goes right after the closing bracket of the first "<head" tag.
        auto close = low.find('>', head);
        if (close != std::string::npos) {
            return text.insert(close + 1, meta);
        }
    }
    auto root = low.find("<html");
    auto at = root == std::string::npos ? std::string::npos : low.find('>', root);
    // Without a "<head", a new head goes after the "<html" tag, or at offset 0 when there is no
    // "<html" either.
    std::size_t pos = at == std::string::npos ? 0 : at + 1;
    return text.insert(pos, "<head>" + meta + "</head>");
}

}  // namespace orvik::fw
