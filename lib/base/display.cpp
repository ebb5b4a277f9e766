/*
 * Formats values for messages: strings quoted with escapes, truncated previews with a size note,
 * integer and string lists, and floats. For floats, shortest_impl turns the shortest scientific
 * text from to_chars into digits plus a decimal-point position, which plain or exponential then
 * lay out. In plain form, the debug variants keep at least one fractional digit and the display
 * variants keep none. Quoting walks the text one UTF-8 sequence at a time through decode_utf8 and
 * uses utf8proc properties to decide whether to copy each character or escape it.
 */
#include "lib/base/display.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include <utf8proc.h>

#include "lib/base/utf8.h"

namespace base {
namespace {

// Space is the one separator kept literal; other separators, and control, format, surrogate,
// private-use and unassigned code points, are escaped, as is anything above 0x10FFFF.
bool is_printable(char32_t c) {
  if (c == U' ') return true;
  if (c > 0x10FFFF) return false;
  const utf8proc_property_t* p = utf8proc_get_property(static_cast<utf8proc_int32_t>(c));
  switch (p->category) {
    case UTF8PROC_CATEGORY_CC:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_CS:
    case UTF8PROC_CATEGORY_CO:
    case UTF8PROC_CATEGORY_CN:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP:
    case UTF8PROC_CATEGORY_ZS:
      return false;
    default:
      return true;
  }
}

bool is_grapheme_extend(char32_t c) {
  if (c > 0x10FFFF) return false;
  const utf8proc_property_t* p = utf8proc_get_property(static_cast<utf8proc_int32_t>(c));
  return p->boundclass == UTF8PROC_BOUNDCLASS_EXTEND;
}

void append_hex_escape(std::string& out, uint32_t c) {
  char buf[16];
  int n = std::snprintf(buf, sizeof buf, "\\u{%x}", c);
  out.append(buf, static_cast<size_t>(n));
}

template <class T>
std::string int_list_impl(std::span<const T> values) {
  std::string out = "[";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(values[i]);
  }
  out += ']';
  return out;
}

template <class F>
ShortestDecimal shortest_impl(F v) {
  ShortestDecimal d;
  d.negative = std::signbit(v);
  F a = std::fabs(v);
  // Zero of either sign becomes the single digit 0 with exponent10 1, so the debug form prints it
  // as 0.0 or -0.0.
  if (a == 0) {
    d.digits.push_back('0');  // not = "0": GCC 12 warns falsely (-Wrestrict) on that assignment
    d.exponent10 = 1;
    return d;
  }
  char buf[64];
  // Scientific format with no precision gives the shortest digits that read back to the same
  // value, e.g. 1234.5 gives "1.2345e+03".
  auto r = std::to_chars(buf, buf + sizeof buf, a, std::chars_format::scientific);
  std::string_view s(buf, static_cast<size_t>(r.ptr - buf));
  size_t e = s.find('e');
  std::string_view mant = s.substr(0, e);
  int exp = 0;
  // from_chars does not accept a leading '+', so it is skipped; a '-' is kept because the exponent
  // may be negative.
  std::from_chars(s.data() + e + 1 + (s[e + 1] == '+' ? 1 : 0), s.data() + s.size(), exp);
  for (char c : mant)
    if (c != '.') d.digits += c;
  while (d.digits.size() > 1 && d.digits.back() == '0') d.digits.pop_back();
  // exponent10 puts the decimal point after that many digits: 1.2345e+03 gives digits 12345 and
  // exponent10 4, meaning 1234.5.
  d.exponent10 = exp + 1;
  return d;
}

std::string nonfinite(double v) {
  if (std::isnan(v)) return "NaN";
  return v < 0 ? "-inf" : "inf";
}

// Plain decimal from shortest digits; `min_frac` fractional digits at least.
std::string plain(const ShortestDecimal& d, int min_frac) {
  std::string out;
  if (d.negative) out += '-';
  const int n = static_cast<int>(d.digits.size());
  const int e = d.exponent10;
  // With min_frac 1, digits 1 and exponent10 -2 give 0.001, digits 1 and exponent10 3 give 100.0,
  // and digits 12345 and exponent10 4 give 1234.5; min_frac only affects whole numbers.
  if (e <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-e), '0');
    out += d.digits;
  } else if (e >= n) {
    out += d.digits;
    out.append(static_cast<size_t>(e - n), '0');
    if (min_frac > 0) {
      out += '.';
      out.append(static_cast<size_t>(min_frac), '0');
    }
  } else {
    out.append(d.digits, 0, static_cast<size_t>(e));
    out += '.';
    out.append(d.digits, static_cast<size_t>(e), std::string::npos);
  }
  return out;
}

std::string exponential(const ShortestDecimal& d) {
  std::string out;
  if (d.negative) out += '-';
  // One leading digit, then the rest: digits 1 with exponent10 21 give 1e20, and digits 15 with
  // exponent10 -4 give 1.5e-5.
  out += d.digits[0];
  if (d.digits.size() > 1) {
    out += '.';
    out.append(d.digits, 1, std::string::npos);
  }
  out += 'e';
  out += std::to_string(d.exponent10 - 1);
  return out;
}

template <class F>
std::string debug_impl(F v) {
  if (!std::isfinite(v)) return nonfinite(v);
  F a = std::fabs(v);
  ShortestDecimal d = shortest_decimal(v);
  // Magnitudes below 1e-4 or at least 1e16 use the exponential form; zero always uses the plain
  // form.
  if (a != 0 && (a < F(1e-4) || a >= F(1e16))) return exponential(d);
  return plain(d, 1);
}

}  // namespace

void append_quoted(std::string& out, std::string_view s) {
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    Utf8Decoded dc = decode_utf8(s.substr(i));
    // A byte that does not start a valid UTF-8 sequence is shown as \xNN, and the walk then moves
    // on by that one byte only.
    if (!dc.valid) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(s[i]));
      out += buf;
      i += 1;
      continue;
    }
    char32_t c = dc.code_point;
    switch (c) {
      case U'\t': out += "\\t"; break;
      case U'\r': out += "\\r"; break;
      case U'\n': out += "\\n"; break;
      case U'\\': out += "\\\\"; break;
      case U'"': out += "\\\""; break;
      case U'\0': out += "\\0"; break;
      default:
        // Combining and other grapheme-extending marks are escaped even though they are printable,
        // so each shows as its own code point instead of attaching to the character before it.
        if (is_printable(c) && !is_grapheme_extend(c)) {
          out.append(s.substr(i, dc.length));
        } else {
          append_hex_escape(out, static_cast<uint32_t>(c));
        }
    }
    i += dc.length;
  }
  out += '"';
}

std::string quoted(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  append_quoted(out, s);
  return out;
}

std::string_view shown_prefix(std::string_view s) {
  if (s.size() <= kShownValueBytes) return s;
  size_t end = kShownValueBytes;
  // Back off continuation bytes so that a character is never split.
  for (size_t k = 0; k < 3 && end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80; ++k) --end;
  return s.substr(0, end);
}

std::string cut_note(std::string_view s) {
  if (s.size() <= kShownValueBytes) return {};
  // The note gives the full size in bytes, so a truncated preview shows how much text was left
  // out.
  return "... (" + std::to_string(s.size()) + " bytes)";
}

std::string quoted_prefix(std::string_view s) { return quoted(shown_prefix(s)) + cut_note(s); }

template <class T>
std::string quoted_list_impl(std::span<const T> items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    append_quoted(out, items[i]);
  }
  out += ']';
  return out;
}

std::string quoted_list(std::span<const std::string> items) { return quoted_list_impl(items); }
std::string quoted_list(std::span<const std::string_view> items) { return quoted_list_impl(items); }

std::string int_list(std::span<const int64_t> v) { return int_list_impl(v); }
std::string int_list(std::span<const uint64_t> v) { return int_list_impl(v); }
std::string int_list(std::span<const uint32_t> v) { return int_list_impl(v); }
std::string int_list(std::span<const int32_t> v) { return int_list_impl(v); }

ShortestDecimal shortest_decimal(double v) { return shortest_impl(v); }
ShortestDecimal shortest_decimal(float v) { return shortest_impl(v); }

std::string float_debug_plain(double v) {
  if (!std::isfinite(v)) return nonfinite(v);
  return plain(shortest_decimal(v), 1);
}

std::string float_debug(double v) { return debug_impl(v); }
std::string float_debug(float v) { return debug_impl(v); }

std::string float_display(double v) {
  if (!std::isfinite(v)) return nonfinite(v);
  return plain(shortest_decimal(v), 0);
}

std::string float_display(float v) {
  if (!std::isfinite(v)) return nonfinite(v);
  return plain(shortest_decimal(v), 0);
}

std::string some_or_none(const std::optional<std::string>& v) {
  return v ? "Some(" + *v + ")" : std::string("None");
}

std::string join(std::span<const std::string> items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

}  // namespace base
