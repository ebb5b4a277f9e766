/*
 * Manages the page pool and the per-sequence block tables. Pages move between free lists and
 * owners through allocate_page, retain_page and release_page, which keep refcounts and the
 * resident_in_use_ count in step. When no free resident page exists and the resident budget is
 * full, allocate_page marks pages spilled in least-recently-used order, using last_use stamps from
 * a saturating logical clock. Sequences reach pages through page_for_block, which copies a shared
 * page before handing it out for writing, and they map logical positions to slots through
 * physical_slot.
 */
#include "sabrel-kv/page_table.h"

#include <algorithm>
#include <limits>

namespace sabrel::kv {
namespace {

// PageId is 32-bit, so ids 0 through its maximum give 2^32 pages, which does not fit in a PageId
// itself.
constexpr uint64_t kMaxPages = uint64_t{std::numeric_limits<PageId>::max()} + 1;

}  // namespace

PageTable::PageTable(uint64_t page_size, uint64_t page_count) : page_size_(std::max<uint64_t>(page_size, 1)) {
  init_pages(page_count);
}

base::Result<PageTable> PageTable::with_layer_configs(uint64_t page_size, uint64_t page_count, KvCacheDtype dtype,
                                                      std::vector<LayerShape> layers) {
  if (layers.empty()) return base::fail("layer_configs must be non-empty");
  for (const LayerShape& l : layers) {
    if (l.num_kv_heads == 0 || l.head_dim == 0) return base::fail("invalid per-layer tensor config");
  }
  PageTable t;
  t.page_size_ = std::max<uint64_t>(page_size, 1);
  t.dtypes_.assign(2 * layers.size(), dtype);
  // The config records only the first layer's heads and head_dim, while the layout covers every
  // layer.
  t.config_ = PageTensorConfig{layers.size(), layers[0].num_kv_heads, layers[0].head_dim, t.page_size_, dtype};
  // The layout must exist before init_pages, because fresh_storage gives each page this layout.
  // The layers are moved only afterwards, since make reads them.
  t.layout_ = PageLayout::make(t.page_size_, layers, t.dtypes_);
  t.layers_ = std::move(layers);
  t.init_pages(page_count);
  return t;
}

void PageTable::init_pages(uint64_t page_count) {
  const uint64_t n = std::min(page_count, kMaxPages);
  // The budget keeps the requested count even when fewer pages can be created.
  resident_capacity_ = page_count;
  pages_.reserve(n);
  std::vector<PageId> free;
  free.reserve(n);
  for (uint64_t i = 0; i < n; ++i) {
    Page p;
    p.id = static_cast<PageId>(i);
    p.storage = fresh_storage();
    pages_.push_back(std::move(p));
    free.push_back(static_cast<PageId>(i));
  }
  // Ids are pushed in ascending order and taken from the back, so the highest free id is handed
  // out first.
  free_lists_.emplace_back(PageLocation::resident(0), std::move(free));
}

PageStorage PageTable::fresh_storage() const { return layout_ ? PageStorage(layout_) : PageStorage(); }

void PageTable::stamp(Page& page) {
  // The clock saturates instead of wrapping, and the first stamp is 1, so a last_use of 0 still
  // means never used.
  if (clock_ != std::numeric_limits<uint64_t>::max()) ++clock_;
  page.last_use = clock_;
}

std::vector<PageId>* PageTable::free_list(PageLocation location) {
  for (auto& [loc, list] : free_lists_) {
    // Spilled locations compare equal whatever their pool field holds.
    if (loc == location) return &list;
  }
  return nullptr;
}

const std::vector<PageId>* PageTable::free_list(PageLocation location) const {
  for (const auto& [loc, list] : free_lists_) {
    if (loc == location) return &list;
  }
  return nullptr;
}

uint64_t PageTable::free_page_count(PageLocation location) const {
  const auto* list = free_list(location);
  return list ? list->size() : 0;
}

PageId PageTable::take_free_page(PageId id, PageLocation location) {
  Page& p = pages_[id];
  p.refcount = 1;
  p.location = location;
  p.filled = 0;
  p.storage.reset();  // already fresh after its release; a no-op then
  // Increments happen only for pages at a resident location, because counts_resident requires
  // refcount > 0 and a resident location.
  if (counts_resident(p)) ++resident_in_use_;
  stamp(p);
  return id;
}

std::optional<PageId> PageTable::allocate_page(PageLocation location) {
  std::vector<PageId>* list = free_list(location);
  if (!location.spilled && (list == nullptr || list->empty())) {
    // Free pages are handed out without looking at the budget, so the count
    // can be above it, not just at it: spill until a new page fits.
    while (resident_in_use_ >= resident_capacity_) {
      // Each successful spill lowers resident_in_use_ by one. When no resident in-use page is left
      // to spill, the allocation fails.
      if (!spill_lru(std::nullopt)) return std::nullopt;
    }
  }
  if (list != nullptr && !list->empty()) {
    const PageId id = list->back();
    list->pop_back();
    return take_free_page(id, location);
  }
  // A new page is created only for resident requests within budget. Spilled requests are served
  // only from their free list.
  if (!location.spilled && resident_in_use_ < resident_capacity_ && pages_.size() < kMaxPages) {
    Page p;
    p.id = static_cast<PageId>(pages_.size());
    p.storage = fresh_storage();
    p.refcount = 1;
    p.location = location;
    ++resident_in_use_;
    stamp(p);
    pages_.push_back(std::move(p));
    return pages_.back().id;
  }
  return std::nullopt;
}

KvResult<void> PageTable::release_page(PageId id) {
  Page* p = page_mut(id);
  if (p == nullptr) return {};
  if (p->refcount == 0) return kv_fail(KvError::page_already_free(id));
  // The check runs before the decrement, because counts_resident depends on a non-zero refcount.
  const bool was_resident = counts_resident(*p);
  if (--p->refcount > 0) return {};
  if (was_resident) --resident_in_use_;
  p->filled = 0;
  p->storage.reset();
  // A free page holds no data, so where it was does not matter; it rejoins the
  // pool that allocation draws from.
  if (p->location.spilled) p->location = PageLocation::resident(0);
  std::vector<PageId>* list = free_list(p->location);
  if (list == nullptr) {
    // A pool with no list yet gets one, so a freed page always lands on some list.
    free_lists_.emplace_back(p->location, std::vector<PageId>{});
    list = &free_lists_.back().second;
  }
  list->push_back(id);
  return {};
}

bool PageTable::retain_page(PageId id) {
  Page* p = page_mut(id);
  if (p == nullptr || p->refcount == 0) return false;
  // At the maximum the count stays put instead of wrapping to 0, which would make the page look
  // free.
  if (p->refcount != std::numeric_limits<uint32_t>::max()) ++p->refcount;
  stamp(*p);
  return true;
}

void PageTable::touch_page(PageId id) {
  if (Page* p = page_mut(id)) stamp(*p);
}

void PageTable::raise_filled(PageId id, uint64_t slots) {
  if (Page* p = page_mut(id)) p->filled = std::max(p->filled, slots);
}

KvResult<PageId> PageTable::spill_lru(std::optional<PageId> exclude) {
  Page* victim = nullptr;
  for (Page& p : pages_) {
    if (!counts_resident(p) || (exclude && p.id == *exclude)) continue;
    // The strict comparison keeps the lowest id among pages with equal stamps.
    if (victim == nullptr || p.last_use < victim->last_use) victim = &p;
  }
  if (victim == nullptr) return kv_fail(KvError::out_of_memory(1, 0));
  victim->location = PageLocation::spilled_out();
  --resident_in_use_;
  return victim->id;
}

bool PageTable::spill_page(PageId id) {
  Page* p = page_mut(id);
  if (p == nullptr || !counts_resident(*p)) return false;
  p->location = PageLocation::spilled_out();
  --resident_in_use_;
  return true;
}

bool PageTable::promote_page(PageId id, bool stamp_use) {
  Page* p = page_mut(id);
  // There is no budget check here. The caller is expected to have spilled a victim first.
  if (p == nullptr || p->refcount == 0 || !p->location.spilled) return false;
  p->location = PageLocation::resident(0);
  ++resident_in_use_;
  if (stamp_use) stamp(*p);
  return true;
}

KvResult<void> PageTable::ensure_resident(PageId id) {
  Page* p = page_mut(id);
  if (p == nullptr) return kv_fail(KvError::page_not_found(id));
  if (p->location.spilled) {
    // With no resident budget a spilled page can never come back.
    if (resident_capacity_ == 0) return kv_fail(KvError::out_of_memory(1, 0));
    if (resident_in_use_ >= resident_capacity_) {
      // Excluding id keeps the page being promoted from being chosen as the victim.
      if (auto s = spill_lru(id); !s) return kv_fail(s.error());
    }
    p->location = PageLocation::resident(0);
    if (counts_resident(*p)) ++resident_in_use_;
  }
  stamp(*p);
  return {};
}

const SequenceTable* PageTable::sequence(SequenceId id) const {
  auto it = sequences_.find(id);
  return it == sequences_.end() ? nullptr : &it->second;
}

SequenceTable* PageTable::sequence_mut(SequenceId id) {
  auto it = sequences_.find(id);
  return it == sequences_.end() ? nullptr : &it->second;
}

bool PageTable::insert_sequence(SequenceId id) { return sequences_.try_emplace(id).second; }

std::optional<SequenceTable> PageTable::remove_sequence(SequenceId id) {
  auto it = sequences_.find(id);
  if (it == sequences_.end()) return std::nullopt;
  SequenceTable t = std::move(it->second);
  sequences_.erase(it);
  return t;
}

KvResult<uint64_t> PageTable::physical_slot(SequenceId id, uint64_t position) const {
  const SequenceTable* s = sequence(id);
  if (s == nullptr) return kv_fail(KvError::sequence_not_found(id));
  // For example, with sink_len 4 and window_start 100, position 2 maps to slot 2, position 50 is
  // evicted, and position 120 maps to 4 + 20 = 24.
  if (position < s->sink_len) return position;
  if (position < s->window_start) return kv_fail(KvError::position_evicted(position, s->window_start));
  return s->sink_len + (position - s->window_start);
}

KvResult<PageId> PageTable::page_for_block(SequenceId id, uint64_t block) {
  SequenceTable* s = sequence_mut(id);
  if (s == nullptr) return kv_fail(KvError::sequence_not_found(id));
  const uint64_t n = s->pages.size();
  if (block < n) {
    const PageId x = s->pages[block];
    const Page* px = page(x);
    if (px == nullptr) return kv_fail(KvError::page_not_found(x));
    // A count below 2 means this sequence is the only owner, so the page can be written in place
    // once it is resident.
    if (px->refcount < 2) {
      if (auto r = ensure_resident(x); !r) return kv_fail(r.error());
      return x;
    }
    // Shared: this sequence gets its own copy before it writes.
    const auto fresh = allocate_page(PageLocation::resident(0));
    if (!fresh) return kv_fail(KvError::out_of_memory(1, free_page_count(PageLocation::resident(0))));
    // Allocation may have grown the page vector: look both pages up again.
    Page& copy = pages_[*fresh];
    const Page& original = pages_[x];
    // The copy's filled mark matches the original, so partially written slots stay readable.
    copy.storage.copy_from(original.storage);
    copy.filled = original.filled;
    sequence_mut(id)->pages[block] = *fresh;
    // This drops the sequence's reference to the shared page. Other owners keep it.
    if (auto r = release_page(x); !r) return kv_fail(r.error());
    return *fresh;
  }
  if (block == n) {
    const auto fresh = allocate_page(PageLocation::resident(0));
    if (!fresh) return kv_fail(KvError::out_of_memory(1, free_page_count(PageLocation::resident(0))));
    s->pages.push_back(*fresh);
    return *fresh;
  }
  // The error reports token positions: the block's first slot and the table's current end.
  return kv_fail(KvError::invalid_position(block * page_size_, n * page_size_));
}

}  // namespace sabrel::kv
