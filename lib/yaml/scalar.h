// The text rules of YAML scalars: null words, booleans, integers and floats
// of the core schema, with this system's differences (a leading-zero integer
// is text, base-2 integers are accepted, only finite floats and the .inf/.nan
// spellings count), and the typing of a plain scalar without a tag.
//
// Also the description of a node in "invalid type" messages ("unit value",
// "integer `5`", "string \"x\"", "sequence", ...). All functions are pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace yaml {

using uint128 = unsigned __int128;
using int128 = __int128;

// "~", "null", "Null", "NULL" exactly.
bool is_yaml_null_word(std::string_view text);
// "true", "True", "TRUE" and "false", "False", "FALSE"; nothing else.
std::optional<bool> parse_yaml_bool(std::string_view text);
// After one optional sign: longer than one character, a leading 0, then only
// decimal digits ("007", "-00"). Such a text is never a number.
bool is_digits_but_not_number(std::string_view text);

// Digits in radix 2, 8, 10 or 16 (a-f in either case) with one optional
// leading "+" or "-" (a "-" only for the signed converter); empty text, a lone
// sign, a foreign digit or a value out of range give none.
std::optional<int64_t> parse_int64_radix(std::string_view text, int radix);
std::optional<int128> parse_int128_radix(std::string_view text, int radix);

// An unsigned integer: "+" allowed, 0x/0o/0b prefixes (lower case), the
// leading-zero rule, no "-".
std::optional<uint64_t> parse_yaml_unsigned_int(std::string_view text);
// A signed 64-bit integer: as above, plus "-" and the -0x/-0o/-0b forms.
std::optional<int64_t> parse_yaml_signed_int(std::string_view text);
// A finite float in decimal notation (integers included), or .inf/-.inf/.nan
// in their three capitalisations.
std::optional<double> parse_yaml_float(std::string_view text);

// What a scalar reads as when nothing says otherwise.
struct ScalarValue {
  enum class Kind : uint8_t { Null, Bool, Unsigned, Negative, Unsigned128, Negative128, Float, String };
  Kind kind = Kind::Null;
  bool boolean = false;
  uint64_t unsigned_value = 0;
  int64_t signed_value = 0;  // Negative: -2^63..0
  uint128 unsigned128 = 0;   // Unsigned128: beyond 64 bits
  int128 signed128 = 0;      // Negative128: beyond 64 bits
  double float_value = 0;
};

// The integer of a scalar text, tried as unsigned 64-bit, negative 64-bit,
// unsigned 128-bit and negative 128-bit, in this order.
std::optional<ScalarValue> parse_yaml_integer(std::string_view text);
// Null (empty text or a null word), boolean, integer, float (unless the
// leading-zero rule holds), else string.
ScalarValue type_plain_scalar(std::string_view text);

// "unit value", "boolean `true`", "integer `5`", "integer `N` as u128",
// "floating point `1.5`", "string \"x\"".
std::string describe(const ScalarValue& value, std::string_view text);

std::string to_string(uint128 v);
std::string to_string(int128 v);

}  // namespace yaml
