// Regular expressions compiled into grammar rules.
//
// The syntax is the common one: literals and escapes (\n \t \r \f \v \0 \xHH
// \uHHHH \u{H…} and escaped punctuation), the classes \d \w \s and their
// negations, `.` (any character but a line feed, or any character with the
// `s` flag), bracket classes with ranges, negation and class escapes, groups
// `( )`, `(?: )` and `(?P<name> )` / `(?<name> )`, alternation, and the
// quantifiers `*`, `+`, `?`, `{n}`, `{n,}`, `{n,m}` (a trailing `?` or `+` is
// accepted and changes nothing: the constraint admits every match). `^` at the
// start and `$` at the end are accepted: the whole output must match anyway.
// Look-around, back-references and anchors elsewhere are errors.
//
// Characters are Unicode scalar values matched as their UTF-8 bytes.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/grammar/grammar.h"

namespace grammar {

struct RegexOptions {
  bool case_insensitive = false;  // ASCII letters only
  bool dot_all = false;           // `.` matches a line feed too
  // The caller lets any text come before (after) the match: a search, not a
  // whole match. That end is then compiled as the least it must hold (`x+`
  // as `x`, `x*` as nothing), which admits the same texts once the free text
  // is around it, and keeps the parser from holding a partial match open
  // from every earlier position.
  bool open_start = false;
  bool open_end = false;
};

// Compiles `pattern` into `builder`; the result matches exactly the texts the
// expression matches in full (with an open end, the same texts once any text
// may stand there).
base::Result<Sym> compile_regex(GrammarBuilder& builder, std::string_view pattern, RegexOptions options = {});

// A set of Unicode scalar values as sorted, disjoint, non-adjacent ranges.
class CharSet {
 public:
  void add(char32_t lo, char32_t hi);
  void add(const CharSet& other);
  // Adds every range with one normalisation, so a class of many members is
  // not re-sorted once per member.
  void add(std::span<const std::pair<char32_t, char32_t>> ranges);
  CharSet negated() const;
  void add_ascii_case_variants();
  const std::vector<std::pair<char32_t, char32_t>>& ranges() const { return ranges_; }
  bool empty() const { return ranges_.empty(); }

 private:
  // Adds a range without normalising.
  void append(char32_t lo, char32_t hi);
  void normalize();
  std::vector<std::pair<char32_t, char32_t>> ranges_;
};

// The rules matching any one character of `set` in UTF-8.
base::Result<Sym> compile_charset(GrammarBuilder& builder, const CharSet& set);

}  // namespace grammar
