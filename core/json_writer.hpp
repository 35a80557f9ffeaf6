// Compact JSON text, appended to one growing string: no whitespace, only the
// escapes \" \\ \b \t \n \f \r and \u00XX below U+0020, shortest round-trip floats.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace orvik::json_writer {

void write_string(std::string& out, std::string_view text);
void write_u64(std::string& out, std::uint64_t value);
void write_i64(std::string& out, std::int64_t value);
// Finite values as shortest round-trip digits (plain notation for decimal exponents
// -5..15, otherwise d.ddde+NN), NaN and infinities as null.
void write_f64(std::string& out, double value);
void write_bool(std::string& out, bool value);
void write_null(std::string& out);
// Writes "key": as a member prefix.
void write_key(std::string& out, std::string_view key);

}  // namespace orvik::json_writer
