/*
 * Builds a context-free grammar over bytes one piece at a time: callers create nonterminals,
 * append rules, and get terminals back as deduplicated byte sets encoded as negative symbols. The
 * combinators (sequence, alternatives, optional, star, plus, repeat) each expand into plain rules
 * on fresh nonterminals. While rules are added, the builder tracks two facts per nonterminal:
 * whether it can derive the empty text, and how many copies of an innermost part its nested
 * repetitions expand to. `repeat` uses these to refuse blow-ups. `build` consumes the builder: it
 * adds an augmented start, drops rules that cannot finish, indexes rules per nonterminal and
 * computes nullability.
 */
#include "lib/grammar/grammar.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

namespace grammar {
namespace {

// Rules longer than this are split; the matcher packs the dot position of an
// item into 16 bits.
constexpr size_t kMaxRuleLength = 4096;

}  // namespace

// The returned index is also the nonterminal's Sym, which is never negative. It starts as not
// deriving the empty text and as one copy, until rules added for it say otherwise.
uint32_t GrammarBuilder::add_nonterminal(std::string name) {
  names_.push_back(std::move(name));
  empty_.push_back(0);
  copies_.push_back(1);
  return static_cast<uint32_t>(names_.size() - 1);
}

std::unexpected<base::Error> GrammarBuilder::too_large(std::string message) {
  too_large_ = true;
  return fail(std::move(message));
}

// A right-hand side over kMaxRuleLength is replaced by the single symbol that sequence makes for
// it. The nonterminal is then marked as deriving the empty text when every symbol here can (an
// empty right-hand side counts). Its copy count is raised to the largest among its symbols. Both
// facts only ever grow.
base::Result<void> GrammarBuilder::add_rule(uint32_t lhs, std::vector<Sym> rhs) {
  if (rules_.size() >= kMaxRules) return too_large("the grammar is too large (more than 1048576 rules)");
  if (rhs.size() > kMaxRuleLength) {
    auto split = sequence(std::move(rhs), names_[lhs]);
    if (!split) return std::unexpected(split.error());
    rhs = {*split};
  }
  bool empty = true;
  for (Sym s : rhs) {
    empty = empty && can_be_empty(s);
    copies_[lhs] = std::max(copies_[lhs], copies(s));
  }
  if (empty) empty_[lhs] = 1;
  rules_.push_back(Rule{lhs, std::move(rhs)});
  return {};
}

Sym GrammarBuilder::terminal(const ByteSet& set) {
  // Equal byte sets share one index. Index i is encoded as -(i+1), so the first set is -1 and the
  // third is -3, which keeps every terminal negative and apart from nonterminal ids.
  auto [it, inserted] = terminal_ids_.try_emplace(set, static_cast<uint32_t>(terminals_.size()));
  if (inserted) terminals_.push_back(set);
  return -static_cast<Sym>(it->second) - 1;
}

Sym GrammarBuilder::byte(uint8_t b) {
  ByteSet s;
  s.set(b);
  return terminal(s);
}

base::Result<Sym> GrammarBuilder::literal(std::string_view text) {
  std::vector<Sym> items;
  items.reserve(text.size());
  for (char c : text) items.push_back(byte(static_cast<uint8_t>(c)));
  return sequence(std::move(items), "literal");
}

base::Result<Sym> GrammarBuilder::sequence(std::vector<Sym> items, std::string_view name) {
  // A single item is returned as itself, with no nonterminal made. Each loop moves the last 4095
  // items into a new nonterminal and leaves that one symbol in their place, so each loop removes
  // 4094 items. For example, 10000 items become 5906, then 1812, which fit in one rule. An empty
  // list gives a nonterminal with one empty rule.
  if (items.size() == 1) return items[0];
  // Split from the back so every rule stays short: head chunk + rest.
  while (items.size() > kMaxRuleLength) {
    std::vector<Sym> tail(items.end() - static_cast<std::ptrdiff_t>(kMaxRuleLength - 1), items.end());
    items.resize(items.size() - tail.size());
    uint32_t nt = add_nonterminal(std::string(name));
    if (auto r = add_rule(nt, std::move(tail)); !r) return std::unexpected(r.error());
    items.push_back(static_cast<Sym>(nt));
  }
  uint32_t nt = add_nonterminal(std::string(name));
  if (auto r = add_rule(nt, std::move(items)); !r) return std::unexpected(r.error());
  return static_cast<Sym>(nt);
}

base::Result<Sym> GrammarBuilder::alternatives(std::vector<Sym> choices, std::string_view name) {
  // Each choice becomes a one-symbol rule. An empty list leaves a nonterminal with no rules, and
  // build drops every rule that uses it as unproductive.
  if (choices.size() == 1) return choices[0];
  uint32_t nt = add_nonterminal(std::string(name));
  for (Sym c : choices)
    if (auto r = add_rule(nt, {c}); !r) return std::unexpected(r.error());
  return static_cast<Sym>(nt);
}

base::Result<Sym> GrammarBuilder::epsilon() {
  // One shared nonterminal with a single empty rule, made on the first call.
  if (epsilon_) return *epsilon_;
  uint32_t nt = add_nonterminal("empty");
  if (auto r = add_rule(nt, {}); !r) return std::unexpected(r.error());
  epsilon_ = static_cast<Sym>(nt);
  return *epsilon_;
}

base::Result<Sym> GrammarBuilder::optional(Sym s) {
  uint32_t nt = add_nonterminal("optional");
  if (auto r = add_rule(nt, {}); !r) return std::unexpected(r.error());
  if (auto r = add_rule(nt, {s}); !r) return std::unexpected(r.error());
  return static_cast<Sym>(nt);
}

base::Result<Sym> GrammarBuilder::star(Sym s) {
  // Left recursion: the parser keeps one item per repetition count at most.
  uint32_t nt = add_nonterminal("star");
  if (auto r = add_rule(nt, {}); !r) return std::unexpected(r.error());
  if (auto r = add_rule(nt, {static_cast<Sym>(nt), s}); !r) return std::unexpected(r.error());
  return static_cast<Sym>(nt);
}

base::Result<Sym> GrammarBuilder::plus(Sym s) {
  uint32_t nt = add_nonterminal("plus");
  if (auto r = add_rule(nt, {s}); !r) return std::unexpected(r.error());
  if (auto r = add_rule(nt, {static_cast<Sym>(nt), s}); !r) return std::unexpected(r.error());
  return static_cast<Sym>(nt);
}

base::Result<Sym> GrammarBuilder::repeat(Sym s, size_t min, std::optional<size_t> max) {
  if (max && *max < min) return fail("repetition bounds are reversed");
  if (min > kMaxRepeat || (max && *max > kMaxRepeat))
    return too_large("repetition count too large (the limit is 10000)");
  // Copies laid side by side; an unbounded tail is a loop, which adds none.
  const uint64_t count = max ? std::max(min, *max) : min;
  // Example: a part that can match the empty text and already stands for 100 copies, repeated up
  // to 200 times, expands to 20000 copies and is refused. A part that cannot be empty is never
  // refused here, whatever the count.
  const uint64_t expanded = std::min<uint64_t>(count * copies(s), uint64_t{1} << 40);  // count < 2^14: no overflow
  if (count > 1 && can_be_empty(s) && expanded > kMaxExpandedRepeat)
    return too_large(fmt::format(
        "nested repetitions of a part that can match the empty text expand to {} copies (the limit is {})", expanded,
        kMaxExpandedRepeat));
  auto made = repeat_copies(s, min, max);
  // The new nonterminal records the expanded count, so a repetition around it multiplies again. A
  // terminal, or s itself (returned when min and max are both 1), is left alone, because raising
  // s's count would change it for every other use of s.
  if (made && !is_terminal(*made) && *made != s) {
    const auto nt = static_cast<uint32_t>(*made);
    copies_[nt] = std::max(copies_[nt], expanded);
  }
  return made;
}

base::Result<Sym> GrammarBuilder::repeat_copies(Sym s, size_t min, std::optional<size_t> max) {
  if (min == 0 && !max) return star(s);
  if (min == 1 && !max) return plus(s);
  // Example {2,5}: two copies of s, then three nested "bounded" nonterminals (the innermost is ε |
  // s, each outer one is ε | s inner), giving the sequence s s opt3.
  std::vector<Sym> items(min, s);
  if (!max) {
    auto tail = star(s);
    if (!tail) return tail;
    items.push_back(*tail);
  } else if (*max > min) {
    // Nested optionals: opt_k = ε | s opt_{k-1}, so "up to n more" needs n
    // nonterminals instead of n alternatives of every length.
    Sym more = 0;
    bool have = false;
    for (size_t k = 0; k < *max - min; ++k) {
      uint32_t nt = add_nonterminal("bounded");
      if (auto r = add_rule(nt, {}); !r) return std::unexpected(r.error());
      std::vector<Sym> rhs{s};
      if (have) rhs.push_back(more);
      if (auto r = add_rule(nt, std::move(rhs)); !r) return std::unexpected(r.error());
      more = static_cast<Sym>(nt);
      have = true;
    }
    items.push_back(more);
  }
  // Only min = max = 0 gets here, which leaves nothing to match.
  if (items.empty()) return epsilon();
  return sequence(std::move(items), "repeat");
}

base::Result<Grammar> GrammarBuilder::build(Sym start) && {
  // The nonterminal top with its single rule top → start is the augmented start. Terminals and
  // names are moved out, which is why build needs an rvalue builder.
  Grammar g;
  uint32_t top = add_nonterminal("start'");
  if (auto r = add_rule(top, {start}); !r) return std::unexpected(r.error());
  g.start = top;
  g.terminals = std::move(terminals_);
  g.names = std::move(names_);
  const size_t n = g.names.size();
  // Rules that can never derive a complete text would let the parser accept
  // bytes that lead nowhere; keep only rules over productive symbols.
  std::vector<uint8_t> productive(n, 0);
  auto all_productive = [&](const Rule& r) {
    for (Sym s : r.rhs)
      if (is_terminal(s) ? g.terminals[terminal_index(s)].empty() : !productive[static_cast<uint32_t>(s)]) return false;
    return true;
  };
  // Each pass marks a nonterminal productive once one of its rules has only nonempty byte sets and
  // productive nonterminals (an empty rule qualifies). A pass that marks nothing ends the loop, so
  // there is at most one pass per nonterminal, plus one.
  for (bool changed = true; changed;) {
    changed = false;
    for (const Rule& r : rules_)
      if (!productive[r.lhs] && all_productive(r)) productive[r.lhs] = changed = true;
  }
  // A grammar without a single sentence would mask every token at every
  // step; say so now rather than generate text no grammar allowed.
  if (!productive[top]) return fail("the grammar accepts no text");
  // Dropped rules are absent from rules_of and from the nullable pass below, so a nonterminal left
  // with no rules matches nothing.
  for (Rule& r : rules_)
    if (all_productive(r)) g.rules.push_back(std::move(r));
  g.rules_of.assign(n, {});
  for (uint32_t i = 0; i < g.rules.size(); ++i) g.rules_of[g.rules[i].lhs].push_back(i);
  // Nullable nonterminals by fixed point.
  g.nullable.assign(n, 0);
  for (bool changed = true; changed;) {
    changed = false;
    for (const Rule& r : g.rules) {
      if (g.nullable[r.lhs]) continue;
      bool all = true;
      for (Sym s : r.rhs)
        if (is_terminal(s) || !g.nullable[static_cast<uint32_t>(s)]) {
          all = false;
          break;
        }
      if (all) {
        g.nullable[r.lhs] = 1;
        changed = true;
      }
    }
  }
  return g;
}

}  // namespace grammar
