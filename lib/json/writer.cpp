/*
 * Implements the number and string spellings and the Writer methods that are not inline.
 * append_float reshapes the shortest scientific text from std::to_chars into plain or exponent
 * form. append_escaped copies runs of bytes that need no escape in a single append. Every value
 * emitter calls sep() first, so commas come from the one comma_ flag. value() walks a JsonValue
 * recursively, and write() runs it on a fresh Writer.
 */
#include "lib/json/writer.h"

#include <charconv>
#include <cmath>
#include <cstring>

namespace json {
namespace {

// Lays out the shortest round-trip digits of a finite value. `plain_max` is
// the largest decimal exponent written without an exponent (16 digits for
// doubles, 13 for floats), `small_min` the smallest (-5 and -6): outside that
// range the value is written as d.ddde<exp>.
template <class F>
void append_float(std::string& out, F v, int plain_max, int small_min) {
  // Zero compares equal to negative zero, so the sign bit picks "-0.0" or "0.0".
  if (v == 0) {
    out += std::signbit(v) ? "-0.0" : "0.0";
    return;
  }
  char buf[64];
  // With scientific format and no precision, to_chars gives the shortest digits that round-trip
  // for type F, e.g. "1.5e+17" or "1e-06".
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  // buf holds [-]d[.ddd]e(+|-)xx
  const char* p = buf;
  const char* end = r.ptr;
  if (*p == '-') {
    out += '-';
    ++p;
  }
  // The shortest form has at most 17 significant digits for double and 9 for float, so 24 slots
  // are enough.
  char digits[24];
  int n = 0;
  // Collects mantissa digits without the point: "1.5e+17" gives digits "15", n = 2.
  while (p < end && *p != 'e') {
    if (*p != '.') digits[n++] = *p;
    ++p;
  }
  int exp = 0;
  ++p;  // 'e'
  bool neg_exp = *p == '-';
  if (*p == '-' || *p == '+') ++p;
  // from_chars rejects a leading '+', so the sign was consumed above and is reapplied here.
  std::from_chars(p, end, exp);
  if (neg_exp) exp = -exp;
  while (n > 1 && digits[n - 1] == '0') --n;
  // value = 0.digits * 10^kk
  const int kk = exp + 1;
  // For 1.5e17: exp = 17, kk = 18, k = 16.
  const int k = kk - n;  // value = digits * 10^k
  // Whole number in plain range: 1e15 has digits "1", kk = 16, k = 15, giving "1", fifteen zeros,
  // then ".0".
  if (k >= 0 && kk <= plain_max) {
    out.append(digits, static_cast<size_t>(n));
    out.append(static_cast<size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= plain_max) {
    out.append(digits, static_cast<size_t>(kk));
    out += '.';
    out.append(digits + kk, static_cast<size_t>(n - kk));
  } else if (kk > small_min && kk <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-kk), '0');
    out.append(digits, static_cast<size_t>(n));
  } else {
    // Exponent form: kk - 1 restores the scientific exponent, written without '+' or zero padding,
    // so "1e+16" becomes "1e16" and 5e-324 stays "5e-324".
    out += digits[0];
    if (n > 1) {
      out += '.';
      out.append(digits + 1, static_cast<size_t>(n - 1));
    }
    out += 'e';
    char eb[8];
    auto er = std::to_chars(eb, eb + sizeof eb, kk - 1);
    out.append(eb, static_cast<size_t>(er.ptr - eb));
  }
}

}  // namespace

// Exponents up to 10^16 and down to 10^-5 stay plain for doubles.
void append_f64(std::string& out, double v) { append_float(out, v, 16, -5); }
// Floats carry fewer digits, so their plain range is 10^13 to 10^-6.
void append_f32(std::string& out, float v) { append_float(out, v, 13, -6); }

// start marks the first byte not yet copied. Each escape flushes the pending run, and the tail is
// flushed at the end.
void append_escaped(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  size_t start = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + start, i - start);
    start = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default: {
        const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
        out.append(esc, 6);
      }
    }
  }
  out.append(s.data() + start, s.size() - start);
  out += '"';
}

// 24 bytes hold the longest u64 (20 digits) and the longest i64 (20 characters with '-').
void Writer::u64(uint64_t v) {
  sep();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, static_cast<size_t>(r.ptr - buf));
}

void Writer::i64(int64_t v) {
  sep();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, static_cast<size_t>(r.ptr - buf));
}

// JSON has no spelling for NaN or infinities, so they become null and read back as null, not as a
// number.
void Writer::f64(double v) {
  sep();
  if (!std::isfinite(v)) {
    out_ += "null";
    return;
  }
  append_f64(out_, v);
}

void Writer::f32(float v) {
  sep();
  if (!std::isfinite(v)) {
    out_ += "null";
    return;
  }
  append_f32(out_, v);
}

// Recursion depth follows nesting depth, and object entries are written in their stored order.
void Writer::value(const JsonValue& v) {
  switch (v.type()) {
    case JsonValue::Type::Null: null(); return;
    case JsonValue::Type::Bool: boolean(v.as_bool()); return;
    case JsonValue::Type::Number: {
      const Number& n = v.as_number();
      switch (n.kind()) {
        case Number::Kind::U64: u64(n.u64()); return;
        case Number::Kind::I64: i64(n.i64()); return;
        case Number::Kind::F64: f64(n.f64()); return;
      }
      return;
    }
    case JsonValue::Type::String: string(v.as_string()); return;
    case JsonValue::Type::Array:
      begin_array();
      for (const auto& e : v.as_array()) value(e);
      end_array();
      return;
    case JsonValue::Type::Object:
      begin_object();
      for (const auto& [k, e] : v.as_object()) {
        key(k);
        value(e);
      }
      end_object();
      return;
  }
}

// Writes into a fresh string through a new Writer, so no comma comes before the value.
std::string write(const JsonValue& v) {
  std::string out;
  Writer w(out);
  w.value(v);
  return out;
}

}  // namespace json
