// A trie over exact token ids remembering which KV pages hold the keys and
// values of prompt prefixes computed earlier, so that a request starting with
// the same tokens can reuse those pages instead of recomputing them.
//
// A node at depth d stands for the prefix of those d tokens; a node that ends
// a cached prefix (an entry) lists the pages covering it. References go
// through the page table: each page listed in an entry holds one reference for
// the cache, and each unreleased lookup of an entry holds one more on each of
// its pages. A cached page is therefore never reused for other data while the
// cache or a reader holds it.
//
// The cache is bounded by a page budget: after each insert, while the entries
// reference more distinct pages than the budget, the least recently used
// entry that nobody else uses is evicted (no unreleased lookup, and no page
// referenced by anything but the cache's own entries, such as a running
// sequence's block table). Evicting an entry gives back the cache's references,
// which frees pages no sequence holds. Entries still in use are kept, so the
// cache can exceed its budget by pages that live sequences hold anyway.
//
// Owned by the engine and used from its thread only; no internal locking.
#pragma once

#include <cstdint>
#include <span>
#include <unordered_map>
#include <vector>

#include "sabrel-kv/kv_error.h"
#include "sabrel-kv/page_table.h"

namespace sabrel::kv {

struct PrefixMatch {
  uint64_t matched = 0;       // leading tokens matched; 0 when nothing matched
  std::vector<PageId> pages;  // the pages of the matched entry
  friend bool operator==(const PrefixMatch&, const PrefixMatch&) = default;
};

// The budget used when an engine sizes the cache from its page pool: half the
// pool (at least one page), so cached prefixes never crowd out more than half
// of the pages that live sequences draw from.
uint64_t default_prefix_page_budget(uint64_t page_count);

class PrefixCache {
 public:
  explicit PrefixCache(uint64_t page_budget);

  // Caches `pages` as the entry for `tokens`, taking a reference on each, then
  // evicts down to the budget. Page i covers block i of the prefix, so an
  // entry is all or nothing: when a page does not exist or is free (nobody
  // holds its data), nothing is cached. An entry that already existed for
  // exactly these tokens is replaced and gives back its references, unless a
  // lookup still holds it (then it stays as it is). An empty token list is
  // never cached: the empty prefix matches nothing. Errors come only from a
  // reference-counting fault elsewhere (a cached page released behind the
  // cache's back).
  KvResult<void> insert(std::span<const uint32_t> tokens, std::span<const PageId> pages, PageTable& table);
  // The longest cached prefix of `tokens`; holds it (and a reference on each
  // of its pages) until `release`.
  PrefixMatch lookup(std::span<const uint32_t> tokens, PageTable& table);
  // Gives back one hold of the entry at `matched` tokens; returns its pages.
  // Empty when `matched` is 0, beyond the tokens, or no entry is there.
  KvResult<std::vector<PageId>> release(std::span<const uint32_t> tokens, uint64_t matched, PageTable& table);
  // The longest cached prefix, with no side effects.
  PrefixMatch longest_match(std::span<const uint32_t> tokens) const;

  uint64_t page_budget() const { return page_budget_; }
  // Distinct pages the entries reference.
  uint64_t cached_pages() const { return page_refs_.size(); }
  // References the entries hold on `page` (a page listed by two entries has two).
  uint32_t cache_references(PageId page) const;
  uint64_t entry_count() const { return entry_nodes_.size(); }

 private:
  static constexpr uint32_t kRoot = 0;
  static constexpr uint32_t kNone = UINT32_MAX;

  struct Node {
    uint32_t parent = kNone;
    uint32_t token = 0;
    uint32_t children = 0;
    uint64_t holders = 0;
    uint64_t last_use = 0;
    std::vector<PageId> pages;
    bool live = true;
  };

  static uint64_t edge_key(uint32_t parent, uint32_t token) { return (uint64_t{parent} << 32) | token; }
  uint32_t child(uint32_t node, uint32_t token) const;
  uint32_t add_child(uint32_t node, uint32_t token);
  // Deepest entry on the path of `tokens`: (node, depth); (kNone, 0) if none.
  std::pair<uint32_t, uint64_t> best_entry(std::span<const uint32_t> tokens) const;
  uint32_t walk(std::span<const uint32_t> tokens) const;
  // Gives back the entry's references and empties it.
  KvResult<void> clear_entry(uint32_t node, PageTable& table);
  // Removes empty leaf nodes from `node` upward.
  void prune(uint32_t node);
  bool evictable(const Node& n, const PageTable& table) const;
  KvResult<void> evict_to_budget(PageTable& table);
  void stamp(Node& n) { n.last_use = ++clock_; }

  uint64_t page_budget_;
  std::vector<Node> nodes_;
  std::vector<uint32_t> free_nodes_;
  // Parent and token to child: one hash probe per token on a walk, and no
  // allocation per node.
  std::unordered_map<uint64_t, uint32_t> edges_;
  std::unordered_map<PageId, uint32_t> page_refs_;
  std::vector<uint32_t> entry_nodes_;  // nodes that hold pages, unordered
  uint64_t clock_ = 0;
};

}  // namespace sabrel::kv
