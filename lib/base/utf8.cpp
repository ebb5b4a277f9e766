/*
 * Decodes, validates, repairs, encodes and trims UTF-8. decode_utf8 is the core: every reader here
 * calls it on the rest of the string and advances by the length it returns. For an invalid
 * sequence that length covers the lead byte plus the continuation bytes that were still valid, and
 * is at least 1. As a result, from_utf8_lossy emits one U+FFFD per maximal invalid subpart.
 * trim_whitespace_end steps back to the start of the last code point and decodes it again.
 */
#include "lib/base/utf8.h"

namespace base {

Utf8Decoded decode_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  // p[0] is read without checking n, so s must not be empty; every caller here passes a non-empty
  // tail.
  unsigned char b0 = p[0];
  if (b0 < 0x80) return {b0, 1, true};
  size_t need;
  char32_t cp;
  // lo and hi bound only the second byte. E0 needs A0 or above, which rejects overlong three-byte
  // forms. ED needs 9F or below, which rejects surrogates. F0 needs 90 or above, which rejects
  // overlong four-byte forms. F4 needs 8F or below, which caps the value at U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  // The lead bytes C0 and C1 could only encode overlong ASCII, so the two-byte range starts at C2.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    // Continuation bytes, C0, C1 and F5 to FF never start a sequence; a length of 1 skips just
    // this byte.
    return {0, 1, false};
  }
  for (size_t i = 1; i <= need; ++i) {
    // Running out of input after i bytes returns length i. For example, "\xe2\x82" gives length 2,
    // which becomes a single replacement.
    if (i >= n) return {0, i, false};
    unsigned char b = p[i];
    unsigned char l = (i == 1) ? lo : 0x80, h = (i == 1) ? hi : 0xBF;
    // The bad byte is not counted in the length, so the caller examines it again as a fresh start.
    if (b < l || b > h) return {0, i, false};
    // Example: C3 A9 starts with cp = 0x03, then (0x03 << 6) | 0x29 = 0xE9.
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, need + 1, true};
}

bool is_valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    // Fast path for ASCII runs.
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    Utf8Decoded d = decode_utf8(s.substr(i));
    if (!d.valid) return false;
    i += d.length;
  }
  return true;
}

std::string from_utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      out += s[i++];
      continue;
    }
    Utf8Decoded d = decode_utf8(s.substr(i));
    if (d.valid) {
      out.append(s.substr(i, d.length));
    } else {
      out += "\xEF\xBF\xBD";
    }
    i += d.length;
  }
  return out;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// U+2000 to U+200A are matched by the range in default; U+200B lies outside it and is not
// whitespace.
bool is_unicode_whitespace(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trim_whitespace_start(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    Utf8Decoded d = decode_utf8(s.substr(i));
    // Trimming also stops at an invalid sequence, so invalid bytes at the start are kept.
    if (!d.valid || !is_unicode_whitespace(d.code_point)) break;
    i += d.length;
  }
  return s.substr(i);
}

std::string_view trim_whitespace_end(std::string_view s) {
  size_t end = s.size();
  while (end > 0) {
    // Step back to the start of the last code point.
    size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && end - start < 4) --start;
    Utf8Decoded d = decode_utf8(s.substr(start, end - start));
    // The length check stops trimming when the span does not decode to exactly one code point
    // ending at end.
    if (!d.valid || d.length != end - start || !is_unicode_whitespace(d.code_point)) break;
    end = start;
  }
  return s.substr(0, end);
}

// The start is trimmed first; an all-whitespace input is already empty when the end is trimmed.
std::string_view trim_whitespace(std::string_view s) { return trim_whitespace_end(trim_whitespace_start(s)); }

}  // namespace base
