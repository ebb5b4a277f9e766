// Batched decoders: several independent sequences (rows) in one decoder,
// advanced together one token per row and step, while rows finish and new
// sequences start at different times.
//
// `BatchedDecoder` is what continuous batching drives. Each row is active (it
// may advance) or inactive; `reset_row` starts a new sequence of length 0 in a
// row and makes it active, `deactivate_row` stops it. `step` runs one token
// for every row and advances the active rows whose flag is set; `step_active`
// runs one token for each active row, in `active_rows` order, and advances
// them all. Both return Float32 logits [rows, 1, V] on the host: `step` in
// row order, `step_active` in `active_rows` order.
//
// Two implementations:
//  - `BatchedStaticCacheDecoder` over a static-cache graph (static.h).
//    Its cache tensors have one batch entry per physical slot; a row holds a
//    slot while it has a sequence. Before each active-only step the active
//    rows are packed into the lowest slots so the graph runs on a view of just
//    those slots; rows that were deactivated lose their slot then, and a row
//    reset later takes the lowest free slot.
//  - `BatchedSharedBufferDecoder` over a past/present graph whose present may
//    be written into its past buffer. Each KV pair has one buffer of full
//    capacity for all rows, bound as both past and present; an attention
//    mask with one row per batch row tells the graph each row's length. Rows
//    never move; a run computes every row up to the last active one (all
//    rows when the buffers are in device memory).
//
// Both borrow their `OnnxSession`, which must outlive them and must not run
// elsewhere during a step; they own their binding and buffers and release
// them when dropped. One thread uses a decoder; nothing is locked. Every
// failure is an `OrtError` and leaves the row lengths as they were, except
// where an operation says otherwise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sabrel-ort/binding/error.h"
#include "sabrel-ort/binding/memory.h"
#include "sabrel-ort/binding/value.h"
#include "sabrel-ort/decode/kv.h"
#include "sabrel-ort/decode/static.h"

namespace sabrel::ort {

class IoBinding;
class OnnxSession;

class BatchedDecoder {
 public:
  virtual ~BatchedDecoder() = default;

  // The number of rows.
  virtual size_t batch_size() const = 0;
  // The KV capacity of one row, in tokens.
  virtual size_t max_len() const = 0;
  // Tokens held by the row ("row {} out of range for batch {}").
  virtual OrtResult<size_t> row_len(size_t row) const = 0;
  // The active rows, in the order `step_active` takes inputs and returns logits.
  virtual std::vector<size_t> active_rows() const = 0;
  // The row stops advancing and leaves `active_rows`.
  virtual OrtResult<void> deactivate_row(size_t row) = 0;
  // The row starts a new sequence of length 0 and is active.
  virtual OrtResult<void> reset_row(size_t row) = 0;
  // One token and one position per row, in row order; a row advances when it
  // is active and its `advance_rows` entry is non-zero. Logits [rows, 1, V]
  // in row order.
  virtual OrtResult<OrtTensor> step(std::span<const int64_t> input_ids, std::span<const int64_t> position_ids,
                                    std::span<const uint8_t> advance_rows) = 0;
  // One token and one position per active row, in `active_rows` order; every
  // active row advances. Logits [k, 1, V], entry j for the j-th active row.
  virtual OrtResult<OrtTensor> step_active(std::span<const int64_t> input_ids,
                                           std::span<const int64_t> position_ids) = 0;
};

// Float32 logits of the same shape: Float32 copied, Float16 and BFloat16 widened.
OrtResult<OrtTensor> logits_to_f32_tensor(const OrtTensor& logits);

// The row bookkeeping both decoders share: a length and an active flag per
// row; every row starts active with length 0.
class BatchedRows : public BatchedDecoder {
 public:
  size_t batch_size() const override { return row_lens_.size(); }
  OrtResult<size_t> row_len(size_t row) const override;
  OrtResult<void> deactivate_row(size_t row) override;

 protected:
  explicit BatchedRows(size_t rows) : row_lens_(rows, 0), active_(rows, true) {}
  // "row {} out of range for batch {}"
  OrtResult<void> check_row(size_t row) const;
  // Per row, whether a step with these flags advances it: active and flagged.
  OrtResult<std::vector<uint8_t>> advancing_rows(std::span<const uint8_t> advance_rows) const;

  std::vector<size_t> row_lens_;
  std::vector<bool> active_;
};

class BatchedStaticCacheDecoder final : public BatchedRows {
 public:
  static OrtResult<std::unique_ptr<BatchedStaticCacheDecoder>> create(const OnnxSession& session,
                                                                      int64_t batch_size);
  ~BatchedStaticCacheDecoder() override;

  size_t max_len() const override { return layout_.max_len; }
  // In physical-slot order. A deactivated row keeps its slot, content and
  // length until the next compaction.
  std::vector<size_t> active_rows() const override;
  // Keeps the row's slot or takes the lowest free one, and zeroes it.
  OrtResult<void> reset_row(size_t row) override;
  // Computes the slots up to the last one that holds an active row. A row
  // that does not advance gets its token written at its length, outside its
  // valid range. An active row at full capacity makes the step fail even
  // when it does not advance. Rows whose slot is not computed get zero logits.
  OrtResult<OrtTensor> step(std::span<const int64_t> input_ids, std::span<const int64_t> position_ids,
                            std::span<const uint8_t> advance_rows) override;
  // Packs the active rows into the lowest slots (in slot order) and runs the
  // graph on a view of those slots only.
  OrtResult<OrtTensor> step_active(std::span<const int64_t> input_ids,
                                   std::span<const int64_t> position_ids) override;

  const StaticCacheInfo& layout() const { return layout_; }
  // The physical slot of a row, if it holds one.
  std::optional<size_t> row_slot(size_t row) const { return row < batch_size() ? row_slot_[row] : std::nullopt; }
  bool handle_swap() const { return alternates_ready_; }

 private:
  BatchedStaticCacheDecoder(const OnnxSession& session, std::unique_ptr<IoBinding> binding, MemoryInfo host,
                            std::vector<StaticCacheBuffer> buffers, StaticCacheInfo layout, size_t batch_size);

  OrtResult<std::vector<uint64_t>> collect_active_slots(std::span<const size_t> rows) const;
  OrtResult<void> compact_active_rows();
  OrtResult<void> ensure_alternate_buffers();
  // One attempt in the current form; after a failure in place, the
  // alternates are made and the attempt is repeated in handle-swap form.
  template <class Attempt>
  auto run_with_fallback(const Attempt& attempt, std::string_view what) -> decltype(attempt());
  // Views of the lowest n slots of every buffer (and of its alternate in
  // handle-swap form), sharing the buffers' memory; dropped after each run.
  OrtResult<std::vector<StaticCacheBuffer>> slot_views(size_t n) const;
  // Returns the views the run was bound to.
  OrtResult<std::vector<StaticCacheBuffer>> run_batched_static_cache(std::span<const int64_t> input_ids,
                                                                     std::span<const int64_t> position_ids,
                                                                     std::span<const uint8_t> advancing);
  OrtResult<OrtTensor> run_active_static_cache(std::span<const int64_t> input_ids,
                                               std::span<const int64_t> position_ids,
                                               std::span<const size_t> rows);
  // The step's logits in row order, Float32.
  OrtResult<OrtTensor> logits_by_row(OrtTensor logits) const;

  const OnnxSession* session_;
  std::unique_ptr<IoBinding> binding_;
  MemoryInfo host_;
  std::vector<StaticCacheBuffer> buffers_;
  StaticCacheInfo layout_;
  std::vector<std::optional<size_t>> row_slot_;
  std::vector<std::optional<size_t>> slot_row_;
  bool alternates_ready_ = false;
};

class BatchedSharedBufferDecoder final : public BatchedRows {
 public:
  static OrtResult<std::unique_ptr<BatchedSharedBufferDecoder>> create(const OnnxSession& session,
                                                                       int64_t batch_size, size_t max_len);
  ~BatchedSharedBufferDecoder() override;

  size_t max_len() const override { return max_len_; }
  // Ascending row order.
  std::vector<size_t> active_rows() const override;
  // No buffer is touched: the mask keeps the old content out of the row.
  OrtResult<void> reset_row(size_t row) override;
  // With a position input: `position_ids` of exactly `batch_size` entries, or
  // else each row's length is its position. Rows that were not computed (past
  // the last active one) get zero logits.
  OrtResult<OrtTensor> step(std::span<const int64_t> input_ids, std::span<const int64_t> position_ids,
                            std::span<const uint8_t> advance_rows) override;
  // Inactive rows run a placeholder token at position 0 of their own row.
  OrtResult<OrtTensor> step_active(std::span<const int64_t> input_ids,
                                   std::span<const int64_t> position_ids) override;

  const std::vector<KvIoPair>& pairs() const { return pairs_; }
  // The buffer of a pair's past input, or null.
  const OrtTensor* kv_tensor(std::string_view past_name) const;
  bool has_position_ids() const { return has_position_ids_; }

 private:
  BatchedSharedBufferDecoder(const OnnxSession& session, std::unique_ptr<IoBinding> binding, MemoryInfo host,
                             std::vector<KvIoPair> pairs, size_t batch_size, size_t max_len, bool has_position_ids);

  OrtResult<void> allocate_shared_buffers();
  OrtResult<OrtTensor> run_shared_buffer_batch(std::span<const int64_t> input_ids,
                                               std::span<const int64_t> position_ids,
                                               std::span<const uint8_t> advancing);

  // Declared in reverse release order: the binding goes first, then the
  // buffers, then the allocator they came from.
  std::optional<DeviceAllocator> kv_allocator_;
  std::vector<std::pair<std::string, std::shared_ptr<OrtTensor>>> kv_tensors_;
  std::vector<KvIoPair> pairs_;
  MemoryInfo host_;
  std::unique_ptr<IoBinding> binding_;
  const OnnxSession* session_;
  size_t max_len_;
  bool has_position_ids_;
};

}  // namespace sabrel::ort
