// The message texts sent to the relay server and the reader of the messages it sends.
#include <boost/json/basic_parser_impl.hpp>
#include <cmath>
#include <limits>

#include "core/json_writer.hpp"
#include "core/relay.hpp"
#include "core/wall_clock.hpp"

namespace orvik::relay {

using boost::system::error_code;

// Builds {"type":"snapshot","v":1,"app":…,"sentAt":…,"data":…} by hand in fixed key order, with
// the snapshot's own object as data; the reserve is only an initial capacity.
std::string snapshot_text(std::string_view app, std::uint64_t sent_at, const Snapshot& snapshot) {
    std::string out;
    out.reserve(128);
    out += '{';
    json_writer::write_key(out, "type");
    json_writer::write_string(out, "snapshot");
    out += ',';
    json_writer::write_key(out, "v");
    json_writer::write_u64(out, 1);
    out += ',';
    json_writer::write_key(out, "app");
    json_writer::write_string(out, app);
    out += ',';
    json_writer::write_key(out, "sentAt");
    json_writer::write_u64(out, sent_at);
    out += ',';
    json_writer::write_key(out, "data");
    snapshot.serialize(out);
    out += '}';
    return out;
}

// Only type and app are written, with no version or time, unlike the snapshot envelope.
std::string idle_text(std::string_view app) {
    std::string out;
    out.reserve(128);
    out += '{';
    json_writer::write_key(out, "type");
    json_writer::write_string(out, "idle");
    out += ',';
    json_writer::write_key(out, "app");
    json_writer::write_string(out, app);
    out += '}';
    return out;
}

// Truncates 100-ns ticks to milliseconds, with 0 before 1970; epoch plus 12'345'678 ticks gives 1
// s and 234'567'800 ns, so 1234 ms.
std::uint64_t unix_millis_from_filetime(std::uint64_t filetime) {
    if (filetime < unix_epoch_as_filetime) {
        return 0;
    }
    const std::uint64_t since_epoch = filetime - unix_epoch_as_filetime;
    const std::uint64_t seconds = since_epoch / 10'000'000;
    const std::uint64_t nanos = (since_epoch % 10'000'000) * 100;
    return seconds * 1000 + nanos / 1'000'000;
}

std::uint64_t unix_millis() {
    return unix_millis_from_filetime(wall_clock_filetime());
}

namespace {

// Reads one JSON text with Boost.JSON's SAX parser and keeps just what a viewers
// message needs: every "type" and "n" member of a top-level object (duplicates
// counted), or the first two elements of a top-level array, with numbers' raw text.
class IncomingHandler {
  public:
    // No size limits apply in the handler; only max_depth in parse_incoming bounds the input.
    static constexpr std::size_t max_object_size = std::numeric_limits<std::size_t>::max();
    static constexpr std::size_t max_array_size = std::numeric_limits<std::size_t>::max();
    static constexpr std::size_t max_key_size = std::numeric_limits<std::size_t>::max();
    static constexpr std::size_t max_string_size = std::numeric_limits<std::size_t>::max();

    // The object form needs exactly one "type" (the string "viewers") and one "n"; the array form
    // needs exactly two elements. {"type":"viewers","n":3} and ["viewers",3] give 3, while a
    // repeated "n" or a third element gives nullopt.
    std::optional<std::uint32_t> result() const {
        if (top_ == Top::Object) {
            if (tags_ != 1 || !tag_ || *tag_ != "viewers" || ns_ != 1) {
                return std::nullopt;
            }
            return n_;
        }
        if (top_ == Top::Array) {
            if (elements_ < 1 || !tag_ || *tag_ != "viewers" || elements_ != 2) {
                return std::nullopt;
            }
            return n_;
        }
        return std::nullopt;
    }

    bool on_document_begin(error_code&) { return true; }
    bool on_document_end(error_code&) { return true; }
    bool on_array_begin(error_code&) { return open(Top::Array); }
    bool on_array_end(std::size_t, error_code&) { return close(); }
    bool on_object_begin(error_code&) { return open(Top::Object); }
    bool on_object_end(std::size_t, error_code&) { return close(); }
    bool on_string_part(boost::json::string_view s, std::size_t, error_code&) {
        text_.append(s.data(), s.size());
        return true;
    }
    // Strings may arrive in parts; the accumulated text is moved out on the final part, and
    // clear() returns the moved-from buffer to a known empty state.
    bool on_string(boost::json::string_view s, std::size_t, error_code&) {
        text_.append(s.data(), s.size());
        std::string value = std::move(text_);
        text_.clear();
        top_value(Kind::String, std::move(value));
        return true;
    }
    bool on_key_part(boost::json::string_view s, std::size_t, error_code&) {
        text_.append(s.data(), s.size());
        return true;
    }
    // Only depth-1 keys choose the slot for the next value; nested keys are gathered and
    // discarded.
    bool on_key(boost::json::string_view s, std::size_t, error_code&) {
        text_.append(s.data(), s.size());
        if (depth_ == 1) {
            slot_ = text_ == "type" ? Slot::Tag : text_ == "n" ? Slot::N : Slot::Other;
        }
        text_.clear();
        return true;
    }
    bool on_number_part(boost::json::string_view s, error_code&) {
        number_.append(s.data(), s.size());
        return true;
    }
    // The raw text is kept, so count_from judges the literal: 3.0 or 3e0 is not a count.
    bool on_int64(std::int64_t, boost::json::string_view s, error_code&) { return number(s); }
    bool on_uint64(std::uint64_t, boost::json::string_view s, error_code&) { return number(s); }
    bool on_double(double value, boost::json::string_view s, error_code& ec) {
        if (!std::isfinite(value)) {
            // Beyond the range of a 64-bit float.
            ec = boost::json::error::exponent_overflow;
            return false;
        }
        return number(s);
    }
    bool on_bool(bool, error_code&) {
        top_value(Kind::Other, {});
        return true;
    }
    bool on_null(error_code&) {
        top_value(Kind::Other, {});
        return true;
    }
    // Returning false ends the parse, so text with a comment yields no count.
    bool on_comment_part(boost::json::string_view, error_code&) { return false; }
    bool on_comment(boost::json::string_view, error_code&) { return false; }

  private:
    enum class Top { None, Object, Array, Scalar };
    enum class Slot { Tag, N, Other };
    enum class Kind { String, Number, Other };

    // A nested container counts as a value of the other kind at its place in the parent, so
    // {"n":[3]} leaves n_ empty.
    bool open(Top kind) {
        if (depth_ == 0) {
            top_ = kind;
        } else {
            top_value(Kind::Other, {});
        }
        ++depth_;
        return true;
    }
    bool close() {
        --depth_;
        return true;
    }
    bool number(boost::json::string_view s) {
        number_.append(s.data(), s.size());
        std::string text = std::move(number_);
        number_.clear();
        top_value(Kind::Number, std::move(text));
        return true;
    }

    // A value directly inside the top-level object or array (or the top value itself).
    void top_value(Kind kind, std::string value) {
        // A scalar document sets top_ to Scalar, for which result is nullopt; in an array the
        // element index picks the slot (0 type, 1 n), and in an object the last key does.
        if (depth_ == 0) {
            top_ = Top::Scalar;
            return;
        }
        if (depth_ != 1) {
            return;
        }
        if (top_ == Top::Array) {
            const std::size_t index = elements_++;
            slot_ = index == 0 ? Slot::Tag : index == 1 ? Slot::N : Slot::Other;
        }
        if (slot_ == Slot::Tag) {
            ++tags_;
            if (kind == Kind::String) {
                tag_ = std::move(value);
            } else {
                tag_.reset();
                bad_tag_ = true;
            }
        } else if (slot_ == Slot::N) {
            ++ns_;
            n_ = kind == Kind::Number ? count_from(value) : std::nullopt;
        }
        // bad_tag_ stays set, so a "type" that was once not a string keeps tag_ empty for the rest
        // of the document.
        if (bad_tag_) {
            tag_.reset();
        }
    }

    // A plain unsigned integer up to 4294967295: digits only, no sign, fraction or exponent.
    static std::optional<std::uint32_t> count_from(std::string_view text) {
        // Ten digits at most keep the sum within uint64 before the range check, so "4294967296" is
        // parsed and then rejected.
        if (text.empty() || text.size() > 10) {
            return std::nullopt;
        }
        std::uint64_t value = 0;
        for (const char c : text) {
            if (c < '0' || c > '9') {
                return std::nullopt;
            }
            value = value * 10 + static_cast<std::uint64_t>(c - '0');
        }
        if (value > std::numeric_limits<std::uint32_t>::max()) {
            return std::nullopt;
        }
        return static_cast<std::uint32_t>(value);
    }

    Top top_ = Top::None;
    std::size_t depth_ = 0;
    Slot slot_ = Slot::Other;
    std::string text_;
    std::string number_;
    std::size_t elements_ = 0;
    std::size_t tags_ = 0;
    bool bad_tag_ = false;
    std::optional<std::string> tag_;
    std::size_t ns_ = 0;
    std::optional<std::uint32_t> n_;
};

}  // namespace

std::optional<std::uint32_t> parse_incoming(std::string_view text) {
    boost::json::parse_options options;
    options.max_depth = 127;
    boost::json::basic_parser<IncomingHandler> parser(options);
    error_code ec;
    // more=false marks the text as complete; anything unconsumed, an error or an unfinished
    // document gives nullopt.
    const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
    if (ec || used != text.size() || !parser.done()) {
        return std::nullopt;
    }
    return parser.handler().result();
}

}  // namespace orvik::relay
