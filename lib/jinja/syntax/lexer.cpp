/*
 * Turns normalised template text into a flat vector of tokens. Lexer::run alternates between two
 * steps: it emits the text up to the next "{{", "{%" or "{#" as a Data token, then lexes that one
 * tag. Whitespace control is split between two places: strip_before_tag trims the text before a
 * tag, and after_tag trims the text after one. lex_inside breaks tag contents into names, numbers,
 * strings and operators until the matching closer, and lex_raw copies raw bodies through
 * untouched. pos_ and line_ only move forward, through advance_to, so each token carries the line
 * it starts on, and each token text is a view into the source.
 */
#include "lib/jinja/syntax/lexer.h"

#include <algorithm>

#include <fmt/format.h>

#include "lib/base/utf8.h"
#include "lib/jinja/pystr.h"

namespace jinja {
namespace {

// Shorthand so that the results of find and digit_run can be compared against one sentinel.
constexpr size_t npos = std::string_view::npos;

// ASCII only: a byte of a multi-byte UTF-8 letter is not a name character, so it reaches the
// operator check in lex_inside and is reported as unexpected.
bool is_name_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_name_char(char c) { return is_name_start(c) || (c >= '0' && c <= '9'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Builds a SyntaxError tagged with the line; the std::unexpected converts to any Result type, so
// every lexing method can return it directly.
std::unexpected<Error> syntax_error(uint32_t line, std::string detail) {
  Error e(ErrorKind::SyntaxError, std::move(detail));
  e.line = line;
  return std::unexpected<Error>(std::move(e));
}

// Length of the white space (Python's \s) at `pos`.
size_t space_len(std::string_view s, size_t pos) {
  // ASCII bytes are classified directly; other bytes are decoded as UTF-8, and an invalid sequence
  // gives 0, which ends any whitespace run.
  auto b = static_cast<unsigned char>(s[pos]);
  if (b < 0x80) return py::is_space(b) ? 1 : 0;
  base::Utf8Decoded d = base::decode_utf8(s.substr(pos));
  return d.valid && py::is_space(d.code_point) ? d.length : 0;
}

// Walks whole code points, so multi-byte spaces count; an empty view yields true.
bool all_space(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t n = space_len(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// End of (\d+_)*\d+ at `p`, or npos when no digit starts there.
size_t digit_run(std::string_view s, size_t p) {
  // Underscores count only between digits: "1_000x" returns 5, while "1__0" and "1_" both stop at
  // 1.
  if (p >= s.size() || !is_digit(s[p])) return npos;
  while (p < s.size()) {
    if (is_digit(s[p])) {
      ++p;
    } else if (s[p] == '_' && p + 1 < s.size() && is_digit(s[p + 1])) {
      ++p;
    } else {
      break;
    }
  }
  return p;
}

// Returns -1 for non-hex characters; lex_number also uses the value to check digits against bases
// 2 and 8.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Python's unicode-escape decoding of a string literal's body.
bool unescape(std::string_view raw, std::string& out, std::string& why) {
  // Escapes never expand, since \U with eight digits yields at most four UTF-8 bytes, so the raw
  // size is enough capacity.
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    // A backslash with nothing after it is copied as is.
    if (c != '\\' || i + 1 >= raw.size()) {
      out += c;
      continue;
    }
    char e = raw[++i];
    switch (e) {
      case '\n': break;  // line continuation
      case '\\': out += '\\'; break;
      case '\'': out += '\''; break;
      case '"': out += '"'; break;
      case 'a': out += '\a'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'v': out += '\v'; break;
      case 'x':
      case 'u':
      case 'U': {
        // i sits on the escape letter, so the digits are at i+1..i+n; for example "\x41" gives cp
        // 0x41, and i += n leaves i on the last digit for the loop's ++i.
        size_t n = e == 'x' ? 2 : e == 'u' ? 4 : 8;
        uint32_t cp = 0;
        for (size_t k = 0; k < n; ++k) {
          int h = i + 1 + k < raw.size() ? hex_value(raw[i + 1 + k]) : -1;
          if (h < 0) {
            why = fmt::format("truncated \\{} escape", e);
            return false;
          }
          cp = cp * 16 + static_cast<uint32_t>(h);
        }
        // Surrogates and values above U+10FFFF have no UTF-8 encoding, so they are rejected
        // instead of appended.
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
          why = "escape is not a valid code point";
          return false;
        }
        base::append_utf8(out, cp);
        i += n;
        break;
      }
      default:
        // Up to three octal digits in total: "\101" builds 1, then 8, then 65 ('A'); "\777"
        // reaches 511.
        if (e >= '0' && e <= '7') {
          uint32_t cp = static_cast<uint32_t>(e - '0');
          for (int k = 0; k < 2 && i + 1 < raw.size() && raw[i + 1] >= '0' && raw[i + 1] <= '7'; ++k)
            cp = cp * 8 + static_cast<uint32_t>(raw[++i] - '0');
          base::append_utf8(out, cp);
        } else {
          // Unknown escapes keep their backslash, as in Python.
          out += '\\';
          out += e;
        }
    }
  }
  return true;
}

class Lexer {
 public:
  // Keeps only a view and a reference, so both src and opt must outlive the lexer, and src must
  // also outlive the tokens.
  Lexer(std::string_view src, const LexOptions& opt) : s_(src), opt_(opt) {}

  Result<std::vector<Token>> run() {
    // Capacity guess of about one token per four source bytes.
    out_.reserve(s_.size() / 4 + 16);
    while (true) {
      size_t tag = find_tag(pos_);
      size_t data_end = tag == npos ? s_.size() : tag;
      std::string_view data = s_.substr(pos_, data_end - pos_);
      // Stripping applies only when a tag follows; text after the last tag is emitted unchanged.
      if (tag != npos) data = strip_before_tag(data, tag);
      if (!data.empty()) push(TokenType::Data, line_, data);
      // Advances past the whole data span, stripped part included, so that line_ still counts the
      // newlines inside it.
      advance_to(data_end);
      if (tag == npos) break;
      auto r = lex_tag();
      if (!r) return std::unexpected(r.error());
    }
    // Every successful run ends with an End token; the parser relies on it as a stop marker.
    push(TokenType::End, line_, {});
    return std::move(out_);
  }

 private:
  // A '{' followed by anything else, or a '{' as the last byte, is ordinary text, and the search
  // resumes just after it.
  size_t find_tag(size_t from) const {
    while (true) {
      size_t p = s_.find('{', from);
      if (p == npos || p + 1 >= s_.size()) return npos;
      char k = s_[p + 1];
      if (k == '{' || k == '%' || k == '#') return p;
      from = p + 1;
    }
  }

  // Whitespace control that acts on the text before a tag at `tag`.
  std::string_view strip_before_tag(std::string_view data, size_t tag) const {
    // kind is the second tag byte ('{', '%' or '#') and ctrl the optional third; '+' before a tag
    // disables lstrip_blocks.
    char kind = s_[tag + 1];
    char ctrl = tag + 2 < s_.size() ? s_[tag + 2] : '\0';
    if (ctrl == '-') return py::rstrip(data, std::nullopt);
    // lstrip_blocks applies to block and comment tags only, never to "{{".
    if (ctrl != '+' && opt_.lstrip_blocks && kind != '{') return lstrip_line(data, pos_);
    return data;
  }

  // lstrip_blocks: drops the spaces between the last line start and the tag.
  std::string_view lstrip_line(std::string_view data, size_t data_start) const {
    // Keeps everything up to and including the last newline when only white space follows it. For
    // example, data "x\n  " before "{% if %}" becomes "x\n".
    size_t nl = data.rfind('\n');
    size_t l_pos = nl == npos ? 0 : nl + 1;
    // Without a newline in data, the data must itself start a line; so "{% a %}  {% b %}" keeps
    // its two spaces, because the data follows '}'.
    bool line_starting = data_start == 0 || s_[data_start - 1] == '\n';
    if ((l_pos > 0 || line_starting) && l_pos < data.size() && all_space(data.substr(l_pos)))
      return data.substr(0, l_pos);
    return data;
  }

  // The only place pos_ moves, so line_ always equals 1 plus the newlines before pos_.
  void advance_to(size_t p) {
    line_ += static_cast<uint32_t>(std::count(s_.begin() + static_cast<ptrdiff_t>(pos_),
                                              s_.begin() + static_cast<ptrdiff_t>(p), '\n'));
    pos_ = p;
  }

  // value is filled only for String tokens; other tokens carry only their source text.
  void push(TokenType t, uint32_t line, std::string_view text, std::string value = {}) {
    out_.push_back(Token{t, line, text, std::move(value)});
  }

  // After a tag: "-" strips all following white space; otherwise trim_blocks
  // removes one newline after block and comment tags unless "+" was given.
  void after_tag(char ctrl, bool block_like) {
    // A closing '-' consumes every following whitespace code point, newlines included.
    if (ctrl == '-') {
      size_t p = pos_;
      while (p < s_.size()) {
        size_t n = space_len(s_, p);
        if (n == 0) break;
        p += n;
      }
      advance_to(p);
    } else if (ctrl != '+' && block_like && opt_.trim_blocks && pos_ < s_.size() && s_[pos_] == '\n') {
      // trim_blocks drops exactly one '\n', which is enough because normalize_source has already
      // turned "\r\n" into "\n".
      advance_to(pos_ + 1);
    }
  }

  Result<void> lex_tag() {
    const uint32_t tag_line = line_;
    // pos_ is at a '{' that find_tag accepted, so pos_ + 1 is in range.
    char kind = s_[pos_ + 1];
    size_t p = pos_ + 2;
    if (p < s_.size() && (s_[p] == '-' || s_[p] == '+')) ++p;
    if (kind == '#') {
      // Comments do not nest: the first "#}" ends the comment. The closing control is the byte
      // before it, and end > p keeps "{#-#}" from reading the opening '-' as a closer.
      size_t end = s_.find("#}", p);
      if (end == npos) return syntax_error(tag_line, "missing end of comment tag");
      char ctrl = end > p && (s_[end - 1] == '-' || s_[end - 1] == '+') ? s_[end - 1] : '\0';
      advance_to(end + 2);
      after_tag(ctrl, true);
      return {};
    }
    if (kind == '%') {
      size_t body_start;
      char raw_ctrl;
      if (match_raw_open(p, body_start, raw_ctrl)) return lex_raw(tag_line, body_start, raw_ctrl);
    }
    const bool block = kind == '%';
    // The begin token's text includes any control character, for example "{%-".
    push(block ? TokenType::BlockBegin : TokenType::VariableBegin, tag_line, s_.substr(pos_, p - pos_));
    advance_to(p);
    return lex_inside(block);
  }

  // Skips white space inside a tag from `p`.
  size_t skip_space(size_t p) const {
    while (p < s_.size() && (s_[p] == ' ' || s_[p] == '\n')) ++p;
    while (p < s_.size()) {
      size_t n = space_len(s_, p);
      if (n == 0) break;
      p += n;
    }
    return p;
  }

  // `{% raw %}` starting at the tag: sets where the body starts.
  bool match_raw_open(size_t p, size_t& body_start, char& ctrl) const {
    p = skip_space(p);
    // A longer word such as "rawx" passes this prefix test, but the "%}" check below then fails.
    if (s_.compare(p, 3, "raw") != 0) return false;
    p = skip_space(p + 3);
    ctrl = '\0';
    if (p < s_.size() && (s_[p] == '-' || s_[p] == '+')) ctrl = s_[p++];
    if (s_.compare(p, 2, "%}") != 0) return false;
    body_start = p + 2;
    return true;
  }

  // `{% endraw %}` at `p` (which holds "{%"): sets its end and controls.
  bool match_raw_close(size_t p, size_t& end, char& open_ctrl, char& close_ctrl) const {
    p += 2;
    open_ctrl = '\0';
    if (p < s_.size() && (s_[p] == '-' || s_[p] == '+')) open_ctrl = s_[p++];
    p = skip_space(p);
    if (s_.compare(p, 6, "endraw") != 0) return false;
    p = skip_space(p + 6);
    close_ctrl = '\0';
    if (p < s_.size() && (s_[p] == '-' || s_[p] == '+')) close_ctrl = s_[p++];
    if (s_.compare(p, 2, "%}") != 0) return false;
    end = p + 2;
    return true;
  }

  // The raw body is not tokenised. Each "{%" found is tried as an endraw tag, and non-matching
  // ones are skipped, so "{% if %}" inside raw stays text.
  Result<void> lex_raw(uint32_t tag_line, size_t body_start, char open_ctrl) {
    advance_to(body_start);
    // Only '-' trims here; a plain or '+' opening leaves the body start as it is.
    if (open_ctrl == '-') after_tag('-', true);
    size_t content_start = pos_;
    size_t search = pos_;
    while (true) {
      size_t tag = s_.find("{%", search);
      if (tag == npos) return syntax_error(tag_line, "missing end of raw directive");
      size_t end;
      char ctrl_open, ctrl_close;
      if (!match_raw_close(tag, end, ctrl_open, ctrl_close)) {
        search = tag + 2;
        continue;
      }
      std::string_view body = s_.substr(content_start, tag - content_start);
      // The endraw tag's opening control trims the end of the body the same way strip_before_tag
      // trims data before other tags.
      if (ctrl_open == '-') body = py::rstrip(body, std::nullopt);
      else if (ctrl_open != '+' && opt_.lstrip_blocks) body = lstrip_line(body, content_start);
      // line_ still points at the body start, since advance_to has not moved yet.
      if (!body.empty()) push(TokenType::Data, line_, body);
      advance_to(end);
      after_tag(ctrl_close, true);
      return {};
    }
  }

  Result<void> lex_inside(bool block) {
    // Stack of expected closing brackets. The tag end is only recognised while it is empty, so in
    // "{{ {'a': 1}}}" the first '}' closes the dict and the remaining "}}" ends the tag.
    std::vector<char> balance;
    const char closer = block ? '%' : '}';
    while (true) {
      // Skip white space, counting lines.
      size_t p = skip_space(pos_);
      advance_to(p);
      if (pos_ >= s_.size())
        return syntax_error(line_, block ? "unexpected end of template, expected '%}'" : "unexpected end of template, expected '}}'");
      if (balance.empty()) {
        char ctrl = '\0';
        size_t q = pos_;
        // '+' before a closer is accepted only in blocks. A '-' not followed by the closer falls
        // through and is lexed as a minus operator.
        if (s_[q] == '-' || (block && s_[q] == '+')) ctrl = s_[q++];
        if (q + 1 < s_.size() && s_[q] == closer && s_[q + 1] == '}') {
          push(block ? TokenType::BlockEnd : TokenType::VariableEnd, line_, s_.substr(pos_, q + 2 - pos_));
          advance_to(q + 2);
          // The block flag limits trim_blocks to "%}" endings; variable tags only honour '-'.
          after_tag(ctrl, block);
          return {};
        }
      }
      char c = s_[pos_];
      // Keywords such as "and", "in" and "not" come out as Name tokens; the parser tells them
      // apart.
      if (is_name_start(c)) {
        size_t q = pos_ + 1;
        while (q < s_.size() && is_name_char(s_[q])) ++q;
        push(TokenType::Name, line_, s_.substr(pos_, q - pos_));
        advance_to(q);
        continue;
      }
      if (is_digit(c)) {
        auto r = lex_number();
        if (!r) return r;
        continue;
      }
      if (c == '\'' || c == '"') {
        auto r = lex_string(c);
        if (!r) return r;
        continue;
      }
      size_t len = 0;
      if (pos_ + 1 < s_.size()) {
        char d = s_[pos_ + 1];
        // Two-character operators are matched first, so "**" is one token and not two "*".
        if ((c == '/' && d == '/') || (c == '*' && d == '*') ||
            (d == '=' && (c == '=' || c == '!' || c == '<' || c == '>')))
          len = 2;
      }
      if (len == 0) {
        // '!' is accepted only as part of "!=".
        if (std::string_view("+-/*%~[](){}<>=.:|,;").find(c) == npos)
          return syntax_error(line_, fmt::format("unexpected character '{}'", c));
        len = 1;
        // Pushes the closer expected for this opener, which the next closing bracket must match.
        if (c == '(' || c == '[' || c == '{') {
          balance.push_back(c == '(' ? ')' : c == '[' ? ']' : '}');
        } else if (c == ')' || c == ']' || c == '}') {
          if (balance.empty()) return syntax_error(line_, fmt::format("unexpected '{}'", c));
          if (balance.back() != c)
            return syntax_error(line_, fmt::format("unexpected '{}', expected '{}'", c, balance.back()));
          balance.pop_back();
        }
      }
      push(TokenType::Operator, line_, s_.substr(pos_, len));
      advance_to(pos_ + len);
    }
  }

  Result<void> lex_number() {
    size_t start = pos_;
    size_t d = digit_run(s_, start);
    // Right after a '.', digits are lexed as plain integers, so "a.0.1" yields Name, '.', Integer
    // 0, '.', Integer 1 and not a float "0.1".
    bool after_dot = start > 0 && s_[start - 1] == '.';
    if (!after_dot) {
      size_t q = d;
      bool is_float = false;
      // A fraction needs digits after the dot, so "1." yields Integer 1 then '.'. An exponent
      // needs digits too, so "1e" yields Integer 1 then Name e, while "1.5e3" is one Float.
      if (q < s_.size() && s_[q] == '.') {
        size_t f = digit_run(s_, q + 1);
        if (f != npos) {
          q = f;
          is_float = true;
        }
      }
      if (q < s_.size() && (s_[q] == 'e' || s_[q] == 'E')) {
        size_t e = q + 1;
        if (e < s_.size() && (s_[e] == '+' || s_[e] == '-')) ++e;
        size_t ed = digit_run(s_, e);
        if (ed != npos) {
          q = ed;
          is_float = true;
        }
      }
      if (is_float) {
        push(TokenType::Float, line_, s_.substr(start, q - start));
        advance_to(q);
        return {};
      }
    }
    // Integers: 0b/0o/0x prefixes, or decimal digits.
    size_t q = d;
    // OR with 0x20 lowercases the prefix letter, so 0X and 0x both select base 16.
    if (s_[start] == '0' && start + 1 < s_.size()) {
      char p = static_cast<char>(s_[start + 1] | 0x20);
      int base = p == 'b' ? 2 : p == 'o' ? 8 : p == 'x' ? 16 : 0;
      if (base) {
        size_t r = start + 2;
        while (r < s_.size()) {
          char ch = s_[r];
          int v = hex_value(ch);
          if (ch == '_' && r + 1 < s_.size() && hex_value(s_[r + 1]) >= 0 && hex_value(s_[r + 1]) < base) {
            ++r;
          } else if (v >= 0 && v < base) {
            ++r;
          } else {
            break;
          }
        }
        // If no valid digit follows the prefix, the token is just the leading "0", so "0x" lexes
        // as Integer 0 then Name x. Likewise "0b12" lexes as "0b1" then Integer 2.
        if (r > start + 2) q = r;
      }
    }
    push(TokenType::Integer, line_, s_.substr(start, q - start));
    advance_to(q);
    return {};
  }

  // A backslash skips the next byte, so escaped quotes do not end the literal. Reaching the end
  // without a closing quote is an error.
  Result<void> lex_string(char quote) {
    size_t q = pos_ + 1;
    while (q < s_.size() && s_[q] != quote) q += s_[q] == '\\' ? 2 : 1;
    if (q >= s_.size()) return syntax_error(line_, "unexpected end of string");
    std::string value, why;
    // The token text keeps the quotes and escapes as written, while value holds the decoded
    // string.
    if (!unescape(s_.substr(pos_ + 1, q - pos_ - 1), value, why)) return syntax_error(line_, why);
    push(TokenType::String, line_, s_.substr(pos_, q + 1 - pos_), std::move(value));
    advance_to(q + 1);
    return {};
  }

  // View of the normalised source; every token text points into it.
  std::string_view s_;
  const LexOptions& opt_;
  // Start of the next unlexed byte.
  size_t pos_ = 0;
  // Line number of pos_, starting at 1.
  uint32_t line_ = 1;
  std::vector<Token> out_;
};

}  // namespace

// Turns "\r\n" and lone "\r" into "\n", then removes one trailing newline unless it is kept:
// "a\r\n\r\n" becomes "a\n".
std::string normalize_source(std::string_view source, bool keep_trailing_newline) {
  std::string out;
  // When there is no '\r', the source is copied without the per-byte loop.
  if (source.find('\r') == std::string_view::npos) {
    out.assign(source);
    if (!keep_trailing_newline && !out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  out.reserve(source.size());
  for (size_t i = 0; i < source.size(); ++i) {
    char c = source[i];
    if (c == '\r') {
      out += '\n';
      if (i + 1 < source.size() && source[i + 1] == '\n') ++i;
    } else {
      out += c;
    }
  }
  if (!keep_trailing_newline && !out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// The Lexer is a temporary, and its token vector is moved out as the result.
Result<std::vector<Token>> tokenize(std::string_view source, const LexOptions& options) {
  return Lexer(source, options).run();
}

}  // namespace jinja
