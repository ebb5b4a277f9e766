/*
 * Parses JSON text with a cursor pos_ over text_ that only moves forward. value builds a JsonValue
 * by recursion, with enter and leave around each array and object. skip_value checks the same
 * grammar with an explicit bracket stack and builds nothing. invalid_type reads a scalar only to
 * describe it in a message. str hands back views into the text or into a scratch buffer, and
 * number picks u64, i64 or f64. Every error gets its line and column by rescanning the text up to
 * the cursor.
 */
#include "lib/json/reader.h"

#include <charconv>
#include <cmath>
#include <memory>
#include <unordered_map>
#include <vector>

#include "lib/base/utf8.h"

namespace json {
namespace {

bool is_digit(int c) { return c >= '0' && c <= '9'; }

int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Error positioned(std::string_view text, size_t index, std::string message) {
  size_t line = 1;
  size_t line_start = 0;
  for (size_t i = 0; i < index; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return Error{std::move(message), line, index - line_start};
}

// Objects larger than this find repeated keys through a hash index.
constexpr size_t kLinearKeyLimit = 16;

}  // namespace

Error Reader::error_here(std::string message) const { return positioned(text_, pos_, std::move(message)); }

// One byte past the cursor, so the column names the character being looked at as if it had been
// consumed; clamped so that at the end it stays on the text's end.
Error Reader::error_ahead(std::string message) const {
  return positioned(text_, std::min(pos_ + 1, text_.size()), std::move(message));
}

// Matches the rest of a keyword whose first letter was already consumed; a mismatched byte is
// consumed before failing, so the column falls on it.
Result<void> Reader::ident(std::string_view rest) {
  for (char expected : rest) {
    if (pos_ >= text_.size()) return fail_here("EOF while parsing a value");
    if (text_[pos_++] != expected) return fail_here("expected ident");
  }
  return {};
}

// Reads one UTF-16 unit. Short input moves the cursor to the end before failing; otherwise all
// four bytes are consumed even when one is not hex, so the error lands after the whole group.
Result<uint16_t> Reader::hex4() {
  if (text_.size() - pos_ < 4) {
    pos_ = text_.size();
    return fail_here("EOF while parsing a string");
  }
  unsigned v = 0;
  bool ok = true;
  for (int i = 0; i < 4; ++i) {
    const int h = hex_value(static_cast<unsigned char>(text_[pos_ + i]));
    if (h < 0) ok = false;
    // A bad digit adds 0 only to keep the loop uniform; ok already records the failure.
    v = v * 16 + static_cast<unsigned>(h < 0 ? 0 : h);
  }
  pos_ += 4;
  if (!ok) return fail_here("invalid escape");
  return static_cast<uint16_t>(v);
}

Result<void> Reader::unicode_escape(std::string& out) {
  auto first = hex4();
  if (!first) return std::unexpected(first.error());
  const unsigned n = *first;
  // A unit from the low-surrogate range cannot begin a character and is refused.
  if (n >= 0xDC00 && n <= 0xDFFF) return fail_here("lone leading surrogate in hex escape");
  // Outside the high-surrogate range the unit is a whole code point by itself.
  if (n < 0xD800 || n > 0xDBFF) {
    base::append_utf8(out, static_cast<char32_t>(n));
    return {};
  }
  // A high surrogate must be followed at once by another backslash-u escape.
  for (char expected : {'\\', 'u'}) {
    if (pos_ >= text_.size()) return fail_here("EOF while parsing a string");
    if (text_[pos_++] != expected) return fail_here("unexpected end of hex escape");
  }
  auto second = hex4();
  if (!second) return std::unexpected(second.error());
  const unsigned n2 = *second;
  // The second unit must come from the low-surrogate range.
  if (n2 < 0xDC00 || n2 > 0xDFFF) return fail_here("lone leading surrogate in hex escape");
  base::append_utf8(out, static_cast<char32_t>((((n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000));
  return {};
}

// Scans a string body after its opening quote. With no escapes it returns a view straight into
// text_ and leaves scratch untouched. At the first backslash scratch is cleared, and from then on
// each raw run plus each decoded escape is copied into it, and the result is a view of scratch.
// The view is valid only while the text and scratch stay unchanged.
Result<std::string_view> Reader::str(std::string& scratch) {
  size_t run = pos_;        // start of the bytes not yet copied
  bool escaped = false;     // whether `scratch` holds the text so far
  const size_t n = text_.size();
  const char* s = text_.data();
  while (true) {
    if (pos_ >= n) return fail_here("EOF while parsing a string");
    const unsigned char c = static_cast<unsigned char>(s[pos_]);
    if (c == '"') {
      if (!escaped) {
        std::string_view out(s + run, pos_ - run);
        ++pos_;
        return out;
      }
      scratch.append(s + run, pos_ - run);
      ++pos_;
      return std::string_view(scratch);
    }
    if (c == '\\') {
      if (!escaped) {
        scratch.clear();
        escaped = true;
      }
      scratch.append(s + run, pos_ - run);
      ++pos_;
      if (pos_ >= n) return fail_here("EOF while parsing a string");
      const char e = s[pos_++];
      switch (e) {
        case '"': scratch += '"'; break;
        case '\\': scratch += '\\'; break;
        case '/': scratch += '/'; break;
        case 'b': scratch += '\b'; break;
        case 'f': scratch += '\f'; break;
        case 'n': scratch += '\n'; break;
        case 'r': scratch += '\r'; break;
        case 't': scratch += '\t'; break;
        case 'u': {
          auto r = unicode_escape(scratch);
          if (!r) return std::unexpected(r.error());
          break;
        }
        default: return fail_here("invalid escape");
      }
      // The next raw run starts right after the escape.
      run = pos_;
      continue;
    }
    // Raw control bytes are refused; the byte is consumed first so the column falls on it.
    if (c < 0x20) {
      ++pos_;
      return fail_here("control character (\\u0000-\\u001F) found while parsing a string");
    }
    // ASCII stays in the pending run and is copied later only if an escape forces it.
    if (c < 0x80) {
      ++pos_;
      continue;
    }
    // Multibyte sequences are checked by decode_utf8 and skipped by their length; valid ones are
    // copied verbatim with their run.
    const base::Utf8Decoded d = base::decode_utf8(text_.substr(pos_));
    pos_ += d.length;
    if (!d.valid) return fail_here("invalid unicode code point");
  }
}

// When str used out as its scratch, the view already points into out; otherwise it points into the
// text and is copied. Comparing the data pointers tells the two apart.
Result<void> Reader::str_into(std::string& out) {
  auto v = str(out);
  if (!v) return std::unexpected(v.error());
  if (v->data() != out.data()) out.assign(*v);
  return {};
}

// Follows the JSON number grammar byte by byte. The integer digits go into a u64 that flags
// overflow instead of wrapping. A plain integer that fits becomes u64 when non-negative and i64
// when negative; -0 becomes the float -0.0. Every other number is parsed again from the whole
// slice by from_chars as a double.
Result<Number> Reader::number() {
  const size_t start = pos_;
  bool negative = false;
  if (peek_raw() == '-') {
    negative = true;
    ++pos_;
  }
  uint64_t significand = 0;
  bool overflow = false;
  int c = peek_raw();
  if (c == '0') {
    ++pos_;
    // A leading zero cannot be followed by another digit, so 01 is refused.
    if (is_digit(peek_raw())) return fail_ahead("invalid number");
  } else if (c >= '1' && c <= '9') {
    while (is_digit(c = peek_raw())) {
      const uint64_t digit = static_cast<uint64_t>(c - '0');
      // Checks before multiplying. Example: 1844674407370955161 then digit 5 gives
      // 18446744073709551615 (UINT64_MAX), but digit 6 exceeds (UINT64_MAX - 6) / 10 and sets
      // overflow.
      if (!overflow && significand > (UINT64_MAX - digit) / 10) overflow = true;
      if (!overflow) significand = significand * 10 + digit;
      ++pos_;
    }
  } else {
    // A stray byte is consumed so the column falls on it; at the end nothing is consumed.
    if (c >= 0) ++pos_;
    return fail_here("invalid number");
  }
  bool fractional = false;
  if (peek_raw() == '.') {
    ++pos_;
    if (!is_digit(peek_raw())) {
      // A dot needs at least one digit after it.
      if (peek_raw() < 0) return fail_ahead("EOF while parsing a value");
      return fail_ahead("invalid number");
    }
    while (is_digit(peek_raw())) ++pos_;
    fractional = true;
  }
  c = peek_raw();
  if (c == 'e' || c == 'E') {
    ++pos_;
    c = peek_raw();
    if (c == '+' || c == '-') ++pos_;
    c = peek_raw();
    if (c < 0) return fail_here("EOF while parsing a value");
    // The first exponent byte is consumed before the digit check, so an error column falls on it.
    ++pos_;
    if (!is_digit(c)) return fail_here("invalid number");
    while (is_digit(peek_raw())) ++pos_;
    fractional = true;
  }
  if (!fractional && !overflow) {
    if (!negative) return Number::from_u64(significand);
    if (significand == 0) return Number::from_f64(-0.0);
    // Magnitudes up to 2^63 fit as negative i64; 2^63 itself becomes INT64_MIN through the
    // unsigned negation. Larger negatives fall through to the double path.
    if (significand <= (uint64_t{1} << 63)) return Number::from_i64(static_cast<int64_t>(0 - significand));
  }
  double v = 0;
  const char* first = text_.data() + start;
  const char* last = text_.data() + pos_;
  auto r = std::from_chars(first, last, v);
  // Example: 1e400 has e10=1 and exp=400, a positive sum, so it is out of range. 0.001e-400 has
  // e10=-2 (two zeros after the dot before the 1) and exp=-400, so it becomes a signed zero.
  if (r.ec == std::errc::result_out_of_range) {
    // Overflow or underflow: tell them apart by the decimal exponent of the
    // first significant digit.
    long e10 = 0;
    bool seen_nonzero = false;
    bool in_fraction = false;
    const char* p = first + (negative ? 1 : 0);
    for (; p < last && *p != 'e' && *p != 'E'; ++p) {
      if (*p == '.') {
        in_fraction = true;
        continue;
      }
      if (!seen_nonzero && *p != '0') seen_nonzero = true;
      if (!in_fraction && seen_nonzero) ++e10;
      if (in_fraction && !seen_nonzero) --e10;
    }
    long exp = 0;
    if (p < last) {
      ++p;
      bool neg_exp = *p == '-';
      if (*p == '-' || *p == '+') ++p;
      for (; p < last; ++p) {
        // Capping the exponent keeps exp and e10 + exp from overflowing on very long exponents.
        exp = std::min<long>(exp * 10 + (*p - '0'), 100000000L);
      }
      if (neg_exp) exp = -exp;
    }
    if (e10 + exp > 0) return fail_here("number out of range");
    v = negative ? -0.0 : 0.0;
  } else if (r.ec != std::errc() || !std::isfinite(v)) {
    // Any other from_chars failure, or a result that is not finite, is out of range as well.
    return fail_here("number out of range");
  }
  return Number::from_f64(v);
}

Result<void> Reader::colon() {
  const int c = peek();
  if (c == ':') {
    ++pos_;
    return {};
  }
  if (c < 0) return fail_ahead("EOF while parsing an object");
  return fail_ahead("expected `:`");
}

// Succeeds only when peek finds nothing left after the value.
Result<void> Reader::finish() {
  if (peek() >= 0) return fail_ahead("trailing characters");
  return {};
}

// Consumes one whole value without building it. A string of '[' and '{' bytes acts as the stack,
// one byte per level. Each pass of the outer loop reads one value, or opens a container. The inner
// loop then closes finished containers or takes a comma, and inside an object the next key and
// colon are read before the loop comes back for its value.
Result<void> Reader::skip_value() {
  // Open containers, innermost last; no recursion and no depth budget.
  std::string enclosing;
  std::string scratch;
  while (true) {
    int c = peek();
    if (c < 0) return fail_ahead("EOF while parsing a value");
    bool opened = false;
    switch (c) {
      case 'n': ++pos_; if (auto r = ident("ull"); !r) return r; break;
      case 't': ++pos_; if (auto r = ident("rue"); !r) return r; break;
      case 'f': ++pos_; if (auto r = ident("alse"); !r) return r; break;
      case '"': {
        ++pos_;
        auto r = str(scratch);
        if (!r) return std::unexpected(r.error());
        break;
      }
      case '[':
      case '{':
        ++pos_;
        enclosing.push_back(static_cast<char>(c));
        opened = true;
        break;
      default:
        if (c == '-' || is_digit(c)) {
          auto r = number();
          if (!r) return std::unexpected(r.error());
          break;
        }
        return fail_ahead("expected value");
    }
    // After an opening bracket the container may close at once; after a
    // value, a comma or the closing bracket of the innermost container
    // follows, possibly closing several containers in a row.
    bool after_value = !opened;
    // Example: for [[1]], after the 1 this loop closes both lists and returns.
    while (true) {
      if (enclosing.empty()) return {};
      const char frame = enclosing.back();
      c = peek();
      if (c < 0) return fail_ahead(frame == '[' ? "EOF while parsing a list" : "EOF while parsing an object");
      if (c == (frame == '[' ? ']' : '}')) {
        ++pos_;
        enclosing.pop_back();
        after_value = true;
        continue;
      }
      if (after_value) {
        if (c != ',') return fail_ahead(frame == '[' ? "expected `,` or `]`" : "expected `,` or `}`");
        ++pos_;
      }
      break;
    }
    // enclosing is non-empty here, because the inner loop returns once it empties. An immediate
    // ']' after '[' was already closed above, so a ']' here can only follow a comma.
    if (enclosing.back() == '{') {
      c = peek();
      if (c < 0) return fail_ahead("EOF while parsing an object");
      if (c != '"') return fail_ahead(c == '}' ? "trailing comma" : "key must be a string");
      ++pos_;
      auto k = str(scratch);
      if (!k) return std::unexpected(k.error());
      if (auto r = colon(); !r) return r;
    } else if (peek() == ']') {
      return fail_ahead("trailing comma");
    }
  }
}

// Recursive builder. With keep_repeated_keys every pair is kept in order, repeats included.
// Otherwise a later value for a key replaces the earlier one, in the earlier one's position.
Result<JsonValue> Reader::value(bool keep_repeated_keys) {
  const int c = peek();
  switch (c) {
    case -1: return fail_ahead("EOF while parsing a value");
    case 'n': ++pos_; if (auto r = ident("ull"); !r) return std::unexpected(r.error()); return JsonValue();
    case 't': ++pos_; if (auto r = ident("rue"); !r) return std::unexpected(r.error()); return JsonValue(true);
    case 'f': ++pos_; if (auto r = ident("alse"); !r) return std::unexpected(r.error()); return JsonValue(false);
    case '"': {
      ++pos_;
      std::string s;
      if (auto r = str_into(s); !r) return std::unexpected(r.error());
      return JsonValue(std::move(s));
    }
    case '[': {
      if (auto r = enter(); !r) return std::unexpected(r.error());
      ++pos_;
      JsonValue::Array items;
      bool first = true;
      while (true) {
        int d = peek();
        if (d == ']') break;
        // A comma is taken only after an item, and a ']' right after it is a trailing comma.
        if (d == ',' && !first) {
          ++pos_;
          d = peek();
          if (d == ']') return fail_ahead("trailing comma");
        } else if (d < 0) {
          return fail_ahead("EOF while parsing a list");
        } else if (!first) {
          return fail_ahead("expected `,` or `]`");
        }
        first = false;
        auto item = value(keep_repeated_keys);
        if (!item) return item;
        items.push_back(std::move(*item));
      }
      ++pos_;
      leave();
      return JsonValue(std::move(items));
    }
    case '{': {
      if (auto r = enter(); !r) return std::unexpected(r.error());
      ++pos_;
      JsonObject object;
      // Built only when an object grows past kLinearKeyLimit entries, so small objects never hash.
      std::unique_ptr<std::unordered_map<std::string, size_t>> index;
      bool first = true;
      std::string key;
      while (true) {
        int d = peek();
        if (d == '}') break;
        if (d == ',' && !first) {
          ++pos_;
          d = peek();
        } else if (d < 0) {
          return fail_ahead("EOF while parsing an object");
        } else if (!first) {
          return fail_ahead("expected `,` or `}`");
        }
        first = false;
        // After a comma, d was peeked again, so '}', end of text and a non-string key are all told
        // apart here.
        if (d != '"') {
          if (d == '}') return fail_ahead("trailing comma");
          if (d < 0) return fail_ahead("EOF while parsing a value");
          return fail_ahead("key must be a string");
        }
        ++pos_;
        if (auto r = str_into(key); !r) return std::unexpected(r.error());
        if (auto r = colon(); !r) return std::unexpected(r.error());
        auto item = value(keep_repeated_keys);
        if (!item) return item;
        auto& entries = object.entries();
        if (keep_repeated_keys) {
          object.push_back_new(std::move(key), std::move(*item));
        } else if (entries.size() < kLinearKeyLimit) {
          object.insert_or_assign(std::move(key), std::move(*item));
        } else {
          // The index is filled once from the entries so far; later inserts keep it in step,
          // mapping each key to its position.
          if (!index) {
            index = std::make_unique<std::unordered_map<std::string, size_t>>();
            for (size_t i = 0; i < entries.size(); ++i) index->emplace(entries[i].first, i);
          }
          // The key is copied into the index before it is moved into the object.
          auto [it, inserted] = index->emplace(key, entries.size());
          if (inserted) {
            object.push_back_new(std::move(key), std::move(*item));
          } else {
            // A repeated key keeps its first position and takes the new value.
            entries[it->second].second = std::move(*item);
          }
        }
        // Leaves key empty, whether or not it was moved from, before the next key is read.
        key.clear();
      }
      ++pos_;
      leave();
      return JsonValue(std::move(object));
    }
    default:
      if (c == '-' || is_digit(c)) {
        auto n = number();
        if (!n) return std::unexpected(n.error());
        return JsonValue(*n);
      }
      return fail_ahead("expected value");
  }
}

// Builds a type-mismatch error for the value at the cursor. A scalar is consumed whole so it can
// be described, and the error lands after it. For '[' or '{' only the first byte is looked at and
// nothing is consumed. A malformed scalar returns its own syntax error instead.
Error Reader::invalid_type(std::string_view expected) {
  std::string found;
  std::string scratch;
  const int c = peek();
  switch (c) {
    case 'n':
      ++pos_;
      if (auto r = ident("ull"); !r) return r.error();
      found = "null";
      break;
    case 't':
      ++pos_;
      if (auto r = ident("rue"); !r) return r.error();
      found = "boolean `true`";
      break;
    case 'f':
      ++pos_;
      if (auto r = ident("alse"); !r) return r.error();
      found = "boolean `false`";
      break;
    case '"': {
      ++pos_;
      auto r = str(scratch);
      if (!r) return r.error();
      found = describe_string(*r);
      break;
    }
    case '[': found = "sequence"; break;
    case '{': found = "map"; break;
    default:
      if (c == '-' || is_digit(c)) {
        auto n = number();
        if (!n) return n.error();
        found = describe(JsonValue(*n));
        break;
      }
      return error_ahead("expected value");
  }
  std::string message = "invalid type: ";
  message += found;
  message += ", expected ";
  message += expected;
  return error_here(std::move(message));
}

// Reads one value, then refuses anything left after it, with that position.
Result<JsonValue> parse(std::string_view text) {
  Reader r(text);
  auto v = r.value();
  if (!v) return v;
  if (auto f = r.finish(); !f) return std::unexpected(f.error());
  return v;
}

}  // namespace json
