/*
 * Appends JSON tokens to a caller's string. Every function only appends, never clears and never
 * writes separators, so the caller places the commas, braces and brackets itself. Strings are
 * escaped byte by byte, integers go through std::to_chars, and doubles are rebuilt from their
 * shortest scientific form into plain or exponent notation.
 */
#include "core/json_writer.hpp"

#include <array>
#include <charconv>
#include <cmath>

namespace orvik::json_writer {

// Works on single bytes and checks no UTF-8. Every byte at or above 0x20, each byte of a multibyte
// sequence included, is copied unchanged.
void write_string(std::string& out, std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    out.push_back('"');
    for (const char c : text) {
        switch (c) {
            case '"':
                out.append("\\\"");
                break;
            case '\\':
                out.append("\\\\");
                break;
            case '\b':
                out.append("\\b");
                break;
            case '\t':
                out.append("\\t");
                break;
            case '\n':
                out.append("\\n");
                break;
            case '\f':
                out.append("\\f");
                break;
            case '\r':
                out.append("\\r");
                break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) {
                    out.append("\\u00");
                    out.push_back(hex[(static_cast<unsigned char>(c) >> 4) & 0xF]);
                    out.push_back(hex[static_cast<unsigned char>(c) & 0xF]);
                } else {
                    out.push_back(c);
                }
        }
    }
    out.push_back('"');
}

void write_u64(std::string& out, std::uint64_t value) {
    // 24 bytes hold the longest value, 20 digits, so to_chars cannot run out of room and
    // result.ptr always marks the end of the digits.
    std::array<char, 24> buf{};
    const auto result = std::to_chars(buf.data(), buf.data() + buf.size(), value);
    out.append(buf.data(), result.ptr);
}

void write_i64(std::string& out, std::int64_t value) {
    // The widest value, the minimum with its sign, takes 20 characters, which fits the 24 bytes.
    std::array<char, 24> buf{};
    const auto result = std::to_chars(buf.data(), buf.data() + buf.size(), value);
    out.append(buf.data(), result.ptr);
}

void write_f64(std::string& out, double value) {
    if (!std::isfinite(value)) {
        write_null(out);
        return;
    }
    // The sign is written first so that the code below works on the magnitude and negative zero
    // comes out as "-0.0".
    if (std::signbit(value)) {
        out.push_back('-');
        value = -value;
    }
    if (value == 0.0) {
        out.append("0.0");
        return;
    }
    // Shortest round-trip digits in scientific form: "d[.ddd]e[+-]XX".
    std::array<char, 32> buf{};
    const auto result =
        std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::scientific);
    const std::string_view sci(buf.data(), static_cast<std::size_t>(result.ptr - buf.data()));
    // Scientific output always has an exponent, so e_pos is always found.
    const auto e_pos = sci.find('e');
    std::array<char, 20> digit_buf{};
    std::size_t count = 0;
    // Collects the significant digits without the point. A shortest round-trip double has at most
    // 17 of them, so the 20-byte buffer is enough.
    for (const char c : sci.substr(0, e_pos)) {
        if (c != '.') {
            digit_buf[count++] = c;
        }
    }
    const std::string_view digits(digit_buf.data(), count);
    int exponent = 0;
    // Skips the 'e' and any '+', since from_chars does not accept a leading '+'. A '-' stays. For
    // example, "1.5e+02" leaves "02", which reads as 2.
    const auto exp_text = sci.substr(e_pos + (sci[e_pos + 1] == '+' ? 2 : 1));
    std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
    // Plain notation with the point after exponent+1 digits. For 150.0, "1.5e+02" gives digits
    // "15", exponent 2 and whole 3; count 2 is at most 3, so "15" plus one '0' plus ".0" gives
    // "150.0". For 123.45 the digits "12345" split as "123.45".
    if (exponent >= 0 && exponent <= 15) {
        const auto whole = static_cast<std::size_t>(exponent) + 1;
        if (count <= whole) {
            out.append(digits);
            out.append(whole - count, '0');
            out.append(".0");
        } else {
            out.append(digits.substr(0, whole));
            out.push_back('.');
            out.append(digits.substr(whole));
        }
    } else if (exponent < 0 && exponent >= -5) {
        out.append("0.");
        out.append(static_cast<std::size_t>(-exponent - 1), '0');
        out.append(digits);
    } else {
        out.push_back(digits[0]);
        if (count > 1) {
            out.push_back('.');
            out.append(digits.substr(1));
        }
        out.push_back('e');
        out.push_back(exponent < 0 ? '-' : '+');
        write_i64(out, exponent < 0 ? -exponent : exponent);
    }
}

void write_bool(std::string& out, bool value) {
    out.append(value ? "true" : "false");
}

void write_null(std::string& out) {
    out.append("null");
}

// Writes no comma before the key; the caller adds one between members.
void write_key(std::string& out, std::string_view key) {
    write_string(out, key);
    out.push_back(':');
}

}  // namespace orvik::json_writer
