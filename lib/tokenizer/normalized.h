// Text as it flows through normalization and pre-tokenization.
//
// A `NormalizedString` is the current form of a stretch of the input. When
// `tracked` is set it also records, for each byte, the byte offset in the
// original input of the character it came from: pre-tokenizers that act only
// at the very start of the input (Metaspace's "first" scheme) need it. Only
// tokenizers with such a pre-tokenizer pay for tracking.
//
// A `Split` is one piece of the input after added-token extraction and
// pre-tokenization: either text still to be tokenized by the model, or an
// added token whose id is already known.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/tokenizer/regex.h"
#include "lib/tokenizer/unicode.h"

namespace tok {

struct NormalizedString {
  std::string text;
  std::vector<uint32_t> origin;  // one entry per byte of `text` when tracked
  bool tracked = false;

  // Original offset of the character at byte `pos`, or of the text's start
  // when `pos` is past the end. 0 when untracked.
  uint32_t origin_at(size_t pos) const {
    if (!tracked || origin.empty()) return start_origin;
    return pos < origin.size() ? origin[pos] : origin.back();
  }
  uint32_t start_origin = 0;  // origin of an empty tracked text

  NormalizedString slice(size_t begin, size_t end) const;
};

// Builds a new NormalizedString character by character.
class NormalizedBuilder {
 public:
  NormalizedBuilder(bool tracked, size_t reserve) {
    out_.tracked = tracked;
    out_.text.reserve(reserve);
    if (tracked) out_.origin.reserve(reserve);
  }
  void push(char32_t c, uint32_t origin) {
    size_t before = out_.text.size();
    uni::append_utf8(out_.text, c);
    if (out_.tracked) out_.origin.insert(out_.origin.end(), out_.text.size() - before, origin);
  }
  // Bytes that all come from one original character.
  void append(std::string_view bytes, uint32_t origin) {
    out_.text.append(bytes);
    if (out_.tracked) out_.origin.insert(out_.origin.end(), bytes.size(), origin);
  }
  // Bytes [begin, end) of `src`, keeping their origins.
  void copy(const NormalizedString& src, size_t begin, size_t end) {
    out_.text.append(src.text, begin, end - begin);
    if (out_.tracked) {
      if (src.tracked) {
        out_.origin.insert(out_.origin.end(), src.origin.begin() + begin, src.origin.begin() + end);
      } else {
        out_.origin.insert(out_.origin.end(), end - begin, 0);
      }
    }
  }
  // Lets `f` append bytes to the text; they all take `origin`.
  template <class F>
  void emit(uint32_t origin, F&& f) {
    size_t before = out_.text.size();
    f(out_.text);
    if (out_.tracked) out_.origin.insert(out_.origin.end(), out_.text.size() - before, origin);
  }
  const std::string& text() const { return out_.text; }
  NormalizedString take(uint32_t start_origin) {
    out_.start_origin = start_origin;
    return std::move(out_);
  }

 private:
  NormalizedString out_;
};

struct Split {
  NormalizedString normalized;
  std::optional<uint32_t> token;  // set for an added token matched in the input
};
using Splits = std::vector<Split>;

// How a split pattern's matches become pieces.
enum class SplitBehavior { Removed, Isolated, MergedWithPrevious, MergedWithNext, Contiguous };

// Cuts `s` by the spans of a pattern under `behavior`, appending the
// non-empty pieces to `out`.
void split_by_spans(const NormalizedString& s, const std::vector<PatternSpan>& spans, SplitBehavior behavior,
                    Splits& out);

}  // namespace tok
