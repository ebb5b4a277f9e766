// Display forms that the system's messages share.
//
// Many messages embed values in a fixed notation: quoted and escaped strings,
// lists such as ["a", "b"], shapes such as [1, -1], floats in their shortest
// round-trip spelling, and optional values as Some(x) / None. These helpers are
// the one place those spellings are made; components never re-create them.
// All functions are pure and thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace base {

// Quoted and escaped: "a\"b\n" with \t \r \n \\ \" \0 and \u{..} for
// non-printable and combining characters. Invalid UTF-8 bytes are shown as
// \x.. escapes.
std::string quoted(std::string_view s);
void append_quoted(std::string& out, std::string_view s);

// Values of outside input shown in a message (an offending scalar, an
// unknown name) are cut to their first kShownValueBytes bytes, so that a huge
// value gives a one-line message. `shown_prefix` ends on a character boundary;
// `cut_note` is "" for a whole value and "... (N bytes)" for a cut one.
inline constexpr size_t kShownValueBytes = 64;
std::string_view shown_prefix(std::string_view s);
std::string cut_note(std::string_view s);
// quoted(shown_prefix(s)) + cut_note(s).
std::string quoted_prefix(std::string_view s);

// ["a", "b"]: each element quoted.
std::string quoted_list(std::span<const std::string> items);
std::string quoted_list(std::span<const std::string_view> items);

// [1, -1]: integers joined by ", " in brackets.
std::string int_list(std::span<const int64_t> values);
std::string int_list(std::span<const uint64_t> values);
std::string int_list(std::span<const uint32_t> values);
std::string int_list(std::span<const int32_t> values);

// Shortest digits that read back to the same value. `digits` holds no sign and
// no leading zeros ("0" for zero); the value is 0.digits * 10^exponent10.
struct ShortestDecimal {
  bool negative = false;
  std::string digits;
  int exponent10 = 0;  // position of the decimal point relative to digits[0]
};
ShortestDecimal shortest_decimal(double v);
ShortestDecimal shortest_decimal(float v);

// Plain decimal without exponent; whole numbers keep ".0" ("1.0", "0.1",
// "100000000000000000000.0"); "NaN", "inf", "-inf" for the non-finite.
std::string float_debug_plain(double v);
// Debug form: like float_debug_plain, but values with magnitude >= 1e16 or
// below 1e-4 (and not zero) use an exponent: "1e16", "1.5e-5".
std::string float_debug(double v);
std::string float_debug(float v);
// Display form: plain decimal, whole numbers without ".0" ("1", "0.5").
std::string float_display(double v);
std::string float_display(float v);

// Some(x) / None, with x already spelled by the caller.
std::string some_or_none(const std::optional<std::string>& v);
template <class T, class F>
std::string option_debug(const std::optional<T>& v, F&& spell) {
  return v ? "Some(" + spell(*v) + ")" : std::string("None");
}

// Joins texts with a separator.
std::string join(std::span<const std::string> items, std::string_view sep);

}  // namespace base
