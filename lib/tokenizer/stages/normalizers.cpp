/*
 * Implements the normalizers declared in the header. Each one rewrites a NormalizedString in place
 * and, when the string is tracked, rebuilds its per-byte origin list so every output byte still
 * points back into the input. Most character-wise stages go through map_chars, which walks the
 * UTF-8 text and feeds a NormalizedBuilder. Substring stages copy untouched ranges and append
 * replacements with the origin of the match start. BertNormalizer and SequenceNormalizer call
 * other normalizers in a fixed order and return the first error at once. PatternMatcher is also
 * used by the pre-tokenizers for literal or regex matching.
 */
#include "lib/tokenizer/stages/normalizers.h"

#include <utf8proc.h>

#include <cstdlib>
#include <cstring>

#include "lib/base/utf8.h"
#include "lib/tokenizer/stages/precompiled.h"

namespace tok {

// ---------------------------------------------------------------------------
// Patterns

Result<PatternMatcher> PatternMatcher::make(const Pattern& p) {
  // A non-empty String pattern keeps its text in literal_ and never reaches the regex engine. An
  // empty String pattern falls through to Regex::literal, so regex_ is set in every other case,
  // and spans() checks it first.
  PatternMatcher m;
  if (p.kind == Pattern::Kind::String && !p.value.empty()) {
    m.literal_ = p.value;
    return m;
  }
  auto re = p.kind == Pattern::Kind::String ? Regex::literal(p.value) : Regex::compile(p.value);
  if (!re) return std::unexpected(re.error());
  m.regex_ = std::move(*re);
  return m;
}

// Dispatches on the member that make() filled. Regex matching can fail, and its error is passed
// up; literal search cannot fail.
Result<void> PatternMatcher::spans(std::string_view text, std::vector<PatternSpan>& out) const {
  if (regex_) return regex_spans(*regex_, text, out);
  literal_spans(literal_, text, out);
  return {};
}

Result<std::string> PatternMatcher::replace_all(std::string_view text, std::string_view content) const {
  std::vector<PatternSpan> spans;
  if (auto r = this->spans(text, spans); !r) return std::unexpected(r.error());
  std::string out;
  out.reserve(text.size());
  // The output is the spans in order: each matched span is replaced by content and every other
  // span is copied. For example, text "a-b" with pattern "-" and content "+" gives "a+b".
  for (const auto& sp : spans) {
    if (sp.is_match) {
      out.append(content);
    } else {
      out.append(text.substr(sp.begin, sp.end - sp.begin));
    }
  }
  return out;
}

namespace {

// Any byte with the high bit set belongs to a multi-byte UTF-8 sequence, so true means the text is
// pure ASCII.
bool is_ascii(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// Rebuilds `s` by mapping each character through `f(c, origin, builder)`.
template <class F>
void map_chars(NormalizedString& s, F&& f) {
  NormalizedBuilder b(s.tracked, s.text.size() + 8);
  size_t i = 0;
  while (i < s.text.size()) {
    size_t start = i;
    char32_t c = uni::next_char(s.text, i);
    // Each character is passed with the origin of its first byte, so everything f emits for it
    // maps back to that input position.
    f(c, s.origin_at(start), b);
  }
  // The old string is replaced only after the whole walk, and take() is given the origin of the
  // first byte.
  s = b.take(s.origin_at(0));
}

// ---------------------------------------------------------------------------
// Unicode normalization forms

utf8proc_option_t form_options(UnicodeForm form) {
  // Every form includes UTF8PROC_STABLE. NFC and NFKC compose, NFD and NFKD decompose, and the K
  // forms add compatibility mapping.
  switch (form) {
    case UnicodeForm::NFC:
      return static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE);
    case UnicodeForm::NFD:
      return static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_DECOMPOSE);
    case UnicodeForm::NFKC:
      return static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE | UTF8PROC_COMPAT);
    case UnicodeForm::NFKD:
      return static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_DECOMPOSE | UTF8PROC_COMPAT);
  }
  // Reached only for a value outside the four enumerators.
  return UTF8PROC_STABLE;
}

void utf8proc_append(std::string& out, std::string_view text, utf8proc_option_t options) {
  utf8proc_uint8_t* dst = nullptr;
  // utf8proc_map allocates the result buffer itself and returns its length, or a negative error
  // code. The buffer is released with std::free below on both paths.
  utf8proc_ssize_t n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                                    static_cast<utf8proc_ssize_t>(text.size()), &dst, options);
  if (n >= 0) {
    out.append(reinterpret_cast<const char*>(dst), static_cast<size_t>(n));
  } else {
    out.append(text);  // only invalid UTF-8 fails, which the tokenizer rejects before normalizing
  }
  std::free(dst);
}

// A position where normalization of the text before it cannot interact with
// the text after it: a starter that cannot be the second part of a
// composition.
bool is_chunk_start(char32_t c) {
  if (c >= 0x1160 && c <= 0x11FF) return false;  // Hangul medial vowels and final consonants
  const utf8proc_property_t* p = utf8proc_get_property(static_cast<utf8proc_int32_t>(c));
  bool may_compose_second = p->comb_index != 0xFFFF && p->comb_index >= 0x8000;
  return p->combining_class == 0 && !may_compose_second;
}

class UnicodeNormalizer final : public Normalizer {
 public:
  explicit UnicodeNormalizer(UnicodeForm form) : options_(form_options(form)) {}
  Result<void> normalize(NormalizedString& s) const override {
    // The early return leaves the origins untouched as well.
    if (is_ascii(s.text)) return {};  // every form leaves ASCII unchanged
    std::string whole;
    whole.reserve(s.text.size() + 8);
    // The whole text is always normalized in one call first, and that result is the reference
    // against which the chunked output is checked.
    utf8proc_append(whole, s.text, options_);
    // An untracked string needs no origins, so the one-shot result is final.
    if (!s.tracked) {
      s.text = std::move(whole);
      return {};
    }
    // Origins: normalize chunk by chunk so each output character keeps the
    // origin of its chunk; if chunking changed the text, every character
    // takes the origin of the start.
    NormalizedString out;
    out.tracked = true;
    out.start_origin = s.origin_at(0);
    // chunk is the start of the pending chunk and i is the scan position. A new chunk begins at
    // each chunk-start character found after the first byte of the current chunk.
    size_t chunk = 0, i = 0;
    auto flush = [&](size_t end) {
      size_t before = out.text.size();
      utf8proc_append(out.text, std::string_view(s.text).substr(chunk, end - chunk), options_);
      // Every byte produced for a chunk gets the origin of the chunk's first byte. For example, a
      // chunk of "e" plus a combining acute, under NFC, yields the two bytes of "é", both with the
      // origin of the "e".
      out.origin.insert(out.origin.end(), out.text.size() - before, s.origin_at(chunk));
      chunk = end;
    };
    while (i < s.text.size()) {
      size_t at = i;
      char32_t c = uni::next_char(s.text, i);
      if (at > chunk && is_chunk_start(c)) flush(at);
    }
    flush(s.text.size());
    if (out.text != whole) {
      out.text = std::move(whole);
      out.origin.assign(out.text.size(), s.origin_at(0));
    }
    s = std::move(out);
    return {};
  }

 private:
  utf8proc_option_t options_;
};

class LowercaseNormalizer final : public Normalizer {
 public:
  Result<void> normalize(NormalizedString& s) const override {
    // The in-place ASCII path is taken only for untracked text. Otherwise map_chars rebuilds the
    // text and its origins one character at a time through uni::append_lowercase.
    if (!s.tracked && is_ascii(s.text)) {
      for (char& c : s.text) {
        // Adding 32 moves 'A'..'Z' onto 'a'..'z' and leaves every other byte alone.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
      }
      return {};
    }
    map_chars(s, [](char32_t c, uint32_t origin, NormalizedBuilder& b) {
      b.emit(origin, [c](std::string& out) { uni::append_lowercase(out, c); });
    });
    return {};
  }
};

}  // namespace
}  // namespace tok
namespace tok {
namespace {

class StripNormalizer final : public Normalizer {
 public:
  StripNormalizer(bool left, bool right) : left_(left), right_(right) {}
  Result<void> normalize(NormalizedString& s) const override {
    // [begin, end) is the byte range to keep, and s.slice is called only when it differs from the
    // whole text.
    size_t begin = 0, end = s.text.size();
    if (left_) {
      size_t i = 0;
      // After each leading whitespace character, begin moves past it. If the text is all
      // whitespace, the loop ends with begin equal to end and the result is empty. For example, "
      // ab " stripped on both sides gives begin 2 and end 4.
      while (i < end) {
        size_t at = i;
        if (!uni::is_whitespace(uni::next_char(s.text, i))) {
          begin = at;
          break;
        }
        begin = i;
      }
    }
    if (right_) {
      // Walks back one character at a time from end but never past begin, so when the left strip
      // has consumed everything this loop does nothing.
      while (end > begin) {
        size_t at = uni::last_char_start(std::string_view(s.text).substr(0, end));
        size_t j = at;
        if (!uni::is_whitespace(uni::next_char(s.text, j))) break;
        end = at;
      }
    }
    if (begin != 0 || end != s.text.size()) s = s.slice(begin, end);
    return {};
  }

 private:
  bool left_, right_;
};

class StripAccentsNormalizer final : public Normalizer {
 public:
  Result<void> normalize(NormalizedString& s) const override {
    // ASCII has no marks, so such text is left as it is. Otherwise every character that
    // uni::is_mark reports is dropped along with its origin.
    if (is_ascii(s.text)) return {};
    map_chars(s, [](char32_t c, uint32_t origin, NormalizedBuilder& b) {
      if (!uni::is_mark(c)) b.push(c, origin);
    });
    return {};
  }
};

class ReplaceNormalizer final : public Normalizer {
 public:
  ReplaceNormalizer(PatternMatcher m, std::string content) : matcher_(std::move(m)), content_(std::move(content)) {}
  Result<void> normalize(NormalizedString& s) const override {
    std::vector<PatternSpan> spans;
    if (auto r = matcher_.spans(s.text, spans); !r) return r;
    bool any = false;
    for (const auto& sp : spans) any |= sp.is_match;
    // With no match the string is left unchanged and no rebuild is done.
    if (!any) return {};
    NormalizedBuilder b(s.tracked, s.text.size());
    for (const auto& sp : spans) {
      if (sp.is_match) {
        // The whole replacement takes the origin of the match start, while unmatched spans are
        // copied with their own origins.
        b.append(content_, s.origin_at(sp.begin));
      } else {
        b.copy(s, sp.begin, sp.end);
      }
    }
    s = b.take(s.origin_at(0));
    return {};
  }

 private:
  PatternMatcher matcher_;
  std::string content_;
};

class PrependNormalizer final : public Normalizer {
 public:
  explicit PrependNormalizer(std::string p) : prepend_(std::move(p)) {}
  Result<void> normalize(NormalizedString& s) const override {
    // An empty string gets no prefix, so empty input stays empty.
    if (s.text.empty()) return {};
    s.text.insert(0, prepend_);
    // The prepended bytes all take the origin of the original first byte.
    if (s.tracked) s.origin.insert(s.origin.begin(), prepend_.size(), s.origin_at(0));
    return {};
  }

 private:
  std::string prepend_;
};

// A plain range test over eight code-point intervals. Only characters inside these intervals get
// surrounding spaces in BertNormalizer.
bool is_chinese_char(char32_t c) {
  return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x20000 && c <= 0x2A6DF) ||
         (c >= 0x2A700 && c <= 0x2B73F) || (c >= 0x2B740 && c <= 0x2B81F) || (c >= 0x2B920 && c <= 0x2CEAF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2F800 && c <= 0x2FA1F);
}

class BertNormalizer final : public Normalizer {
 public:
  // When strip_accents is unset it follows lowercase, so by default lowercasing also strips
  // accents.
  explicit BertNormalizer(const BertNormalizerOptions& o)
      : clean_text_(o.clean_text),
        chinese_(o.handle_chinese_chars),
        strip_accents_(o.strip_accents.value_or(o.lowercase)),
        lowercase_(o.lowercase),
        nfd_(UnicodeForm::NFD) {}

  Result<void> normalize(NormalizedString& s) const override {
    // The step order is fixed: cleaning and spacing, then NFD with mark removal, then lowercasing.
    // NFD must run before the mark filter so that accents become separate marks the filter can
    // drop.
    if (clean_text_ || chinese_) {
      map_chars(s, [this](char32_t c, uint32_t origin, NormalizedBuilder& b) {
        if (clean_text_) {
          bool tab_or_newline = c == '\t' || c == '\n' || c == '\r';
          // NUL, U+FFFD and control characters other than tab, newline and carriage return are
          // dropped with no output. Tab, newline, carriage return and other whitespace become a
          // plain space.
          if (c == 0 || c == 0xFFFD || (!tab_or_newline && uni::is_text_cleaning_control(c))) return;
          if (tab_or_newline || uni::is_whitespace(c)) c = ' ';
        }
        if (chinese_ && is_chinese_char(c)) {
          // All three pushed characters keep the origin of the matched character, so one such
          // character becomes " X " with three equal origins.
          b.push(' ', origin);
          b.push(c, origin);
          b.push(' ', origin);
        } else {
          b.push(c, origin);
        }
      });
    }
    if (strip_accents_) {
      // BERT strips only non-spacing marks (StripAccents strips every mark).
      if (auto r = nfd_.normalize(s); !r) return r;
      // After NFD the text may be pure ASCII, and then there is no mark to strip.
      if (!is_ascii(s.text)) {
        map_chars(s, [](char32_t c, uint32_t origin, NormalizedBuilder& b) {
          if (!uni::is_nonspacing_mark(c)) b.push(c, origin);
        });
      }
    }
    if (lowercase_) return lower_.normalize(s);
    return {};
  }

 private:
  bool clean_text_, chinese_, strip_accents_, lowercase_;
  UnicodeNormalizer nfd_;
  LowercaseNormalizer lower_;
};

class PrecompiledNormalizer final : public Normalizer {
 public:
  explicit PrecompiledNormalizer(PrecompiledCharsMap map) : map_(std::move(map)) {}
  Result<void> normalize(NormalizedString& s) const override {
    if (s.text.empty()) return {};
    NormalizedBuilder b(s.tracked, s.text.size() + 8);
    bool modified = false;
    std::string_view text = s.text;
    size_t g = 0;  // start of the current grapheme cluster
    int32_t state = 0;
    // A cluster under 6 bytes is first looked up whole. If that lookup misses, or the cluster is
    // longer, each character is looked up alone, and characters with no mapping are copied
    // unchanged with their origins.
    auto flush_grapheme = [&](size_t end) {
      std::string_view grapheme = text.substr(g, end - g);
      if (grapheme.size() < 6) {
        if (auto n = map_.transform(grapheme)) {
          modified = true;
          // A mapped cluster takes the origin of its first byte.
          b.append(*n, s.origin_at(g));
          return;
        }
      }
      size_t i = g;
      while (i < end) {
        size_t at = i;
        uni::next_char(text, i);
        std::string_view part = text.substr(at, i - at);
        if (auto n = map_.transform(part)) {
          modified = true;
          b.append(*n, s.origin_at(at));
        } else {
          b.copy(s, at, i);
        }
      }
    };
    size_t i = 0;
    char32_t prev = 0;
    bool first = true;
    while (i < text.size()) {
      size_t at = i;
      char32_t c = uni::next_char(text, i);
      // grapheme_break decides from the previous character, the current character and the carried
      // state whether a new cluster starts. The first character never closes a cluster, and the
      // last cluster is flushed after the loop.
      if (!first && uni::grapheme_break(prev, c, state)) {
        flush_grapheme(at);
        g = at;
      }
      first = false;
      prev = c;
    }
    flush_grapheme(text.size());
    // If no lookup matched, the builder's output is discarded and s keeps its text and origins.
    if (modified) s = b.take(s.origin_at(0));
    return {};
  }

 private:
  PrecompiledCharsMap map_;
};

class SequenceNormalizer final : public Normalizer {
 public:
  explicit SequenceNormalizer(std::vector<NormalizerPtr> n) : items_(std::move(n)) {}
  Result<void> normalize(NormalizedString& s) const override {
    for (const auto& n : items_) {
      // Normalizers run in list order on the same string. On the first error the rest are skipped,
      // and s keeps the changes made so far.
      if (auto r = n->normalize(s); !r) return r;
    }
    return {};
  }

 private:
  std::vector<NormalizerPtr> items_;
};

}  // namespace

NormalizerPtr unicode_normalizer(UnicodeForm form) { return std::make_shared<UnicodeNormalizer>(form); }
NormalizerPtr lowercase_normalizer() { return std::make_shared<LowercaseNormalizer>(); }
NormalizerPtr strip_normalizer(bool left, bool right) { return std::make_shared<StripNormalizer>(left, right); }
NormalizerPtr strip_accents_normalizer() { return std::make_shared<StripAccentsNormalizer>(); }
Result<NormalizerPtr> replace_normalizer(const Pattern& pattern, std::string content) {
  // The pattern is compiled here once, so a bad regex is reported when the normalizer is built and
  // not on each call.
  auto m = PatternMatcher::make(pattern);
  if (!m) return std::unexpected(m.error());
  return std::make_shared<ReplaceNormalizer>(std::move(*m), std::move(content));
}
NormalizerPtr prepend_normalizer(std::string prepend) { return std::make_shared<PrependNormalizer>(std::move(prepend)); }
NormalizerPtr bert_normalizer(const BertNormalizerOptions& options) {
  return std::make_shared<BertNormalizer>(options);
}
Result<NormalizerPtr> precompiled_normalizer(std::string_view charsmap) {
  // A blob that fails to parse yields its error instead of a normalizer.
  auto map = PrecompiledCharsMap::parse(charsmap);
  if (!map) return std::unexpected(map.error());
  return std::make_shared<PrecompiledNormalizer>(std::move(*map));
}
NormalizerPtr sequence_normalizer(std::vector<NormalizerPtr> normalizers) {
  return std::make_shared<SequenceNormalizer>(std::move(normalizers));
}

}  // namespace tok
