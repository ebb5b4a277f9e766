// Normalizers of tokenizer.json: transformations of the input text applied
// before pre-tokenization (and to the content of normalized added tokens).
//
// Each normalizer is immutable once built and may be used from many threads.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/tokenizer/error.h"
#include "lib/tokenizer/normalized.h"
#include "lib/tokenizer/regex.h"

namespace tok {

class Normalizer {
 public:
  virtual ~Normalizer() = default;
  virtual Result<void> normalize(NormalizedString& s) const = 0;
};
using NormalizerPtr = std::shared_ptr<const Normalizer>;

// A pattern given either as a literal string or as a regular expression.
struct Pattern {
  enum class Kind { String, Regex } kind = Kind::String;
  std::string value;
};

// A compiled `Pattern`: literal strings are matched without the regex engine.
class PatternMatcher {
 public:
  static Result<PatternMatcher> make(const Pattern& p);
  Result<void> spans(std::string_view text, std::vector<PatternSpan>& out) const;
  // Replaces every match of the pattern in `text` with `content`.
  Result<std::string> replace_all(std::string_view text, std::string_view content) const;

 private:
  std::string literal_;
  std::optional<Regex> regex_;
};

enum class UnicodeForm { NFC, NFD, NFKC, NFKD };

struct BertNormalizerOptions {
  bool clean_text = true;
  bool handle_chinese_chars = true;
  std::optional<bool> strip_accents;  // unset: follows `lowercase`
  bool lowercase = true;
};

NormalizerPtr unicode_normalizer(UnicodeForm form);
NormalizerPtr lowercase_normalizer();
NormalizerPtr strip_normalizer(bool left, bool right);
NormalizerPtr strip_accents_normalizer();
Result<NormalizerPtr> replace_normalizer(const Pattern& pattern, std::string content);
NormalizerPtr prepend_normalizer(std::string prepend);
NormalizerPtr bert_normalizer(const BertNormalizerOptions& options);
// The SentencePiece character map: `charsmap` is the decoded binary blob.
Result<NormalizerPtr> precompiled_normalizer(std::string_view charsmap);
NormalizerPtr sequence_normalizer(std::vector<NormalizerPtr> normalizers);

}  // namespace tok
