// The host-side pool of KV pages and the block table of every sequence.
//
// The table owns its pages (each with its `PageStorage`), counts references
// to them, stamps their use with a logical clock, keeps free pages on free
// lists, and limits how many in-use pages count as resident: when that limit
// is reached, allocation marks the least recently used in-use page as spilled.
// Resident and spilled are bookkeeping against that budget; a spilled page
// keeps its data and stays usable. Each sequence maps its logical token
// positions to physical slots: block b of its block table holds slots b*P to
// b*P + P - 1; positions in [sink_len, window_start) were evicted by a sliding
// window.
//
// Ownership: every page id in a block table or in the prefix cache holds one
// reference. A page whose count falls to zero is reset and goes back to a free
// list; a page on a free list belongs to nobody, so it can be neither
// released nor retained again (either would give it two owners). Pages freed
// while spilled return to the resident pool's free list, from which
// allocation draws, so no page is ever stranded.
//
// Pages are created once and never removed; ids 0..n-1 exist from
// construction, later ids are created on demand. No internal locking: the
// owner serialises all calls.
#pragma once

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "lib/base/error.h"
#include "sabrel-kv/kv_error.h"
#include "sabrel-kv/page_storage.h"

namespace sabrel::kv {

using PageId = uint32_t;
using SequenceId = uint64_t;

// The mark of a page and the key of the free lists. The system uses
// resident pool 0 only.
struct PageLocation {
  bool spilled = false;
  uint64_t pool = 0;  // meaningful when resident

  static PageLocation resident(uint64_t pool = 0) { return {false, pool}; }
  static PageLocation spilled_out() { return {true, 0}; }
  friend bool operator==(const PageLocation& a, const PageLocation& b) {
    return a.spilled == b.spilled && (a.spilled || a.pool == b.pool);
  }
};

struct Page {
  PageId id = 0;
  PageLocation location;
  uint32_t refcount = 0;  // saturating both ways
  uint64_t filled = 0;    // high-water mark of written slots, 0..P
  uint64_t last_use = 0;  // clock stamp; 0 = never used
  PageStorage storage;
};

struct SequenceTable {
  std::vector<PageId> pages;  // the block table
  uint64_t length = 0;        // logical length in tokens
  uint64_t window_start = 0;  // first logical position kept after the sink region
  uint64_t sink_len = 0;      // leading positions kept before the window
};

struct PageTensorConfig {
  size_t num_layers = 0;
  size_t num_kv_heads = 0;  // of the first layer
  size_t head_dim = 0;      // of the first layer
  size_t page_size = 0;
  KvCacheDtype dtype = KvCacheDtype::F32;
  friend bool operator==(const PageTensorConfig&, const PageTensorConfig&) = default;
};

class PageTable {
 public:
  // A table that tracks pages and lengths only. A page size of 0 is taken as
  // 1 (a page always has a slot). At most 2^32 pages can exist.
  PageTable(uint64_t page_size, uint64_t page_count);

  // A table with tensor storage, every tensor in `dtype`. Fails with
  // "layer_configs must be non-empty" or "invalid per-layer tensor config"
  // (a layer with 0 heads or 0 head_dim).
  static base::Result<PageTable> with_layer_configs(uint64_t page_size, uint64_t page_count, KvCacheDtype dtype,
                                                    std::vector<LayerShape> layers);

  PageTable(PageTable&&) = default;
  PageTable& operator=(PageTable&&) = default;

  uint64_t page_size() const { return page_size_; }
  const std::optional<PageTensorConfig>& config() const { return config_; }
  const std::vector<LayerShape>& layers() const { return layers_; }
  uint64_t resident_capacity() const { return resident_capacity_; }
  uint64_t clock() const { return clock_; }
  // Pages that exist (free or in use).
  uint64_t page_count() const { return pages_.size(); }
  // In-use pages marked resident (any pool).
  uint64_t resident_in_use() const { return resident_in_use_; }

  // --- pages ---
  // A page ready for use (refcount 1, zeroed, stamped) at `location`, or none.
  std::optional<PageId> allocate_page(PageLocation location);
  // Drops one reference; at zero the page is reset and freed. Ids that do not
  // exist are ignored. A page that is already free is refused (PageAlreadyFree)
  // and left as it is.
  KvResult<void> release_page(PageId id);
  // Adds a reference and stamps the page. False when the page does not exist
  // or is free (it belongs to nobody; a reference would give it two owners).
  bool retain_page(PageId id);
  void touch_page(PageId id);
  KvResult<void> ensure_resident(PageId id);
  KvResult<PageId> spill_lru(std::optional<PageId> exclude);
  // Marks one in-use resident page spilled (it keeps its references and
  // data). False when the page is free, already spilled or does not exist.
  bool spill_page(PageId id);
  // Marks one in-use spilled page resident in pool 0, stamping it when
  // asked, without spilling anything to make room: the caller has chosen
  // its victim first. False when the page is free, resident or does not exist.
  bool promote_page(PageId id, bool stamp_use);
  uint64_t free_page_count(PageLocation location) const;

  const Page* page(PageId id) const { return id < pages_.size() ? &pages_[id] : nullptr; }
  Page* page_mut(PageId id) { return id < pages_.size() ? &pages_[id] : nullptr; }
  // Raises a page's `filled` to at least `slots`.
  void raise_filled(PageId id, uint64_t slots);

  // --- sequences ---
  const SequenceTable* sequence(SequenceId id) const;
  SequenceTable* sequence_mut(SequenceId id);
  // Creates an empty table for `id` (replacing nothing: false when it exists).
  bool insert_sequence(SequenceId id);
  // Removes the table and returns it (its pages keep their references).
  std::optional<SequenceTable> remove_sequence(SequenceId id);
  const std::unordered_map<SequenceId, SequenceTable>& sequences() const { return sequences_; }

  // Physical slot of a logical position.
  KvResult<uint64_t> physical_slot(SequenceId id, uint64_t position) const;
  // The page holding block `block`, ready to be written: appended when the
  // block is one past the end, copied first when it is shared.
  KvResult<PageId> page_for_block(SequenceId id, uint64_t block);

 private:
  PageTable() = default;
  void init_pages(uint64_t page_count);
  void stamp(Page& page);
  std::vector<PageId>* free_list(PageLocation location);
  const std::vector<PageId>* free_list(PageLocation location) const;
  bool counts_resident(const Page& page) const { return !page.location.spilled && page.refcount > 0; }
  PageStorage fresh_storage() const;
  // Prepares a popped free page for its new owner.
  PageId take_free_page(PageId id, PageLocation location);

  uint64_t page_size_ = 1;
  std::vector<LayerShape> layers_;
  std::vector<KvCacheDtype> dtypes_;
  std::optional<PageTensorConfig> config_;
  std::shared_ptr<const PageLayout> layout_;
  // Ids are dense (0..n-1, then created in order), so the map from id to page
  // is a vector indexed by id.
  std::vector<Page> pages_;
  std::vector<std::pair<PageLocation, std::vector<PageId>>> free_lists_;
  std::unordered_map<SequenceId, SequenceTable> sequences_;
  uint64_t clock_ = 0;
  uint64_t resident_capacity_ = 0;
  uint64_t resident_in_use_ = 0;
};

}  // namespace sabrel::kv
