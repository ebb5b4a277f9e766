// Standard base64 (RFC 4648 alphabet with "+" and "/").
//
// Decoding is strict: the length is a multiple of four, "=" padding appears
// only at the end and only as much as the last group needs, the unused bits
// of the last symbol are zero, and no whitespace or line breaks are allowed.
// Pure functions, thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace base {

// The decoded bytes, or nothing when `text` is not canonical standard base64.
std::optional<std::vector<uint8_t>> base64_decode(std::string_view text);

std::string base64_encode(std::span<const uint8_t> bytes);

}  // namespace base
