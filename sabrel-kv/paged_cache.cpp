/*
 * Implements the paged KV store on top of a PageTable, which owns the pages, each sequence's block
 * table and the mapping from token position to physical slot. A write checks row lengths and
 * rejects positions that a sliding window evicted or that lie past the end. It then maps the
 * position to a slot, makes that page resident and quantises each head's key and value rows into
 * it; advance reserves slots the same way without data. Each sequence keeps sink_len sink slots
 * followed by a window starting at window_start. Gathering, sliding and rewinding derive slot
 * counts from those two fields and the length, and every page release goes through drop_blocks.
 */
#include "sabrel-kv/paged_cache.h"

#include <algorithm>
#include <limits>

namespace sabrel::kv {

base::Result<PagedKvCache> PagedKvCache::with_layer_configs(uint64_t page_size, KvCacheDtype dtype,
                                                            std::vector<LayerShape> layers, uint64_t page_count) {
  auto table = PageTable::with_layer_configs(page_size, page_count, dtype, std::move(layers));
  if (!table) return std::unexpected(std::move(table.error()));
  return PagedKvCache(std::move(*table));
}

SequenceId PagedKvCache::create_sequence() {
  const SequenceId id = next_sequence_id_++;
  table_.insert_sequence(id);
  return id;
}

// Both bounds are clamped to the block table: with 5 pages, from 3 and count 10 release entries 3
// and 4. Every page in the range is released and erased even after a failed release, and only the
// first failure is returned.
KvResult<void> PagedKvCache::drop_blocks(SequenceTable& seq, size_t from, size_t count) {
  from = std::min(from, seq.pages.size());
  count = std::min(count, seq.pages.size() - from);
  KvResult<void> first{};
  for (size_t i = from; i < from + count; ++i) {
    auto r = table_.release_page(seq.pages[i]);
    if (!r && first) first = std::move(r);
  }
  seq.pages.erase(seq.pages.begin() + static_cast<ptrdiff_t>(from),
                  seq.pages.begin() + static_cast<ptrdiff_t>(from + count));
  return first;
}

KvResult<void> PagedKvCache::free_sequence(SequenceId id) {
  auto seq = table_.remove_sequence(id);
  if (!seq) return {};
  return drop_blocks(*seq, 0, seq->pages.size());
}

KvResult<void> PagedKvCache::check_rows(std::span<const LayerRows> layers) const {
  if (!table_.config()) return kv_fail(KvError::storage_not_configured());
  const auto& shapes = table_.layers();
  if (layers.size() != shapes.size()) return kv_fail(KvError::invalid_shape("wrong number of layers"));
  for (size_t l = 0; l < shapes.size(); ++l) {
    // Each layer must give exactly num_kv_heads * head_dim floats for key and value alike, e.g. 8
    // heads of 64 give 512.
    const size_t n = shapes[l].num_kv_heads * shapes[l].head_dim;
    if (layers[l].key.size() != n || layers[l].value.size() != n) {
      return kv_fail(KvError::invalid_shape("layer key/value length must be num_kv_heads * head_dim"));
    }
  }
  return {};
}

KvResult<uint64_t> PagedKvCache::append(SequenceId id, std::span<const LayerRows> layers) {
  const SequenceTable* seq = table_.sequence(id);
  if (seq == nullptr) return kv_fail(KvError::sequence_not_found(id));
  const uint64_t position = seq->length;
  if (auto r = write_token(id, position, layers); !r) return kv_fail(r.error());
  return position;
}

KvResult<void> PagedKvCache::write_token(SequenceId id, uint64_t position, std::span<const LayerRows> layers) {
  if (auto r = check_rows(layers); !r) return r;
  const SequenceTable* seq = table_.sequence(id);
  if (seq == nullptr) return kv_fail(KvError::sequence_not_found(id));
  // Positions in [sink_len, window_start) lost their pages to a sliding window: with sink_len 16
  // and window_start 64, position 20 is refused while 10 and 70 pass.
  if (position >= seq->sink_len && position < seq->window_start) {
    return kv_fail(KvError::position_evicted(position, seq->window_start));
  }
  if (position > seq->length) return kv_fail(KvError::invalid_position(position, seq->length));

  const uint64_t P = table_.page_size();
  // The slot counts held slots, not positions, so after eviction it is smaller than the position.
  // slot / P picks the block-table entry and slot % P the row: P 16 and slot 37 give block 2, row
  // 5.
  auto slot = table_.physical_slot(id, position);
  if (!slot) return kv_fail(slot.error());
  auto page_id = table_.page_for_block(id, *slot / P);
  if (!page_id) return kv_fail(page_id.error());
  if (auto r = table_.ensure_resident(*page_id); !r) return r;

  const size_t in_page = *slot % P;
  PageStorage& storage = table_.page_mut(*page_id)->storage;
  const auto& shapes = table_.layers();
  for (size_t l = 0; l < shapes.size(); ++l) {
    const size_t D = shapes[l].head_dim;
    for (size_t h = 0; h < shapes[l].num_kv_heads; ++h) {
      // Plane 2l holds layer l's keys and plane 2l + 1 its values; head h's row is the D floats
      // starting at h * D in the layer's input.
      quantize_row(storage, P, D, 2 * l, h, in_page, layers[l].key.subspan(h * D, D));
      quantize_row(storage, P, D, 2 * l + 1, h, in_page, layers[l].value.subspan(h * D, D));
    }
  }
  table_.raise_filled(*page_id, in_page + 1);
  table_.touch_page(*page_id);
  SequenceTable* s = table_.sequence_mut(id);
  // Overwriting below the end keeps the length; only a write at the end grows it by one.
  if (position == s->length) s->length = position + 1;
  return {};
}

KvResult<void> PagedKvCache::advance(SequenceId id, uint64_t count) {
  const SequenceTable* seq = table_.sequence(id);
  if (seq == nullptr) return kv_fail(KvError::sequence_not_found(id));
  const uint64_t old_length = seq->length;
  if (count == 0) return {};
  if (count > std::numeric_limits<uint64_t>::max() - old_length) {
    return kv_fail(KvError::invalid_position(std::numeric_limits<uint64_t>::max(), old_length));
  }
  const uint64_t new_length = old_length + count;
  const uint64_t P = table_.page_size();
  uint64_t position = old_length;
  // Each pass covers positions whose slots are consecutive in one page, so a page is looked up
  // once per run. With P 16 and no sink, length 10 and count 30 give runs of 6, 16 and 8.
  while (position < new_length) {
    auto slot = table_.physical_slot(id, position);
    if (!slot) return kv_fail(slot.error());
    const uint64_t block = *slot / P;
    auto page_id = table_.page_for_block(id, block);
    if (!page_id) return kv_fail(page_id.error());
    if (auto r = table_.ensure_resident(*page_id); !r) return r;
    // The positions up to the end of this page map to consecutive slots,
    // unless the sink region ends inside it.
    uint64_t run = std::min(new_length - position, P - *slot % P);
    // A run that starts in the sink stops at sink_len, because the next position maps to the first
    // window slot.
    if (position < seq->sink_len) run = std::min(run, seq->sink_len - position);
    table_.raise_filled(*page_id, *slot % P + run);
    position += run;
  }
  // The length is stored only after every run succeeded; a failure midway leaves it unchanged,
  // though earlier pages may already have raised fill counts.
  table_.sequence_mut(id)->length = new_length;
  return {};
}

KvResult<GatheredKv> PagedKvCache::gather_sequence(SequenceId id) const {
  GatheredKv out;
  if (auto r = gather_sequence_into(id, out); !r) return kv_fail(r.error());
  return out;
}

KvResult<void> PagedKvCache::gather_sequence_into(SequenceId id, GatheredKv& out) const {
  if (!table_.config()) return kv_fail(KvError::storage_not_configured());
  const SequenceTable* seq = table_.sequence(id);
  if (seq == nullptr) return kv_fail(KvError::sequence_not_found(id));
  const uint64_t P = table_.page_size();
  // Held slots are the whole sink plus the positions from window_start to the length: sink_len 16,
  // window_start 64 and length 100 give 52, which needs 4 blocks at P 16.
  const uint64_t held = seq->sink_len + (seq->length > seq->window_start ? seq->length - seq->window_start : 0);
  const uint64_t blocks = (held + P - 1) / P;
  if (blocks > seq->pages.size()) {
    return kv_fail(KvError::invalid_position(seq->pages.size() * P, held));
  }
  for (uint64_t b = 0; b < blocks; ++b) {
    if (table_.page(seq->pages[b]) == nullptr) return kv_fail(KvError::page_not_found(seq->pages[b]));
  }

  out.window_start = seq->window_start;
  out.sink_len = seq->sink_len;
  out.held = held;
  const auto& shapes = table_.layers();
  out.layers.resize(shapes.size());
  for (size_t l = 0; l < shapes.size(); ++l) {
    const size_t H = shapes[l].num_kv_heads;
    const size_t D = shapes[l].head_dim;
    LayerKv& layer = out.layers[l];
    layer.num_kv_heads = H;
    layer.head_dim = D;
    layer.key.resize(H * held * D);
    layer.value.resize(H * held * D);
    for (size_t h = 0; h < H; ++h) {
      for (uint64_t b = 0; b < blocks; ++b) {
        const uint64_t count = std::min(P, held - b * P);
        // Head h owns output rows [h * held, (h + 1) * held), and block b fills those from b * P
        // on; the last block is partial, e.g. 4 rows for block 3 when held is 52.
        const size_t at = (h * held + b * P) * D;
        const PageStorage& storage = table_.page(seq->pages[b])->storage;
        dequantize_rows(storage, P, D, 2 * l, h, 0, count, layer.key.data() + at);
        dequantize_rows(storage, P, D, 2 * l + 1, h, 0, count, layer.value.data() + at);
      }
    }
  }
  return {};
}

KvResult<uint64_t> PagedKvCache::apply_sliding_window(SequenceId id, uint64_t window, uint64_t sink) {
  if (window == 0) return kv_fail(KvError::invalid_sliding_window());
  SequenceTable* seq = table_.sequence_mut(id);
  if (seq == nullptr) return kv_fail(KvError::sequence_not_found(id));
  const uint64_t P = table_.page_size();
  const uint64_t target = seq->length > window ? seq->length - window : 0;
  if (sink == 0) {
    const uint64_t drop = target > seq->window_start ? target - seq->window_start : 0;
    if (drop < P) return 0;
    // Only whole pages go: with P 16, length 100, window 40 and window_start 0, target is 60 and k
    // is 3, so window_start becomes 48 and positions 48 to 59 stay.
    const uint64_t k = std::min<uint64_t>(drop / P, seq->pages.size());
    auto r = drop_blocks(*seq, 0, k);
    seq->window_start += k * P;
    if (!r) return kv_fail(r.error());
    return k;
  }
  // The sink is rounded up to whole pages, e.g. sink 4 at P 16 gives t 16. While the window still
  // reaches into those pages, nothing changes, sink_len included.
  const uint64_t sink_pages = (sink + P - 1) / P;
  const uint64_t t = sink_pages * P;
  if (t >= target) return 0;
  const uint64_t start = seq->sink_len != 0 ? seq->window_start : t;
  const uint64_t aligned = target - target % P;
  if (start < aligned) {
    const uint64_t pages = seq->pages.size();
    const uint64_t spare = pages > sink_pages + 1 ? pages - sink_pages - 1 : 0;
    // With P 16, sink 4, length 100 and window 40 on seven pages: target 60, aligned 48, start 16,
    // spare 5. So k is 2, entries 1 and 2 (positions 16 to 47) go, and window_start becomes 48.
    const uint64_t k = std::min((aligned - start) / P, spare);
    auto r = drop_blocks(*seq, sink_pages, k);
    seq->sink_len = t;
    seq->window_start = start + k * P;
    if (!r) return kv_fail(r.error());
    return k;
  }
  seq->sink_len = t;
  seq->window_start = start;
  return 0;
}

KvResult<void> PagedKvCache::rewind(SequenceId id, uint64_t position) {
  SequenceTable* seq = table_.sequence_mut(id);
  if (seq == nullptr) return kv_fail(KvError::sequence_not_found(id));
  if (position >= seq->sink_len && position < seq->window_start) {
    return kv_fail(KvError::position_evicted(position, seq->window_start));
  }
  if (position > seq->length) return kv_fail(KvError::invalid_position(position, seq->length));
  const uint64_t P = table_.page_size();
  // Inside the sink the slot is the position itself; otherwise it is the sink slots plus the
  // window positions before it. keep is the number of pages those slots need.
  const uint64_t slot = position < seq->sink_len ? position : seq->sink_len + (position - seq->window_start);
  const uint64_t keep = std::min<uint64_t>((slot + P - 1) / P, seq->pages.size());
  auto released = drop_blocks(*seq, keep, seq->pages.size() - keep);
  // The last kept page's fill is cut to the slots still used: slot 37 at P 16 keeps 3 pages and
  // fills the last to 5, slot 32 keeps 2 filled to 16.
  if (slot > 0 && keep > 0) {
    if (Page* last = table_.page_mut(seq->pages[keep - 1])) last->filled = (slot - 1) % P + 1;
  }
  seq->length = position;
  // Rewinding into the sink leaves only directly mapped slots, so the window fields reset to zero.
  if (position < seq->sink_len) {
    seq->sink_len = 0;
    seq->window_start = 0;
  }
  return released;
}

}  // namespace sabrel::kv
