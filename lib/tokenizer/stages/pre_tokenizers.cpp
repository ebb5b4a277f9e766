/*
 * Implements pre-tokenizers, which cut the normalized text of each split into smaller splits that
 * the model then tokenizes one by one. Every stage goes through split_each, which passes through
 * splits that already carry a token and drops empty pieces. Most stages build match spans and hand
 * them to split_by_spans with a SplitBehavior. ByteLevel also rewrites every byte as a character
 * from a fixed 256-entry alphabet, which char_to_byte inverts. SequencePreTokenizer runs stages in
 * order and reports needs_origins when any of them does.
 */
#include "lib/tokenizer/stages/pre_tokenizers.h"

#include <array>

namespace tok {

namespace {

// Runs `f(piece, out)` on every split that has no token yet; splits with a
// token pass through. `f` appends the pieces it makes (empty ones dropped).
template <class F>
Result<void> split_each(Splits& splits, F&& f) {
  Splits out;
  out.reserve(splits.size() * 2);
  for (auto& sp : splits) {
    if (sp.token) {
      out.push_back(std::move(sp));
      continue;
    }
    // before marks where this split's pieces start, so the compaction below touches only those
    // pieces. For example, pieces "a", "" and "b" become "a" and "b".
    size_t before = out.size();
    if (auto r = f(sp.normalized, out); !r) return r;
    // Drop empty pieces a transformation may have produced.
    size_t w = before;
    for (size_t i = before; i < out.size(); ++i) {
      if (!out[i].normalized.text.empty()) {
        if (w != i) out[w] = std::move(out[i]);
        ++w;
      }
    }
    out.resize(w);
  }
  // splits is replaced only after every split has been processed without error.
  splits = std::move(out);
  return {};
}

void prepend_text(NormalizedString& s, std::string_view text) {
  s.text.insert(0, text);
  if (s.tracked) s.origin.insert(s.origin.begin(), text.size(), s.origin_at(0));
}

struct ByteAlphabet {
  // to_char holds the character for each byte, and utf8 and utf8_len cache its UTF-8 encoding so
  // that mapping text never re-encodes.
  std::array<char32_t, 256> to_char{};
  std::array<std::array<char, 4>, 256> utf8{};
  std::array<uint8_t, 256> utf8_len{};
  ByteAlphabet() {
    char32_t next = 256;
    for (int b = 0; b < 256; ++b) {
      // Printable bytes (33..126, 161..172, 174..255) map to themselves. The remaining 68 bytes
      // take 256, 257 and so on in byte order, so byte 0 becomes 256 and the space byte 32 becomes
      // 288.
      bool printable = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174 && b <= 255);
      to_char[b] = printable ? static_cast<char32_t>(b) : next++;
      std::string s;
      uni::append_utf8(s, to_char[b]);
      utf8_len[b] = static_cast<uint8_t>(s.size());
      for (size_t k = 0; k < s.size(); ++k) utf8[b][k] = s[k];
    }
  }
};
const ByteAlphabet& alphabet() {
  // Built once on first use; C++ runs the initialization of a function-local static only once,
  // even with concurrent callers.
  static const ByteAlphabet a;
  return a;
}

class ByteLevelPreTokenizer final : public PreTokenizer {
 public:
  ByteLevelPreTokenizer(bool add_prefix_space, bool use_regex)
      : add_prefix_space_(add_prefix_space), use_regex_(use_regex) {
    if (use_regex_) regex_ = Regex::compile(kByteLevelPattern).value();
  }
  Result<void> pre_tokenize(Splits& splits) const override {
    // The first phase, prefix space and regex split, runs only if one of its flags is on. The byte
    // mapping below runs in every case.
    if (add_prefix_space_ || use_regex_) {
      std::vector<PatternSpan> spans;
      auto r = split_each(splits, [&](NormalizedString& s, Splits& out) -> Result<void> {
        // A space is prepended only when the piece does not already start with one.
        if (add_prefix_space_ && s.text.front() != ' ') prepend_text(s, " ");
        if (!use_regex_) {
          out.push_back(Split{std::move(s), std::nullopt});
          return {};
        }
        spans.clear();
        if (auto rr = regex_spans(*regex_, s.text, spans); !rr) return rr;
        split_by_spans(s, spans, SplitBehavior::Isolated, out);
        return {};
      });
      if (!r) return r;
    }
    const auto& a = alphabet();
    for (auto& sp : splits) {
      if (sp.token) continue;
      NormalizedString& s = sp.normalized;
      std::string mapped;
      mapped.reserve(s.text.size() * 2);
      // Each input byte is mapped separately, including each byte of a multi-byte character. For
      // example, a space becomes character 288 (U+0120), which is two UTF-8 bytes.
      for (char ch : s.text) {
        auto b = static_cast<uint8_t>(ch);
        mapped.append(a.utf8[b].data(), a.utf8_len[b]);
      }
      if (s.tracked) {
        std::vector<uint32_t> origin;
        origin.reserve(mapped.size());
        for (size_t i = 0; i < s.text.size(); ++i) {
          // Each input byte's origin is repeated once for every output byte it produced, so origin
          // stays as long as the new text.
          origin.insert(origin.end(), a.utf8_len[static_cast<uint8_t>(s.text[i])], s.origin[i]);
        }
        s.origin = std::move(origin);
      }
      s.text = std::move(mapped);
    }
    return {};
  }

 private:
  bool add_prefix_space_, use_regex_;
  std::optional<Regex> regex_;
};

class SplitPreTokenizer final : public PreTokenizer {
 public:
  SplitPreTokenizer(PatternMatcher m, SplitBehavior behavior, bool invert)
      : matcher_(std::move(m)), behavior_(behavior), invert_(invert) {}
  Result<void> pre_tokenize(Splits& splits) const override {
    std::vector<PatternSpan> spans;
    return split_each(splits, [&](NormalizedString& s, Splits& out) -> Result<void> {
      spans.clear();
      if (auto r = matcher_.spans(s.text, spans); !r) return r;
      // With invert the flags are flipped, so behavior is applied to the text between matches
      // instead of to the matches.
      if (invert_) {
        for (auto& sp : spans) sp.is_match = !sp.is_match;
      }
      split_by_spans(s, spans, behavior_, out);
      return {};
    });
  }

 private:
  PatternMatcher matcher_;
  SplitBehavior behavior_;
  bool invert_;
};

// Splits every piece wherever `pred` holds for a character.
template <class Pred>
class CharSplitPreTokenizer final : public PreTokenizer {
 public:
  CharSplitPreTokenizer(Pred pred, SplitBehavior behavior) : pred_(pred), behavior_(behavior) {}
  Result<void> pre_tokenize(Splits& splits) const override {
    std::vector<PatternSpan> spans;
    return split_each(splits, [&](NormalizedString& s, Splits& out) -> Result<void> {
      spans.clear();
      // char_spans marks the characters selected by pred_, which split_by_spans then treats like
      // pattern matches.
      char_spans(s.text, pred_, spans);
      split_by_spans(s, spans, behavior_, out);
      return {};
    });
  }

 private:
  Pred pred_;
  SplitBehavior behavior_;
};

template <class Pred>
PreTokenizerPtr char_split(Pred pred, SplitBehavior behavior) {
  return std::make_shared<CharSplitPreTokenizer<Pred>>(pred, behavior);
}

// Runs of word characters and runs of other non-space characters, the
// pieces of the pattern \w+|[^\w\s]+; white space is dropped.
class WhitespacePreTokenizer final : public PreTokenizer {
 public:
  Result<void> pre_tokenize(Splits& splits) const override {
    return split_each(splits, [&](NormalizedString& s, Splits& out) -> Result<void> {
      enum Class { Space, Word, Other };
      size_t run = 0;
      // Starting in the Space class means leading whitespace opens no piece. A piece is emitted
      // each time a non-space run ends, and once more for a final run after the loop. For example,
      // "ab, c" gives "ab", "," and "c".
      Class run_class = Space;
      size_t i = 0;
      while (i < s.text.size()) {
        size_t at = i;
        char32_t c = uni::next_char(s.text, i);
        Class k = uni::is_word_char(c) ? Word : uni::is_whitespace(c) ? Space : Other;
        if (k != run_class) {
          if (run_class != Space) out.push_back(Split{s.slice(run, at), std::nullopt});
          run = at;
          run_class = k;
        }
      }
      if (run_class != Space) out.push_back(Split{s.slice(run, s.text.size()), std::nullopt});
      return {};
    });
  }
};

class MetaspacePreTokenizer final : public PreTokenizer {
 public:
  MetaspacePreTokenizer(char32_t replacement, PrependScheme scheme, bool split)
      : replacement_(replacement), scheme_(scheme), split_(split) {
    uni::append_utf8(rep_, replacement);
  }
  bool needs_origins() const override { return scheme_ == PrependScheme::First; }
  Result<void> pre_tokenize(Splits& splits) const override {
    std::vector<PatternSpan> spans;
    return split_each(splits, [&](NormalizedString& s, Splits& out) -> Result<void> {
      // Only the ASCII space byte is replaced, not other whitespace, and each replacement takes
      // the origin of its space.
      if (s.text.find(' ') != std::string::npos) {
        NormalizedBuilder b(s.tracked, s.text.size() + 16);
        size_t run = 0;
        for (size_t i = 0; i < s.text.size(); ++i) {
          if (s.text[i] == ' ') {
            b.copy(s, run, i);
            b.append(rep_, s.origin_at(i));
            run = i + 1;
          }
        }
        b.copy(s, run, s.text.size());
        s = b.take(s.origin_at(0));
      }
      bool starts = s.text.starts_with(rep_);
      if (!starts && !s.text.empty()) {
        // The First scheme prefixes only a piece whose first byte came from input position 0,
        // which is why needs_origins asks for tracking under that scheme. A piece that already
        // starts with the replacement is never prefixed again. For example, with "_" as
        // replacement under Always, "hey you" becomes "_hey_you" before splitting.
        if (scheme_ == PrependScheme::Always || (scheme_ == PrependScheme::First && s.origin_at(0) == 0)) {
          prepend_text(s, rep_);
        }
      }
      if (!split_) {
        out.push_back(Split{std::move(s), std::nullopt});
        return {};
      }
      spans.clear();
      char32_t rep = replacement_;
      char_spans(s.text, [rep](char32_t c) { return c == rep; }, spans);
      split_by_spans(s, spans, SplitBehavior::MergedWithNext, out);
      return {};
    });
  }

 private:
  char32_t replacement_;
  std::string rep_;
  PrependScheme scheme_;
  bool split_;
};

class UnicodeScriptsPreTokenizer final : public PreTokenizer {
 public:
  UnicodeScriptsPreTokenizer()
      : han_(uni::script_index("Han")),
        hiragana_(uni::script_index("Hiragana")),
        katakana_(uni::script_index("Katakana")) {}
  Result<void> pre_tokenize(Splits& splits) const override {
    constexpr int kAny = -1;
    std::vector<size_t> cuts;
    return split_each(splits, [&](NormalizedString& s, Splits& out) -> Result<void> {
      cuts.clear();
      int last = -2;  // no script seen yet
      size_t i = 0;
      while (i < s.text.size()) {
        size_t at = i;
        char32_t c = uni::next_char(s.text, i);
        int script;
        // U+30FC is counted as Han, and Hiragana and Katakana are folded into Han, so these three
        // scripts never cut against each other.
        if (c == 0x30FC) {
          script = han_;
        } else if (c == ' ') {
          script = kAny;
        } else {
          script = uni::script_of(c);
          if (script == hiragana_ || script == katakana_) script = han_;
        }
        // Spaces neither cut nor update last, so a space joins the piece before it. Because the
        // initial -2 differs from kAny, the first character with a script index other than -2
        // pushes a cut at its own position, and that cut opens the first piece.
        if (script != kAny && last != kAny && last != script) cuts.push_back(at);
        if (script != kAny) last = script;
      }
      cuts.push_back(s.text.size());
      // Pieces run between consecutive cuts, and equal cuts would make an empty piece, so they are
      // skipped. For example, two Han characters followed by "abc" cut at 0 and 6 and give two
      // pieces.
      for (size_t k = 0; k + 1 < cuts.size(); ++k) {
        if (cuts[k] < cuts[k + 1]) out.push_back(Split{s.slice(cuts[k], cuts[k + 1]), std::nullopt});
      }
      return {};
    });
  }

 private:
  int han_, hiragana_, katakana_;
};

class SequencePreTokenizer final : public PreTokenizer {
 public:
  explicit SequencePreTokenizer(std::vector<PreTokenizerPtr> items) : items_(std::move(items)) {}
  bool needs_origins() const override {
    for (const auto& p : items_) {
      if (p->needs_origins()) return true;
    }
    return false;
  }
  Result<void> pre_tokenize(Splits& splits) const override {
    for (const auto& p : items_) {
      if (auto r = p->pre_tokenize(splits); !r) return r;
    }
    return {};
  }

 private:
  std::vector<PreTokenizerPtr> items_;
};

}  // namespace

char32_t byte_to_char(uint8_t b) { return alphabet().to_char[b]; }

int char_to_byte(char32_t c) {
  // Inverts to_char. The largest alphabet character is 256 + 67 = 323, so 324 entries suffice, and
  // slots no byte maps to stay -1.
  static const std::array<int16_t, 324> table = [] {
    std::array<int16_t, 324> t{};
    t.fill(-1);
    for (int b = 0; b < 256; ++b) t[alphabet().to_char[b]] = static_cast<int16_t>(b);
    return t;
  }();
  // Characters outside the table return -1. For example, char_to_byte(288) is 32.
  return c < table.size() ? table[c] : -1;
}

PreTokenizerPtr byte_level_pre_tokenizer(bool add_prefix_space, bool use_regex) {
  return std::make_shared<ByteLevelPreTokenizer>(add_prefix_space, use_regex);
}

Result<PreTokenizerPtr> split_pre_tokenizer(const Pattern& pattern, SplitBehavior behavior, bool invert) {
  auto m = PatternMatcher::make(pattern);
  if (!m) return std::unexpected(m.error());
  return std::make_shared<SplitPreTokenizer>(std::move(*m), behavior, invert);
}

PreTokenizerPtr whitespace_pre_tokenizer() { return std::make_shared<WhitespacePreTokenizer>(); }

PreTokenizerPtr whitespace_split_pre_tokenizer() {
  return char_split([](char32_t c) { return uni::is_whitespace(c); }, SplitBehavior::Removed);
}

PreTokenizerPtr metaspace_pre_tokenizer(char32_t replacement, PrependScheme scheme, bool split) {
  return std::make_shared<MetaspacePreTokenizer>(replacement, scheme, split);
}

PreTokenizerPtr digits_pre_tokenizer(bool individual_digits) {
  // individual_digits selects Isolated for each numeric character; otherwise Contiguous is used.
  return char_split([](char32_t c) { return uni::is_numeric(c); },
                    individual_digits ? SplitBehavior::Isolated : SplitBehavior::Contiguous);
}

PreTokenizerPtr punctuation_pre_tokenizer(SplitBehavior behavior) {
  return char_split([](char32_t c) { return uni::is_bert_punctuation(c); }, behavior);
}

PreTokenizerPtr bert_pre_tokenizer() {
  // Whitespace splitting runs first, then punctuation is isolated within the pieces that remain.
  return sequence_pre_tokenizer({whitespace_split_pre_tokenizer(), punctuation_pre_tokenizer(SplitBehavior::Isolated)});
}

PreTokenizerPtr unicode_scripts_pre_tokenizer() { return std::make_shared<UnicodeScriptsPreTokenizer>(); }

PreTokenizerPtr char_delimiter_pre_tokenizer(char32_t delimiter) {
  return char_split([delimiter](char32_t c) { return c == delimiter; }, SplitBehavior::Removed);
}

PreTokenizerPtr sequence_pre_tokenizer(std::vector<PreTokenizerPtr> items) {
  return std::make_shared<SequencePreTokenizer>(std::move(items));
}

}  // namespace tok
