// Context-free grammars over bytes.
//
// Everything the constraint engine accepts (regular expressions, JSON schemas,
// Lark grammars) is compiled into one form: nonterminals with rules whose
// right-hand sides mix nonterminals and byte sets. Matching bytes rather than
// characters lets a token that ends inside a multi-byte character be judged on
// its own bytes.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"

namespace grammar {

// One step of a rule over bytes: the set of bytes it accepts.
struct ByteSet {
  std::array<uint64_t, 4> words{};

  bool test(uint8_t b) const { return (words[b >> 6] >> (b & 63)) & 1; }
  void set(uint8_t b) { words[b >> 6] |= uint64_t{1} << (b & 63); }
  void set_range(uint8_t lo, uint8_t hi) {
    for (unsigned b = lo; b <= hi; ++b) set(static_cast<uint8_t>(b));
  }
  bool empty() const { return (words[0] | words[1] | words[2] | words[3]) == 0; }
  ByteSet& operator|=(const ByteSet& o) {
    for (size_t i = 0; i < 4; ++i) words[i] |= o.words[i];
    return *this;
  }
  friend bool operator==(const ByteSet&, const ByteSet&) = default;
  friend auto operator<=>(const ByteSet&, const ByteSet&) = default;
};

// A symbol of a right-hand side: a nonterminal id (>= 0) or a terminal, the
// byte set at index -(sym + 1).
using Sym = int32_t;
inline bool is_terminal(Sym s) { return s < 0; }
inline uint32_t terminal_index(Sym s) { return static_cast<uint32_t>(-(s + 1)); }

struct Rule {
  uint32_t lhs = 0;
  std::vector<Sym> rhs;
};

// A finished grammar: immutable, shared by every matcher made from it.
struct Grammar {
  std::vector<ByteSet> terminals;
  std::vector<Rule> rules;
  std::vector<std::vector<uint32_t>> rules_of;  // rule indices per nonterminal
  std::vector<uint8_t> nullable;                // per nonterminal
  std::vector<std::string> names;               // per nonterminal, for messages
  uint32_t start = 0;                           // the augmented start symbol
};

// Limits that keep a hostile grammar from exhausting memory.
inline constexpr size_t kMaxRules = 1u << 20;
inline constexpr size_t kMaxRepeat = 10000;
// A repetition of a part that can match the empty text puts every copy of it
// in play at every position of the output, so nested repetitions around such
// a part may expand to at most this many copies of the innermost part.
inline constexpr size_t kMaxExpandedRepeat = 10000;

class GrammarBuilder {
 public:
  // A new nonterminal without rules yet.
  uint32_t add_nonterminal(std::string name);
  base::Result<void> add_rule(uint32_t lhs, std::vector<Sym> rhs);

  Sym terminal(const ByteSet& set);
  Sym byte(uint8_t b);
  // The bytes of `text`, one terminal each, as a nonterminal of one rule.
  base::Result<Sym> literal(std::string_view text);
  // A nonterminal for the sequence; long sequences are split so no rule gets
  // longer than the matcher's item encoding allows.
  base::Result<Sym> sequence(std::vector<Sym> items, std::string_view name);
  base::Result<Sym> alternatives(std::vector<Sym> choices, std::string_view name);
  base::Result<Sym> optional(Sym s);
  base::Result<Sym> star(Sym s);
  base::Result<Sym> plus(Sym s);
  // `s` repeated min..max times; max absent = no upper bound.
  base::Result<Sym> repeat(Sym s, size_t min, std::optional<size_t> max);
  // The empty sequence.
  base::Result<Sym> epsilon();

  size_t nonterminal_count() const { return names_.size(); }
  const std::string& name(uint32_t nt) const { return names_[nt]; }

  // Refuses the grammar for its size: `message` names the limit passed.
  std::unexpected<base::Error> too_large(std::string message);
  // Whether a size limit refused the grammar (rather than its form).
  bool refused_for_size() const { return too_large_; }

  // Finishes the grammar with `start` as its start symbol.
  base::Result<Grammar> build(Sym start) &&;

 private:
  // As far as the rules added so far show (a nonterminal used before its
  // rules are added counts as neither).
  bool can_be_empty(Sym s) const { return !is_terminal(s) && empty_[static_cast<uint32_t>(s)]; }
  uint64_t copies(Sym s) const { return is_terminal(s) ? 1 : copies_[static_cast<uint32_t>(s)]; }
  base::Result<Sym> repeat_copies(Sym s, size_t min, std::optional<size_t> max);

  std::vector<ByteSet> terminals_;
  std::map<ByteSet, uint32_t> terminal_ids_;
  std::vector<Rule> rules_;
  std::vector<std::string> names_;
  std::vector<uint8_t> empty_;     // per nonterminal: derives the empty text
  std::vector<uint64_t> copies_;   // per nonterminal: copies its nested repetitions expand to
  std::optional<Sym> epsilon_;
  bool too_large_ = false;
};

// Error of compiling a grammar, expression or schema.
struct GrammarError {
  std::string message;
  std::string to_string() const { return message; }
};

inline std::unexpected<base::Error> fail(std::string message) {
  return std::unexpected(base::Error(GrammarError{std::move(message)}));
}

}  // namespace grammar
