/*
 * Decodes and encodes standard padded base64 using the alphabet string and a 256-entry reverse
 * table built from it at compile time; decoding accepts only canonical input, and encoding always
 * pads its output to a multiple of four characters.
 */
#include "lib/base/base64.h"

#include <array>

namespace base {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int8_t, 256> make_table() {
  std::array<int8_t, 256> t{};
  // Every byte outside the alphabet, '=' included, maps to -1, so a lookup below zero means the
  // input is refused.
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<uint8_t>(kAlphabet[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr auto kTable = make_table();

}  // namespace

std::optional<std::vector<uint8_t>> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  size_t padding = 0;
  // A nonempty length divisible by four is at least four, so text[size-2] exists; padding is only
  // ever counted at the end.
  if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  std::vector<uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    const size_t symbols = last ? 4 - padding : 4;
    uint32_t group = 0;
    for (size_t k = 0; k < 4; ++k) {
      const int8_t v = k < symbols ? kTable[static_cast<uint8_t>(text[i + k])] : 0;
      if (v < 0) return std::nullopt;
      group = (group << 6) | static_cast<uint32_t>(v);
    }
    // Example: "TQ==" has two symbols, group 0x4D0000, and decodes to the one byte 0x4D; "TR=="
    // leaves nonzero low bits and is refused.
    out.push_back(static_cast<uint8_t>(group >> 16));
    if (symbols >= 3) out.push_back(static_cast<uint8_t>(group >> 8));
    if (symbols == 4) out.push_back(static_cast<uint8_t>(group));
    // Canonical form: the bits below the last decoded byte are zero.
    if (symbols == 2 && (group & 0xFFFF) != 0) return std::nullopt;
    if (symbols == 3 && (group & 0xFF) != 0) return std::nullopt;
  }
  return out;
}

std::string base64_encode(std::span<const uint8_t> bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (size_t i = 0; i < bytes.size(); i += 3) {
    const size_t n = std::min<size_t>(3, bytes.size() - i);
    uint32_t group = static_cast<uint32_t>(bytes[i]) << 16;
    if (n > 1) group |= static_cast<uint32_t>(bytes[i + 1]) << 8;
    if (n > 2) group |= bytes[i + 2];
    out += kAlphabet[(group >> 18) & 63];
    out += kAlphabet[(group >> 12) & 63];
    out += n > 1 ? kAlphabet[(group >> 6) & 63] : '=';
    out += n > 2 ? kAlphabet[group & 63] : '=';
  }
  return out;
}

}  // namespace base
