// The engine's host-side store of the keys and values of every live sequence,
// kept in the pages of a `PageTable`.
//
// One token is one pair of rows (key, value) per layer, each num_kv_heads *
// head_dim values, head-major. Appending quantises each row into the page that
// holds the token's slot; a page shared with another sequence or the prefix
// cache is copied before the first write (copy on write). Sliding windows drop
// whole pages from the front (after optional sink pages), rewinds drop pages
// from the back, and gathering dequantises the held slots back into dense
// [heads][held][head_dim] arrays.
//
// A cache built without tensor storage tracks lengths and pages only;
// `write_token`, `append` and `gather_sequence` then fail with
// StorageNotConfigured. Owned by one engine and used from its thread only.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "lib/base/error.h"
#include "sabrel-kv/kv_error.h"
#include "sabrel-kv/page_table.h"

namespace sabrel::kv {

// One layer's rows of one token.
struct LayerRows {
  std::span<const float> key;
  std::span<const float> value;
};

struct LayerKv {
  std::vector<float> key;    // num_kv_heads * held * head_dim, head-major
  std::vector<float> value;  // same layout
  size_t num_kv_heads = 0;
  size_t head_dim = 0;
};

struct GatheredKv {
  std::vector<LayerKv> layers;
  uint64_t window_start = 0;
  uint64_t sink_len = 0;
  uint64_t held = 0;  // token slots returned: sink slots first, then the window
};

class PagedKvCache {
 public:
  // Page bookkeeping only, no tensor data.
  PagedKvCache(uint64_t page_size, uint64_t page_count) : table_(page_size, page_count) {}
  // With tensor storage in `dtype`; fails like PageTable::with_layer_configs.
  static base::Result<PagedKvCache> with_layer_configs(uint64_t page_size, KvCacheDtype dtype,
                                                       std::vector<LayerShape> layers, uint64_t page_count);

  SequenceId create_sequence();
  // Removes the sequence and releases its pages; an unknown id is a no-op.
  // Every page is released even when one release is refused; the first refusal
  // (a reference-counting fault elsewhere) is then reported.
  KvResult<void> free_sequence(SequenceId id);

  // Writes one token at the end; returns its position.
  KvResult<uint64_t> append(SequenceId id, std::span<const LayerRows> layers);
  // Writes one token at `position` (at most the length; below it overwrites).
  KvResult<void> write_token(SequenceId id, uint64_t position, std::span<const LayerRows> layers);
  // Grows the length by `count` without data, reserving the slots.
  KvResult<void> advance(SequenceId id, uint64_t count);
  KvResult<GatheredKv> gather_sequence(SequenceId id) const;
  // The same into `out`, reusing its arrays' capacity: a caller that rebuilds
  // decoder inputs repeatedly keeps one GatheredKv and allocates nothing
  // once it has grown. On an error `out` is unspecified.
  KvResult<void> gather_sequence_into(SequenceId id, GatheredKv& out) const;
  // Drops whole pages outside the window (keeping `sink` leading tokens,
  // rounded up to whole pages); returns the number of pages dropped.
  KvResult<uint64_t> apply_sliding_window(SequenceId id, uint64_t window, uint64_t sink);
  // Shortens the sequence to `position` tokens.
  KvResult<void> rewind(SequenceId id, uint64_t position);

  PageTable& table() { return table_; }
  const PageTable& table() const { return table_; }
  uint64_t page_size() const { return table_.page_size(); }

 private:
  explicit PagedKvCache(PageTable table) : table_(std::move(table)) {}
  KvResult<void> check_rows(std::span<const LayerRows> layers) const;
  // Drops block-table entries [from, from + count) and releases them in order.
  KvResult<void> drop_blocks(SequenceTable& seq, size_t from, size_t count);

  PageTable table_;
  SequenceId next_sequence_id_ = 0;
};

}  // namespace sabrel::kv
