/*
 * Compiles Lark grammar text into symbols and rules of a GrammarBuilder and returns the symbol for
 * `start`. The text is first lexed into tokens, with `|` continuation lines joined. The Parser
 * then turns it into definition, `%ignore` and `%import` lists of Expr trees. Compiler registers
 * one nonterminal per defined or imported name before compiling any body, so references may point
 * forward or be recursive. It then builds the ignore symbol, adds one rule per definition, and
 * puts ignored text before each terminal used in a rule and after `start`. Compiler keeps pointers
 * into the Parser's definitions, so the Parser must outlive it.
 */
#include "lib/grammar/lark.h"

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "lib/base/utf8.h"
#include "lib/grammar/json_schema.h"
#include "lib/grammar/regex.h"
#include "lib/json/reader.h"

namespace grammar {
namespace {

// Caps the recursion of both Parser::expansions and Compiler::expr, so deeply nested groups fail
// with an error instead of exhausting the stack.
constexpr size_t kMaxDepth = 256;

// Lark's common terminals, in Lark's own syntax.
constexpr std::string_view kCommon = R"(DIGIT: "0".."9"
HEXDIGIT: "a".."f" | "A".."F" | DIGIT
INT: DIGIT+
SIGNED_INT: ["+" | "-"] INT
DECIMAL: INT "." INT? | "." INT
_EXP: ("e" | "E") SIGNED_INT
FLOAT: INT _EXP | DECIMAL _EXP?
SIGNED_FLOAT: ["+" | "-"] FLOAT
NUMBER: FLOAT | INT
SIGNED_NUMBER: ["+" | "-"] NUMBER
ESCAPED_STRING: /"([^"\\\n]|\\[^\n])*"/
LCASE_LETTER: "a".."z"
UCASE_LETTER: "A".."Z"
LETTER: UCASE_LETTER | LCASE_LETTER
WORD: LETTER+
CNAME: ("_" | LETTER) ("_" | LETTER | DIGIT)*
WS_INLINE: (" " | /\t/)+
WS: /[ \t\f\r\n]/+
CR: /\r/
LF: /\n/
NEWLINE: (CR? LF)+
SH_COMMENT: /#[^\n]*/
CPP_COMMENT: /\/\/[^\n]*/
C_COMMENT: "/*" /([^*]|\*+[^*\/])*\*+\//
)";

// Newline is emitted only outside brackets. Op covers `?`, `*`, `+` and `!`. Json carries the raw
// text after `%json`. End is always the last token, so peek never reads past the vector.
enum class T { Name, String, Regex, Colon, Or, LPar, RPar, LSq, RSq, Op, Tilde, DotDot, Dot, Number, Directive, Json, Arrow, Comma, Newline, End };

// text holds a string's contents without quotes, a regex body without slashes, a name, a digit
// run, a directive name or JSON text. flags holds `i` for strings or the letters after a regex.
// line feeds error messages.
struct Tok {
  T t;
  std::string text;
  std::string flags;
  size_t line;
};

// Every grammar error goes through here, so messages share one prefix and a line number.
std::unexpected<base::Error> error_at(size_t line, std::string_view what) {
  return fail(fmt::format("invalid Lark grammar: {} (line {})", what, line));
}

// Casting to unsigned char keeps std::isalnum defined for bytes of 0x80 and above.
bool name_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Finds the end of the JSON value starting at `i`: balanced brackets outside
// strings. Returns the index after it.
std::optional<size_t> json_end(std::string_view s, size_t i) {
  // Counts open brackets of both kinds together, without matching `{` to `}`.
  int depth = 0;
  bool in_string = false;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (in_string) {
      // Skips the escaped character, so `\"` does not end the string.
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    else if (c == '{' || c == '[') ++depth;
    else if (c == '}' || c == ']') {
      // Returns at the outermost close: for `{"a":[1]}` depth goes 1, 2, 1, 0, and the index after
      // `}` is returned.
      if (--depth == 0) return i + 1;
      if (depth < 0) return std::nullopt;
    }
  }
  // Text that ends inside a string or with brackets still open has no end.
  return std::nullopt;
}

// Splits the text into tokens, each tagged with the current line. Escapes inside strings and
// regexes are kept raw and decoded later.
base::Result<std::vector<Tok>> lex(std::string_view s) {
  std::vector<Tok> out;
  size_t line = 1;
  int nesting = 0;
  size_t i = 0;
  auto push = [&](T t, std::string text = {}, std::string flags = {}) { out.push_back({t, std::move(text), std::move(flags), line}); };
  while (i < s.size()) {
    const char c = s[i];
    if (c == ' ' || c == '\t' || c == '\r') {
      ++i;
    } else if (c == '\n') {
      // Newlines inside `(` or `[` are dropped, so a group may span lines.
      if (nesting == 0) push(T::Newline);
      ++line;
      ++i;
    } else if (s.substr(i, 2) == "//") {
      while (i < s.size() && s[i] != '\n') ++i;
    } else if (c == '"') {
      size_t j = i + 1;
      while (j < s.size() && s[j] != '"') {
        if (s[j] == '\n') return error_at(line, "unterminated string");
        // A backslash skips the next byte, so an escaped quote stays inside the string.
        j += s[j] == '\\' ? 2 : 1;
      }
      if (j >= s.size()) return error_at(line, "unterminated string");
      std::string text(s.substr(i + 1, j - i - 1));
      i = j + 1;
      // The `i` flag counts only when no name character follows it, so in `"a"if` the `if` stays a
      // name.
      const bool insensitive = i < s.size() && s[i] == 'i' && (i + 1 >= s.size() || !name_char(s[i + 1]));
      if (insensitive) ++i;
      push(T::String, std::move(text), insensitive ? "i" : "");
    } else if (c == '/') {
      size_t j = i + 1;
      while (j < s.size() && s[j] != '/') {
        if (s[j] == '\n') return error_at(line, "unterminated regular expression");
        j += s[j] == '\\' ? 2 : 1;
      }
      if (j >= s.size()) return error_at(line, "unterminated regular expression");
      std::string text(s.substr(i + 1, j - i - 1));
      i = j + 1;
      std::string flags;
      while (i < s.size() && std::isalpha(static_cast<unsigned char>(s[i]))) flags += s[i++];
      push(T::Regex, std::move(text), std::move(flags));
    } else if (c == '%') {
      size_t j = i + 1;
      while (j < s.size() && name_char(s[j])) ++j;
      std::string name(s.substr(i + 1, j - i - 1));
      i = j;
      // The whole balanced JSON value becomes one token.
      if (name == "json") {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
        auto end = json_end(s, i);
        // When json_end fails, the `||` returns before `s[i]` is read, so `%json` at the end of
        // the text is not read past.
        if (!end || (s[i] != '{' && s[i] != '[')) return error_at(line, "%json must be followed by a JSON schema object");
        std::string text(s.substr(i, *end - i));
        // Counts the newlines inside the JSON so that later tokens keep correct line numbers.
        for (char ch : text) line += ch == '\n';
        i = *end;
        push(T::Json, std::move(text));
      } else {
        push(T::Directive, std::move(name));
      }
    } else if (name_char(c) && !std::isdigit(static_cast<unsigned char>(c))) {
      size_t j = i;
      while (j < s.size() && name_char(s[j])) ++j;
      push(T::Name, std::string(s.substr(i, j - i)));
      i = j;
    } else if (std::isdigit(static_cast<unsigned char>(c))) {
      size_t j = i;
      while (j < s.size() && std::isdigit(static_cast<unsigned char>(s[j]))) ++j;
      push(T::Number, std::string(s.substr(i, j - i)));
      i = j;
    } else if (s.substr(i, 2) == "..") {
      push(T::DotDot);
      i += 2;
    } else if (s.substr(i, 2) == "->") {
      push(T::Arrow);
      i += 2;
    } else {
      switch (c) {
        case ':': push(T::Colon); break;
        case '|': push(T::Or); break;
        case '(': push(T::LPar); ++nesting; break;
        case ')': push(T::RPar); --nesting; break;
        case '[': push(T::LSq); ++nesting; break;
        case ']': push(T::RSq); --nesting; break;
        case '?': case '*': case '+': case '!': push(T::Op, std::string(1, c)); break;
        case '~': push(T::Tilde); break;
        case '.': push(T::Dot); break;
        case ',': push(T::Comma); break;
        default: return error_at(line, fmt::format("unexpected character '{}'", c));
      }
      ++i;
    }
  }
  // A line that starts with `|` continues the previous definition.
  std::vector<Tok> joined;
  // A run of newlines collapses to one Newline. A run followed by `|` is dropped entirely, so `a:
  // x`, a blank line, then `| y` is still one definition.
  for (size_t k = 0; k < out.size(); ++k) {
    if (out[k].t == T::Newline) {
      size_t n = k;
      while (n < out.size() && out[n].t == T::Newline) ++n;
      if (n < out.size() && out[n].t == T::Or) {
        // The loop's ++k then lands on the `|` token itself.
        k = n - 1;
        continue;
      }
      if (!joined.empty() && joined.back().t == T::Newline) continue;
    }
    joined.push_back(std::move(out[k]));
  }
  // End carries the last line, for errors at the end of the text.
  joined.push_back({T::End, {}, {}, line});
  return joined;
}

struct Expr {
  // Seq and Alt hold any number of kids. Opt, Star, Plus and Repeat wrap exactly one. Ref keeps a
  // name in text. Lit and Range keep raw string text, with text2 as the upper bound of a range.
  // Repeat uses min and max, which the `~` parser always sets.
  enum class K { Seq, Alt, Ref, Lit, Regex, Range, Json, Opt, Star, Plus, Repeat } k = K::Seq;
  std::vector<Expr> kids;
  std::string text, text2, flags;
  size_t min = 0;
  std::optional<size_t> max;
  size_t line = 0;
};

struct Def {
  std::string name;
  Expr body;
  size_t line;
};

// The first character that is not an underscore decides: uppercase means terminal. So `_EXP` is a
// terminal, `_x` is a rule, and a name made only of underscores is a rule.
bool is_terminal_name(std::string_view n) {
  for (char c : n) {
    if (c == '_') continue;
    return std::isupper(static_cast<unsigned char>(c));
  }
  return false;
}

// Recursive descent over the token vector. The public defs, ignores and imports are its results
// for Compiler.
class Parser {
 public:
  explicit Parser(std::vector<Tok> toks) : toks_(std::move(toks)) {}

  std::vector<Def> defs;
  std::vector<Expr> ignores;
  struct Import {
    std::string name, alias;
    size_t line;
  };
  std::vector<Import> imports;

  // Each statement must end at a Newline or End; leftover tokens are an error.
  base::Result<void> parse() {
    while (peek().t != T::End) {
      if (peek().t == T::Newline) {
        ++pos_;
        continue;
      }
      auto r = statement();
      if (!r) return r;
      if (peek().t != T::Newline && peek().t != T::End) return error_at(peek().line, "unexpected text after a definition");
    }
    return {};
  }

 private:
  // Never runs past End, because no path consumes End: expansion stops before it, and every other
  // take follows a peek.
  const Tok& peek() const { return toks_[pos_]; }
  const Tok& take() { return toks_[pos_++]; }
  bool accept(T t) {
    if (peek().t != t) return false;
    ++pos_;
    return true;
  }

  base::Result<void> statement() {
    if (peek().t == T::Directive) {
      const Tok d = take();
      if (d.text == "ignore") {
        auto e = expansions(0);
        if (!e) return std::unexpected(e.error());
        ignores.push_back(std::move(*e));
        return {};
      }
      if (d.text == "import") return import(d.line);
      return error_at(d.line, fmt::format("unsupported directive %{}", d.text));
    }
    // The `?` and `!` rule prefixes are accepted and have no effect.
    if (peek().t == T::Op && (peek().text == "?" || peek().text == "!")) ++pos_;
    if (peek().t != T::Name) return error_at(peek().line, "expected a rule or terminal name");
    Def def{take().text, {}, toks_[pos_ - 1].line};
    // A priority like `NAME.2` is parsed and discarded.
    if (accept(T::Dot) && !accept(T::Number)) return error_at(def.line, "expected a priority number after '.'");
    if (!accept(T::Colon)) return error_at(def.line, fmt::format("expected ':' after '{}'", def.name));
    auto body = expansions(0);
    if (!body) return std::unexpected(body.error());
    def.body = std::move(*body);
    defs.push_back(std::move(def));
    return {};
  }

  // Accepts `%import common.NAME`, optionally followed by `-> ALIAS`, and `%import common (A, B)`.
  // The list form imports each name under its own name.
  base::Result<void> import(size_t line) {
    if (peek().t != T::Name || peek().text != "common")
      return error_at(line, "only Lark's common terminals can be imported (%import common.NAME)");
    ++pos_;
    if (accept(T::Dot)) {
      if (peek().t != T::Name) return error_at(line, "expected a name after 'common.'");
      Import im{take().text, {}, line};
      im.alias = im.name;
      if (accept(T::Arrow)) {
        if (peek().t != T::Name) return error_at(line, "expected a name after '->'");
        im.alias = take().text;
      }
      imports.push_back(std::move(im));
      return {};
    }
    if (!accept(T::LPar)) return error_at(line, "expected '.' or '(' after 'common'");
    do {
      if (peek().t != T::Name) return error_at(line, "expected a name in the import list");
      const std::string n = take().text;
      imports.push_back({n, n, line});
    } while (accept(T::Comma));
    if (!accept(T::RPar)) return error_at(line, "expected ')' after the import list");
    return {};
  }

  // Alternatives separated by `|`. An alias after `->` is consumed and dropped. A single
  // alternative is returned unwrapped.
  base::Result<Expr> expansions(size_t depth) {
    if (depth > kMaxDepth) return error_at(peek().line, "nesting too deep");
    Expr alt;
    alt.k = Expr::K::Alt;
    alt.line = peek().line;
    for (;;) {
      auto e = expansion(depth);
      if (!e) return e;
      if (accept(T::Arrow)) {
        if (!accept(T::Name)) return error_at(peek().line, "expected an alias name after '->'");
      }
      alt.kids.push_back(std::move(*e));
      if (!accept(T::Or)) break;
    }
    if (alt.kids.size() == 1) return std::move(alt.kids[0]);
    return alt;
  }

  // Collects atoms until a token that ends an alternative. The sequence may be empty, as in `a: |
  // b`, and Compiler turns that into epsilon.
  base::Result<Expr> expansion(size_t depth) {
    Expr seq;
    seq.k = Expr::K::Seq;
    seq.line = peek().line;
    for (;;) {
      const T t = peek().t;
      if (t == T::Or || t == T::RPar || t == T::RSq || t == T::Newline || t == T::End || t == T::Arrow) break;
      auto a = atom(depth);
      if (!a) return a;
      auto q = postfix(std::move(*a));
      if (!q) return q;
      seq.kids.push_back(std::move(*q));
    }
    if (seq.kids.size() == 1) return std::move(seq.kids[0]);
    return seq;
  }

  // Applies operators left to right, so `x?*` becomes Star(Opt(x)). `!` is not a postfix.
  base::Result<Expr> postfix(Expr e) {
    for (;;) {
      Expr wrap;
      wrap.line = e.line;
      if (peek().t == T::Op && peek().text != "!") {
        const std::string op = take().text;
        wrap.k = op == "?" ? Expr::K::Opt : op == "*" ? Expr::K::Star : Expr::K::Plus;
      } else if (accept(T::Tilde)) {
        if (peek().t != T::Number) return error_at(e.line, "expected a count after '~'");
        wrap.k = Expr::K::Repeat;
        // Only the first six digits are read, so std::stoull cannot overflow, and the count is
        // capped at kMaxRepeat + 1. `x ~ 4` gives min = max = 4.
        wrap.min = std::min<size_t>(std::stoull(take().text.substr(0, 6)), kMaxRepeat + 1);
        wrap.max = wrap.min;
        if (accept(T::DotDot)) {
          if (peek().t != T::Number) return error_at(e.line, "expected a count after '..'");
          wrap.max = std::min<size_t>(std::stoull(take().text.substr(0, 6)), kMaxRepeat + 1);
        }
      } else {
        return e;
      }
      wrap.kids.push_back(std::move(e));
      e = std::move(wrap);
    }
  }

  // `( … )` returns its contents as they are, while `[ … ]` wraps them in Opt. A string followed
  // by `..` and a second string becomes a Range.
  base::Result<Expr> atom(size_t depth) {
    const Tok& t = take();
    Expr e;
    e.line = t.line;
    switch (t.t) {
      case T::LPar:
      case T::LSq: {
        auto inner = expansions(depth + 1);
        if (!inner) return inner;
        if (!accept(t.t == T::LPar ? T::RPar : T::RSq))
          return error_at(t.line, t.t == T::LPar ? "missing ')'" : "missing ']'");
        if (t.t == T::LPar) return inner;
        e.k = Expr::K::Opt;
        e.kids.push_back(std::move(*inner));
        return e;
      }
      case T::String:
        e.k = Expr::K::Lit;
        e.text = t.text;
        e.flags = t.flags;
        if (accept(T::DotDot)) {
          if (peek().t != T::String) return error_at(t.line, "expected a string after '..'");
          e.k = Expr::K::Range;
          e.text2 = take().text;
        }
        return e;
      case T::Regex:
        e.k = Expr::K::Regex;
        e.text = t.text;
        e.flags = t.flags;
        return e;
      case T::Name:
        e.k = Expr::K::Ref;
        e.text = t.text;
        return e;
      case T::Json:
        e.k = Expr::K::Json;
        e.text = t.text;
        return e;
      default:
        return error_at(t.line, "expected a name, string, regular expression or group");
    }
  }

  std::vector<Tok> toks_;
  size_t pos_ = 0;
};

// Python-style escapes of a Lark string literal.
base::Result<std::string> unescape(std::string_view s, size_t line) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // A lone trailing backslash is copied as it is.
    if (s[i] != '\\' || i + 1 >= s.size()) {
      out += s[i];
      continue;
    }
    const char c = s[++i];
    // Reads exactly n hex digits after the escape letter and advances i past them.
    auto hex = [&](size_t n) -> std::optional<uint32_t> {
      uint32_t v = 0;
      for (size_t k = 1; k <= n; ++k) {
        if (i + k >= s.size()) return std::nullopt;
        const char h = s[i + k];
        int d = std::isdigit(static_cast<unsigned char>(h)) ? h - '0'
                : (h >= 'a' && h <= 'f')                    ? h - 'a' + 10
                : (h >= 'A' && h <= 'F')                    ? h - 'A' + 10
                                                            : -1;
        if (d < 0) return std::nullopt;
        v = v * 16 + static_cast<uint32_t>(d);
      }
      i += n;
      return v;
    };
    switch (c) {
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case 'f': out += '\f'; break;
      case 'v': out += '\v'; break;
      case '0': out += '\0'; break;
      case '\\': out += '\\'; break;
      case '"': out += '"'; break;
      case '\'': out += '\''; break;
      case 'x':
      case 'u':
      case 'U': {
        auto v = hex(c == 'x' ? 2 : c == 'u' ? 4 : 8);
        if (!v || *v > 0x10FFFF || (*v >= 0xD800 && *v <= 0xDFFF)) return error_at(line, "bad escape in a string");
        base::append_utf8(out, static_cast<char32_t>(*v));
        break;
      }
      default:
        // Unknown escapes keep their backslash, so `\d` stays `\d`.
        out += '\\';
        out += c;
    }
  }
  return out;
}

// Decodes a string that is exactly one UTF-8 character. For "é" (C3 A9), the lead byte gives
// length 2, and (0x03 << 6) | 0x29 = 0xE9.
std::optional<char32_t> single_char(std::string_view s) {
  // Validity is checked first, so the length taken from the lead byte can be trusted to match a
  // well-formed sequence.
  if (s.empty() || !base::is_valid_utf8(s)) return std::nullopt;
  const auto b = static_cast<uint8_t>(s[0]);
  const size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  if (len != s.size()) return std::nullopt;
  char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<uint8_t>(s[k]) & 0x3F);
  return c;
}

class Compiler {
 public:
  Compiler(GrammarBuilder& b) : b_(b) {}

  base::Result<Sym> compile(Parser& p) {
    // Imported common terminals, with what they refer to.
    Parser common(*lex(kCommon));
    if (auto r = common.parse(); !r) return std::unexpected(r.error());
    std::map<std::string, const Def*> common_defs;
    for (const Def& d : common.defs) common_defs[d.name] = &d;
    // Every name is registered before any body is compiled, so references in any order resolve; a
    // name defined twice is an error.
    for (const Def& d : p.defs) {
      if (nts_.count(d.name)) return error_at(d.line, fmt::format("'{}' is defined twice", d.name));
      nts_[d.name] = b_.add_nonterminal(d.name);
      defs_.push_back(&d);
    }
    for (const auto& im : p.imports) {
      auto it = common_defs.find(im.name);
      if (it == common_defs.end()) return error_at(im.line, fmt::format("common has no terminal '{}'", im.name));
      // An alias that is already a user definition or an earlier import is skipped, so the
      // existing definition stays.
      if (nts_.count(im.alias)) continue;
      nts_[im.alias] = b_.add_nonterminal(im.alias);
      aliases_.push_back({im.alias, it->second});
      // Bring what the imported terminal refers to, under common names.
      std::vector<const Def*> todo{it->second};
      std::set<std::string> seen;
      while (!todo.empty()) {
        const Def* d = todo.back();
        todo.pop_back();
        std::vector<std::string> refs;
        collect_refs(d->body, refs);
        for (const std::string& r : refs) {
          if (!seen.insert(r).second || nts_.count(r)) continue;
          auto c = common_defs.find(r);
          if (c == common_defs.end()) continue;
          nts_[r] = b_.add_nonterminal(r);
          aliases_.push_back({r, c->second});
          todo.push_back(c->second);
        }
      }
    }
    // All `%ignore` expressions become one alternative repeated zero or more times. They are
    // compiled as terminal bodies, so they get no ignore prefix themselves.
    if (!p.ignores.empty()) {
      std::vector<Sym> alts;
      for (const Expr& e : p.ignores) {
        auto s = expr(e, true, 0);
        if (!s) return s;
        alts.push_back(*s);
      }
      auto ign = b_.alternatives(std::move(alts), "%ignore");
      if (!ign) return ign;
      auto star = b_.star(*ign);
      if (!star) return star;
      ignore_ = *star;
    }
    // Terminal definitions compile their bodies in terminal context, and rule definitions in rule
    // context.
    for (const Def* d : in_dependency_order()) {
      auto s = expr(d->body, is_terminal_name(d->name), 0);
      if (!s) return s;
      if (auto r = b_.add_rule(nts_[d->name], {*s}); !r) return std::unexpected(r.error());
    }
    // An imported terminal gets the common body under its alias, compiled as a terminal.
    for (const auto& [name, d] : aliases_) {
      auto s = expr(d->body, true, 0);
      if (!s) return s;
      if (auto r = b_.add_rule(nts_[name], {*s}); !r) return std::unexpected(r.error());
    }
    auto start = nts_.find("start");
    if (start == nts_.end() || is_terminal_name("start")) return fail("invalid Lark grammar: there is no rule 'start'");
    if (!ignore_) return static_cast<Sym>(start->second);
    // Appending the ignore symbol after `start` accepts ignored text at the very end.
    return b_.sequence({static_cast<Sym>(start->second), *ignore_}, "start");
  }

 private:
  // Collects every Ref name depth-first, duplicates included.
  static void collect_refs(const Expr& e, std::vector<std::string>& out) {
    if (e.k == Expr::K::Ref) out.push_back(e.text);
    for (const Expr& k : e.kids) collect_refs(k, out);
  }

  // The definitions, each after those it refers to where no cycle prevents
  // it: a repetition is judged against the size limits by what it repeats
  // (whether that can be empty, how far it expands), which must be known
  // whatever order the text defines them in. Definitions that refer only to
  // earlier ones keep their order.
  std::vector<const Def*> in_dependency_order() const {
    // Iterative depth-first search with an explicit stack, emitting each definition after all it
    // refers to. A name already visited, including one still on the path in a cycle, is not
    // reopened. Names that are only imported or undefined are not in the index and are skipped.
    // With `start: a` and `a: "x"`, the order is a, start.
    std::map<std::string_view, size_t> index;
    for (size_t i = 0; i < defs_.size(); ++i) index.emplace(defs_[i]->name, i);
    struct Open {
      size_t def;
      std::vector<std::string> refs;
      size_t next = 0;
    };
    std::vector<uint8_t> visited(defs_.size(), 0);
    std::vector<Open> path;
    std::vector<const Def*> order;
    auto open = [&](size_t i) {
      visited[i] = 1;
      path.push_back(Open{i, {}});
      collect_refs(defs_[i]->body, path.back().refs);
    };
    for (size_t root = 0; root < defs_.size(); ++root) {
      if (visited[root]) continue;
      open(root);
      while (!path.empty()) {
        Open& top = path.back();
        if (top.next < top.refs.size()) {
          auto it = index.find(top.refs[top.next++]);
          if (it != index.end() && !visited[it->second]) open(it->second);
          continue;
        }
        order.push_back(defs_[top.def]);
        path.pop_back();
      }
    }
    return order;
  }

  // A terminal of a rule: ignored text may come before it.
  base::Result<Sym> token(Sym s, bool in_terminal) {
    if (in_terminal || !ignore_) return s;
    return b_.sequence({*ignore_, s}, "token");
  }

  base::Result<Sym> expr(const Expr& e, bool in_terminal, size_t depth) {
    // Counts nesting separately from the Parser's count, because Compiler walks the same trees
    // again.
    if (depth > kMaxDepth) return error_at(e.line, "nesting too deep");
    switch (e.k) {
      case Expr::K::Seq:
      case Expr::K::Alt: {
        std::vector<Sym> parts;
        for (const Expr& k : e.kids) {
          auto s = expr(k, in_terminal, depth + 1);
          if (!s) return s;
          parts.push_back(*s);
        }
        // An empty sequence, as in `a: | b`, becomes epsilon.
        if (parts.empty()) return b_.epsilon();
        return e.k == Expr::K::Seq ? b_.sequence(std::move(parts), "seq") : b_.alternatives(std::move(parts), "alt");
      }
      case Expr::K::Ref: {
        auto it = nts_.find(e.text);
        if (it == nts_.end()) return error_at(e.line, fmt::format("undefined name '{}'", e.text));
        // Terminals may refer only to terminals.
        if (in_terminal && !is_terminal_name(e.text))
          return error_at(e.line, fmt::format("terminal refers to the rule '{}'", e.text));
        const Sym s = static_cast<Sym>(it->second);
        // Only references to terminals get the ignore prefix; a rule's own terminals already carry
        // it.
        return is_terminal_name(e.text) ? token(s, in_terminal) : base::Result<Sym>(s);
      }
      case Expr::K::Lit: {
        auto text = unescape(e.text, e.line);
        if (!text) return std::unexpected(text.error());
        // An empty literal matches the empty string.
        if (text->empty()) return b_.epsilon();
        base::Result<Sym> s = fail("");
        if (e.flags == "i") {
          std::string pattern;
          for (char c : *text) {
            // A case-insensitive literal is turned into a regex. Letters, digits and non-ASCII
            // bytes are kept, and every other byte becomes a `\xNN` escape so that metacharacters
            // match literally: `"a+b"i` becomes the pattern `a\x2bb`.
            if (std::isalnum(static_cast<unsigned char>(c)) || static_cast<unsigned char>(c) >= 0x80) {
              pattern += c;
            } else {
              pattern += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
            }
          }
          s = compile_regex(b_, pattern, RegexOptions{.case_insensitive = true});
        } else {
          s = b_.literal(*text);
        }
        if (!s) return s;
        return token(*s, in_terminal);
      }
      case Expr::K::Range: {
        auto lo_text = unescape(e.text, e.line);
        auto hi_text = unescape(e.text2, e.line);
        if (!lo_text || !hi_text) return error_at(e.line, "bad escape in a range");
        auto lo = single_char(*lo_text), hi = single_char(*hi_text);
        // Builds a code-point range, as in `"a".."f"`. A reversed range or a multi-character bound
        // is an error.
        if (!lo || !hi || *hi < *lo) return error_at(e.line, "a range needs two single characters in order");
        CharSet set;
        set.add(*lo, *hi);
        auto s = compile_charset(b_, set);
        if (!s) return s;
        return token(*s, in_terminal);
      }
      case Expr::K::Regex: {
        RegexOptions opts;
        // Only `i` and `s` change matching; `m` and `u` are accepted and have no effect.
        for (char f : e.flags) {
          if (f == 'i') opts.case_insensitive = true;
          else if (f == 's') opts.dot_all = true;
          else if (f != 'm' && f != 'u') return error_at(e.line, fmt::format("unsupported regular expression flag '{}'", f));
        }
        std::string pattern;
        for (size_t i = 0; i < e.text.size(); ++i) {
          // Drops the backslash in `\/`, which the lexer kept so that the regex would not end
          // there. Other escapes pass to compile_regex unchanged.
          if (e.text[i] == '\\' && i + 1 < e.text.size() && e.text[i + 1] == '/') continue;
          pattern += e.text[i];
        }
        auto s = compile_regex(b_, pattern, opts);
        if (!s) return std::unexpected(s.error().context(fmt::format("invalid Lark grammar (line {})", e.line)));
        return token(*s, in_terminal);
      }
      case Expr::K::Json: {
        // The whole JSON value compiled from the schema acts as one terminal.
        auto schema = json::parse(e.text);
        if (!schema) return error_at(e.line, fmt::format("the %json schema is not JSON: {}", schema.error().to_string()));
        auto s = compile_json_schema(b_, *schema);
        if (!s) return std::unexpected(s.error().context(fmt::format("invalid Lark grammar (line {})", e.line)));
        return token(*s, in_terminal);
      }
      case Expr::K::Opt:
      case Expr::K::Star:
      case Expr::K::Plus:
      case Expr::K::Repeat: {
        // Repeat passes the min and max set by `~`.
        auto inner = expr(e.kids[0], in_terminal, depth + 1);
        if (!inner) return inner;
        if (e.k == Expr::K::Opt) return b_.optional(*inner);
        if (e.k == Expr::K::Star) return b_.star(*inner);
        if (e.k == Expr::K::Plus) return b_.plus(*inner);
        return b_.repeat(*inner, e.min, e.max);
      }
    }
    return error_at(e.line, "unknown item");
  }

  GrammarBuilder& b_;
  // Maps every defined, imported and common-dependency name to its nonterminal id.
  std::map<std::string, uint32_t> nts_;
  // User definitions in text order; the pointers go into Parser::defs.
  std::vector<const Def*> defs_;
  // Names of imported common terminals, each paired with the common definition whose body is
  // compiled under that name.
  std::vector<std::pair<std::string, const Def*>> aliases_;
  // Set only when the grammar has `%ignore`; token and compile check it before adding ignored
  // text.
  std::optional<Sym> ignore_;
};

}  // namespace

base::Result<Sym> compile_lark(GrammarBuilder& builder, std::string_view text) {
  // The text is checked for valid UTF-8 up front, before lexing, parsing and compiling, each of
  // which stops at the first error.
  if (!base::is_valid_utf8(text)) return fail("invalid Lark grammar: the text is not valid UTF-8");
  auto toks = lex(text);
  if (!toks) return std::unexpected(toks.error());
  Parser p(std::move(*toks));
  if (auto r = p.parse(); !r) return std::unexpected(r.error());
  Compiler c(builder);
  return c.compile(p);
}

}  // namespace grammar
