// Regular expressions of tokenizer.json patterns, on Oniguruma (Ruby syntax,
// UTF-8), and the split patterns built on them.
//
// A `Regex` is immutable after compilation and may be searched from many
// threads at once (each thread keeps its own match region).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/tokenizer/error.h"

namespace tok {

// One range of a text cut by a pattern: either a match or the text between
// matches. Offsets are bytes.
struct PatternSpan {
  uint32_t begin;
  uint32_t end;
  bool is_match;
};

class Regex {
 public:
  // Compiles `pattern`; the error names the pattern and Oniguruma's reason.
  static Result<Regex> compile(std::string_view pattern);
  // A regex matching `literal` exactly (meta characters escaped).
  static Result<Regex> literal(std::string_view literal);

  // Appends the non-overlapping matches of the whole text, left to right, as
  // [begin, end) pairs. An empty match right where the previous match ended
  // is skipped by advancing one character (so the scan always terminates).
  Result<void> find_all(std::string_view text, std::vector<std::pair<uint32_t, uint32_t>>& out) const;

  const std::string& pattern() const { return pattern_; }

 private:
  struct Compiled;
  std::shared_ptr<const Compiled> re_;
  std::string pattern_;
};

// Cuts `text` into alternating non-match and match spans, as split patterns
// do: an empty text gives one empty non-match span.
Result<void> regex_spans(const Regex& re, std::string_view text, std::vector<PatternSpan>& out);

// The same for a literal string (fast path of `Regex::literal`); `literal`
// is not empty.
void literal_spans(std::string_view literal, std::string_view text, std::vector<PatternSpan>& out);

// Every character for which `pred` holds is a match of its own.
template <class Pred>
void char_spans(std::string_view text, Pred&& pred, std::vector<PatternSpan>& out);

}  // namespace tok

#include "lib/tokenizer/unicode.h"

namespace tok {

template <class Pred>
void char_spans(std::string_view text, Pred&& pred, std::vector<PatternSpan>& out) {
  if (text.empty()) {
    out.push_back({0, 0, false});
    return;
  }
  uint32_t last = 0;
  size_t i = 0;
  while (i < text.size()) {
    size_t start = i;
    char32_t c = uni::next_char(text, i);
    if (pred(c)) {
      if (last < start) out.push_back({last, static_cast<uint32_t>(start), false});
      out.push_back({static_cast<uint32_t>(start), static_cast<uint32_t>(i), true});
      last = static_cast<uint32_t>(i);
    }
  }
  if (last < text.size()) out.push_back({last, static_cast<uint32_t>(text.size()), false});
}

}  // namespace tok
