/*
 * Turns a text into a normalized absolute URL. The text is cleaned first: leading and trailing
 * control characters and spaces are trimmed, then inner tabs and newlines are dropped. Boost.URL
 * then parses the result as a URI, and the URL is re-serialized with only its scheme lowered.
 */
#include "framework/url.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

namespace orvik::fw {

namespace {

bool is_c0_control_or_space(char c) {
    // Covers bytes 0x00 to 0x20, space included. The unsigned cast keeps bytes 0x80 and above,
    // such as UTF-8 lead bytes, from comparing as negative and being trimmed.
    return static_cast<unsigned char>(c) <= 0x20;
}

bool is_tab_or_newline(char c) {
    return c == '\t' || c == '\n' || c == '\r';
}

char ascii_lower(char c) {
    // Only ASCII A to Z change. Other bytes pass through, so the result does not depend on the
    // locale.
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// The input as a URL parser of the web sees it: trimmed, without tabs and newlines.
std::string clean_input(std::string_view input) {
    while (!input.empty() && is_c0_control_or_space(input.front())) {
        input.remove_prefix(1);
    }
    while (!input.empty() && is_c0_control_or_space(input.back())) {
        input.remove_suffix(1);
    }
    std::string out;
    out.reserve(input.size());
    for (char c : input) {
        if (!is_tab_or_newline(c)) {
            out += c;
        }
    }
    return out;
}

}  // namespace

std::optional<std::string> parse_url(std::string_view input) {
    const std::string text = clean_input(input);
    // parse_uri needs a scheme, so a relative reference such as "/x" fails here and yields
    // nullopt.
    const auto parsed = boost::urls::parse_uri(text);
    if (!parsed) {
        return std::nullopt;
    }
    boost::urls::url url(*parsed);
    std::string scheme(url.scheme());
    for (char& c : scheme) {
        c = ascii_lower(c);
    }
    url.set_scheme(scheme);
    return std::string(url.buffer());
}

}  // namespace orvik::fw
