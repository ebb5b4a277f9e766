#include "sabrel-kv/prefix_cache.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using namespace sabrel::kv;
using Tokens = std::vector<uint32_t>;
using Pages = std::vector<PageId>;
const PageLocation kResident = PageLocation::resident(0);

// A table whose pages 0..n-1 are all in use by one owner each.
PageTable table_with_pages(uint32_t n) {
  PageTable t(4, n);
  for (uint32_t i = 0; i < n; ++i) EXPECT_TRUE(t.allocate_page(kResident).has_value());
  return t;
}

uint32_t refs(const PageTable& t, PageId p) { return t.page(p)->refcount; }

TEST(PrefixCache, LookupMatchesTheLongestCachedPrefix) {
  PageTable t = table_with_pages(8);
  PrefixCache cache(100);
  ASSERT_TRUE(cache.insert(Tokens{1, 2, 3, 4}, Pages{7}, t));
  EXPECT_EQ(refs(t, 7), 2u);

  EXPECT_EQ(cache.lookup(Tokens{1, 2, 3, 4, 5}, t), (PrefixMatch{4, {7}}));
  EXPECT_EQ(refs(t, 7), 3u);
  EXPECT_EQ(cache.lookup(Tokens{1, 2, 9}, t), PrefixMatch{});
  EXPECT_EQ(cache.lookup(Tokens{}, t), PrefixMatch{});

  ASSERT_TRUE(cache.insert(Tokens{1, 2}, Pages{5}, t));
  ASSERT_TRUE(cache.insert(Tokens{1, 2, 3, 4, 6, 7}, Pages{5, 6}, t));
  EXPECT_EQ(cache.lookup(Tokens{1, 2, 3}, t), (PrefixMatch{2, {5}}));
  EXPECT_EQ(cache.lookup(Tokens{1, 2, 3, 4, 8}, t), (PrefixMatch{4, {7}}));
  EXPECT_EQ(cache.lookup(Tokens{1, 2, 3, 4, 6, 7, 1}, t), (PrefixMatch{6, {5, 6}}));
  EXPECT_EQ(cache.cache_references(5), 2u);
  EXPECT_EQ(cache.cached_pages(), 3u);
  EXPECT_EQ(cache.entry_count(), 3u);
}

TEST(PrefixCache, ReleaseGivesBackExactlyOneHold) {
  PageTable t = table_with_pages(8);
  PrefixCache cache(100);
  const Tokens tokens{1, 2, 3, 4, 5};
  ASSERT_TRUE(cache.insert(Tokens{1, 2, 3, 4}, Pages{5, 6}, t));
  ASSERT_EQ(cache.lookup(tokens, t).matched, 4u);
  EXPECT_EQ(refs(t, 5), 3u);

  struct Case {
    const char* name;
    uint64_t matched;
    Pages returned;
  } nothing[] = {{"zero", 0, {}}, {"past the tokens", 6, {}}, {"broken path", 5, {}}};
  for (const auto& c : nothing) {
    auto r = cache.release(tokens, c.matched, t);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(*r, c.returned) << c.name;
    EXPECT_EQ(refs(t, 5), 3u) << c.name;
  }
  EXPECT_EQ(cache.release(tokens, 4, t), (Pages{5, 6}));
  EXPECT_EQ(refs(t, 5), 2u);
  EXPECT_EQ(refs(t, 6), 2u);
  // A second release finds no holder: the pages come back, nothing is released.
  EXPECT_EQ(cache.release(tokens, 4, t), (Pages{5, 6}));
  EXPECT_EQ(refs(t, 5), 2u);
}

TEST(PrefixCache, LongestMatchHasNoSideEffects) {
  PageTable t = table_with_pages(4);
  PrefixCache cache(100);
  ASSERT_TRUE(cache.insert(Tokens{3, 1}, Pages{2}, t));
  const uint64_t clock = t.clock();
  EXPECT_EQ(cache.longest_match(Tokens{3, 1, 4}), (PrefixMatch{2, {2}}));
  EXPECT_EQ(cache.longest_match(Tokens{3}), PrefixMatch{});
  EXPECT_EQ(refs(t, 2), 2u);
  EXPECT_EQ(t.clock(), clock);
  // no holder was added: a release gives nothing back to the table
  EXPECT_EQ(cache.release(Tokens{3, 1}, 2, t), (Pages{2}));
  EXPECT_EQ(refs(t, 2), 2u);
}

TEST(PrefixCache, ReplacingAnEntryGivesBackItsReferences) {
  PageTable t = table_with_pages(4);
  PrefixCache cache(100);
  ASSERT_TRUE(cache.insert(Tokens{1, 2}, Pages{0, 1}, t));
  ASSERT_TRUE(cache.insert(Tokens{1, 2}, Pages{1, 2}, t));
  EXPECT_EQ(refs(t, 0), 1u);
  EXPECT_EQ(refs(t, 1), 2u);
  EXPECT_EQ(refs(t, 2), 2u);
  EXPECT_EQ(cache.entry_count(), 1u);

  // While a lookup holds the entry it stays as it is.
  ASSERT_EQ(cache.lookup(Tokens{1, 2}, t).matched, 2u);
  ASSERT_TRUE(cache.insert(Tokens{1, 2}, Pages{3}, t));
  EXPECT_EQ(refs(t, 3), 1u);
  EXPECT_EQ(cache.release(Tokens{1, 2}, 2, t), (Pages{1, 2}));
  EXPECT_EQ(refs(t, 1), 2u);
}

TEST(PrefixCache, EntriesWithUnusablePagesAreNotCached) {
  PageTable t = table_with_pages(3);
  ASSERT_TRUE(t.release_page(1));  // page 1 is free: its data belongs to nobody
  PrefixCache cache(100);
  ASSERT_TRUE(cache.insert(Tokens{4, 4}, Pages{0, 1, 2}, t));
  ASSERT_TRUE(cache.insert(Tokens{5}, Pages{0, 99}, t));
  EXPECT_EQ(cache.entry_count(), 0u);
  EXPECT_EQ(refs(t, 0), 1u);
  EXPECT_EQ(refs(t, 2), 1u);
  EXPECT_EQ(cache.longest_match(Tokens{4, 4}), PrefixMatch{});
  ASSERT_TRUE(cache.insert(Tokens{}, Pages{0}, t));  // the empty prefix is never a match
  EXPECT_EQ(refs(t, 0), 1u);
}

// Three entries of two pages each in a budget of four pages: each insert past
// the budget evicts the least recently used entry that only the cache holds.
TEST(PrefixCache, PageBudgetEvictsLeastRecentlyUsedUnheldEntries) {
  PageTable t(4, 16);
  std::vector<PageId> p;
  for (int i = 0; i < 10; ++i) p.push_back(*t.allocate_page(kResident));
  PrefixCache cache(4);
  ASSERT_TRUE(cache.insert(Tokens{1}, Pages{p[0], p[1]}, t));
  ASSERT_TRUE(cache.insert(Tokens{2}, Pages{p[2], p[3]}, t));
  // The requests that computed them end: only the cache holds the pages.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(t.release_page(p[i]));
  // Entry 1 is used again, so entry 2 is now the least recently used.
  ASSERT_EQ(cache.lookup(Tokens{1, 9}, t).matched, 1u);
  ASSERT_TRUE(cache.release(Tokens{1, 9}, 1, t));

  ASSERT_TRUE(cache.insert(Tokens{3}, Pages{p[4], p[5]}, t));  // still held by its sequence
  EXPECT_EQ(cache.longest_match(Tokens{2}), PrefixMatch{});
  EXPECT_EQ(cache.longest_match(Tokens{1}).matched, 1u);
  EXPECT_EQ(cache.cached_pages(), 4u);
  EXPECT_EQ(refs(t, p[2]), 0u);  // freed with the entry
  EXPECT_EQ(refs(t, p[3]), 0u);

  // Entry 1 is held by a lookup, entry 3 by its sequence: nothing can go.
  ASSERT_EQ(cache.lookup(Tokens{1}, t).matched, 1u);
  ASSERT_TRUE(cache.insert(Tokens{4, 4}, Pages{p[6]}, t));
  EXPECT_EQ(cache.entry_count(), 3u);
  EXPECT_EQ(cache.cached_pages(), 5u);  // over budget by pages others hold anyway

  // Once those holders are gone, the next insert evicts down to the budget,
  // oldest first: entry 3, then entry 1 (its last lookup came after entry 3
  // was inserted); entry 4 is the newest and stays.
  ASSERT_TRUE(cache.release(Tokens{1}, 1, t));
  for (int i : {4, 5, 6}) ASSERT_TRUE(t.release_page(p[i]));
  ASSERT_TRUE(cache.insert(Tokens{5}, Pages{p[7], p[8]}, t));
  EXPECT_EQ(cache.longest_match(Tokens{1}), PrefixMatch{});
  EXPECT_EQ(cache.longest_match(Tokens{3}), PrefixMatch{});
  EXPECT_EQ(cache.longest_match(Tokens{4, 4}).matched, 2u);
  EXPECT_EQ(cache.longest_match(Tokens{5}).matched, 1u);
  EXPECT_EQ(cache.cached_pages(), 3u);
  for (int i : {0, 1, 4, 5}) EXPECT_EQ(refs(t, p[i]), 0u) << i;
}

TEST(PrefixCache, EvictionSparesPagesSharedWithAnotherEntry) {
  PageTable t(4, 8);
  const PageId a = *t.allocate_page(kResident);
  const PageId b = *t.allocate_page(kResident);
  PrefixCache cache(1);
  ASSERT_TRUE(cache.insert(Tokens{1, 2}, Pages{a}, t));
  ASSERT_TRUE(cache.insert(Tokens{1, 2, 3, 4}, Pages{a, b}, t));
  ASSERT_TRUE(t.release_page(a));
  ASSERT_TRUE(t.release_page(b));
  const PageId c = *t.allocate_page(kResident);
  ASSERT_TRUE(cache.insert(Tokens{7}, Pages{c}, t));
  // Both older entries were evictable; the shorter one went first and page a
  // stayed alive for the longer one until that went too.
  EXPECT_EQ(cache.entry_count(), 1u);
  EXPECT_EQ(refs(t, a), 0u);
  EXPECT_EQ(refs(t, b), 0u);
  EXPECT_EQ(refs(t, c), 2u);
  EXPECT_EQ(default_prefix_page_budget(1024), 512u);
  EXPECT_EQ(default_prefix_page_budget(1), 1u);
}

}  // namespace
