/*
 * Compiles a regular expression into grammar symbols. compile_regex checks UTF-8, Parser decodes
 * the pattern into scalar values, and a recursive descent (alternation, concatenation, atom, then
 * quantified) builds a tree of Node values. For an open start or end, the tree's ends are trimmed
 * by open_end. compile_node then emits the tree through the builder. Character sets become rules
 * through compile_charset, which uses split_utf8 to cut each range of a CharSet into byte-range
 * sequences. CharSet keeps its ranges sorted and merged after every add.
 */
#include "lib/grammar/regex.h"

#include <algorithm>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "lib/base/utf8.h"

namespace grammar {
namespace {

constexpr char32_t kMaxChar = 0x10FFFF;
// Bounds group nesting and quantifier runs together, which bounds the recursion in the parser,
// compile_node and open_end.
constexpr size_t kMaxDepth = 256;

// ---- character sets in UTF-8 ----------------------------------------------

struct ByteRange {
  uint8_t lo, hi;
};
using Utf8Sequence = std::vector<ByteRange>;

// Standard UTF-8 encoding into a buffer of at least four bytes; it returns the length, for example
// 0xE9 gives C3 A9 and 2.
size_t encode(char32_t c, uint8_t* out) {
  if (c < 0x80) {
    out[0] = static_cast<uint8_t>(c);
    return 1;
  }
  if (c < 0x800) {
    out[0] = static_cast<uint8_t>(0xC0 | (c >> 6));
    out[1] = static_cast<uint8_t>(0x80 | (c & 0x3F));
    return 2;
  }
  if (c < 0x10000) {
    out[0] = static_cast<uint8_t>(0xE0 | (c >> 12));
    out[1] = static_cast<uint8_t>(0x80 | ((c >> 6) & 0x3F));
    out[2] = static_cast<uint8_t>(0x80 | (c & 0x3F));
    return 3;
  }
  out[0] = static_cast<uint8_t>(0xF0 | (c >> 18));
  out[1] = static_cast<uint8_t>(0x80 | ((c >> 12) & 0x3F));
  out[2] = static_cast<uint8_t>(0x80 | ((c >> 6) & 0x3F));
  out[3] = static_cast<uint8_t>(0x80 | (c & 0x3F));
  return 4;
}

// Splits [s, e] (no surrogates inside) into byte-range sequences whose
// cross product is exactly the UTF-8 encodings of the range.
void split_utf8(char32_t s, char32_t e, std::vector<Utf8Sequence>& out) {
  if (s > e) return;
  // First splits at the points where the encoded length changes, so both ends have the same
  // length; for example [0x70, 0x100] becomes [0x70, 0x7F] and [0x80, 0x100].
  for (char32_t max : {char32_t{0x7F}, char32_t{0x7FF}, char32_t{0xFFFF}}) {
    if (s <= max && max < e) {
      split_utf8(s, max, out);
      split_utf8(max + 1, e, out);
      return;
    }
  }
  if (e < 0x80) {
    out.push_back({ByteRange{static_cast<uint8_t>(s), static_cast<uint8_t>(e)}});
    return;
  }
  // For each continuation level, m covers the low 6·i bits. When s and e differ above m, a partial
  // block at either end is split off so that the rest covers whole blocks. For example [0x85,
  // 0xFF] splits at i = 1 into [0x85, 0xBF] (C2, 85–BF) and [0xC0, 0xFF] (C3, 80–BF).
  for (unsigned i = 1; i < 4; ++i) {
    const char32_t m = (char32_t{1} << (6 * i)) - 1;
    if ((s & ~m) != (e & ~m)) {
      if ((s & m) != 0) {
        split_utf8(s, s | m, out);
        split_utf8((s | m) + 1, e, out);
        return;
      }
      if ((e & m) != m) {
        split_utf8(s, (e & ~m) - 1, out);
        split_utf8(e & ~m, e, out);
        return;
      }
    }
  }
  // Here every level is aligned, so pairing the bytes of s and e position by position gives
  // exactly the range's encodings.
  uint8_t sb[4], eb[4];
  const size_t n = encode(s, sb);
  encode(e, eb);
  Utf8Sequence seq;
  for (size_t i = 0; i < n; ++i) seq.push_back({sb[i], eb[i]});
  out.push_back(std::move(seq));
}

// ---- the expression tree --------------------------------------------------

struct Node {
  // Chars uses chars; Concat and Alt use kids; Repeat has one kid, min copies at least and max at
  // most, with no max meaning unbounded.
  enum class Kind { Empty, Chars, Concat, Alt, Repeat } kind = Kind::Empty;
  CharSet chars;
  std::vector<Node> kids;
  size_t min = 0;
  std::optional<size_t> max;
};

CharSet single(char32_t c) {
  CharSet s;
  s.add(c, c);
  return s;
}

CharSet digits() {
  CharSet s;
  s.add('0', '9');
  return s;
}
CharSet word_chars() {
  CharSet s;
  s.add('0', '9');
  s.add('A', 'Z');
  s.add('a', 'z');
  s.add('_', '_');
  return s;
}
CharSet space_chars() {
  CharSet s;
  // The range 9 to 13 covers the five control characters named beside it.
  s.add('\t', '\r');  // \t \n \v \f \r
  s.add(' ', ' ');
  return s;
}

class Parser {
 public:
  // The length comes from the lead byte alone, and the continuation bytes add six bits each;
  // validity was checked before.
  Parser(std::string_view pattern, RegexOptions options) : options_(options) {
    // The caller checked UTF-8 validity; decode to scalar values.
    size_t i = 0;
    while (i < pattern.size()) {
      const auto b = static_cast<uint8_t>(pattern[i]);
      char32_t c;
      size_t len;
      if (b < 0x80) {
        c = b;
        len = 1;
      } else if (b < 0xE0) {
        c = b & 0x1F;
        len = 2;
      } else if (b < 0xF0) {
        c = b & 0x0F;
        len = 3;
      } else {
        c = b & 0x07;
        len = 4;
      }
      for (size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<uint8_t>(pattern[i + k]) & 0x3F);
      chars_.push_back(c);
      i += len;
    }
  }

  // Whether parsing stopped at a repetition count over the limit.
  bool count_too_large() const { return count_too_large_; }

  base::Result<Node> parse() {
    // A leading ^ is dropped, since the whole text must match anyway.
    if (at('^')) ++pos_;
    auto n = alternation(0);
    if (!n) return n;
    // Any character left over stops the parse with an error; a stray ')' gets its own message.
    if (pos_ < chars_.size()) return error(chars_[pos_] == ')' ? "unmatched ')'" : "unexpected character");
    return n;
  }

 private:
  bool at(char32_t c) const { return pos_ < chars_.size() && chars_[pos_] == c; }
  bool done() const { return pos_ >= chars_.size(); }

  std::unexpected<base::Error> error(std::string_view what) const {
    return fail(fmt::format("invalid regular expression: {} at character {}", what, pos_ + 1));
  }

  base::Result<Node> alternation(size_t depth) {
    // depth grows by one per group (through atom) and by one per quantifier (through quantified),
    // and both share this limit.
    if (depth > kMaxDepth) return error("nesting too deep");
    std::vector<Node> alts;
    for (;;) {
      auto c = concatenation(depth);
      if (!c) return c;
      alts.push_back(std::move(*c));
      if (!at('|')) break;
      ++pos_;
    }
    if (alts.size() == 1) return std::move(alts[0]);
    Node n;
    n.kind = Node::Kind::Alt;
    n.kids = std::move(alts);
    return n;
  }

  base::Result<Node> concatenation(size_t depth) {
    std::vector<Node> items;
    while (!done() && !at('|') && !at(')')) {
      // A '$' is accepted only as the pattern's last character; anywhere else atom rejects it.
      if (at('$') && pos_ + 1 == chars_.size()) {
        ++pos_;
        break;
      }
      auto a = atom(depth);
      if (!a) return a;
      auto q = quantified(std::move(*a), depth);
      if (!q) return q;
      items.push_back(std::move(*q));
    }
    // No items gives an Empty node; for example the right side of "a|" matches the empty text.
    if (items.size() == 1) return std::move(items[0]);
    Node n;
    n.kind = items.empty() ? Node::Kind::Empty : Node::Kind::Concat;
    n.kids = std::move(items);
    return n;
  }

  std::optional<size_t> number() {
    size_t start = pos_;
    size_t v = 0;
    while (!done() && chars_[pos_] >= '0' && chars_[pos_] <= '9') {
      // The value is clamped one above kMaxRepeat, so long digit runs cannot wrap around yet still
      // fail the limit check.
      v = std::min<size_t>(v * 10 + (chars_[pos_] - '0'), kMaxRepeat + 1);
      ++pos_;
    }
    if (pos_ == start) return std::nullopt;
    return v;
  }

  // Each quantifier wraps the atom once more, so a run of them nests like
  // groups do and shares their limit.
  base::Result<Node> quantified(Node atom, size_t depth) {
    // "a{2}*" wraps the atom twice and counts two levels of depth.
    for (;; ++depth) {
      size_t min = 0;
      std::optional<size_t> max;
      if (at('*')) {
        ++pos_;
      } else if (at('+')) {
        ++pos_;
        min = 1;
      } else if (at('?')) {
        ++pos_;
        max = 1;
      } else if (at('{')) {
        const size_t brace = pos_;
        ++pos_;
        auto lo = number();
        if (!lo) {
          // Not a quantifier: a literal brace, as most engines read it.
          pos_ = brace;
          return atom;
        }
        min = *lo;
        if (at(',')) {
          ++pos_;
          // No digits after the comma gives no upper bound: {n,}.
          max = number();
        } else {
          max = lo;
        }
        if (!at('}')) return error("unterminated repetition");
        ++pos_;
        if (max && *max < min) return error("repetition bounds are reversed");
        // The flag lets compile_regex report this through builder.too_large instead of as a plain
        // syntax error.
        if (min > kMaxRepeat || (max && *max > kMaxRepeat)) {
          count_too_large_ = true;
          return error("repetition count too large (the limit is 10000)");
        }
      } else {
        return atom;
      }
      if (at('?') || at('+')) ++pos_;  // lazy and possessive forms match the same texts
      if (depth >= kMaxDepth) return error("nesting too deep");
      Node n;
      n.kind = Node::Kind::Repeat;
      n.min = min;
      n.max = max;
      n.kids.push_back(std::move(atom));
      atom = std::move(n);
    }
  }

  Node chars_node(CharSet set) {
    if (options_.case_insensitive) set.add_ascii_case_variants();
    Node n;
    n.kind = Node::Kind::Chars;
    n.chars = std::move(set);
    return n;
  }

  // Reads exactly digits hex digits, advancing past each one; it gives nothing at the end of the
  // pattern or at a non-hex character.
  std::optional<uint32_t> hex(size_t digits) {
    uint32_t v = 0;
    for (size_t k = 0; k < digits; ++k) {
      if (done()) return std::nullopt;
      char32_t c = chars_[pos_];
      int d = (c >= '0' && c <= '9') ? int(c - '0') : (c >= 'a' && c <= 'f') ? int(c - 'a' + 10)
              : (c >= 'A' && c <= 'F')                ? int(c - 'A' + 10)
                                                      : -1;
      if (d < 0) return std::nullopt;
      v = v * 16 + static_cast<uint32_t>(d);
      ++pos_;
    }
    return v;
  }

  // After a backslash: a character class or one character.
  base::Result<CharSet> escape() {
    if (done()) return error("trailing backslash");
    const char32_t c = chars_[pos_++];
    switch (c) {
      case 'd': return digits();
      case 'D': return digits().negated();
      case 'w': return word_chars();
      case 'W': return word_chars().negated();
      case 's': return space_chars();
      case 'S': return space_chars().negated();
      case 'n': return single('\n');
      case 't': return single('\t');
      case 'r': return single('\r');
      case 'f': return single('\f');
      case 'v': return single('\v');
      case '0': return single(0);
      case 'x': {
        auto v = hex(2);
        if (!v) return error("bad \\x escape");
        return single(*v);
      }
      case 'u': {
        std::optional<uint32_t> v;
        if (at('{')) {
          ++pos_;
          uint32_t acc = 0;
          size_t n = 0;
          // At most eight digits fit in a uint32_t without overflow.
          while (!done() && !at('}') && n < 8) {
            auto d = hex(1);
            if (!d) return error("bad \\u escape");
            acc = acc * 16 + *d;
            ++n;
          }
          if (!at('}') || n == 0) return error("bad \\u escape");
          ++pos_;
          v = acc;
        } else {
          v = hex(4);
        }
        // Values above 0x10FFFF and surrogates are not scalar values.
        if (!v || *v > kMaxChar || (*v >= 0xD800 && *v <= 0xDFFF)) return error("bad \\u escape");
        return single(*v);
      }
      case 'b':
      case 'B':
      case 'A':
      case 'z':
      case 'Z':
        return error("anchors inside the expression are not supported");
      default:
        // \0 was handled above, so only 1 to 9 reach here.
        if (c >= '1' && c <= '9') return error("back-references are not supported");
        // Unknown letter escapes are errors; any other escaped character is itself, so "\." is a
        // literal dot.
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return error("unknown escape");
        return single(c);
    }
  }

  base::Result<Node> atom(size_t depth) {
    // concatenation calls this only when a character remains.
    const char32_t c = chars_[pos_];
    switch (c) {
      case '(': {
        ++pos_;
        if (at('?')) {
          ++pos_;
          if (at(':')) {
            ++pos_;
          } else if (at('P') || at('<')) {
            if (at('P')) ++pos_;
            if (!at('<')) return error("unsupported group");
            ++pos_;
            if (at('=') || at('!')) return error("look-behind is not supported");
            while (!done() && !at('>')) ++pos_;
            if (!at('>')) return error("unterminated group name");
            ++pos_;
          } else if (at('=') || at('!')) {
            return error("look-ahead is not supported");
          } else {
            return error("unsupported group");
          }
        }
        // Every group kind only nests its content; the group adds no node of its own.
        auto inner = alternation(depth + 1);
        if (!inner) return inner;
        if (!at(')')) return error("missing ')'");
        ++pos_;
        return inner;
      }
      case '[': {
        ++pos_;
        auto set = bracket();
        if (!set) return std::unexpected(set.error());
        return chars_node(std::move(*set));
      }
      case '.': {
        ++pos_;
        CharSet s;
        if (options_.dot_all) {
          // Without dot_all, only the line feed is left out.
          s.add(0, kMaxChar);
        } else {
          s.add(0, '\n' - 1);
          s.add('\n' + 1, kMaxChar);
        }
        return chars_node(std::move(s));
      }
      case '\\': {
        ++pos_;
        auto set = escape();
        if (!set) return std::unexpected(set.error());
        return chars_node(std::move(*set));
      }
      case '*':
      case '+':
      case '?':
        return error("quantifier without anything to repeat");
      case '^':
      case '$':
        return error("anchors inside the expression are not supported");
      default:
        ++pos_;
        return chars_node(single(c));
    }
  }

  base::Result<CharSet> bracket() {
    CharSet set;
    bool negate = false;
    if (at('^')) {
      negate = true;
      ++pos_;
    }
    // Members are gathered and the set built once at the end.
    std::vector<std::pair<char32_t, char32_t>> members;
    bool first = true;
    // A ']' directly after '[' or '[^' is a member, so "[]a]" holds ']' and 'a'.
    while (!done() && (first || !at(']'))) {
      first = false;
      if (at('[') && pos_ + 1 < chars_.size() && chars_[pos_ + 1] == ':')
        return error("POSIX classes are not supported");
      // One member: a class escape, or a character that may start a range.
      std::optional<char32_t> lo;
      if (at('\\')) {
        ++pos_;
        auto e = escape();
        if (!e) return e;
        const auto& r = e->ranges();
        // An escape giving a single character may start a range, while a class escape such as \d
        // is added whole and cannot start one.
        if (r.size() == 1 && r[0].first == r[0].second) {
          lo = r[0].first;
        } else {
          members.insert(members.end(), r.begin(), r.end());
          continue;
        }
      } else {
        lo = chars_[pos_++];
      }
      // A '-' right before ']' is a literal member, as in "[a-]".
      if (at('-') && pos_ + 1 < chars_.size() && chars_[pos_ + 1] != ']') {
        ++pos_;
        char32_t hi;
        if (at('\\')) {
          ++pos_;
          auto e = escape();
          if (!e) return e;
          const auto& r = e->ranges();
          if (r.size() != 1 || r[0].first != r[0].second) return error("bad range in class");
          hi = r[0].first;
        } else {
          hi = chars_[pos_++];
        }
        if (hi < *lo) return error("reversed range in class");
        members.emplace_back(*lo, hi);
      } else {
        members.emplace_back(*lo, *lo);
      }
    }
    if (!at(']')) return error("missing ']'");
    ++pos_;
    set.add(members);
    // Case variants are added before negating, so "[^a]" under case folding excludes both 'a' and
    // 'A'.
    if (options_.case_insensitive) set.add_ascii_case_variants();
    return negate ? set.negated() : set;
  }

  RegexOptions options_;
  std::vector<char32_t> chars_;
  size_t pos_ = 0;
  bool count_too_large_ = false;
};

base::Result<Sym> compile_node(GrammarBuilder& b, const Node& n) {
  switch (n.kind) {
    case Node::Kind::Empty:
      return b.epsilon();
    case Node::Kind::Chars:
      return compile_charset(b, n.chars);
    case Node::Kind::Concat:
    case Node::Kind::Alt: {
      std::vector<Sym> parts;
      parts.reserve(n.kids.size());
      for (const Node& k : n.kids) {
        auto s = compile_node(b, k);
        if (!s) return s;
        parts.push_back(*s);
      }
      // Every child is compiled first; a failure in any of them ends the whole compilation.
      return n.kind == Node::Kind::Concat ? b.sequence(std::move(parts), "regex")
                                          : b.alternatives(std::move(parts), "regex");
    }
    case Node::Kind::Repeat: {
      auto s = compile_node(b, n.kids[0]);
      if (!s) return s;
      return b.repeat(*s, n.min, n.max);
    }
  }
  return fail("invalid regular expression");
}

// The least an end of `n` must hold when any text may stand beyond it: a
// repetition is met by its fewest copies, the outermost of them by its own
// least, and whatever can match nothing need not match at all.
Node open_end(Node n, bool back) {
  switch (n.kind) {
    case Node::Kind::Empty:
    case Node::Kind::Chars:
      return n;
    case Node::Kind::Repeat: {
      // A part that can match nothing is fully absorbed by the free text.
      if (n.min == 0) return Node{};
      Node outer = open_end(n.kids[0], back);
      // With min ≥ 2, the result is min−1 exact copies plus one trimmed copy at the open end. For
      // example (ab+){2,} with an open back end becomes (ab+){1} followed by "ab".
      if (n.min == 1) return outer;
      Node rest = std::move(n);
      rest.min -= 1;
      rest.max = rest.min;
      Node c;
      c.kind = Node::Kind::Concat;
      c.kids.push_back(back ? std::move(rest) : std::move(outer));
      c.kids.push_back(back ? std::move(outer) : std::move(rest));
      return c;
    }
    case Node::Kind::Concat: {
      // When the end item trims to nothing, the item next to it is the end.
      std::vector<Node>& kids = n.kids;
      size_t gone = 0;
      while (gone < kids.size()) {
        // Trimming goes from the open end inward and continues for as long as each item trims to
        // nothing.
        Node& end = kids[back ? kids.size() - 1 - gone : gone];
        end = open_end(std::move(end), back);
        if (end.kind != Node::Kind::Empty) break;
        ++gone;
      }
      if (back) {
        kids.erase(kids.end() - static_cast<std::ptrdiff_t>(gone), kids.end());
      } else {
        kids.erase(kids.begin(), kids.begin() + static_cast<std::ptrdiff_t>(gone));
      }
      if (kids.empty()) return Node{};
      if (kids.size() == 1) return std::move(kids[0]);
      return n;
    }
    case Node::Kind::Alt:
      for (Node& k : n.kids) {
        k = open_end(std::move(k), back);
        // One alternative that trims to nothing makes the whole alternation nothing, because that
        // branch alone already admits every text.
        if (k.kind == Node::Kind::Empty) return Node{};
      }
      return n;
  }
  return n;
}

}  // namespace

void CharSet::append(char32_t lo, char32_t hi) {
  if (lo > hi) return;
  // Values above the largest scalar value are clipped; a range crossing the surrogates is cut in
  // two, for example [0xD000, 0xE100] into [0xD000, 0xD7FF] and [0xE000, 0xE100].
  hi = std::min(hi, kMaxChar);
  // Surrogates are not scalar values: they never match.
  if (lo <= 0xDFFF && hi >= 0xD800) {
    if (lo < 0xD800) ranges_.emplace_back(lo, 0xD7FF);
    if (hi > 0xDFFF) ranges_.emplace_back(0xE000, hi);
  } else {
    ranges_.emplace_back(lo, hi);
  }
}

void CharSet::add(char32_t lo, char32_t hi) {
  append(lo, hi);
  normalize();
}

void CharSet::add(const CharSet& other) {
  ranges_.insert(ranges_.end(), other.ranges_.begin(), other.ranges_.end());
  normalize();
}

void CharSet::add(std::span<const std::pair<char32_t, char32_t>> ranges) {
  for (const auto& [lo, hi] : ranges) append(lo, hi);
  normalize();
}

void CharSet::normalize() {
  std::sort(ranges_.begin(), ranges_.end());
  std::vector<std::pair<char32_t, char32_t>> merged;
  for (const auto& r : ranges_) {
    // Overlapping or touching ranges merge: ['a', 'c'] and ['d', 'f'] become ['a', 'f'].
    if (!merged.empty() && r.first <= merged.back().second + 1) {
      merged.back().second = std::max(merged.back().second, r.second);
    } else {
      merged.push_back(r);
    }
  }
  ranges_ = std::move(merged);
}

// Emits the gaps between the sorted ranges, with append removing the surrogates again; for example
// the digits give [0, 0x2F] and [0x3A, 0x10FFFF] without the surrogates.
CharSet CharSet::negated() const {
  CharSet out;
  char32_t next = 0;
  for (const auto& r : ranges_) {
    if (r.first > next) out.append(next, r.first - 1);
    next = r.second + 1;
  }
  if (next <= kMaxChar) out.append(next, kMaxChar);
  out.normalize();
  return out;
}

void CharSet::add_ascii_case_variants() {
  CharSet extra;
  for (const auto& [lo, hi] : ranges_) {
    // Only ASCII letters are folded: adding or subtracting 32 maps between 'A'–'Z' and 'a'–'z'.
    for (char32_t c = std::max<char32_t>(lo, 'A'); c <= std::min<char32_t>(hi, 'Z'); ++c) extra.add(c + 32, c + 32);
    for (char32_t c = std::max<char32_t>(lo, 'a'); c <= std::min<char32_t>(hi, 'z'); ++c) extra.add(c - 32, c - 32);
  }
  add(extra);
}

base::Result<Sym> compile_charset(GrammarBuilder& b, const CharSet& set) {
  std::vector<Utf8Sequence> seqs;
  // Every range is cut into UTF-8 byte sequences; all one-byte sequences are merged into a single
  // terminal.
  for (const auto& [lo, hi] : set.ranges()) split_utf8(lo, hi, seqs);
  ByteSet single_bytes;
  std::vector<std::vector<Sym>> rules;
  for (const Utf8Sequence& seq : seqs) {
    if (seq.size() == 1) {
      single_bytes.set_range(seq[0].lo, seq[0].hi);
      continue;
    }
    std::vector<Sym> items;
    for (const ByteRange& r : seq) {
      ByteSet s;
      s.set_range(r.lo, r.hi);
      items.push_back(b.terminal(s));
    }
    rules.push_back(std::move(items));
  }
  if (!single_bytes.empty()) {
    // A set of one-byte characters only needs no nonterminal.
    if (rules.empty()) return b.terminal(single_bytes);
    rules.insert(rules.begin(), {b.terminal(single_bytes)});
  }
  // One nonterminal with a rule per byte sequence: the parser predicts one
  // item per sequence and nothing more.
  const uint32_t nt = b.add_nonterminal(rules.empty() ? "nothing" : "char");
  for (auto& r : rules)
    if (auto added = b.add_rule(nt, std::move(r)); !added) return std::unexpected(added.error());
  return static_cast<Sym>(nt);
}

base::Result<Sym> compile_regex(GrammarBuilder& builder, std::string_view pattern, RegexOptions options) {
  if (!base::is_valid_utf8(pattern)) return fail("invalid regular expression: the pattern is not valid UTF-8");
  Parser p(pattern, options);
  auto tree = p.parse();
  // Only a repetition count over the limit goes through too_large; every other syntax error is
  // returned as it is.
  if (!tree) return p.count_too_large() ? builder.too_large(tree.error().to_string()) : std::unexpected(tree.error());
  // The start is trimmed from the front and the end from the back, each only when the caller
  // leaves that side open.
  if (options.open_start) *tree = open_end(std::move(*tree), false);
  if (options.open_end) *tree = open_end(std::move(*tree), true);
  return compile_node(builder, *tree);
}

}  // namespace grammar
