// A configured memory limit of one tier (VRAM, host RAM, disk spill) and its
// text form: "auto", a byte count ("4096", "8GiB", "1.5kb") or a fraction of
// the tier's capacity ("0.25"). A unitless integer is always a byte count, so
// "1" is one byte, not the whole tier. Pure values and functions.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace sabrel::scheduler {

struct ResourceLimit {
  enum class Kind : uint8_t { Bytes, Fraction, Auto };
  Kind kind = Kind::Auto;
  uint64_t bytes = 0;    // Bytes
  float fraction = 0.0f;  // Fraction: valid when finite and in [0, 1]

  static ResourceLimit of_bytes(uint64_t n) { return {Kind::Bytes, n, 0.0f}; }
  static ResourceLimit of_fraction(float f) { return {Kind::Fraction, 0, f}; }
  static ResourceLimit automatic() { return {Kind::Auto, 0, 0.0f}; }

  friend bool operator==(const ResourceLimit& a, const ResourceLimit& b) {
    if (a.kind != b.kind) return false;
    if (a.kind == Kind::Bytes) return a.bytes == b.bytes;
    if (a.kind == Kind::Fraction) return a.fraction == b.fraction;
    return true;
  }
};

struct ResourceLimitParseError {
  std::string input;    // the trimmed text
  std::string message;  // what was wrong with it
  std::string to_string() const;
  friend bool operator==(const ResourceLimitParseError&, const ResourceLimitParseError&) = default;
};

std::expected<ResourceLimit, ResourceLimitParseError> parse_resource_limit(std::string_view text);

}  // namespace sabrel::scheduler
