/*
 * Decides what YAML scalar text means: null word, boolean, integer in one of four width-and-sign
 * kinds, finite float, or plain text. Every integer form ends in digits_value, a checked
 * accumulator. It is reached through unsigned_int and negative_int, which handle the 0x/0o/0b
 * prefixes, or through radix_value, which takes only a sign. Float text must pass
 * decimal_float_syntax before std::from_chars converts it. type_plain_scalar chains these checks
 * in a fixed order, and describe turns its result into the words used in type errors.
 */
#include "lib/yaml/scalar.h"

#include "lib/base/display.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace yaml {

namespace {

// Letters give 10 to 35 in either case; any other character gives 99, which fails the caller's d
// >= radix test for every radix up to 36.
int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

// The standard traits know nothing of 128-bit integers in strict C++ mode.
template <class T>
struct IntLimits;
template <>
struct IntLimits<uint64_t> {
  static constexpr bool is_signed = false;
  static constexpr uint64_t min = 0, max = std::numeric_limits<uint64_t>::max();
};
template <>
struct IntLimits<int64_t> {
  static constexpr bool is_signed = true;
  static constexpr int64_t min = std::numeric_limits<int64_t>::min(), max = std::numeric_limits<int64_t>::max();
};
template <>
struct IntLimits<uint128> {
  static constexpr bool is_signed = false;
  static constexpr uint128 min = 0, max = ~static_cast<uint128>(0);
};
template <>
struct IntLimits<int128> {
  static constexpr bool is_signed = true;
  // Shifting all-ones right by one clears only the top bit, giving 2^127 - 1; min is then built as
  // -max - 1 because +2^127 has no int128 form.
  static constexpr int128 max = static_cast<int128>(~static_cast<uint128>(0) >> 1);
  static constexpr int128 min = -max - 1;
};

// Digits only, no sign. A negative result is accumulated downwards so that
// the smallest value of a signed type is reachable.
template <class T>
std::optional<T> digits_value(std::string_view digits, int radix, bool negative) {
  using L = IntLimits<T>;
  if (digits.empty()) return std::nullopt;
  if (negative && !L::is_signed) return std::nullopt;
  T value = 0;
  const T r = static_cast<T>(radix);
  for (char c : digits) {
    int d = digit_value(c);
    if (d >= radix) return std::nullopt;
    const T td = static_cast<T>(d);
    if (negative) {
      // Truncating division rounds the negative bound toward zero, which makes the test exact. For
      // int64_t in radix 10 with value -922337203685477580, digit 8 passes and lands on the
      // minimum, while digit 9 fails since (min + 9) / 10 is -922337203685477579.
      if (value < (L::min + td) / r) return std::nullopt;
      value = value * r - td;
    } else {
      if (value > (L::max - td) / r) return std::nullopt;
      value = value * r + td;
    }
  }
  return value;
}

// One optional sign, then digits ("-" only when T is signed).
template <class T>
std::optional<T> radix_value(std::string_view text, int radix) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  return digits_value<T>(text, radix, negative);
}

bool starts_with_sign(std::string_view s) { return !s.empty() && (s[0] == '+' || s[0] == '-'); }

struct Prefix {
  std::string_view text;
  int radix;
};
constexpr Prefix kPrefixes[] = {{"0x", 16}, {"0o", 8}, {"0b", 2}};

template <class T>
std::optional<T> unsigned_int(std::string_view text) {
  std::string_view u = text.starts_with('+') ? text.substr(1) : text;
  for (const Prefix& p : kPrefixes) {
    if (!u.starts_with(p.text)) continue;
    std::string_view rest = u.substr(2);
    if (starts_with_sign(rest)) return std::nullopt;
    if (auto v = digits_value<T>(rest, p.radix, false)) return v;
  }
  if (starts_with_sign(u)) return std::nullopt;
  // Given the text with its "+", which the test strips itself, so "+007" is refused like "007";
  // "0" and "+0" are not caught.
  if (is_digits_but_not_number(text)) return std::nullopt;
  return digits_value<T>(u, 10, false);
}

// The "-"-prefixed radix forms and decimal with an optional sign, under the
// leading-zero rule.
template <class T>
std::optional<T> negative_int(std::string_view text) {
  // substr(3) drops the "-" and the two prefix characters; accumulating downwards lets
  // "-0x8000000000000000" reach the int64_t minimum.
  for (const Prefix& p : kPrefixes) {
    if (!text.starts_with('-') || !text.substr(1).starts_with(p.text)) continue;
    if (auto v = digits_value<T>(text.substr(3), p.radix, true)) return v;
  }
  if (is_digits_but_not_number(text)) return std::nullopt;
  // In parse_yaml_integer this runs only after the unsigned parse of the same width has failed, so
  // text without a "-" fails here too, while "-0" gives 0.
  return radix_value<T>(text, 10);
}

bool all_digits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Decimal floating-point syntax: digits with an optional point and fraction
// (digits on at least one side), then an optional exponent with its own
// optional sign. `negative` reports a leading "-".
bool decimal_float_syntax(std::string_view s, bool& negative, int64_t& leading_power) {
  negative = false;
  if (!s.empty() && s[0] == '-') {
    negative = true;
    s.remove_prefix(1);
  }
  size_t i = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  std::string_view int_part = s.substr(0, i);
  std::string_view frac_part;
  if (i < s.size() && s[i] == '.') {
    size_t j = i + 1;
    while (j < s.size() && s[j] >= '0' && s[j] <= '9') ++j;
    frac_part = s.substr(i + 1, j - i - 1);
    i = j;
  }
  if (int_part.empty() && frac_part.empty()) return false;
  int64_t exponent = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool exp_negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
      exp_negative = s[i] == '-';
      ++i;
    }
    std::string_view exp_digits = s.substr(i);
    if (exp_digits.empty() || !all_digits(exp_digits)) return false;
    // Each step is capped at 10^9 so a long run of exponent digits cannot overflow int64_t; the
    // cap lies far beyond any exponent a double reaches, so leading_power keeps its sign.
    for (char c : exp_digits) exponent = std::min<int64_t>(exponent * 10 + (c - '0'), 1'000'000'000);
    if (exp_negative) exponent = -exponent;
    i = s.size();
  }
  if (i != s.size()) return false;
  // Power of ten of the first non-zero digit, to tell underflow from overflow.
  leading_power = std::numeric_limits<int64_t>::min();
  for (size_t k = 0; k < int_part.size(); ++k) {
    if (int_part[k] != '0') {
      // For "123e5" this is 3 - 0 - 1 + 5 = 7; for "0.005e2" the fraction loop below gives -3 + 2
      // = -1.
      leading_power = static_cast<int64_t>(int_part.size() - k - 1) + exponent;
      return true;
    }
  }
  for (size_t k = 0; k < frac_part.size(); ++k) {
    if (frac_part[k] != '0') {
      leading_power = -static_cast<int64_t>(k + 1) + exponent;
      return true;
    }
  }
  return true;
}

template <class T>
std::string unsigned_text(T v) {
  // std::to_string has no 128-bit overloads, so digits come from repeated division by 10, each put
  // in front; zero is returned first because the loop would leave the string empty.
  if (v == 0) return "0";
  std::string out;
  while (v != 0) {
    out.insert(out.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  }
  return out;
}

}  // namespace

bool is_yaml_null_word(std::string_view text) {
  return text == "~" || text == "null" || text == "Null" || text == "NULL";
}

std::optional<bool> parse_yaml_bool(std::string_view text) {
  if (text == "true" || text == "True" || text == "TRUE") return true;
  if (text == "false" || text == "False" || text == "FALSE") return false;
  return std::nullopt;
}

// "007", "+00" and "-01" hold; "0", "-0", "0.5" and "00x" do not.
bool is_digits_but_not_number(std::string_view text) {
  if (starts_with_sign(text)) text.remove_prefix(1);
  return text.size() > 1 && text[0] == '0' && all_digits(text.substr(1));
}

std::optional<int64_t> parse_int64_radix(std::string_view text, int radix) {
  return radix_value<int64_t>(text, radix);
}

std::optional<int128> parse_int128_radix(std::string_view text, int radix) {
  return radix_value<int128>(text, radix);
}

std::optional<uint64_t> parse_yaml_unsigned_int(std::string_view text) { return unsigned_int<uint64_t>(text); }

std::optional<int64_t> parse_yaml_signed_int(std::string_view text) {
  std::string_view u = text;
  if (u.starts_with('+')) {
    u.remove_prefix(1);
    if (starts_with_sign(u)) return std::nullopt;
  }
  for (const Prefix& p : kPrefixes) {
    if (u.starts_with(p.text)) {
      std::string_view rest = u.substr(2);
      if (starts_with_sign(rest)) return std::nullopt;
      if (auto v = digits_value<int64_t>(rest, p.radix, false)) return v;
    }
    if (text.starts_with('-') && text.substr(1).starts_with(p.text)) {
      if (auto v = digits_value<int64_t>(text.substr(3), p.radix, true)) return v;
    }
  }
  if (is_digits_but_not_number(text)) return std::nullopt;
  return radix_value<int64_t>(u, 10);
}

std::optional<double> parse_yaml_float(std::string_view text) {
  std::string_view u = text;
  if (u.starts_with('+')) {
    u.remove_prefix(1);
    if (starts_with_sign(u)) return std::nullopt;
  }
  // Compared after the "+" is removed, so "+.inf" counts; "-.inf" and ".nan" are compared on the
  // whole text.
  if (u == ".inf" || u == ".Inf" || u == ".INF") return std::numeric_limits<double>::infinity();
  if (text == "-.inf" || text == "-.Inf" || text == "-.INF") return -std::numeric_limits<double>::infinity();
  if (text == ".nan" || text == ".NaN" || text == ".NAN") return std::numeric_limits<double>::quiet_NaN();
  bool negative = false;
  int64_t leading_power = 0;
  if (!decimal_float_syntax(u, negative, leading_power)) return std::nullopt;
  double value = 0;
  // u keeps a leading "-", which std::from_chars accepts; the syntax check above keeps it from
  // reading words such as "inf".
  auto [ptr, ec] = std::from_chars(u.data(), u.data() + u.size(), value, std::chars_format::general);
  if (ec == std::errc::result_out_of_range) {
    // Too small rounds to zero; too large is no float.
    if (leading_power >= 0) return std::nullopt;
    return negative ? -0.0 : 0.0;
  }
  if (ec != std::errc() || ptr != u.data() + u.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

std::optional<ScalarValue> parse_yaml_integer(std::string_view text) {
  ScalarValue v;
  // The order fixes the kind: a non-negative value that fits 64 bits is Unsigned, a negative one
  // down to -2^63 (or "-0") is Negative, and the 128-bit kinds come only after 64-bit overflow, as
  // with "18446744073709551616" becoming Unsigned128.
  if (auto u = unsigned_int<uint64_t>(text)) {
    v.kind = ScalarValue::Kind::Unsigned;
    v.unsigned_value = *u;
    return v;
  }
  if (auto n = negative_int<int64_t>(text)) {
    v.kind = ScalarValue::Kind::Negative;
    v.signed_value = *n;
    return v;
  }
  if (auto u = unsigned_int<uint128>(text)) {
    v.kind = ScalarValue::Kind::Unsigned128;
    v.unsigned128 = *u;
    return v;
  }
  if (auto n = negative_int<int128>(text)) {
    v.kind = ScalarValue::Kind::Negative128;
    v.signed128 = *n;
    return v;
  }
  return std::nullopt;
}

ScalarValue type_plain_scalar(std::string_view text) {
  ScalarValue v;
  if (text.empty() || is_yaml_null_word(text)) return v;
  if (auto b = parse_yaml_bool(text)) {
    v.kind = ScalarValue::Kind::Bool;
    v.boolean = *b;
    return v;
  }
  if (auto i = parse_yaml_integer(text)) return *i;
  // Decimal float syntax accepts plain digits, so without this guard "007" would read as the float
  // 7; here it stays a String. "007.5" is not caught and becomes a float.
  if (!is_digits_but_not_number(text)) {
    if (auto f = parse_yaml_float(text)) {
      v.kind = ScalarValue::Kind::Float;
      v.float_value = *f;
      return v;
    }
  }
  v.kind = ScalarValue::Kind::String;
  return v;
}

std::string describe(const ScalarValue& value, std::string_view text) {
  using K = ScalarValue::Kind;
  switch (value.kind) {
    case K::Null: return "unit value";
    case K::Bool: return value.boolean ? "boolean `true`" : "boolean `false`";
    case K::Unsigned: return "integer `" + std::to_string(value.unsigned_value) + "`";
    case K::Negative: return "integer `" + std::to_string(value.signed_value) + "`";
    case K::Unsigned128: return "integer `" + to_string(value.unsigned128) + "` as u128";
    case K::Negative128: return "integer `" + to_string(value.signed128) + "` as i128";
    case K::Float: return "floating point `" + base::float_debug_plain(value.float_value) + "`";
    case K::String: break;
  }
  return "string " + base::quoted_prefix(text);
}

std::string to_string(uint128 v) { return unsigned_text(v); }

std::string to_string(int128 v) {
  if (v >= 0) return unsigned_text(static_cast<uint128>(v));
  // The magnitude is 0 - v in unsigned arithmetic, which wraps and so is defined even for the
  // int128 minimum, whose signed negation would overflow.
  return "-" + unsigned_text(static_cast<uint128>(0) - static_cast<uint128>(v));
}

}  // namespace yaml
