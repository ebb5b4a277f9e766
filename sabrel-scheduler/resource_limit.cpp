/*
 * Parses a limit text by trying forms in a fixed order: "auto" in any case, a plain integer
 * (optionally with '+') as bytes, a unitless decimal as a fraction in [0, 1], then a number
 * followed by one of six units. The first form that applies decides the result. Every error
 * carries the trimmed input and a reason, to which to_string appends the accepted forms.
 */
#include "sabrel-scheduler/resource_limit.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <optional>

#include "lib/base/display.h"
#include "lib/base/utf8.h"

namespace sabrel::scheduler {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Only ASCII letters are folded, and other bytes must match exactly.
bool equals_ignore_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Only ASCII digits pass, so empty text, signs and spaces give none. After that, from_chars
// rejects only values above the u64 maximum.
std::optional<uint64_t> parse_u64(std::string_view s) {
  if (s.empty()) return std::nullopt;
  for (char c : s) {
    if (!is_digit(c)) return std::nullopt;
  }
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// A plain decimal: optional sign, digits with an optional point ("5", "5.",
// ".5", "-0.25"). Texts reaching here hold no letters, so no exponents,
// infinities or NaN.
std::optional<double> parse_decimal(std::string_view s) {
  std::string_view body = s;
  bool negative = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  // Digits are counted on both sides of the point, so "5." and ".5" pass, "." has no digits and
  // "1.2.3" has two points.
  size_t digits = 0, points = 0;
  for (char c : body) {
    if (is_digit(c)) {
      ++digits;
    } else if (c == '.') {
      ++points;
    } else {
      return std::nullopt;
    }
  }
  if (digits == 0 || points > 1) return std::nullopt;
  double v = 0.0;
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), v, std::chars_format::fixed);
  if (end != body.data() + body.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) v = HUGE_VAL;  // only overflow is possible for a plain decimal
  else if (ec != std::errc()) return std::nullopt;
  return negative ? -v : v;
}

struct Unit {
  std::string_view name;
  uint64_t size;
};
constexpr Unit kUnits[] = {{"KB", 1000},    {"MB", 1000000},    {"GB", 1000000000},
                           {"KiB", 1024},   {"MiB", 1048576},   {"GiB", 1073741824}};

}  // namespace

std::string ResourceLimitParseError::to_string() const {
  // The reason, then what would be accepted instead.
  return fmt::format(
      "invalid resource limit {}: {}; use a byte count (for example 8589934592), a binary/decimal byte string (for "
      "example 8GiB or 8GB), a fraction in [0, 1] (for example 0.9), or \"auto\"",
      base::quoted(input), message);
}

std::expected<ResourceLimit, ResourceLimitParseError> parse_resource_limit(std::string_view text) {
  // Text that is not valid UTF-8 is used untouched, and its error echoes it as given.
  const std::string_view t = base::is_valid_utf8(text) ? base::trim_whitespace(text) : text;
  auto fail = [&](std::string message) {
    return std::unexpected(ResourceLimitParseError{std::string(t), std::move(message)});
  };
  if (equals_ignore_case(t, "auto")) return ResourceLimit::automatic();
  {
    std::string_view digits = t;
    if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
    // Integers are tried before fractions, so "0" and "1" mean 0 and 1 bytes, while "1.0" is the
    // fraction 1.
    if (auto n = parse_u64(digits)) return ResourceLimit::of_bytes(*n);
  }
  // The first ASCII letter splits the number from the unit. In "8 GiB" the space stays in the
  // number part, which then fails as a decimal.
  size_t letter = 0;
  while (letter < t.size() && !is_ascii_letter(t[letter])) ++letter;
  // "-0" misses the integer path but passes here as -0.0, which is not below 0.0. resolve_tier
  // then yields 0 bytes for it.
  if (letter == t.size()) {
    const auto v = parse_decimal(t);
    if (!v) return fail("the value is neither an integer byte count nor a numeric fraction");
    if (!std::isfinite(*v) || *v < 0.0 || *v > 1.0) {
      return fail("a unitless decimal is a fraction, but this value is outside [0, 1]");
    }
    // The value is in [0, 1], so narrowing to float cannot overflow and gives the nearest float.
    return ResourceLimit::of_fraction(static_cast<float>(*v));
  }
  const std::string_view number = t.substr(0, letter);
  const std::string_view unit_text = t.substr(letter);
  const Unit* unit = nullptr;
  for (const Unit& u : kUnits) {
    // No two unit names are equal ignoring case, so at most one matches: "kb" means 1000 and "kib"
    // means 1024.
    if (equals_ignore_case(unit_text, u.name)) unit = &u;
  }
  if (unit == nullptr) return fail(fmt::format("the unit {} is not supported", unit_text));

  bool integral = true;
  for (char c : number) integral = integral && is_digit(c);
  // Whole quantities are multiplied exactly in integers: "8GiB" gives 8 * 1073741824 = 8589934592.
  if (integral) {
    const auto q = parse_u64(number);
    if (!q) return fail(fmt::format("the integral byte quantity {} does not fit in u64", number));
    uint64_t bytes = 0;
    if (__builtin_mul_overflow(*q, unit->size, &bytes)) {
      return fail(fmt::format(
          "multiplying {} by the {} unit size ({} bytes) overflows u64; use a smaller byte quantity or a smaller unit",
          *q, unit_text, unit->size));
    }
    return ResourceLimit::of_bytes(bytes);
  }
  // A fractional quantity goes through double: "1.5KiB" gives 1536 and "0.5KB" gives 500.
  const auto v = parse_decimal(number);
  if (!v) return fail(fmt::format("the numeric part {} is not a valid non-negative number", number));
  const double product = *v * static_cast<double>(unit->size);
  // parse_decimal accepts a sign, so "-1GB" is rejected here. The 2^64 bound keeps the later cast
  // defined, and std::round cannot lift a product below 2^64 up to it.
  if ((*v < 0.0) || !std::isfinite(*v) || !std::isfinite(product) || product >= 18446744073709551616.0) {
    return fail("the byte quantity is negative, non-finite, or exceeds u64");
  }
  return ResourceLimit::of_bytes(static_cast<uint64_t>(std::round(product)));
}

}  // namespace sabrel::scheduler
