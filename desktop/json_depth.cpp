#include "desktop/json_depth.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <limits>
#include <vector>

namespace orvik_desktop {
namespace {

using boost::system::error_code;

// Takes every event: only the parser's own checks decide whether a text is valid.
struct AnyEvent {
    static constexpr std::size_t max_object_size = std::numeric_limits<std::size_t>::max();
    static constexpr std::size_t max_array_size = std::numeric_limits<std::size_t>::max();
    static constexpr std::size_t max_key_size = std::numeric_limits<std::size_t>::max();
    static constexpr std::size_t max_string_size = std::numeric_limits<std::size_t>::max();

    bool on_document_begin(error_code&) { return true; }
    bool on_document_end(error_code&) { return true; }
    bool on_array_begin(error_code&) { return true; }
    bool on_array_end(std::size_t, error_code&) { return true; }
    bool on_object_begin(error_code&) { return true; }
    bool on_object_end(std::size_t, error_code&) { return true; }
    bool on_string_part(boost::json::string_view, std::size_t, error_code&) { return true; }
    bool on_string(boost::json::string_view, std::size_t, error_code&) { return true; }
    bool on_key_part(boost::json::string_view, std::size_t, error_code&) { return true; }
    bool on_key(boost::json::string_view, std::size_t, error_code&) { return true; }
    bool on_number_part(boost::json::string_view, error_code&) { return true; }
    bool on_int64(std::int64_t, boost::json::string_view, error_code&) { return true; }
    bool on_uint64(std::uint64_t, boost::json::string_view, error_code&) { return true; }
    bool on_double(double, boost::json::string_view, error_code&) { return true; }
    bool on_bool(bool, error_code&) { return true; }
    bool on_null(error_code&) { return true; }
    bool on_comment_part(boost::json::string_view, error_code&) { return true; }
    bool on_comment(boost::json::string_view, error_code&) { return true; }
};

bool is_whitespace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool opens(char c) {
    return c == '[' || c == '{';
}

std::size_t skip_whitespace(std::string_view text, std::size_t pos) {
    while (pos < text.size() && is_whitespace(text[pos])) {
        ++pos;
    }
    return pos;
}

// The position after the string that starts with the quotation mark at `pos`, or the
// end of the text when it is not closed.
std::size_t string_end(std::string_view text, std::size_t pos) {
    for (++pos; pos < text.size(); ++pos) {
        if (text[pos] == '\\') {
            ++pos;
        } else if (text[pos] == '"') {
            return pos + 1;
        }
    }
    return text.size();
}

// The position after the number or literal at `pos`: the run of bytes that may belong
// to one.
std::size_t bare_end(std::string_view text, std::size_t pos) {
    constexpr std::string_view bare = "0123456789+-.eEtruefalsn";
    while (pos < text.size() && bare.find(text[pos]) != std::string_view::npos) {
        ++pos;
    }
    return pos;
}

// Checks one array or object, however deeply nested, in a single pass. Strings,
// numbers and literals are single tokens that Boost.JSON's parser checks on their own.
class DeepValue {
  public:
    // The position after the valid array or object that opens at `pos`; absent when it
    // is not valid JSON.
    std::optional<std::size_t> end(std::string_view text, std::size_t pos) {
        open_.clear();
        expect_ = Expect::Value;
        while (true) {
            pos = skip_whitespace(text, pos);
            if (pos == text.size()) {
                return std::nullopt;
            }
            const auto next = step(text, pos);
            if (!next) {
                return std::nullopt;
            }
            pos = *next;
            if (open_.empty()) {
                return pos;
            }
        }
    }

  private:
    enum class Expect { Value, FirstValueOrEnd, Key, FirstKeyOrEnd, Colon, CommaOrEnd };

    // Takes the token at `pos`; the position after it, or absent when it is out of place.
    std::optional<std::size_t> step(std::string_view text, std::size_t pos) {
        const char c = text[pos];
        if (closes(c)) {
            open_.pop_back();
            expect_ = Expect::CommaOrEnd;
            return pos + 1;
        }
        switch (expect_) {
            case Expect::Value:
            case Expect::FirstValueOrEnd:
                return value(text, pos);
            case Expect::Key:
            case Expect::FirstKeyOrEnd:
                expect_ = Expect::Colon;
                return c == '"' ? token(text, pos, string_end(text, pos)) : std::nullopt;
            case Expect::Colon:
                expect_ = Expect::Value;
                return c == ':' ? std::optional(pos + 1) : std::nullopt;
            case Expect::CommaOrEnd:
                expect_ = open_.back() ? Expect::Key : Expect::Value;
                return c == ',' ? std::optional(pos + 1) : std::nullopt;
        }
        return std::nullopt;
    }

    // True when `c` closes the innermost open array or object here.
    bool closes(char c) const {
        if (open_.empty() || (c != ']' && c != '}')) {
            return false;
        }
        const bool in_object = open_.back();
        if (in_object != (c == '}')) {
            return false;
        }
        return expect_ == Expect::CommaOrEnd ||
               expect_ == (in_object ? Expect::FirstKeyOrEnd : Expect::FirstValueOrEnd);
    }

    std::optional<std::size_t> value(std::string_view text, std::size_t pos) {
        const char c = text[pos];
        if (opens(c)) {
            open_.push_back(c == '{');
            expect_ = c == '{' ? Expect::FirstKeyOrEnd : Expect::FirstValueOrEnd;
            return pos + 1;
        }
        expect_ = Expect::CommaOrEnd;
        return token(text, pos, c == '"' ? string_end(text, pos) : bare_end(text, pos));
    }

    // `end` when the bytes from `pos` to `end` are one valid JSON scalar.
    std::optional<std::size_t> token(std::string_view text, std::size_t pos, std::size_t end) {
        parser_.reset();
        error_code ec;
        const std::size_t used = parser_.write_some(false, text.data() + pos, end - pos, ec);
        if (ec || used != end - pos || !parser_.done()) {
            return std::nullopt;
        }
        return end;
    }

    std::vector<bool> open_;  // one entry per open array or object: true for an object
    Expect expect_ = Expect::Value;
    boost::json::basic_parser<AnyEvent> parser_{boost::json::parse_options{}};
};

}  // namespace

std::optional<std::string> without_deep_values(std::string_view text, std::size_t depth) {
    DeepValue deep;
    std::string out;
    out.reserve(text.size());
    std::size_t level = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const char c = text[pos];
        if (c == '"') {
            const std::size_t end = string_end(text, pos);
            out.append(text.substr(pos, end - pos));
            pos = end;
        } else if (opens(c) && level == depth) {
            const auto end = deep.end(text, pos);
            if (!end) {
                return std::nullopt;
            }
            out += " 0 ";
            pos = *end;
        } else {
            if (opens(c)) {
                ++level;
            } else if ((c == ']' || c == '}') && level > 0) {
                --level;
            }
            out += c;
            ++pos;
        }
    }
    return out;
}

}  // namespace orvik_desktop
