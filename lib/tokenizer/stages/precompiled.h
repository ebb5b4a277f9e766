// The SentencePiece precompiled character map: a double-array trie from
// UTF-8 sequences to replacement strings, as serialized in tokenizer.json's
// Precompiled normalizer. Immutable after parsing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/tokenizer/error.h"

namespace tok {

class PrecompiledCharsMap {
 public:
  // `blob`: little-endian u32 trie size in bytes, the trie units, then the
  // NUL-separated replacement strings.
  static Result<PrecompiledCharsMap> parse(std::string_view blob);

  // The replacement for the shortest prefix of `chunk` present in the map,
  // or nothing.
  std::optional<std::string_view> transform(std::string_view chunk) const;

 private:
  std::vector<uint32_t> units_;
  std::string normalized_;
};

}  // namespace tok
