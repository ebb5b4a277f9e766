// Value parsers: turn the text of one command-line or environment value into a
// typed value, or say in one phrase why the text is not acceptable.
//
// A parser returns the value wrapped in `std::any`; `Matches` hands it back
// typed. The phrases are shown after "invalid value '...' for '...': " in a
// parse error, so they start in lower case and carry no final full stop.
// Parsers are plain functions of their input: safe to share between threads.
#pragma once

#include <any>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace cli {

using ValueParser = std::function<std::expected<std::any, std::string>(std::string_view)>;

// Any bytes, kept as they are, as std::string. For paths and other values the
// operating system passes through untouched.
ValueParser raw_text();
// Valid UTF-8 text as std::string.
ValueParser text();
// A path as std::filesystem::path (any bytes).
ValueParser path();
// Decimal digits with an optional leading "+", as uint64_t.
ValueParser unsigned_size();
// Decimal float syntax (sign, digits, fraction, exponent, "inf", "infinity",
// "nan" in any case) as float; values beyond float's range become infinities.
ValueParser float32();
// Exactly "true" or "false", as bool.
ValueParser boolean();

// An IP socket address: "a.b.c.d:port" or "[ipv6]:port" (an IPv6 address may
// carry a numeric scope id, "[fe80::1%2]:80"). Host names are not accepted.
struct SocketAddress {
  bool v6 = false;
  std::string ip;  // as written, without brackets or scope id
  uint32_t scope_id = 0;
  uint16_t port = 0;
  // "127.0.0.1:8080", "[::1]:8080", "[fe80::1%2]:80"
  std::string to_string() const;
  friend bool operator==(const SocketAddress&, const SocketAddress&) = default;
};
ValueParser socket_address();

// The function form of the parsers above, for callers that parse text
// themselves (and for tests).
std::expected<uint64_t, std::string> parse_unsigned_size(std::string_view s);
std::expected<float, std::string> parse_float32(std::string_view s);
std::expected<SocketAddress, std::string> parse_socket_address(std::string_view s);

}  // namespace cli
