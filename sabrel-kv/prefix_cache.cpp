/*
 * Keeps a trie in a flat node vector whose slot 0 is the root; edges live in a hash map keyed by
 * parent and token, and freed node ids are recycled through a free list. Nodes with pages are
 * entries, listed in entry_nodes_. page_refs_ counts the cache's references per distinct page, so
 * its size is the number of cached pages. insert takes table references first, builds the path,
 * installs or keeps the entry and evicts by last-use stamp; lookup holds an entry and its pages
 * until release.
 */
#include "sabrel-kv/prefix_cache.h"

#include <algorithm>

namespace sabrel::kv {

// Half the pool rounded down, never below one: 7 pages give 3, and 0 or 1 give 1.
uint64_t default_prefix_page_budget(uint64_t page_count) { return std::max<uint64_t>(page_count / 2, 1); }

PrefixCache::PrefixCache(uint64_t page_budget) : page_budget_(page_budget) { nodes_.emplace_back(); }

uint32_t PrefixCache::child(uint32_t node, uint32_t token) const {
  auto it = edges_.find(edge_key(node, token));
  return it == edges_.end() ? kNone : it->second;
}

// A recycled id is reset to a fresh Node; callers check first that no child exists for this token.
uint32_t PrefixCache::add_child(uint32_t node, uint32_t token) {
  uint32_t id;
  if (!free_nodes_.empty()) {
    id = free_nodes_.back();
    free_nodes_.pop_back();
    nodes_[id] = Node{};
  } else {
    id = static_cast<uint32_t>(nodes_.size());
    nodes_.emplace_back();
  }
  nodes_[id].parent = node;
  nodes_[id].token = token;
  nodes_[node].children += 1;
  edges_.emplace(edge_key(node, token), id);
  return id;
}

uint32_t PrefixCache::walk(std::span<const uint32_t> tokens) const {
  uint32_t node = kRoot;
  for (uint32_t t : tokens) {
    node = child(node, t);
    if (node == kNone) return kNone;
  }
  return node;
}

// Only nodes with pages count, and d + 1 is the number of tokens consumed: with entries at depths
// 2 and 5 and a query agreeing on six tokens, the depth-5 node wins.
std::pair<uint32_t, uint64_t> PrefixCache::best_entry(std::span<const uint32_t> tokens) const {
  std::pair<uint32_t, uint64_t> best{kNone, 0};
  uint32_t node = kRoot;
  for (uint64_t d = 0; d < tokens.size(); ++d) {
    node = child(node, tokens[d]);
    if (node == kNone) break;
    if (!nodes_[node].pages.empty()) best = {node, d + 1};
  }
  return best;
}

uint32_t PrefixCache::cache_references(PageId page) const {
  auto it = page_refs_.find(page);
  return it == page_refs_.end() ? 0 : it->second;
}

KvResult<void> PrefixCache::clear_entry(uint32_t node, PageTable& table) {
  Node& n = nodes_[node];
  KvResult<void> first{};
  for (PageId p : n.pages) {
    auto it = page_refs_.find(p);
    // Erasing at zero keeps page_refs_.size() equal to the number of distinct cached pages.
    if (it != page_refs_.end() && --it->second == 0) page_refs_.erase(it);
    if (auto r = table.release_page(p); !r && first) first = std::move(r);
  }
  n.pages.clear();
  n.holders = 0;
  if (auto it = std::find(entry_nodes_.begin(), entry_nodes_.end(), node); it != entry_nodes_.end()) {
    entry_nodes_.erase(it);
  }
  return first;
}

void PrefixCache::prune(uint32_t node) {
  // Climbs while the node is a pageless leaf other than the root, so after unlinking it the parent
  // may qualify in turn.
  while (node != kRoot && nodes_[node].children == 0 && nodes_[node].pages.empty()) {
    Node& n = nodes_[node];
    const uint32_t parent = n.parent;
    edges_.erase(edge_key(parent, n.token));
    nodes_[parent].children -= 1;
    n.pages.shrink_to_fit();
    free_nodes_.push_back(node);
    node = parent;
  }
}

KvResult<void> PrefixCache::insert(std::span<const uint32_t> tokens, std::span<const PageId> pages,
                                   PageTable& table) {
  if (tokens.empty()) return {};
  // Every page is retained before the trie changes; if one cannot be, those taken are given back
  // and success is returned with nothing cached.
  for (size_t i = 0; i < pages.size(); ++i) {
    if (!table.retain_page(pages[i])) {
      for (size_t j = 0; j < i; ++j) {
        if (auto r = table.release_page(pages[j]); !r) return r;
      }
      return {};
    }
  }
  uint32_t node = kRoot;
  for (uint32_t t : tokens) {
    const uint32_t next = child(node, t);
    node = next == kNone ? add_child(node, t) : next;
  }
  KvResult<void> result{};
  // An entry a lookup still holds keeps its old pages and the new references are returned.
  // Otherwise the old entry is cleared only after the new pages were retained, so re-inserting the
  // same pages never drops their count to zero.
  if (!nodes_[node].pages.empty()) {
    if (nodes_[node].holders > 0) {
      // Its readers will give back references on the pages they were handed.
      for (PageId p : pages) {
        if (auto r = table.release_page(p); !r && result) result = std::move(r);
      }
      return result;
    }
    result = clear_entry(node, table);
  }
  Node& n = nodes_[node];
  n.pages.assign(pages.begin(), pages.end());
  if (!n.pages.empty()) {
    for (PageId p : n.pages) page_refs_[p] += 1;
    entry_nodes_.push_back(node);
    stamp(n);
  } else {
    // Without pages the node is no entry, so the path just built is pruned again.
    prune(node);
  }
  if (auto r = evict_to_budget(table); !r && result) result = std::move(r);
  return result;
}

bool PrefixCache::evictable(const Node& n, const PageTable& table) const {
  if (n.holders > 0) return false;
  for (PageId p : n.pages) {
    const Page* page = table.page(p);
    // A page whose count exceeds the cache's own references is held by someone else; a page
    // missing from the table does not block eviction.
    if (page != nullptr && page->refcount > cache_references(p)) return false;
  }
  return true;
}

KvResult<void> PrefixCache::evict_to_budget(PageTable& table) {
  if (page_refs_.size() <= page_budget_) return {};
  // Evicting one entry lowers a shared page's count and the cache's references
  // on it alike, so whether another entry is evictable does not change: one
  // pass in age order suffices.
  std::vector<uint32_t> candidates;
  for (uint32_t node : entry_nodes_) {
    if (evictable(nodes_[node], table)) candidates.push_back(node);
  }
  std::sort(candidates.begin(), candidates.end(),
            [&](uint32_t a, uint32_t b) { return nodes_[a].last_use < nodes_[b].last_use; });
  KvResult<void> result{};
  for (uint32_t node : candidates) {
    if (page_refs_.size() <= page_budget_) break;
    if (auto r = clear_entry(node, table); !r && result) result = std::move(r);
    prune(node);
  }
  return result;
}

PrefixMatch PrefixCache::lookup(std::span<const uint32_t> tokens, PageTable& table) {
  const auto [node, depth] = best_entry(tokens);
  if (node == kNone) return {};
  Node& n = nodes_[node];
  n.holders += 1;
  stamp(n);
  for (PageId p : n.pages) table.retain_page(p);
  return {depth, n.pages};
}

KvResult<std::vector<PageId>> PrefixCache::release(std::span<const uint32_t> tokens, uint64_t matched,
                                                   PageTable& table) {
  if (matched == 0 || matched > tokens.size()) return std::vector<PageId>{};
  const uint32_t node = walk(tokens.first(matched));
  if (node == kNone) return std::vector<PageId>{};
  Node& n = nodes_[node];
  KvResult<void> result{};
  // Only a held entry gives references back; an unheld node still returns its page list.
  if (n.holders > 0) {
    n.holders -= 1;
    for (PageId p : n.pages) {
      if (auto r = table.release_page(p); !r && result) result = std::move(r);
    }
  }
  if (!result) return kv_fail(result.error());
  return n.pages;
}

PrefixMatch PrefixCache::longest_match(std::span<const uint32_t> tokens) const {
  const auto [node, depth] = best_entry(tokens);
  if (node == kNone) return {};
  return {depth, nodes_[node].pages};
}

}  // namespace sabrel::kv
