/*
 * Parses the serialized map into a vector of 32-bit trie units and a block of replacement bytes,
 * then finds replacements by walking the trie one input byte at a time. parse must succeed before
 * transform has anything to find; a default map with no units makes transform return nothing. The
 * anonymous helpers decode the bit fields of a single unit and are used only by the walk.
 */
#include "lib/tokenizer/stages/precompiled.h"

#include <fmt/format.h>

#include "lib/base/utf8.h"

namespace tok {

namespace {

// As read here, bit 8 of a unit marks a leaf below it, the low 8 bits together with bit 31 form
// its label, and the bits from 10 upward give its offset.
bool has_leaf(uint32_t unit) { return ((unit >> 8) & 1) == 1; }
uint32_t value(uint32_t unit) { return unit & ((1u << 31) - 1); }
uint32_t label(uint32_t unit) { return unit & ((1u << 31) | 0xFF); }
// When bit 9 is set the shift is (1<<9)>>6 = 8, so the offset is scaled by 256; for example unit
// 0x600 gives 1<<8 = 256, while unit 0x400 gives 1.
size_t offset(uint32_t unit) { return static_cast<size_t>((unit >> 10) << ((unit & (1u << 9)) >> 6)); }

}  // namespace

Result<PrecompiledCharsMap> PrecompiledCharsMap::parse(std::string_view blob) {
  // At least the four-byte size header must be present.
  if (blob.size() < 4) return fail("precompiled charsmap is too short");
  auto u32_at = [&](size_t at) {
    return static_cast<uint32_t>(static_cast<unsigned char>(blob[at])) |
           static_cast<uint32_t>(static_cast<unsigned char>(blob[at + 1])) << 8 |
           static_cast<uint32_t>(static_cast<unsigned char>(blob[at + 2])) << 16 |
           static_cast<uint32_t>(static_cast<unsigned char>(blob[at + 3])) << 24;
  };
  size_t trie_size = u32_at(0);
  // Comparing against size minus 4 cannot wrap, because the size is at least 4 here, and it
  // rejects a declared size larger than what follows the header.
  if (trie_size > blob.size() - 4) {
    return fail(fmt::format("precompiled charsmap declares a trie of {} bytes but holds only {}", trie_size,
                            blob.size() - 4));
  }
  PrecompiledCharsMap map;
  map.units_.reserve(trie_size / 4);
  // Units are read little-endian; a trie size that is not a multiple of 4 leaves its last 1 to 3
  // bytes out of the units.
  for (size_t i = 0; i < trie_size / 4; ++i) map.units_.push_back(u32_at(4 + 4 * i));
  // For a 12-byte blob declaring a 4-byte trie, one unit comes from bytes 4 to 7 and the
  // replacements are bytes 8 to 11.
  map.normalized_.assign(blob.substr(4 + trie_size));
  if (!base::is_valid_utf8(map.normalized_)) return fail("precompiled charsmap replacements are not valid UTF-8");
  return map;
}

// Starts at the root's offset, XORs each byte into the node index and checks that the reached unit
// carries that byte as its label; the first unit with a leaf ends the walk, so the shortest
// matching prefix wins.
std::optional<std::string_view> PrecompiledCharsMap::transform(std::string_view chunk) const {
  if (units_.empty()) return std::nullopt;
  size_t node = offset(units_[0]);
  for (char ch : chunk) {
    auto c = static_cast<unsigned char>(ch);
    // A NUL byte ends the walk just as the end of the chunk does.
    if (c == 0) break;
    node ^= c;
    if (node >= units_.size()) return std::nullopt;
    uint32_t unit = units_[node];
    // Because label keeps bit 31, a unit with bit 31 set never matches any byte.
    if (label(unit) != c) return std::nullopt;
    node ^= offset(unit);
    if (has_leaf(unit)) {
      if (node >= units_.size()) return std::nullopt;
      size_t index = value(units_[node]);
      if (index >= normalized_.size()) return std::nullopt;
      // A replacement runs from its index to the next NUL, or to the end of the block when there
      // is none.
      size_t end = normalized_.find('\0', index);
      if (end == std::string::npos) end = normalized_.size();
      std::string_view out = std::string_view(normalized_).substr(index, end - index);
      // A replacement must start on a character boundary to be usable.
      if (!base::is_valid_utf8(out)) return std::nullopt;
      return out;
    }
  }
  return std::nullopt;
}

}  // namespace tok
