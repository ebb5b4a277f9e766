/*
 * Classifies Unicode code points for the tokenizer: whitespace, letters, digits, punctuation,
 * marks, word characters, control characters, scripts, combining classes and grapheme breaks. Most
 * predicates answer ASCII with inline range checks and otherwise use utf8proc general categories.
 * Alphabetic tests use Oniguruma's ctype tables when that library is available, and letter
 * categories when it is not. Script lookups binary-search the range table from the included data
 * file, and script names map to their position in its name list. Only grapheme_break keeps state
 * between calls, and that state is held by the caller.
 */
#include "lib/tokenizer/unicode.h"

#include <utf8proc.h>

#include <algorithm>
#include <utility>

#include "lib/base/utf8.h"
#include "lib/tokenizer/onig_api.h"

namespace tok::uni {

namespace {

struct ScriptRange {
  uint32_t first;
  uint32_t last;
  uint8_t script;
};
#include "lib/tokenizer/unicode_scripts.inc"

utf8proc_category_t category(char32_t c) {
  return utf8proc_category(static_cast<utf8proc_int32_t>(c));
}

bool onig_ctype(char32_t c, unsigned int ctype) {
  const OnigApi& api = onig_api();
  if (!api.ok()) {
    // Without Oniguruma (patterns then fail to compile), letters stand in for Alphabetic.
    auto k = category(c);
    return k >= UTF8PROC_CATEGORY_LU && k <= UTF8PROC_CATEGORY_LO;
  }
  return ONIGENC_IS_CODE_CTYPE(api.utf8, static_cast<OnigCodePoint>(c), ctype) != 0;
}

}  // namespace

void append_utf8(std::string& out, char32_t c) { base::append_utf8(out, c); }

size_t char_count(std::string_view s) {
  size_t n = 0;
  // Counts every byte that is not a continuation byte (10xxxxxx), so each UTF-8 sequence counts
  // once: "é" as C3 A9 gives 1.
  for (char ch : s) n += (static_cast<unsigned char>(ch) & 0xC0) != 0x80;
  return n;
}

bool is_whitespace(char32_t c) {
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
  return base::is_unicode_whitespace(c);
}

bool is_alphabetic(char32_t c) {
  // OR-ing 0x20 folds ASCII uppercase onto lowercase, so 'A' (0x41) becomes 'a' (0x61); '@'
  // becomes '`' (0x60), which falls outside the range.
  if (c < 0x80) return (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
  return onig_ctype(c, ONIGENC_CTYPE_ALPHA);
}

bool is_numeric(char32_t c) {
  if (c < 0x80) return c >= '0' && c <= '9';
  auto k = category(c);
  return k == UTF8PROC_CATEGORY_ND || k == UTF8PROC_CATEGORY_NL || k == UTF8PROC_CATEGORY_NO;
}

bool is_punctuation(char32_t c) {
  auto k = category(c);
  return k >= UTF8PROC_CATEGORY_PC && k <= UTF8PROC_CATEGORY_PO;
}

bool is_text_cleaning_control(char32_t c) {
  // The format categories as the reference implementation's tables have
  // them (Unicode 8): format characters assigned later are kept, as there.
  static constexpr std::pair<char32_t, char32_t> kFormat[] = {
      {0xAD, 0xAD},         {0x600, 0x605},       {0x61C, 0x61C},     {0x6DD, 0x6DD},   {0x70F, 0x70F},
      {0x180E, 0x180E},     {0x200B, 0x200F},     {0x202A, 0x202E},   {0x2060, 0x2064}, {0x2066, 0x206F},
      {0xFEFF, 0xFEFF},     {0xFFF9, 0xFFFB},     {0x110BD, 0x110BD}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A},
      {0xE0001, 0xE0001},   {0xE0020, 0xE007F},
  };
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;  // Cc
  if ((c >= 0xE000 && c <= 0xF8FF) || (c >= 0xF0000 && c <= 0xFFFFD) || (c >= 0x100000 && c <= 0x10FFFD)) {
    return true;  // Co
  }
  if (c >= 0xD800 && c <= 0xDFFF) return true;  // Cs
  // The early return depends on kFormat being in ascending order: 0x2061 reaches {0x2060, 0x2064}
  // and is true, while 0x2065 meets lo 0x2066 first and is false.
  for (auto [lo, hi] : kFormat) {
    if (c < lo) return false;
    if (c <= hi) return true;
  }
  return false;
}

bool is_mark(char32_t c) {
  auto k = category(c);
  return k == UTF8PROC_CATEGORY_MN || k == UTF8PROC_CATEGORY_MC || k == UTF8PROC_CATEGORY_ME;
}

bool is_word_char(char32_t c) {
  // Join_Control is tested before categories, since ZWNJ and ZWJ are format characters and would
  // otherwise fail every category test.
  if (c < 0x80) return ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') || (c >= '0' && c <= '9') || c == '_';
  if (c == 0x200C || c == 0x200D) return true;  // Join_Control
  auto k = category(c);
  return k == UTF8PROC_CATEGORY_ND || k == UTF8PROC_CATEGORY_PC || k == UTF8PROC_CATEGORY_MN ||
         k == UTF8PROC_CATEGORY_MC || k == UTF8PROC_CATEGORY_ME || is_alphabetic(c);
}

bool is_nonspacing_mark(char32_t c) { return category(c) == UTF8PROC_CATEGORY_MN; }

void append_lowercase(std::string& out, char32_t c) {
  if (c < 0x80) {
    // ASCII is lowered by offset: 'A' (0x41) + 32 gives 'a' (0x61).
    out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    return;
  }
  if (c == 0x130) {  // LATIN CAPITAL LETTER I WITH DOT ABOVE: the one multi-character lowercase mapping
    out += "i\xCC\x87";
    return;
  }
  // utf8proc_tolower returns a single code point, so only U+0130 needs the special case above.
  base::append_utf8(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c))));
}

uint8_t script_of(char32_t c) {
  const auto* end = kScriptRanges + std::size(kScriptRanges);
  // upper_bound needs kScriptRanges sorted by first; it finds the first range starting after c,
  // and the step back lands on the last range starting at or before c.
  const auto* it = std::upper_bound(kScriptRanges, end, static_cast<uint32_t>(c),
                                    [](uint32_t v, const ScriptRange& r) { return v < r.first; });
  if (it == kScriptRanges) return 0;
  --it;
  // A c past that range's last lies in a gap between ranges and gets 0.
  return c <= it->last ? it->script : 0;
}

uint8_t script_index(std::string_view name) {
  for (size_t i = 0; i < std::size(kScriptNames); ++i) {
    if (name == kScriptNames[i]) return static_cast<uint8_t>(i);
  }
  // Unknown names give 0, the same value as the name at index 0.
  return 0;
}

int combining_class(char32_t c) {
  return utf8proc_get_property(static_cast<utf8proc_int32_t>(c))->combining_class;
}

bool grapheme_break(char32_t prev, char32_t next, int32_t& state) {
  // state carries context between successive pairs, so one variable must be passed through a whole
  // sequence in order.
  return utf8proc_grapheme_break_stateful(static_cast<utf8proc_int32_t>(prev),
                                          static_cast<utf8proc_int32_t>(next), &state);
}

}  // namespace tok::uni
