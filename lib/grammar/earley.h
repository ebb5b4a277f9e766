// An incremental Earley parser over bytes.
//
// The parser keeps one item set per byte consumed, so a byte can be taken
// back (`pop`) as cheaply as it was added; the token-mask search walks the
// vocabulary trie by pushing and popping bytes. Empty rules are handled by
// advancing over nullable nonterminals at prediction time.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "lib/grammar/grammar.h"

namespace grammar {

class EarleyParser {
 public:
  explicit EarleyParser(std::shared_ptr<const Grammar> grammar);

  // Consumes `b`; false (and nothing changes) when no item accepts it. Bytes
  // that the current items accept alike lead to the same next set, so a push
  // right after popping such a byte reuses the set instead of rebuilding it.
  bool push(uint8_t b);
  // Whether `b` may come next (a push would succeed).
  bool can_push(uint8_t b) const { return sets_[top_].next.test(b); }
  // Undoes the last successful push.
  void pop();
  // Bytes consumed.
  size_t depth() const { return top_; }
  // Whether the bytes consumed so far form a complete sentence.
  bool accepting() const { return sets_[top_].accepting; }
  // The bytes that may come next.
  const ByteSet& next_bytes() const { return sets_[top_].next; }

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
    bool insert(uint64_t key);  // false when present
   private:
    void grow();
  };
  struct Set {
    std::vector<Item> items;
    std::vector<uint32_t> scans;                        // items whose next symbol is a terminal
    std::vector<std::pair<uint32_t, uint32_t>> waiting;  // (nonterminal, item), sorted
    ItemTable seen;
    ByteSet next;
    bool accepting = false;
    uint64_t id = 0;         // distinct for every build of a set
    uint64_t parent_id = 0;  // the set it was scanned from
    uint64_t signature = 0;  // which of the parent's scan items accepted the byte
    bool reusable = false;
    void clear();
  };

  void add(Set& set, Item item);
  void close(size_t k);

  std::shared_ptr<const Grammar> grammar_;
  std::vector<Set> sets_;  // sets_[0..top_] are live; the rest are kept for reuse
  size_t top_ = 0;
  uint64_t next_id_ = 1;
};

}  // namespace grammar
