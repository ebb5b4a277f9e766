/*
 * Implements Python str operations over UTF-8 bytes by decoding one code point at a time with
 * `at`, which reads an invalid byte as U+FFFD of length one so every scan moves forward. Character
 * classes and case mappings come from utf8proc properties, and map_chars rebuilds a string by
 * passing each code point and its byte offset to a callback while copying invalid bytes unchanged.
 * strip and split return views into the input, so their results live only as long as the caller's
 * text. The number parsers trim white space, take a sign, a base prefix and '_' separators, then
 * convert.
 */
#include "lib/jinja/pystr.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include <utf8proc.h>

#include "lib/base/display.h"
#include "lib/base/utf8.h"

namespace jinja::py {
namespace {

// A decoded code point with the number of bytes it occupies, so callers can step to the next one.
struct Cp {
  char32_t c;
  size_t len;  // bytes
};

// Decodes the code point at `i`; an invalid byte counts as one code point.
inline Cp at(std::string_view s, size_t i) {
  // ASCII bytes skip the decoder.
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return {b, 1};
  base::Utf8Decoded d = base::decode_utf8(s.substr(i));
  // An invalid byte reads as U+FFFD, so it matches a real U+FFFD in a strip set.
  if (!d.valid) return {0xFFFD, 1};
  return {d.code_point, d.length};
}

// Start of the code point that ends at `end`.
inline size_t prev_start(std::string_view s, size_t end) {
  // Walks back over at most three continuation bytes (10xxxxxx), then requires the sequence found
  // to decode to exactly the bytes up to `end`; otherwise the last byte alone is the code point.
  // "é" (C3 A9) with end 2 gives 0; "a" followed by a stray A9 decodes as 'a' of length 1, not 2,
  // so it gives 1.
  size_t start = end - 1;
  while (start > 0 && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  base::Utf8Decoded d = base::decode_utf8(s.substr(start, end - start));
  if (!d.valid || d.length != end - start) return end - 1;
  return start;
}

// Decodes `set` on every call, so a strip costs text length times set length.
bool in_chars(char32_t c, std::string_view set) {
  for (size_t i = 0; i < set.size();) {
    Cp p = at(set, i);
    if (p.c == c) return true;
    i += p.len;
  }
  return false;
}

// The code points Python's splitlines breaks on: \n, \v, \f, \r, the separators 0x1C to 0x1E, NEL
// and the Unicode line and paragraph separators.
bool is_line_break(char32_t c) {
  switch (c) {
    case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x1C: case 0x1D: case 0x1E:
    case 0x85: case 0x2028: case 0x2029:
      return true;
    default:
      return false;
  }
}

const utf8proc_property_t* prop(char32_t c) {
  return utf8proc_get_property(static_cast<utf8proc_int32_t>(c));
}

// Only upper, lower and title case letters count; title uses this to find word boundaries.
bool is_cased(char32_t c) {
  auto cat = prop(c)->category;
  return cat == UTF8PROC_CATEGORY_LU || cat == UTF8PROC_CATEGORY_LL || cat == UTF8PROC_CATEGORY_LT;
}

// Space is the one separator treated as printable; controls, format characters, surrogates,
// private use, unassigned code points and other separators are escaped by repr_string.
bool is_printable(char32_t c) {
  if (c == U' ') return true;
  switch (prop(c)->category) {
    case UTF8PROC_CATEGORY_CC: case UTF8PROC_CATEGORY_CF: case UTF8PROC_CATEGORY_CS:
    case UTF8PROC_CATEGORY_CO: case UTF8PROC_CATEGORY_CN: case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP: case UTF8PROC_CATEGORY_ZS:
      return false;
    default:
      return true;
  }
}

// utf8proc's simple mappings give one code point for one, so no character expands into several.
char32_t to_upper(char32_t c) { return static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(c))); }
char32_t to_lower(char32_t c) { return static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c))); }
char32_t to_title(char32_t c) { return static_cast<char32_t>(utf8proc_totitle(static_cast<utf8proc_int32_t>(c))); }

template <class F>
std::string map_chars(std::string_view s, F f) {
  std::string out;
  // Only a hint: case mapping can change the encoded length.
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      base::append_utf8(out, f(char32_t(b), i));
      ++i;
      continue;
    }
    base::Utf8Decoded d = base::decode_utf8(s.substr(i));
    if (!d.valid) {
      out += s[i];
      ++i;
      continue;
    }
    base::append_utf8(out, f(d.code_point, i));
    i += d.length;
  }
  return out;
}

bool is_word_delimiter(char32_t c) {
  return c == U'-' || c == U'(' || c == U'{' || c == U'[' || c == U'<' || is_space(c);
}

}  // namespace

// Each invalid byte counts as one code point; "aé" (three bytes) gives 2.
size_t char_count(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    i += b < 0x80 ? 1 : at(s, i).len;
    ++n;
  }
  return n;
}

// An index past the end stops at s.size().
size_t byte_offset(std::string_view s, size_t index) {
  size_t i = 0;
  while (index > 0 && i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    i += b < 0x80 ? 1 : at(s, i).len;
    --index;
  }
  return i;
}

std::vector<std::string_view> chars(std::string_view s) {
  std::vector<std::string_view> out;
  // The byte count bounds the code point count, so one reservation suffices.
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t n = at(s, i).len;
    out.push_back(s.substr(i, n));
    i += n;
  }
  return out;
}

bool is_space(char32_t c) {
  // Besides space and \t through \r, Python treats the ASCII separators 0x1C to 0x1F as white
  // space.
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F);
  return base::is_unicode_whitespace(c);
}

std::string_view lstrip(std::string_view s, std::optional<std::string_view> set) {
  size_t i = 0;
  while (i < s.size()) {
    Cp p = at(s, i);
    // With a set, only its code points are stripped; an empty set strips nothing.
    if (set ? !in_chars(p.c, *set) : !is_space(p.c)) break;
    i += p.len;
  }
  return s.substr(i);
}

std::string_view rstrip(std::string_view s, std::optional<std::string_view> set) {
  size_t end = s.size();
  while (end > 0) {
    // Steps back one code point at a time, so multibyte characters are tested whole.
    size_t start = prev_start(s, end);
    Cp p = at(s, start);
    if (set ? !in_chars(p.c, *set) : !is_space(p.c)) break;
    end = start;
  }
  return s.substr(0, end);
}

std::string_view strip(std::string_view s, std::optional<std::string_view> set) {
  return rstrip(lstrip(s, set), set);
}

// With `sep`, empty pieces are kept and `maxsplit` caps the cuts: split("a,b,c", ",", 1) cuts at
// the first comma, stops with one piece, then adds the rest, giving ["a", "b,c"].
std::vector<std::string_view> split(std::string_view s, std::optional<std::string_view> sep, int64_t maxsplit) {
  std::vector<std::string_view> out;
  if (sep) {
    size_t start = 0;
    while (maxsplit < 0 || static_cast<int64_t>(out.size()) < maxsplit) {
      size_t pos = s.find(*sep, start);
      if (pos == std::string_view::npos) break;
      out.push_back(s.substr(start, pos - start));
      start = pos + sep->size();
    }
    out.push_back(s.substr(start));
    return out;
  }
  size_t i = 0;
  while (true) {
    // Skip white space before the next word.
    while (i < s.size()) {
      Cp p = at(s, i);
      if (!is_space(p.c)) break;
      i += p.len;
    }
    // Empty or all-white text gives no pieces at all.
    if (i >= s.size()) break;
    // Once the limit is reached the remainder keeps its inner white space and loses its trailing
    // white space: "  a b  c  " with maxsplit 1 gives ["a", "b  c"].
    if (maxsplit >= 0 && static_cast<int64_t>(out.size()) >= maxsplit) {
      out.push_back(rstrip(s.substr(i), std::nullopt));
      break;
    }
    size_t start = i;
    while (i < s.size()) {
      Cp p = at(s, i);
      if (is_space(p.c)) break;
      i += p.len;
    }
    out.push_back(s.substr(start, i - start));
  }
  return out;
}

std::vector<std::string_view> splitlines(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0, i = 0;
  while (i < s.size()) {
    Cp p = at(s, i);
    if (is_line_break(p.c)) {
      out.push_back(s.substr(start, i - start));
      i += p.len;
      // "\r\n" counts as one break.
      if (p.c == U'\r' && i < s.size() && s[i] == '\n') ++i;
      start = i;
    } else {
      i += p.len;
    }
  }
  // A trailing break adds no empty piece: "a\nb\n" gives ["a", "b"]; empty text gives none.
  if (start < s.size()) out.push_back(s.substr(start));
  return out;
}

std::string upper(std::string_view s) {
  return map_chars(s, [](char32_t c, size_t) { return to_upper(c); });
}

std::string lower(std::string_view s) {
  return map_chars(s, [](char32_t c, size_t) { return to_lower(c); });
}

std::string capitalize(std::string_view s) {
  // Offset 0 marks the first code point, which gets title case, not upper case.
  return map_chars(s, [](char32_t c, size_t i) { return i == 0 ? to_title(c) : to_lower(c); });
}

std::string title(std::string_view s) {
  bool previous_cased = false;
  return map_chars(s, [&](char32_t c, size_t) {
    // A code point after an uncased one starts a word, so "they're" becomes "They'Re", as in
    // Python.
    char32_t m = previous_cased ? to_lower(c) : to_title(c);
    previous_cased = is_cased(c);
    return m;
  });
}

std::string title_words(std::string_view s) {
  bool word_start = true;
  return map_chars(s, [&](char32_t c, size_t) {
    // Only the listed delimiters start words, so "they're" stays "They're" and the rest of each
    // word is lowered.
    if (is_word_delimiter(c)) {
      word_start = true;
      return c;
    }
    char32_t m = word_start ? to_upper(c) : to_lower(c);
    word_start = false;
    return m;
  });
}

std::string replace(std::string_view s, std::string_view old, std::string_view with, int64_t count) {
  std::string out;
  // With count 2, "ab" and an empty `old` give "-a-b": one insert before each code point until the
  // count is used up, none at the end.
  if (old.empty()) {
    // Python inserts `with` before every code point and at the end.
    std::vector<std::string_view> cs = chars(s);
    int64_t done = 0;
    for (std::string_view c : cs) {
      if (count < 0 || done < count) {
        out += with;
        ++done;
      }
      out += c;
    }
    if (count < 0 || done < count) out += with;
    return out;
  }
  out.reserve(s.size());
  size_t start = 0;
  int64_t done = 0;
  // Matches are found left to right without overlap; a count of 0 returns `s` unchanged.
  while (count < 0 || done < count) {
    size_t pos = s.find(old, start);
    if (pos == std::string_view::npos) break;
    out.append(s.substr(start, pos - start));
    out.append(with);
    start = pos + old.size();
    ++done;
  }
  out.append(s.substr(start));
  return out;
}

void repr_string(std::string& out, std::string_view s) {
  char quote = '\'';
  // Double quotes only when the text has a single quote and no double quote.
  if (s.find('\'') != std::string_view::npos && s.find('"') == std::string_view::npos) quote = '"';
  out += quote;
  for (size_t i = 0; i < s.size();) {
    Cp p = at(s, i);
    char32_t c = p.c;
    // Only the chosen quote needs escaping.
    if (c == static_cast<char32_t>(quote) || c == U'\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == U'\t') {
      out += "\\t";
    } else if (c == U'\n') {
      out += "\\n";
    } else if (c == U'\r') {
      out += "\\r";
    } else if (c < 0x20 || c == 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", unsigned(c));
      out += buf;
    } else if (c < 0x80 || is_printable(c)) {
      out.append(s.substr(i, p.len));
    } else {
      char buf[16];
      if (c < 0x100) std::snprintf(buf, sizeof buf, "\\x%02x", unsigned(c));
      else if (c < 0x10000) std::snprintf(buf, sizeof buf, "\\u%04x", unsigned(c));
      else std::snprintf(buf, sizeof buf, "\\U%08x", unsigned(c));
      out += buf;
    }
    i += p.len;
  }
  out += quote;
}

void repr_float(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "nan";
    return;
  }
  if (std::isinf(v)) {
    out += v < 0 ? "-inf" : "inf";
    return;
  }
  // `exponent10` places the point after that many digits: 1.5 is digits "15" with exponent 1.
  base::ShortestDecimal d = base::shortest_decimal(v);
  if (d.negative) out += '-';
  const std::string& dg = d.digits;
  int decpt = d.exponent10;
  // Like Python, scientific form is used below 1e-4 or from 1e16 up: 1e16 has exponent 17 and
  // prints "1e+16", 0.00001 has exponent -4 and prints "1e-05", while 0.0001 (exponent -3) prints
  // "0.0001".
  if (v != 0 && (decpt <= -4 || decpt > 16)) {
    out += dg[0];
    if (dg.size() > 1) {
      out += '.';
      out.append(dg, 1);
    }
    int e = decpt - 1;
    char buf[16];
    // The exponent always has a sign and at least two digits.
    std::snprintf(buf, sizeof buf, "e%c%02d", e < 0 ? '-' : '+', e < 0 ? -e : e);
    out += buf;
    return;
  }
  if (decpt <= 0) {
    out += "0.";
    // Leading zeros after the point: digits "1", exponent -3 gives "0.0001".
    out.append(static_cast<size_t>(-decpt), '0');
    out += dg;
  } else if (static_cast<size_t>(decpt) >= dg.size()) {
    out += dg;
    // Whole numbers are padded with zeros and end in ".0": 1e15 gives "1" plus 15 zeros and ".0".
    out.append(static_cast<size_t>(decpt) - dg.size(), '0');
    out += ".0";
  } else {
    out.append(dg, 0, static_cast<size_t>(decpt));
    out += '.';
    out.append(dg, static_cast<size_t>(decpt));
  }
}

namespace {

// Removes single '_' between digits; fails on any other '_'.
bool strip_underscores(std::string_view s, std::string& out, bool (*is_digit)(char)) {
  // "1_000" gives "1000"; in "1__0" the first '_' is followed by another '_', not a digit, so it
  // fails.
  out.clear();
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '_') {
      if (i == 0 || i + 1 >= s.size() || !is_digit(s[i - 1]) || !is_digit(s[i + 1])) return false;
      continue;
    }
    out += s[i];
  }
  return true;
}

bool is_dec(char c) { return c >= '0' && c <= '9'; }
bool is_alnum(char c) { return is_dec(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::string_view trim_ascii_and_unicode(std::string_view s) { return strip(s, std::nullopt); }

}  // namespace

std::optional<__int128> parse_int(std::string_view s, int base) {
  s = trim_ascii_and_unicode(s);
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.size() > 2 && s[0] == '0') {
    // Setting bit 0x20 lowers an ASCII letter, so "0X" counts as "0x".
    char p = static_cast<char>(s[1] | 0x20);
    // The prefix is removed only when it matches `base`, so "0x1f" reads as 31 in base 16 and
    // fails in base 10 because 'x' is no digit there; "0x" alone is too short to count as a
    // prefix.
    if ((p == 'x' && base == 16) || (p == 'o' && base == 8) || (p == 'b' && base == 2)) {
      s.remove_prefix(2);
      // Python allows one '_' right after the prefix, as in "0x_1f".
      if (!s.empty() && s[0] == '_') s.remove_prefix(1);
    }
  }
  if (s.empty() || base < 2 || base > 36) return std::nullopt;
  std::string clean;
  if (!strip_underscores(s, clean, is_alnum)) return std::nullopt;
  __int128 v = 0;
  // Magnitudes above 2^100 are rejected, which keeps v * base + d (base at most 36) well inside
  // __int128.
  const __int128 limit = (__int128(1) << 100);
  for (char c : clean) {
    int d;
    if (is_dec(c)) d = c - '0';
    else if (c >= 'a' && c <= 'z') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'Z') d = c - 'A' + 10;
    else return std::nullopt;
    // A digit as large as the base fails, such as '8' in base 8.
    if (d >= base) return std::nullopt;
    v = v * base + d;
    if (v > limit) return std::nullopt;
  }
  return neg ? -v : v;
}

std::optional<double> parse_float(std::string_view s) {
  s = trim_ascii_and_unicode(s);
  if (s.empty()) return std::nullopt;
  std::string_view body = s;
  bool neg = false;
  if (body[0] == '+' || body[0] == '-') {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  std::string lowered;
  // Case-insensitive match for inf, infinity and nan, with the sign already removed.
  for (char c : body) lowered += static_cast<char>(c >= 'A' && c <= 'Z' ? c | 0x20 : c);
  if (lowered == "inf" || lowered == "infinity") return neg ? -HUGE_VAL : HUGE_VAL;
  if (lowered == "nan") return std::nan("");
  // [digits][.digits][e[sign]digits] with at least one digit in the mantissa.
  size_t i = 0;
  size_t mant_digits = 0;
  // Counts '_' as a digit for now; strip_underscores later checks that each '_' stands between
  // digits.
  auto digits = [&] {
    size_t n = 0;
    while (i < body.size() && (is_dec(body[i]) || body[i] == '_')) ++i, ++n;
    return n;
  };
  mant_digits += digits();
  if (i < body.size() && body[i] == '.') {
    ++i;
    mant_digits += digits();
  }
  if (mant_digits == 0) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    if (digits() == 0) return std::nullopt;
  }
  // Any trailing text, such as "1.5x" or a hex float, is rejected, so strtod sees only a checked
  // decimal literal.
  if (i != body.size()) return std::nullopt;
  std::string clean;
  if (!strip_underscores(body, clean, is_dec)) return std::nullopt;
  // Values too large for a double come back from strtod as HUGE_VAL.
  double v = std::strtod(clean.c_str(), nullptr);
  return neg ? -v : v;
}

}  // namespace jinja::py
