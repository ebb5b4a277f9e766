// DecodeSession: rewind, export and import of the KV state.
#include <fmt/format.h>

#include <cstring>
#include <limits>
#include <unordered_map>

#include "lib/base/display.h"
#include "sabrel-ort/decode/session.h"
#include "sabrel-ort/decode/tensor_rows.h"

namespace sabrel::ort {
namespace {

// The first `length` positions along `seq_axis` of every outer row, as a new
// host tensor of `shape`.
template <class T, class Make>
OrtResult<OrtTensor> gather_prefix(const std::vector<T>& data, const Shape& old_shape, const Shape& shape,
                                   size_t seq_axis, Make make) {
  // Counts the flat layout around the sequence axis: outer is the product of the dimensions before
  // it, inner the product after it. For an old shape [2, 8, 5, 64] with seq_axis 2 cut to 3, outer
  // is 16, inner 64, old_len 5 and row 192. Each copied row starts at r * 320 in the source.
  size_t outer = 1;
  size_t inner = 1;
  for (size_t i = 0; i < seq_axis; ++i) outer *= static_cast<size_t>(old_shape[i]);
  for (size_t i = seq_axis + 1; i < old_shape.size(); ++i) inner *= static_cast<size_t>(old_shape[i]);
  const size_t old_len = static_cast<size_t>(old_shape[seq_axis]);
  const size_t row = static_cast<size_t>(shape[seq_axis]) * inner;
  std::vector<T> out(outer * row);
  // A kept row of zero elements (length 0 or an empty inner dimension) skips every copy, and the
  // result stays empty.
  for (size_t r = 0; r < outer && row > 0; ++r) {
    std::memcpy(out.data() + r * row, data.data() + r * old_len * inner, row * sizeof(T));
  }
  return make(std::move(out), shape);
}

// Reads the whole tensor into a host vector of its element type, then gathers the prefix. The two
// 16-bit types travel as raw bits, so no value is converted. Any other type is rejected with
// invalid_argument.
OrtResult<OrtTensor> copy_prefix(const OrtTensor& old, const Shape& shape, size_t seq_axis) {
  switch (old.element_type()) {
    case ElementType::Float32: {
      auto data = old.to_f32_vec();
      if (!data) return fail(data.error());
      return gather_prefix(*data, old.shape(), shape, seq_axis, [](std::vector<float> v, const Shape& s) {
        return OrtTensor::from_f32_vec(std::move(v), s);
      });
    }
    case ElementType::Float16: {
      auto data = old.to_f16_bits();
      if (!data) return fail(data.error());
      return gather_prefix(*data, old.shape(), shape, seq_axis, [](std::vector<uint16_t> v, const Shape& s) {
        return OrtTensor::from_f16_bits(std::move(v), s);
      });
    }
    case ElementType::BFloat16: {
      auto data = old.to_bf16_bits();
      if (!data) return fail(data.error());
      return gather_prefix(*data, old.shape(), shape, seq_axis, [](std::vector<uint16_t> v, const Shape& s) {
        return OrtTensor::from_bf16_bits(std::move(v), s);
      });
    }
    default:
      return invalid_argument(
          fmt::format("cannot rewind KV tensor with dtype {}", element_type_name(old.element_type())));
  }
}

// A host copy that shares no memory with the original.
OrtResult<OrtTensor> export_copy(const OrtTensor& t) {
  // Same three element types as rewinding, and the shape is kept. The data goes through a host
  // vector that the new tensor is built from.
  switch (t.element_type()) {
    case ElementType::Float32: {
      auto data = t.to_f32_vec();
      if (!data) return fail(data.error());
      return OrtTensor::from_f32_vec(std::move(*data), t.shape());
    }
    case ElementType::Float16: {
      auto data = t.to_f16_bits();
      if (!data) return fail(data.error());
      return OrtTensor::from_f16_bits(std::move(*data), t.shape());
    }
    case ElementType::BFloat16: {
      auto data = t.to_bf16_bits();
      if (!data) return fail(data.error());
      return OrtTensor::from_bf16_bits(std::move(*data), t.shape());
    }
    default:
      return invalid_argument(
          fmt::format("cannot export/clone KV tensor with dtype {}", element_type_name(t.element_type())));
  }
}

}  // namespace

OrtResult<void> DecodeSession::rewind_kv_tensors(size_t length) {
  // The length becomes an int64_t shape entry and is compared against int64_t dimensions below, so
  // it must fit.
  if (length > static_cast<size_t>(std::numeric_limits<int64_t>::max())) {
    return invalid_argument("target rewind length exceeds i64");
  }
  // Turns every value the last step left in kv_values_ into its slot's tensor, so each slot below
  // has a shape to read.
  if (auto ok = describe_kv(); !ok) return ok;
  // The shortened tensors are collected aside and replace kv_slots_ only once every slot succeeds,
  // so any failure leaves the previous KV state as it was.
  std::vector<std::shared_ptr<OrtTensor>> next(kv_slots_.size());
  for (size_t p = 0; p < pairs_.size(); ++p) {
    const KvIoPair& pair = pairs_[p];
    const size_t slot = pair_slot_[p];
    // A slot shared by several pairs is shortened once, using the seq_axis of the first pair that
    // names it.
    if (next[slot]) continue;
    const std::shared_ptr<OrtTensor>& held = kv_slots_[slot];
    if (!held) return invalid_argument(fmt::format("missing KV tensor '{}'", pair.past_name));
    const Shape& old_shape = held->shape();
    // Never index past the tensor: it must have the sequence axis and hold
    // at least the positions kept.
    if (old_shape.size() <= pair.seq_axis) {
      return invalid_argument(fmt::format("cannot rewind KV tensor '{}' of shape {}: it has no sequence axis {}",
                                          pair.past_name, base::int_list(old_shape), pair.seq_axis));
    }
    if (old_shape[pair.seq_axis] < static_cast<int64_t>(length)) {
      return invalid_argument(fmt::format("cannot rewind KV tensor '{}' of shape {} to length {}", pair.past_name,
                                          base::int_list(old_shape), length));
    }
    Shape shape = old_shape;
    shape[pair.seq_axis] = static_cast<int64_t>(length);
    bool contiguous = true;
    // When every dimension before the sequence axis is 1, the kept positions are the leading
    // length * inner elements. An alias with the shorter shape can then view the same memory
    // without a copy. For example, [1, 1, 5, 64] is aliased, while [1, 8, 5, 64] is copied row by
    // row.
    for (size_t i = 0; i < pair.seq_axis; ++i) contiguous = contiguous && old_shape[i] == 1;
    auto shortened = contiguous ? OrtTensor::alias(held, shape) : copy_prefix(*held, shape, pair.seq_axis);
    if (!shortened) return fail(shortened.error());
    next[slot] = std::make_shared<OrtTensor>(std::move(*shortened));
  }
  kv_slots_ = std::move(next);
  return {};
}

OrtResult<void> DecodeSession::rewind(size_t length) {
  if (length > kv_len_) {
    return invalid_argument(fmt::format("cannot rewind from {} to larger length {}", kv_len_, length));
  }
  // Rewinding to the current length changes nothing and keeps any captured graph.
  if (length == kv_len_) return {};
  // In zero-copy mode every tensor and pending value is dropped, so the next step starts from
  // empty KV inputs. Shared buffers keep their memory and only the length changes.
  if (length == 0) {
    if (!shared_buffer_) {
      for (std::shared_ptr<OrtTensor>& slot : kv_slots_) slot.reset();
      for (OrtValueHandle& value : kv_values_) value = OrtValueHandle();
    }
    kv_len_ = 0;
    // A captured graph was recorded over the current tensors and length, so it is released and a
    // new id drawn.
    if (capture_bound_) refresh_graph();
    return {};
  }
  // Shared-buffer mode keeps the later positions in the buffers and only lowers kv_len_.
  if (!shared_buffer_) {
    if (auto ok = rewind_kv_tensors(length); !ok) return ok;
  }
  kv_len_ = length;
  if (capture_bound_) refresh_graph();
  // The capture mask is zeroed where its inputs live, on the device or on the host. If that fill
  // fails, kv_len_ and the graph have already changed while attention_len stays as it was.
  if (capture_ && capture_->attention_len > 0) {
    // The next captured step writes ones up to its own mask length.
    auto ok = capture_->device_inputs
                  ? fill_i64_range_device(capture_->attention_mask, 0, capture_->attention_len, 0, capture_->device_id)
                  : fill_i64_range(capture_->attention_mask, 0, capture_->attention_len, 0);
    if (!ok) return ok;
    capture_->attention_len = 0;
  }
  return {};
}

OrtResult<std::vector<NamedKvTensor>> DecodeSession::export_kv() const {
  if (shared_buffer_) return invalid_argument("export_kv is only supported in ZeroCopyRebind mode");
  // describe_kv may fill slots despite const, because the slots and values are mutable.
  if (auto ok = describe_kv(); !ok) return fail(ok.error());
  std::vector<NamedKvTensor> out;
  out.reserve(pairs_.size());
  // Pairs that share a slot each get their own copy under the same past name.
  for (size_t p = 0; p < pairs_.size(); ++p) {
    const std::shared_ptr<OrtTensor>& held = slot_of(p);
    // No tensor is held before the first step or after a rewind to 0. The copies made so far are
    // discarded.
    if (!held) {
      return invalid_argument(fmt::format("cannot export KV: missing tensor '{}' (run a prefill/decode step first)",
                                          pairs_[p].past_name));
    }
    auto copy = export_copy(*held);
    if (!copy) return fail(copy.error());
    out.emplace_back(pairs_[p].past_name, std::move(*copy));
  }
  return out;
}

// Every check runs before anything is moved, so a failure leaves the KV state untouched. The
// passed tensors are still consumed.
OrtResult<void> DecodeSession::import_kv(size_t length, std::vector<NamedKvTensor> tensors) {
  if (shared_buffer_) return invalid_argument("import_kv is only supported in ZeroCopyRebind mode");
  // By name; a later tensor of the same name wins.
  std::unordered_map<std::string_view, size_t> by_name;
  // The keys view the names inside tensors, which is never resized afterwards. Moving out a
  // tensor's second member later leaves those names intact.
  for (size_t i = 0; i < tensors.size(); ++i) by_name[tensors[i].first] = i;

  std::vector<std::shared_ptr<OrtTensor>> next(kv_slots_.size());
  for (size_t p = 0; p < pairs_.size(); ++p) {
    const KvIoPair& pair = pairs_[p];
    auto it = by_name.find(pair.past_name);
    if (it == by_name.end()) return invalid_argument(fmt::format("import_kv missing KV tensor '{}'", pair.past_name));
    const OrtTensor& t = tensors[it->second].second;
    if (t.element_type() != pair.dtype) {
      return invalid_argument(fmt::format("import_kv dtype mismatch for '{}': got {}, expected {}", pair.past_name,
                                          element_type_name(t.element_type()), element_type_name(pair.dtype)));
    }
    // A tensor without the sequence axis gets -1 and fails the length check. Shape [1, 8, 12, 64]
    // with seq_axis 2 passes only for length 12.
    const int64_t seq = pair.seq_axis < t.shape().size() ? t.shape()[pair.seq_axis] : -1;
    if (seq < 0 || static_cast<uint64_t>(seq) != length) {
      return invalid_argument(fmt::format("import_kv length mismatch for '{}': seq axis {} = {}, expected {}",
                                          pair.past_name, pair.seq_axis, seq, length));
    }
  }
  // Every check passed: the tensors move in.
  std::vector<std::shared_ptr<OrtTensor>> shared(tensors.size());
  // Sharing by tensor index gives pairs that name the same tensor one shared_ptr, matching how
  // they share a slot.
  for (size_t p = 0; p < pairs_.size(); ++p) {
    const size_t index = by_name.find(pairs_[p].past_name)->second;
    if (!shared[index]) shared[index] = std::make_shared<OrtTensor>(std::move(tensors[index].second));
    next[pair_slot_[p]] = shared[index];
  }
  kv_slots_ = std::move(next);
  // Pending step values are cleared; otherwise a later describe_kv would turn them into the slots'
  // tensors in place of the imported ones.
  for (OrtValueHandle& value : kv_values_) value = OrtValueHandle();
  kv_len_ = length;
  return {};
}

}  // namespace sabrel::ort
