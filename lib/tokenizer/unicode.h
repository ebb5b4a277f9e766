// Unicode character properties the tokenizer needs, as the tokenizer.json
// format's reference implementation defines them (Rust's `char` methods and
// the Unicode database). Pure functions over code points; thread-safe.
//
// Text handed to these helpers is valid UTF-8: the tokenizer validates input
// once at its boundary.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tok::uni {

// Length in bytes of the UTF-8 sequence starting with `lead`.
inline size_t utf8_len(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  return 4;
}

// Decodes the code point at `s[i]` and advances `i` past it. `s` is valid UTF-8.
inline char32_t next_char(std::string_view s, size_t& i) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    ++i;
    return b;
  }
  size_t n = utf8_len(b);
  char32_t c = b & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += n;
  return c;
}

// Byte offset of the start of the last character of non-empty `s`.
inline size_t last_char_start(std::string_view s) {
  size_t i = s.size() - 1;
  while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
  return i;
}

void append_utf8(std::string& out, char32_t c);
inline size_t utf8_width(char32_t c) { return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4; }

size_t char_count(std::string_view s);

bool is_whitespace(char32_t c);   // White_Space
bool is_alphabetic(char32_t c);   // Alphabetic
bool is_numeric(char32_t c);      // general category Nd, Nl or No
bool is_punctuation(char32_t c);  // general category P*
// A character BERT text cleaning removes: a control (Cc), format (Cf),
// surrogate (Cs) or private-use (Co) character. Unassigned code points (Cn)
// are not among them: they stay and become the unknown token.
bool is_text_cleaning_control(char32_t c);
bool is_mark(char32_t c);         // general category Mn, Mc or Me
bool is_nonspacing_mark(char32_t c);  // general category Mn
// A regular-expression word character: Alphabetic, Mark, Nd, Pc, Join_Control.
bool is_word_char(char32_t c);
// ASCII punctuation or a Unicode punctuation character.
inline bool is_bert_punctuation(char32_t c) {
  return (c < 0x80 && ((c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) ||
                       (c >= 0x7B && c <= 0x7E))) ||
         is_punctuation(c);
}

// Full lowercase mapping (U+0130 becomes two characters), appended to `out`.
void append_lowercase(std::string& out, char32_t c);

// The Unicode Script of `c` as a small index; equal indices mean the same
// script. Index 0 is Unknown.
uint8_t script_of(char32_t c);
uint8_t script_index(std::string_view name);

// Canonical combining class.
int combining_class(char32_t c);

// Grapheme cluster boundary scanning: true if a cluster boundary lies
// between `prev` and `next`. `state` starts at 0 for each text.
bool grapheme_break(char32_t prev, char32_t next, int32_t& state);

}  // namespace tok::uni
