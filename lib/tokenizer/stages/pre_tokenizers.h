// Pre-tokenizers of tokenizer.json: they cut normalized text into the pieces
// the model tokenizes one by one, and may transform those pieces.
//
// A pre-tokenizer only touches splits without an added token. Each one is
// immutable once built and may be used from many threads.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "lib/tokenizer/error.h"
#include "lib/tokenizer/normalized.h"
#include "lib/tokenizer/stages/normalizers.h"

namespace tok {

class PreTokenizer {
 public:
  virtual ~PreTokenizer() = default;
  virtual Result<void> pre_tokenize(Splits& splits) const = 0;
  // Whether the pre-tokenizer needs the original offsets of its pieces.
  virtual bool needs_origins() const { return false; }
};
using PreTokenizerPtr = std::shared_ptr<const PreTokenizer>;

enum class PrependScheme { Always, Never, First };

// The regular expression of GPT-2 style byte-level pre-tokenization.
inline constexpr const char* kByteLevelPattern =
    R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)";

PreTokenizerPtr byte_level_pre_tokenizer(bool add_prefix_space, bool use_regex);
Result<PreTokenizerPtr> split_pre_tokenizer(const Pattern& pattern, SplitBehavior behavior, bool invert);
PreTokenizerPtr whitespace_pre_tokenizer();
PreTokenizerPtr whitespace_split_pre_tokenizer();
PreTokenizerPtr metaspace_pre_tokenizer(char32_t replacement, PrependScheme scheme, bool split);
PreTokenizerPtr digits_pre_tokenizer(bool individual_digits);
PreTokenizerPtr punctuation_pre_tokenizer(SplitBehavior behavior);
PreTokenizerPtr bert_pre_tokenizer();
PreTokenizerPtr unicode_scripts_pre_tokenizer();
PreTokenizerPtr char_delimiter_pre_tokenizer(char32_t delimiter);
PreTokenizerPtr sequence_pre_tokenizer(std::vector<PreTokenizerPtr> items);

// The byte-level alphabet: byte b is shown as this code point.
char32_t byte_to_char(uint8_t b);
// The byte a byte-level code point stands for, or -1.
int char_to_byte(char32_t c);

}  // namespace tok
