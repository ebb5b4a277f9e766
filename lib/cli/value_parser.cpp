/*
 * Turns one command-line or environment value into a typed value, or returns a short lower-case
 * phrase saying why the text was refused. Unsigned integers, float syntax and ports are checked by
 * hand over ASCII digits. IP addresses are checked by `inet_pton`, and floats are converted by
 * `strtof` only after their grammar has passed. The function-form parsers are adapted into
 * `ValueParser` closures by `wrap`, which boxes the result in `std::any`, while the text, path and
 * boolean parsers are written directly as closures.
 */
#include "lib/cli/value_parser.h"

#include <arpa/inet.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include "lib/base/utf8.h"

namespace cli {
namespace {

// A plain range test on the char, so bytes above 0x7f, which are negative as char, are simply not
// digits.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Empty text returns false, so an empty port or digit run is refused by the same test as a stray
// character.
bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!is_digit(c)) return false;
  return true;
}

// The second argument must already be lower case, and only ASCII A–Z is folded. Lengths must
// match, so "infinit" does not match "infinity".
bool iequals(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

// [digits][.digits][(e|E)[+|-]digits] with at least one mantissa digit.
bool is_decimal_float(std::string_view s) {
  size_t i = 0;
  size_t int_digits = 0, frac_digits = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++int_digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i, ++frac_digits;
  }
  // Refuses "." and "e5", which have no mantissa digit, while "5." and ".5" pass.
  if (int_digits + frac_digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++exp_digits;
    // Refuses "1e" and "1e+".
    if (exp_digits == 0) return false;
  }
  // Anything left over fails, such as the second dot in "1.2.3", the "x" in "0x10" or a trailing
  // space.
  return i == s.size();
}

// No sign is allowed, so "+80" and "-1" are refused. The bound is checked after each digit, so `v`
// stays far below uint32 overflow, and "65536" fails at its last digit.
std::optional<uint16_t> parse_port(std::string_view s) {
  if (!all_digits(s)) return std::nullopt;
  uint32_t v = 0;
  for (char c : s) {
    v = v * 10 + static_cast<uint32_t>(c - '0');
    if (v > 65535) return std::nullopt;
  }
  return static_cast<uint16_t>(v);
}

// Adapts a function-form parser into a `ValueParser`. `T` is deduced from the parser's return
// type, and the error phrase is passed through unchanged.
template <class T>
ValueParser wrap(std::expected<T, std::string> (*parse)(std::string_view)) {
  return [parse](std::string_view s) -> std::expected<std::any, std::string> {
    auto v = parse(s);
    if (!v) return std::unexpected(std::move(v.error()));
    return std::any(std::move(*v));
  };
}

}  // namespace

std::expected<uint64_t, std::string> parse_unsigned_size(std::string_view s) {
  if (s.empty()) return std::unexpected("cannot parse integer from empty string");
  // A lone "+" leaves an empty digit string, which `all_digits` rejects with the digit error
  // rather than the empty-string one.
  std::string_view digits = s.front() == '+' ? s.substr(1) : s;
  if (!all_digits(digits)) return std::unexpected("invalid digit found in string");
  uint64_t v = 0;
  for (char c : digits) {
    uint64_t d = static_cast<uint64_t>(c - '0');
    // This tests whether v*10+d would exceed UINT64_MAX without computing it. For
    // v=1844674407370955161, d=5 gives a bound (MAX-5)/10 equal to v, so UINT64_MAX itself parses,
    // while d=6 gives a bound one lower, so the overflow error is returned.
    if (v > (UINT64_MAX - d) / 10) return std::unexpected("number too large to fit in target type");
    v = v * 10 + d;
  }
  return v;
}

std::expected<float, std::string> parse_float32(std::string_view s) {
  if (s.empty()) return std::unexpected("cannot parse float from empty string");
  std::string_view body = s;
  bool negative = false;
  // The sign is stripped only so the words "inf", "infinity" and "nan" can be matched; `strtof`
  // later reads the sign from the original text.
  if (body.front() == '+' || body.front() == '-') {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  if (iequals(body, "inf") || iequals(body, "infinity")) {
    return negative ? -INFINITY : INFINITY;
  }
  if (iequals(body, "nan")) return negative ? -NAN : NAN;
  // `body` has no sign, so a second sign as in "+-1" or "--1" fails here.
  if (!is_decimal_float(body)) return std::unexpected("invalid float literal");
  // The grammar is checked above, so strtof sees plain decimal text only and
  // rounds it correctly; overflow gives the infinity of the right sign.
  std::string copy(s);
  // `strtof` needs a NUL-terminated string, which a `string_view` need not be, hence the copy. It
  // includes the original sign, so `strtof` applies it.
  return std::strtof(copy.c_str(), nullptr);
}

// The scope id is written only when it is nonzero, so a zero scope produces no "%" suffix.
std::string SocketAddress::to_string() const {
  std::string out;
  if (v6) {
    out += '[';
    out += ip;
    if (scope_id != 0) out += "%" + std::to_string(scope_id);
    out += ']';
  } else {
    out += ip;
  }
  out += ':';
  out += std::to_string(port);
  return out;
}

std::expected<SocketAddress, std::string> parse_socket_address(std::string_view s) {
  const std::string bad = "invalid socket address syntax";
  SocketAddress addr;
  std::string_view port_text;
  if (!s.empty() && s.front() == '[') {
    size_t close = s.find(']');
    // A ':' must come straight after ']', so "[::1]", "[::1]:" without digits fails later, and
    // "[::1]8080" fails here.
    if (close == std::string_view::npos || close + 1 >= s.size() || s[close + 1] != ':') {
      return std::unexpected(bad);
    }
    std::string_view inside = s.substr(1, close - 1);
    size_t pct = inside.find('%');
    if (pct != std::string_view::npos) {
      std::string_view scope = inside.substr(pct + 1);
      auto v = parse_unsigned_size(scope);
      // `parse_unsigned_size` would accept "+2", so the sign is refused explicitly. A value above
      // UINT32_MAX is refused, and an empty scope as in "[::1%]" fails too.
      if (scope.empty() || scope.front() == '+' || !v || *v > UINT32_MAX) return std::unexpected(bad);
      addr.scope_id = static_cast<uint32_t>(*v);
      inside = inside.substr(0, pct);
    }
    addr.v6 = true;
    addr.ip = std::string(inside);
    in6_addr buf{};
    if (inet_pton(AF_INET6, addr.ip.c_str(), &buf) != 1) return std::unexpected(bad);
    // The offset close+2 skips the "]:" pair.
    port_text = s.substr(close + 2);
  } else {
    // The last colon splits host from port, so in "::1:8080" the host "::1" is then refused as
    // IPv4.
    size_t colon = s.rfind(':');
    if (colon == std::string_view::npos) return std::unexpected(bad);
    addr.ip = std::string(s.substr(0, colon));
    in_addr buf{};
    if (inet_pton(AF_INET, addr.ip.c_str(), &buf) != 1) return std::unexpected(bad);
    port_text = s.substr(colon + 1);
  }
  auto port = parse_port(port_text);
  if (!port) return std::unexpected(bad);
  addr.port = *port;
  return addr;
}

ValueParser raw_text() {
  // No check at all: every byte sequence is accepted.
  return [](std::string_view s) -> std::expected<std::any, std::string> { return std::any(std::string(s)); };
}

ValueParser text() {
  return [](std::string_view s) -> std::expected<std::any, std::string> {
    if (!base::is_valid_utf8(s)) return std::unexpected("the value is not valid UTF-8");
    return std::any(std::string(s));
  };
}

ValueParser path() {
  return [](std::string_view s) -> std::expected<std::any, std::string> {
    return std::any(std::filesystem::path(std::string(s)));
  };
}

// These three share one adapter; their error phrases come from the function forms above.
ValueParser unsigned_size() { return wrap(&parse_unsigned_size); }
ValueParser float32() { return wrap(&parse_float32); }
ValueParser socket_address() { return wrap(&parse_socket_address); }

// Case-sensitive and exact, with no trimming, so "True", "1" and " true" are refused.
ValueParser boolean() {
  return [](std::string_view s) -> std::expected<std::any, std::string> {
    if (s == "true") return std::any(true);
    if (s == "false") return std::any(false);
    return std::unexpected("expected 'true' or 'false'");
  };
}

}  // namespace cli
