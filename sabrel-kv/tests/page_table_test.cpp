/*
 * Tests the page table's allocation, reference counting, residency and per-sequence block mapping.
 * A table is built from a page size and a budget of resident pages. allocate_page takes a free
 * page when there is one; otherwise it spills the least recently used resident page and creates a
 * new one. Allocations, touches and residency checks stamp a page from a clock whose first stamp
 * is 1. Pages carry a refcount, a spilled flag and a fill count, and a shared page is copied
 * before page_for_block hands it to a sequence for writing.
 */
#include "sabrel-kv/page_table.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using namespace sabrel::kv;
// Location used for every ordinary allocation in these tests.
const PageLocation kResident = PageLocation::resident(0);

// Allocates n pages in order. A failed allocation records ~0u, so the returned list no longer
// matches the expected ids.
std::vector<PageId> allocate_n(PageTable& t, int n) {
  std::vector<PageId> ids;
  for (int i = 0; i < n; ++i) {
    auto id = t.allocate_page(kResident);
    EXPECT_TRUE(id.has_value());
    ids.push_back(id.value_or(~0u));
  }
  return ids;
}

// The three budgeted pages are handed out from the highest id down, and each allocation advances
// the clock: page 2 is stamped 1 and page 0 is stamped 3. A released page is the next one handed
// out, with refcount 1 again.
TEST(PageTable, AllocatesFromTheEndAndReusesLastInFirstOut) {
  PageTable t(4, 3);
  EXPECT_EQ(allocate_n(t, 3), (std::vector<PageId>{2, 1, 0}));
  EXPECT_EQ(t.page(2)->last_use, 1u);  // first stamp writes 1
  EXPECT_EQ(t.page(0)->last_use, 3u);
  ASSERT_TRUE(t.release_page(1));
  EXPECT_EQ(t.free_page_count(kResident), 1u);
  EXPECT_EQ(t.allocate_page(kResident), 1u);
  EXPECT_EQ(t.page(1)->refcount, 1u);
}

// Page 1 has stamp 1 and page 0 has stamp 2. With no free page left, the third allocation spills
// page 1 and creates page 2. resident_in_use then counts only pages 0 and 2.
TEST(PageTable, FullBudgetSpillsTheLeastRecentlyUsedPage) {
  PageTable t(4, 2);
  EXPECT_EQ(allocate_n(t, 2), (std::vector<PageId>{1, 0}));
  EXPECT_EQ(t.allocate_page(kResident), 2u);
  EXPECT_TRUE(t.page(1)->location.spilled);
  EXPECT_EQ(t.page(1)->refcount, 1u);  // spilled pages stay in use
  EXPECT_FALSE(t.page(0)->location.spilled);
  EXPECT_EQ(t.page_count(), 3u);
  EXPECT_EQ(t.resident_in_use(), 2u);

  // Readmitting page 1 needs room, so the resident page with the older stamp is spilled: page 0
  // (stamp 2) rather than page 2 (stamp 3).
  ASSERT_TRUE(t.ensure_resident(1));
  EXPECT_FALSE(t.page(1)->location.spilled);
  EXPECT_TRUE(t.page(0)->location.spilled);
  EXPECT_EQ(t.resident_in_use(), 2u);
  // A resident page only gets a fresh stamp.
  const uint64_t before = t.clock();
  ASSERT_TRUE(t.ensure_resident(2));
  EXPECT_EQ(t.page(2)->last_use, before + 1);
  EXPECT_TRUE(t.page(0)->location.spilled);
}

// Free pages are handed out without looking at the budget, so the resident
// count can end up above it; a later allocation must still find room.
TEST(PageTable, AllocationAboveTheBudgetSpillsUntilAPageFits) {
  PageTable t(4, 2);
  allocate_n(t, 2);                           // 1, 0
  EXPECT_EQ(t.allocate_page(kResident), 2u);  // spills 1
  ASSERT_TRUE(t.release_page(2));
  ASSERT_TRUE(t.ensure_resident(1));
  EXPECT_EQ(t.allocate_page(kResident), 2u);  // from the free list
  EXPECT_EQ(t.resident_in_use(), 3u);
  // Stamps are now page 0 at 2, page 1 at 4 and page 2 at 5, with three pages resident. The
  // allocation spills page 0, then page 1, until only page 2 remains below the budget, and then
  // creates page 3.
  EXPECT_EQ(t.allocate_page(kResident), 3u);
  EXPECT_EQ(t.resident_in_use(), 2u);
  EXPECT_TRUE(t.page(0)->location.spilled);
  EXPECT_TRUE(t.page(1)->location.spilled);
}

// Releasing a spilled page puts it on the resident free list and clears its spilled flag. Free
// pages are not counted as resident, so only page 1 is.
TEST(PageTable, PagesReleasedWhileSpilledAreReused) {
  PageTable t(4, 1);
  EXPECT_EQ(t.allocate_page(kResident), 0u);
  EXPECT_EQ(t.allocate_page(kResident), 1u);  // spills 0, creates 1
  ASSERT_TRUE(t.page(0)->location.spilled);
  ASSERT_TRUE(t.release_page(0));
  EXPECT_EQ(t.free_page_count(PageLocation::spilled_out()), 0u);
  EXPECT_EQ(t.free_page_count(kResident), 1u);
  EXPECT_FALSE(t.page(0)->location.spilled);
  EXPECT_EQ(t.resident_in_use(), 1u);
  // The next allocation draws the freed page instead of creating another.
  EXPECT_EQ(t.allocate_page(kResident), 0u);
  EXPECT_EQ(t.page_count(), 2u);
  // No page can be allocated directly into the spilled location.
  EXPECT_FALSE(t.allocate_page(PageLocation::spilled_out()).has_value());
}

// With budget 2, the first allocation is page 1, leaving page 0 free. Page 1 joins the free list
// only when its refcount drops from 1 to 0.
TEST(PageTable, ReferenceCountingNeverMakesASecondOwner) {
  PageTable t(4, 2);
  const PageId p = *t.allocate_page(kResident);
  EXPECT_TRUE(t.retain_page(p));
  EXPECT_TRUE(t.retain_page(p));
  EXPECT_EQ(t.page(p)->refcount, 3u);
  ASSERT_TRUE(t.release_page(p));
  ASSERT_TRUE(t.release_page(p));
  EXPECT_EQ(t.free_page_count(kResident), 1u);
  ASSERT_TRUE(t.release_page(p));  // the third release frees it
  EXPECT_EQ(t.free_page_count(kResident), 2u);
  EXPECT_EQ(t.page(p)->refcount, 0u);

  // A release on a page that is already free is refused and leaves the free list unchanged.
  // Otherwise the page would be listed twice and could go to two owners.
  auto again = t.release_page(p);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), KvError::page_already_free(p));
  EXPECT_EQ(again.error().to_string(),
            "Page 1 is already free; a release without a matching reference was refused");
  EXPECT_EQ(t.free_page_count(kResident), 2u);  // not listed twice
  EXPECT_FALSE(t.retain_page(p));                // free pages belong to nobody
  // Unknown ids are handled differently by each call: retain reports failure, release succeeds as
  // a no-op, and touch is accepted.
  EXPECT_FALSE(t.retain_page(99));
  EXPECT_TRUE(t.release_page(99));  // unknown ids are ignored
  t.touch_page(99);
  // Both free pages go to two different owners.
  const auto a = t.allocate_page(kResident);
  const auto b = t.allocate_page(kResident);
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
}

// A zero budget rejects every allocation, and spill_lru reports needing 1 page with 0 available.
// With budget 1, excluding the only resident page leaves nothing to spill. With no exclusion,
// spill_lru spills that page and ensure_resident brings it back.
TEST(PageTable, ResidencyErrors) {
  PageTable none(4, 0);
  EXPECT_FALSE(none.allocate_page(kResident).has_value());
  EXPECT_EQ(none.spill_lru(std::nullopt).error(), KvError::out_of_memory(1, 0));
  EXPECT_EQ(none.ensure_resident(3).error(), KvError::page_not_found(3));

  PageTable one(4, 1);
  const PageId p = *one.allocate_page(kResident);
  EXPECT_EQ(one.spill_lru(p).error(), KvError::out_of_memory(1, 0));  // the only candidate is excluded
  EXPECT_EQ(one.spill_lru(std::nullopt), p);
  EXPECT_TRUE(one.ensure_resident(p));
}

// Page size 2, budget 4, and one int8 layer with one head of size 2. Once a second holder retains
// the page, page_for_block sees refcount 2 and copies it. The sequence then points at the copy,
// the original keeps only the other holder's reference, and the copy keeps the fill count and the
// stored data.
TEST(PageTable, SharedBlockIsCopiedBeforeWriting) {
  auto t = PageTable::with_layer_configs(2, 4, KvCacheDtype::Int8, {{1, 2}});
  ASSERT_TRUE(t.has_value());
  ASSERT_TRUE(t->insert_sequence(7));
  auto first = t->page_for_block(7, 0);
  ASSERT_TRUE(first);
  const float row[] = {3.0f, -6.0f};
  quantize_row(t->page_mut(*first)->storage, 2, 2, 1, 0, 1, row);
  t->raise_filled(*first, 2);
  ASSERT_TRUE(t->retain_page(*first));  // another holder

  auto copy = t->page_for_block(7, 0);
  ASSERT_TRUE(copy);
  EXPECT_NE(*copy, *first);
  EXPECT_EQ(t->sequence(7)->pages, std::vector<PageId>{*copy});
  EXPECT_EQ(t->page(*first)->refcount, 1u);
  EXPECT_EQ(t->page(*copy)->refcount, 1u);
  EXPECT_EQ(t->page(*copy)->filled, 2u);
  for (size_t i = 0; i < 2; ++i) {
    const float original = dequantize_value(t->page(*first)->storage, 2, 2, 1, 0, 1, i);
    // The scale is 6 / 127, about 0.047, so the rounding error is at most about 0.024.
    EXPECT_NEAR(original, row[i], 0.03f);
    EXPECT_EQ(dequantize_value(t->page(*copy)->storage, 2, 2, 1, 0, 1, i), original);
  }
  // Unshared now: the same page comes back.
  EXPECT_EQ(t->page_for_block(7, 0), *copy);
}

// page_for_block adds a page when the block index equals the page count. Block 2 of a one-page
// table is reported as position 2 * 16 = 32 against a length of 1 * 16 = 16. A zero budget makes
// even block 0 run out of memory.
TEST(PageTable, BlockLookupErrors) {
  PageTable t(16, 4);
  EXPECT_EQ(t.page_for_block(1, 0).error(), KvError::sequence_not_found(1));
  t.insert_sequence(1);
  ASSERT_TRUE(t.page_for_block(1, 0));
  auto r = t.page_for_block(1, 2);  // two past the end of a one-page table
  EXPECT_EQ(r.error(), KvError::invalid_position(32, 16));

  PageTable empty(16, 0);
  empty.insert_sequence(0);
  EXPECT_EQ(empty.page_for_block(0, 0).error(), KvError::out_of_memory(1, 0));
}

// Positions below sink_len map directly. Positions at or after window_start follow the sink, so
// position 50 maps to 16 + (50 - 48) = 18. Positions from 16 up to 48 have been evicted.
TEST(PageTable, PhysicalSlotsSkipTheEvictedRegion) {
  PageTable t(16, 4);
  t.insert_sequence(3);
  t.sequence_mut(3)->sink_len = 16;
  t.sequence_mut(3)->window_start = 48;
  t.sequence_mut(3)->length = 60;
  EXPECT_EQ(t.physical_slot(3, 10), 10u);
  EXPECT_EQ(t.physical_slot(3, 50), 18u);
  EXPECT_EQ(t.physical_slot(3, 20).error(), KvError::position_evicted(20, 48));
  EXPECT_EQ(t.physical_slot(4, 0).error(), KvError::sequence_not_found(4));
}

// with_layer_configs rejects an empty list, and any layer with zero heads or a zero head size even
// when it follows a valid layer.
TEST(PageTable, LayerConfigContract) {
  EXPECT_EQ(PageTable::with_layer_configs(4, 1, KvCacheDtype::F32, {}).error().to_string(),
            "layer_configs must be non-empty");
  EXPECT_EQ(PageTable::with_layer_configs(4, 1, KvCacheDtype::F32, {{2, 8}, {0, 8}}).error().to_string(),
            "invalid per-layer tensor config");
  EXPECT_EQ(PageTable::with_layer_configs(4, 1, KvCacheDtype::F32, {{2, 0}}).error().to_string(),
            "invalid per-layer tensor config");
  auto t = PageTable::with_layer_configs(4, 1, KvCacheDtype::Fp8E5m2, {{2, 8}, {4, 16}});
  ASSERT_TRUE(t);
  EXPECT_EQ(t->config(), (PageTensorConfig{2, 2, 8, 4, KvCacheDtype::Fp8E5m2}));
  // A table built without layer configs has no tensor config, and a zero page size is raised to 1.
  EXPECT_FALSE(PageTable(4, 1).config().has_value());
  EXPECT_EQ(PageTable(0, 1).page_size(), 1u);
}

}  // namespace
