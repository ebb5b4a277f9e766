// An incremental Earley parser over bytes.
//
// The parser keeps one item set per byte consumed, so a byte can be taken
// back (`pop`) as cheaply as it was added; the token-mask search walks the
// vocabulary trie by pushing and popping bytes. Empty rules are handled by
// advancing over nullable nonterminals at prediction time. A completion that
// can only complete the next item up, and that one the next (a right-recursive
// chain such as a bounded repetition), adds just the last item of the chain,
// so such chains cost the same at every length of the output.
//
// Work and memory are bounded (`ParserLimits`), counted in the parser's own
// units so that the same grammar and bytes stop at the same point on every
// machine. Past a limit the parser is exhausted: it accepts no byte and no
// sentence from then on, and `exhausted` says which limit was passed.
//
// One parser serves one output on one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "lib/grammar/grammar.h"

namespace grammar {

struct ParserLimits {
  // Parser steps between two calls of `reset_work`: items added to sets (an
  // item already there counts too) and items checked against a byte. An
  // ordinary JSON schema needs about 800k for one token mask over a
  // vocabulary of 128k tokens; a pattern that can match each stretch of the
  // output in thousands of ways needs this many for a handful of bytes.
  size_t work = size_t{1} << 23;
  // Room for items in the parser's sets, those kept for reuse included
  // (about 60 bytes each with their indexes), and for the sets themselves
  // (one per byte of the output, each counted as 4 items). An ordinary schema
  // needs 4 to 8 per byte of the output.
  size_t held = size_t{1} << 19;
};

enum class Exhaustion { None, Work, Held };

class EarleyParser {
 public:
  explicit EarleyParser(std::shared_ptr<const Grammar> grammar, ParserLimits limits = {});

  // Consumes `b`; false (and nothing changes) when no item accepts it or the
  // parser is, or by this byte becomes, exhausted. Bytes that the current
  // items accept alike lead to the same next set, so a push right after
  // popping such a byte reuses the set instead of rebuilding it.
  bool push(uint8_t b);
  // Whether `b` may come next (a push would succeed unless it exhausts the
  // parser).
  bool can_push(uint8_t b) const { return exhausted_ == Exhaustion::None && sets_[top_].next.test(b); }
  // Undoes the last successful push; never goes below the settled depth.
  void pop();
  // Bytes consumed.
  size_t depth() const { return top_; }
  // Whether the bytes consumed so far form a complete sentence.
  bool accepting() const { return exhausted_ == Exhaustion::None && sets_[top_].accepting; }
  // The bytes that may come next.
  const ByteSet& next_bytes() const;

  // Declares the bytes consumed so far permanent: `pop` stops at this depth
  // from now on. The sets of earlier bytes then keep only the items later
  // completions read, and sets no later completion can reach are released.
  void settle();

  // Which limit was passed, if any.
  Exhaustion exhausted() const { return exhausted_; }
  const ParserLimits& limits() const { return limits_; }
  // Starts a new count of work.
  void reset_work() { work_ = 0; }
  size_t work() const { return work_; }
  // Room for items held now (what `ParserLimits::held` bounds).
  size_t held() const { return held_; }

 private:
  struct Item {
    uint32_t rule;
    uint32_t dot;
    uint32_t origin;
  };
  // Deduplicating item table, cleared in O(1) so sets can be reused.
  struct ItemTable {
    std::vector<uint64_t> keys;
    std::vector<uint32_t> stamps;
    uint32_t generation = 1;
    size_t count = 0;
    void clear();
    void release();
    bool insert(uint64_t key);  // false when present
   private:
    void grow();
  };
  struct Set {
    std::vector<Item> items;
    std::vector<uint32_t> scans;                        // items whose next symbol is a terminal
    std::vector<std::pair<uint32_t, uint32_t>> waiting;  // (nonterminal, item), sorted
    // Per waiting entry: the last item of the forced completion chain it
    // starts, worked out the first time a completion needs it.
    std::vector<Item> tops;
    ItemTable seen;
    ByteSet next;
    bool accepting = false;
    uint64_t id = 0;         // distinct for every build of a set
    uint64_t parent_id = 0;  // the set it was scanned from
    uint64_t signature = 0;  // which of the parent's scan items accepted the byte
    bool reusable = false;
    void clear();
    void release();
  };

  void add(Set& set, Item item);
  void release(Set& set);
  void make_room();
  void close(size_t k);
  void complete(Set& set, uint32_t nt, uint32_t origin);
  Item chain_top(size_t set, uint32_t entry);
  bool over_work();
  void compact(Set& set);

  std::shared_ptr<const Grammar> grammar_;
  ParserLimits limits_;
  std::vector<Set> sets_;  // sets_[0..top_] are live; the rest are kept for reuse
  size_t top_ = 0;
  size_t settled_ = 0;     // pop never goes below; sets below are compact
  uint64_t next_id_ = 1;
  size_t work_ = 0;
  size_t held_ = 0;        // room for items in all of sets_, and for the sets
  size_t building_ = 0;    // the set being built
  Exhaustion exhausted_ = Exhaustion::None;
  std::vector<std::pair<size_t, uint32_t>> path_;  // scratch of chain_top
  std::vector<uint8_t> needed_;                    // scratch of settle
};

}  // namespace grammar
