/*
 * Decodes a batch of rows against static key/value cache buffers that hold one physical slot per
 * batch index. BatchedRows keeps each row's cached length and active flag, and
 * BatchedStaticCacheDecoder maps rows to slots through row_slot_ and slot_row_. reset_row zeroes a
 * row's slot before reuse, and step_active first packs the active rows into a prefix of slots.
 * Each run builds id, position, write-index and valid-length tensors, binds them with views over
 * the leading slots and runs the session. If the in-place run fails, alternate buffers are created
 * and swapped after every later run. Row lengths advance only after a successful run.
 */
#include <fmt/format.h>

#include <array>
#include <limits>

#include "lib/base/display.h"
#include "sabrel-ort/binding/io_binding.h"
#include "sabrel-ort/binding/session.h"
#include "sabrel-ort/decode/batched.h"
#include "sabrel-ort/decode/tensor_rows.h"

namespace sabrel::ort {

// A float32 input is copied out with to_f32_vec, and any other element type is widened to float32;
// the result keeps the input's shape.
OrtResult<OrtTensor> logits_to_f32_tensor(const OrtTensor& logits) {
  auto values = logits.element_type() == ElementType::Float32 ? logits.to_f32_vec() : logits.widen_to_f32();
  if (!values) return fail(values.error());
  return OrtTensor::from_f32_vec(std::move(*values), logits.shape());
}

namespace {

// Any other shared owner of the tensor would observe the in-place writes that follow, so callers
// proceed only when use_count is exactly 1.
OrtResult<void> require_sole_owner(const std::shared_ptr<OrtTensor>& tensor, std::string_view what,
                                   const std::string& name) {
  // The message names the kind of buffer and its graph input or output name, so the caller can
  // tell which buffer is still shared.
  if (tensor.use_count() != 1) return invalid_argument(fmt::format("static-cache {} '{}' is still borrowed", what, name));
  return {};
}

}  // namespace

// Valid rows are 0 to batch size minus 1; with a batch of 4, row 4 is refused.
OrtResult<void> BatchedRows::check_row(size_t row) const {
  if (row >= row_lens_.size()) {
    return invalid_argument(fmt::format("row {} out of range for batch {}", row, row_lens_.size()));
  }
  return {};
}

OrtResult<size_t> BatchedRows::row_len(size_t row) const {
  if (auto ok = check_row(row); !ok) return fail(ok.error());
  return row_lens_[row];
}

// A row advances only if it is active and its byte in advance_rows is non-zero. For example,
// active {1,0,1} and advance_rows {1,1,0} give {1,0,0}. The mask length must equal the batch size.
OrtResult<std::vector<uint8_t>> BatchedRows::advancing_rows(std::span<const uint8_t> advance_rows) const {
  if (advance_rows.size() != batch_size()) {
    return invalid_argument(
        fmt::format("advance_rows length {} does not match batch {}", advance_rows.size(), batch_size()));
  }
  std::vector<uint8_t> advancing(batch_size(), 0);
  // Bytes are used rather than bools, so step can add them straight onto row lengths.
  for (size_t row = 0; row < batch_size(); ++row) advancing[row] = active_[row] && advance_rows[row] != 0;
  return advancing;
}

// Only the active flag changes here; the row keeps its length and its slot until
// compact_active_rows rebuilds the mappings.
OrtResult<void> BatchedRows::deactivate_row(size_t row) {
  if (auto ok = check_row(row); !ok) return ok;
  active_[row] = false;
  return {};
}

BatchedStaticCacheDecoder::BatchedStaticCacheDecoder(const OnnxSession& session, std::unique_ptr<IoBinding> binding,
                                                     MemoryInfo host, std::vector<StaticCacheBuffer> buffers,
                                                     StaticCacheInfo layout, size_t batch_size)
    : BatchedRows(batch_size),
      session_(&session),
      binding_(std::move(binding)),
      host_(std::move(host)),
      buffers_(std::move(buffers)),
      layout_(layout),
      row_slot_(batch_size),
      slot_row_(batch_size) {
  // Rows start mapped to the slot with the same index, which is the identity layout that
  // logits_by_row can return unchanged.
  for (size_t i = 0; i < batch_size; ++i) {
    row_slot_[i] = i;
    slot_row_[i] = i;
  }
}

// The binding goes before the buffers it refers to.
BatchedStaticCacheDecoder::~BatchedStaticCacheDecoder() { binding_.reset(); }

// Fails when the model has no static-cache inputs or the batch size is not positive. The buffers,
// binding and CPU memory info are built in that order, and the first failure is returned.
OrtResult<std::unique_ptr<BatchedStaticCacheDecoder>> BatchedStaticCacheDecoder::create(const OnnxSession& session,
                                                                                        int64_t batch_size) {
  auto layout = discover_static_cache_layout(session);
  if (!layout) return fail(layout.error());
  if (!*layout) return invalid_argument("model does not expose static-cache key_cache/write_indices inputs");
  // Negative sizes are reported with their value and zero is refused separately, both before any
  // buffer is allocated.
  if (batch_size < 0) return invalid_argument(fmt::format("batch_size must be positive, got {}", batch_size));
  if (batch_size == 0) return invalid_argument("batch_size must be positive");
  auto buffers = build_static_cache_buffers(batch_size, (*layout)->layers);
  if (!buffers) return fail(buffers.error());
  auto binding = IoBinding::create(session);
  if (!binding) return fail(binding.error());
  auto host = MemoryInfo::cpu();
  if (!host) return fail(host.error());
  return std::unique_ptr<BatchedStaticCacheDecoder>(new BatchedStaticCacheDecoder(
      session, std::make_unique<IoBinding>(std::move(*binding)), std::move(*host), std::move(*buffers),
      (*layout)->info, static_cast<size_t>(batch_size)));
}

// Slots are walked in order, so the rows come back in physical-slot order rather than row order.
// With slot_row_ {2, 0, empty}, both active, the result is {2, 0}. Rows without a slot or marked
// inactive are skipped.
std::vector<size_t> BatchedStaticCacheDecoder::active_rows() const {
  std::vector<size_t> rows;
  rows.reserve(batch_size());
  for (const std::optional<size_t>& row : slot_row_) {
    if (row && active_[*row]) rows.push_back(*row);
  }
  return rows;
}

// A row keeps the slot it already has. Otherwise it takes the lowest-numbered free slot, and the
// call fails if every slot is held.
OrtResult<void> BatchedStaticCacheDecoder::reset_row(size_t row) {
  if (auto ok = check_row(row); !ok) return ok;
  std::optional<size_t> slot = row_slot_[row];
  if (!slot) {
    for (size_t s = 0; s < batch_size(); ++s) {
      if (!slot_row_[s]) {
        slot = s;
        break;
      }
    }
    if (!slot) return invalid_argument(fmt::format("no free physical slot available to assign row {}", row));
    row_slot_[row] = slot;
    slot_row_[*slot] = row;
  }
  // The binding must not hold the buffers while they are written.
  if (auto ok = binding_->clear(); !ok) return ok;
  for (StaticCacheBuffer& b : buffers_) {
    if (auto ok = require_sole_owner(b.tensor, "buffer", b.input_name); !ok) return ok;
    // The same slot is zeroed in both the buffer and its alternate, because after swaps either one
    // may be the input of the next run.
    if (auto ok = zero_rank3_row(*b.tensor, *slot); !ok) return ok;
    if (b.alternate) {
      if (auto ok = require_sole_owner(b.alternate, "alternate buffer", b.output_name); !ok) return ok;
      if (auto ok = zero_rank3_row(*b.alternate, *slot); !ok) return ok;
    }
  }
  // The length and active flag change only after every buffer is zeroed. A failure partway leaves
  // them as they were, although a newly assigned slot stays assigned.
  row_lens_[row] = 0;
  active_[row] = true;
  return {};
}

// Slots are returned in the order of the given rows. A row that is out of range, inactive or has
// no slot fails the whole call.
OrtResult<std::vector<uint64_t>> BatchedStaticCacheDecoder::collect_active_slots(std::span<const size_t> rows) const {
  std::vector<uint64_t> slots;
  slots.reserve(rows.size());
  for (size_t row : rows) {
    if (auto ok = check_row(row); !ok) return fail(ok.error());
    if (!active_[row]) return invalid_argument(fmt::format("row {} is not active", row));
    if (!row_slot_[row]) return invalid_argument(fmt::format("row {} is not assigned to a physical slot", row));
    slots.push_back(*row_slot_[row]);
  }
  return slots;
}

// Moves the active rows' cache data into slots 0 to k-1, in the order that active_rows returns
// them, and leaves every other slot unassigned.
OrtResult<void> BatchedStaticCacheDecoder::compact_active_rows() {
  const std::vector<size_t> rows = active_rows();
  const size_t k = rows.size();
  auto slots = collect_active_slots(rows);
  if (!slots) return fail(slots.error());
  bool packed = true;
  // A layout already counts as packed when the j-th active row sits in slot j and every slot from
  // k onward is free. For example, with a batch of 4 and slot_row_ {0, 1, empty, 3}, where row 3
  // is inactive, slot 3 is still held, so the packing runs.
  for (size_t j = 0; j < k && packed; ++j) packed = (*slots)[j] == j;
  for (size_t s = k; s < batch_size() && packed; ++s) packed = !slot_row_[s];
  if (packed) return {};

  // The binding is cleared so that it does not hold the buffers while their slots are rewritten.
  if (auto ok = binding_->clear(); !ok) return ok;
  for (StaticCacheBuffer& b : buffers_) {
    if (auto ok = require_sole_owner(b.tensor, "buffer", b.input_name); !ok) return ok;
    if (auto ok = pack_rank3_rows_to_prefix(*b.tensor, *slots); !ok) return ok;
    if (b.alternate) {
      if (auto ok = require_sole_owner(b.alternate, "alternate buffer", b.output_name); !ok) return ok;
      if (auto ok = pack_rank3_rows_to_prefix(*b.alternate, *slots); !ok) return ok;
    }
  }
  // The mappings are rebuilt from scratch, so inactive rows lose their slots and reset_row can
  // later give them a free one. For example, rows {2, 0} become row 2 in slot 0 and row 0 in slot
  // 1.
  std::fill(row_slot_.begin(), row_slot_.end(), std::nullopt);
  std::fill(slot_row_.begin(), slot_row_.end(), std::nullopt);
  for (size_t j = 0; j < k; ++j) {
    row_slot_[rows[j]] = j;
    slot_row_[j] = rows[j];
  }
  return {};
}

OrtResult<void> BatchedStaticCacheDecoder::ensure_alternate_buffers() {
  if (auto ok = ensure_static_cache_alternates(buffers_); !ok) return ok;
  // This is set only after the alternates exist; from then on every run binds the alternates and
  // swaps them afterwards.
  alternates_ready_ = true;
  return {};
}

// The attempt first runs in place. If it fails while alternates are not yet ready, they are
// created and the attempt runs once more. Once alternates are ready, a failure is returned
// unchanged with no retry. The final error carries both failure messages.
template <class Attempt>
auto BatchedStaticCacheDecoder::run_with_fallback(const Attempt& attempt, std::string_view what)
    -> decltype(attempt()) {
  auto first = attempt();
  if (first || alternates_ready_) return first;
  if (auto ok = ensure_alternate_buffers(); !ok) return fail(ok.error());
  auto retry = attempt();
  if (retry) return retry;
  return invalid_argument(
      fmt::format("{} static-cache in-place alias run failed ({}); handle-swap fallback also failed ({})", what,
                  first.error().to_string(), retry.error().to_string()));
}

OrtResult<OrtTensor> BatchedStaticCacheDecoder::step_active(std::span<const int64_t> input_ids,
                                                            std::span<const int64_t> position_ids) {
  // After compaction the active rows occupy slots 0 to k-1 in the order of rows, so input_ids[j]
  // belongs to rows[j] and a k-slot run suffices.
  if (auto ok = compact_active_rows(); !ok) return fail(ok.error());
  const std::vector<size_t> rows = active_rows();
  const size_t k = rows.size();
  if (k == 0) return invalid_argument("active-only static-cache step requires at least one active row");
  if (input_ids.size() != k) {
    return invalid_argument(fmt::format("input_ids length {} does not match [active={}, S={}]", input_ids.size(), k, 1));
  }
  // Refused before the run, so a wrong call leaves the run form alone.
  if (layout_.has_position_ids && position_ids.size() != input_ids.size()) {
    return invalid_argument("position_ids length must match input_ids length");
  }
  for (size_t row : rows) {
    // The new token is written at index row_lens_, which must be below max_len. With max_len 8, a
    // length of 7 writes index 7 and a length of 8 is refused.
    if (row_lens_[row] + 1 > layout_.max_len) {
      return invalid_argument(fmt::format("row {} static-cache write {}..{} exceeds capacity {}", row, row_lens_[row],
                                          row_lens_[row] + 1, layout_.max_len));
    }
  }
  auto logits = run_with_fallback([&] { return run_active_static_cache(input_ids, position_ids, rows); }, "active");
  if (!logits) return logits;
  // Lengths grow only after the run and logits extraction have succeeded.
  for (size_t row : rows) ++row_lens_[row];
  // The returned tensor has k rows, in the order of active_rows, not one row per batch index.
  if (logits->element_type() == ElementType::Float32) return std::move(*logits);
  return logits_to_f32_tensor(*logits);
}

// Each view aliases the first n slots of a buffer with shape [n, dim1, dim2], so a run over n
// slots touches only that prefix. Alternates are aliased too once they are ready; a missing
// alternate at that point is refused.
OrtResult<std::vector<StaticCacheBuffer>> BatchedStaticCacheDecoder::slot_views(size_t n) const {
  std::vector<StaticCacheBuffer> views;
  views.reserve(buffers_.size());
  for (const StaticCacheBuffer& b : buffers_) {
    const Shape& full = b.tensor->shape();
    const std::array<int64_t, 3> shape{static_cast<int64_t>(n), full[1], full[2]};
    auto view = OrtTensor::alias(b.tensor, shape);
    if (!view) return fail(view.error());
    StaticCacheBuffer v{b.input_name, b.output_name, std::make_shared<OrtTensor>(std::move(*view)), nullptr};
    if (alternates_ready_) {
      if (!b.alternate) {
        return invalid_argument(fmt::format("missing static-cache alternate buffer for '{}'", b.output_name));
      }
      auto alt = OrtTensor::alias(b.alternate, shape);
      if (!alt) return fail(alt.error());
      v.alternate = std::make_shared<OrtTensor>(std::move(*alt));
    }
    views.push_back(std::move(v));
  }
  return views;
}

OrtResult<OrtTensor> BatchedStaticCacheDecoder::run_active_static_cache(std::span<const int64_t> input_ids,
                                                                        std::span<const int64_t> position_ids,
                                                                        std::span<const size_t> rows) {
  const size_t k = rows.size();
  const int64_t k64 = static_cast<int64_t>(k);
  auto ids = OrtTensor::from_i64_slice(input_ids, std::array{k64, int64_t{1}});
  if (!ids) return fail(ids.error());
  std::optional<OrtTensor> positions;
  if (layout_.has_position_ids) {
    auto p = OrtTensor::from_i64_slice(position_ids, std::array{k64, int64_t{1}});
    if (!p) return fail(p.error());
    positions.emplace(std::move(*p));
  }
  // Each row writes at its current length and attends one position further, so the new token is
  // included. A row of length 5 writes at 5 with a valid length of 6.
  std::vector<int64_t> write(k);
  std::vector<int64_t> valid(k);
  for (size_t j = 0; j < k; ++j) {
    write[j] = static_cast<int64_t>(row_lens_[rows[j]]);
    valid[j] = write[j] + 1;
  }
  auto write_t = OrtTensor::from_i64_vec(std::move(write), std::array{k64});
  if (!write_t) return fail(write_t.error());
  auto valid_t = OrtTensor::from_i64_vec(std::move(valid), std::array{k64});
  if (!valid_t) return fail(valid_t.error());

  auto views = slot_views(k);
  if (!views) return fail(views.error());
  // A null positions pointer tells the binding that the model takes no position ids.
  StaticCacheStepInputs step{&*ids, positions ? &*positions : nullptr, &*write_t, &*valid_t};
  if (auto ok = bind_static_cache_run(*binding_, *session_, step, *views, alternates_ready_, host_); !ok) {
    return fail(ok.error());
  }
  if (auto ok = session_->run_with_binding(*binding_); !ok) return fail(ok.error());
  auto logits = extract_static_logits(*binding_, *session_, *views);
  if (!logits) return logits;
  // With alternates in use, the buffers just written become the inputs of the next step.
  if (alternates_ready_) {
    if (auto ok = swap_static_cache_buffers(buffers_); !ok) return fail(ok.error());
  }
  return logits;
}

OrtResult<OrtTensor> BatchedStaticCacheDecoder::step(std::span<const int64_t> input_ids,
                                                     std::span<const int64_t> position_ids,
                                                     std::span<const uint8_t> advance_rows) {
  auto advance = advancing_rows(advance_rows);
  if (!advance) return fail(advance.error());
  const std::vector<uint8_t>& advancing = *advance;
  // Checks are made before any tensor is built. Advancing rows, and active rows that hold a slot,
  // must have room for one more write and must own a slot.
  for (size_t row = 0; row < batch_size(); ++row) {
    // A row that stays put still has its slot computed: an active one at full
    // capacity has no position left that is outside its valid range.
    if (!advancing[row] && !(active_[row] && row_slot_[row])) continue;
    if (row_lens_[row] + 1 > layout_.max_len) {
      return invalid_argument(fmt::format("row {} static-cache write {}..{} exceeds capacity {}", row, row_lens_[row],
                                          row_lens_[row] + 1, layout_.max_len));
    }
    if (!row_slot_[row]) return invalid_argument(fmt::format("active row {} is not assigned to a physical slot", row));
  }
  // Refused before the run, so a wrong call leaves the run form alone.
  if (input_ids.size() != batch_size()) {
    return invalid_argument(
        fmt::format("input_ids length {} does not match [B={}, S={}]", input_ids.size(), batch_size(), 1));
  }
  if (layout_.has_position_ids && position_ids.size() != input_ids.size()) {
    return invalid_argument("position_ids length must match input_ids length");
  }
  // The run's inputs are laid out by slot, while input_ids and position_ids stay indexed by row.
  auto views =
      run_with_fallback([&] { return run_batched_static_cache(input_ids, position_ids, advancing); }, "batched");
  if (!views) return fail(views.error());
  // Only the advancing rows grow, by their 0 or 1 byte.
  for (size_t row = 0; row < batch_size(); ++row) row_lens_[row] += advancing[row];
  // The step counts once the cache is written, even if no logits come back.
  auto logits = extract_static_logits(*binding_, *session_, *views);
  if (!logits) return logits;
  return logits_by_row(std::move(*logits));
}

// Fills per-slot inputs from the row-indexed arguments, binds them with views over the first n
// slots, runs the session, and returns those views for logits extraction.
OrtResult<std::vector<StaticCacheBuffer>> BatchedStaticCacheDecoder::run_batched_static_cache(
    std::span<const int64_t> input_ids, std::span<const int64_t> position_ids, std::span<const uint8_t> advancing) {
  // The run covers the slots up to the last one holding an active row: the
  // inactive rows beyond it hold nothing that is read again (a reset zeroes
  // its slot), so computing them would only cost time.
  size_t n = 0;
  for (size_t slot = 0; slot < batch_size(); ++slot) {
    if (slot_row_[slot] && active_[*slot_row_[slot]]) n = slot + 1;
  }
  // When no slot holds an active row, the whole batch is run. For example, a batch of 4 with
  // active rows in slots 0 and 2 gives n = 3.
  if (n == 0) n = batch_size();
  const int64_t n64 = static_cast<int64_t>(n);
  std::vector<int64_t> ids(n, 0);
  std::vector<int64_t> positions(layout_.has_position_ids ? n : 0, 0);
  std::vector<int64_t> write(n, 0);
  std::vector<int64_t> valid(n, 0);
  for (size_t slot = 0; slot < n; ++slot) {
    // A free slot keeps id 0, write index 0 and valid length 0.
    if (!slot_row_[slot]) continue;
    const size_t row = *slot_row_[slot];
    ids[slot] = input_ids[row];
    if (layout_.has_position_ids) positions[slot] = position_ids[row];
    // An inactive row's content is never read again (a reset zeroes it), so
    // at full capacity its placeholder goes to its last position instead of
    // past the end of the buffers.
    write[slot] = static_cast<int64_t>(std::min(row_lens_[row], layout_.max_len - 1));
    // A row that does not advance keeps its old valid length, so its write at row_lens_ falls
    // outside the attended range. A row of length 5 that stays put writes at 5 with a valid length
    // of 5.
    valid[slot] = static_cast<int64_t>(row_lens_[row] + advancing[row]);
  }
  auto ids_t = OrtTensor::from_i64_vec(std::move(ids), std::array{n64, int64_t{1}});
  if (!ids_t) return fail(ids_t.error());
  std::optional<OrtTensor> positions_t;
  if (layout_.has_position_ids) {
    auto p = OrtTensor::from_i64_vec(std::move(positions), std::array{n64, int64_t{1}});
    if (!p) return fail(p.error());
    positions_t.emplace(std::move(*p));
  }
  auto write_t = OrtTensor::from_i64_vec(std::move(write), std::array{n64});
  if (!write_t) return fail(write_t.error());
  auto valid_t = OrtTensor::from_i64_vec(std::move(valid), std::array{n64});
  if (!valid_t) return fail(valid_t.error());
  auto views = slot_views(n);
  if (!views) return fail(views.error());
  StaticCacheStepInputs step{&*ids_t, positions_t ? &*positions_t : nullptr, &*write_t, &*valid_t};
  if (auto ok = bind_static_cache_run(*binding_, *session_, step, *views, alternates_ready_, host_); !ok) {
    return fail(ok.error());
  }
  if (auto ok = session_->run_with_binding(*binding_); !ok) return fail(ok.error());
  // The swap comes after the run, and the returned views still alias the buffers that hold this
  // run's outputs.
  if (alternates_ready_) {
    if (auto ok = swap_static_cache_buffers(buffers_); !ok) return fail(ok.error());
  }
  return views;
}

// Turns logits whose batch index is the physical slot into a [batch, S, V] float32 tensor indexed
// by row. The slot count may be smaller than the batch when only a prefix of slots was run.
OrtResult<OrtTensor> BatchedStaticCacheDecoder::logits_by_row(OrtTensor logits) const {
  const Shape& shape = logits.shape();
  if (shape.size() != 3 || shape[0] < 0 || shape[0] > static_cast<int64_t>(batch_size()) || shape[1] < 0 ||
      shape[2] < 0) {
    return invalid_argument(fmt::format("expected logits [B, S, V] with B at most {}, got {} {}", batch_size(),
                                        element_type_name(logits.element_type()), base::int_list(shape)));
  }
  const auto computed = static_cast<size_t>(shape[0]);
  // No reordering is needed when every slot was computed and each row that has a slot sits in the
  // slot with its own index.
  bool identity = computed == batch_size();
  for (size_t row = 0; row < batch_size() && identity; ++row) identity = !row_slot_[row] || *row_slot_[row] == row;
  if (identity) {
    if (logits.element_type() == ElementType::Float32) return logits;
    return logits_to_f32_tensor(logits);
  }
  auto values = logits.element_type() == ElementType::Float32 ? logits.to_f32_vec() : logits.widen_to_f32();
  if (!values) return fail(values.error());
  // The graph's batch index is the physical slot; callers index by row.
  // Rows whose slot was not computed get zeros.
  const size_t per_row = static_cast<size_t>(shape[1]) * static_cast<size_t>(shape[2]);
  std::vector<float> by_row(batch_size() * per_row, 0.0f);
  for (size_t row = 0; row < batch_size(); ++row) {
    if (!row_slot_[row] || *row_slot_[row] >= computed) continue;
    const auto from = values->begin() + static_cast<ptrdiff_t>(*row_slot_[row] * per_row);
    std::copy(from, from + static_cast<ptrdiff_t>(per_row), by_row.begin() + static_cast<ptrdiff_t>(row * per_row));
  }
  return OrtTensor::from_f32_vec(std::move(by_row), std::array{static_cast<int64_t>(batch_size()), shape[1], shape[2]});
}

}  // namespace sabrel::ort
