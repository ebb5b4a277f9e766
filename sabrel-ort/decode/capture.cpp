// DecodeSession: the captured path of single-token shared-buffer steps, its
// fallback, and the growth of the shared buffers.
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "lib/base/log.h"
#include "sabrel-ort/binding/io_binding.h"
#include "sabrel-ort/binding/profile.h"
#include "sabrel-ort/binding/session.h"
#include "sabrel-ort/decode/session.h"
#include "sabrel-ort/decode/tensor_rows.h"
#include "sabrel-ort/device/cuda_runtime.h"

namespace sabrel::ort {
namespace {

constexpr std::string_view kTarget = "sabrel_ort::decode";

// A broken internal invariant of the session: not an error any caller could handle.
[[noreturn]] void invariant_failed(std::string_view what) {
  // The failure is logged and also printed to stderr, so it stays visible even without a logger,
  // before the process aborts.
  base::log::error(kTarget, "decode session invariant violated", {{"invariant", what}});
  std::fprintf(stderr, "sabrel: decode session invariant violated: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

// Returns the error text `what` when the product overflows size_t.
OrtResult<size_t> checked_mul(size_t a, size_t b, std::string_view what) {
  size_t out = 0;
  if (__builtin_mul_overflow(a, b, &out)) return invalid_argument(std::string(what));
  return out;
}

// Copies the first `valid` positions of every outer row of a host KV tensor
// into a zero-filled tensor with `cap` positions.
template <class T>
OrtResult<OrtTensor> regrow_host(std::vector<T> old, const Shape& new_shape, size_t outer, size_t old_cap, size_t cap,
                                 size_t inner, size_t valid, ElementType type) {
  auto total = checked_mul(outer, cap, "KV capacity exceeds i64");
  if (!total) return fail(total.error());
  auto elements = checked_mul(*total, inner, "KV capacity exceeds i64");
  if (!elements) return fail(elements.error());
  std::vector<T> grown(*elements, T{});
  // Each outer row copies valid times inner elements. The source stride is old_cap times inner and
  // the destination stride is cap times inner. For example, outer 2, old_cap 4, cap 8, inner 3 and
  // valid 2 copy 6 elements from offsets 0 and 12 to offsets 0 and 24.
  const size_t row = valid * inner;
  for (size_t r = 0; r < outer && row > 0; ++r) {
    std::memcpy(grown.data() + r * cap * inner, old.data() + r * old_cap * inner, row * sizeof(T));
  }
  // The element vector's type must match the dtype: float for Float32 and 16-bit patterns for the
  // half types. Any other pairing falls through to the error.
  switch (type) {
    case ElementType::Float32:
      if constexpr (std::is_same_v<T, float>) return OrtTensor::from_f32_vec(std::move(grown), new_shape);
      break;
    case ElementType::Float16:
      if constexpr (std::is_same_v<T, uint16_t>) return OrtTensor::from_f16_bits(std::move(grown), new_shape);
      break;
    case ElementType::BFloat16:
      if constexpr (std::is_same_v<T, uint16_t>) return OrtTensor::from_bf16_bits(std::move(grown), new_shape);
      break;
    default:
      break;
  }
  return invalid_argument(fmt::format("cannot grow KV tensor with dtype {}", element_type_name(type)));
}

// Outer is the product of the dimensions before seq_axis and inner the product of those after it.
// Half-precision data is handled as raw bit patterns, so regrowing needs no value conversion.
OrtResult<OrtTensor> grow_host_tensor(const OrtTensor& old, const Shape& new_shape, size_t seq_axis, size_t valid) {
  const Shape& shape = old.shape();
  size_t outer = 1;
  size_t inner = 1;
  for (size_t i = 0; i < seq_axis; ++i) outer *= static_cast<size_t>(shape[i]);
  for (size_t i = seq_axis + 1; i < shape.size(); ++i) inner *= static_cast<size_t>(shape[i]);
  const size_t old_cap = static_cast<size_t>(shape[seq_axis]);
  const size_t cap = static_cast<size_t>(new_shape[seq_axis]);
  switch (old.element_type()) {
    case ElementType::Float32: {
      auto data = old.to_f32_vec();
      if (!data) return fail(data.error());
      return regrow_host(std::move(*data), new_shape, outer, old_cap, cap, inner, valid, ElementType::Float32);
    }
    case ElementType::Float16: {
      auto data = old.to_f16_bits();
      if (!data) return fail(data.error());
      return regrow_host(std::move(*data), new_shape, outer, old_cap, cap, inner, valid, ElementType::Float16);
    }
    case ElementType::BFloat16: {
      auto data = old.to_bf16_bits();
      if (!data) return fail(data.error());
      return regrow_host(std::move(*data), new_shape, outer, old_cap, cap, inner, valid, ElementType::BFloat16);
    }
    default:
      return invalid_argument(fmt::format("cannot grow KV tensor with dtype {}", element_type_name(old.element_type())));
  }
}

// Uses the same layout as grow_host_tensor on device memory: a new tensor is allocated and zeroed,
// then the first valid positions of each outer row are copied device to device.
OrtResult<OrtTensor> grow_device_tensor(const OrtTensor& old, const Shape& new_shape, size_t seq_axis, size_t valid,
                                        const DeviceAllocator& allocator) {
  const Shape& shape = old.shape();
  size_t outer = 1;
  size_t inner = 1;
  for (size_t i = 0; i < seq_axis; ++i) outer *= static_cast<size_t>(shape[i]);
  for (size_t i = seq_axis + 1; i < shape.size(); ++i) inner *= static_cast<size_t>(shape[i]);
  const size_t e = element_size(old.element_type());
  const size_t old_cap = static_cast<size_t>(shape[seq_axis]);
  const size_t cap = static_cast<size_t>(new_shape[seq_axis]);
  auto grown = OrtTensor::allocate(new_shape, old.element_type(), allocator);
  if (!grown) return fail(grown.error());
  auto dst = grown->data_ptr();
  if (!dst) return fail(dst.error());
  auto src = old.data_ptr();
  if (!src) return fail(src.error());
  // The guard makes the allocator's device current for the synchronize, memset and copy calls.
  auto guard = CudaDeviceGuard::create(allocator.memory_info().device_id());
  if (!guard) return fail(guard.error());
  // Waits for device work already queued, so the copies read the old tensor's finished contents.
  if (auto ok = cuda_device_synchronize(); !ok) return fail(ok.error());
  if (auto ok = cuda_memset_zero(*dst, outer * cap * inner * e); !ok) return fail(ok.error());
  const size_t row_bytes = valid * inner * e;
  for (size_t r = 0; r < outer && row_bytes > 0; ++r) {
    auto ok = cuda_memcpy_device_to_device(static_cast<char*>(*dst) + r * cap * inner * e,
                                           static_cast<const char*>(*src) + r * old_cap * inner * e, row_bytes);
    if (!ok) return fail(ok.error());
  }
  // The copies are complete before the new tensor is returned and the old one can be released.
  if (auto ok = cuda_device_synchronize(); !ok) return fail(ok.error());
  return std::move(*grown);
}

}  // namespace

// Releases the current graph id, ignoring any error, then takes a new id and marks the capture
// unbound, so the next captured step rebinds and captures again.
void DecodeSession::refresh_graph() {
  if (graph_id_) (void)session_->release_graph(static_cast<int32_t>(*graph_id_));
  graph_id_ = next_graph_id();
  capture_bound_ = false;
}

OrtResult<void> DecodeSession::grow_shared_buffers(size_t cap) {
  // Device-resident caches can only be regrown with the CUDA copy path.
  if (kv_allocator_ && !session_->has_nvidia_gpu()) {
    return invalid_argument(
        "shared-buffer KV growth is only implemented for CPU and CUDA devices; this session's device EP has no "
        "device-to-device KV copy path");
  }
  if (cap > static_cast<size_t>(std::numeric_limits<int64_t>::max())) return invalid_argument("KV capacity exceeds i64");
  std::vector<std::shared_ptr<OrtTensor>> next(kv_slots_.size());
  // Several pairs can map to one slot through pair_slot_, and each slot is grown only once.
  for (size_t p = 0; p < pairs_.size(); ++p) {
    const size_t slot = pair_slot_[p];
    if (next[slot]) continue;
    const OrtTensor& old = *kv_slots_[slot];
    const size_t seq_axis = pairs_[p].seq_axis;
    Shape shape = old.shape();
    shape[seq_axis] = static_cast<int64_t>(cap);
    // The first kv_len_ positions are kept, and the positions beyond them start zeroed.
    auto grown = kv_allocator_ ? grow_device_tensor(old, shape, seq_axis, kv_len_, *kv_allocator_)
                               : grow_host_tensor(old, shape, seq_axis, kv_len_);
    if (!grown) return fail(grown.error());
    next[slot] = std::make_shared<OrtTensor>(std::move(*grown));
  }

  // A mask of the new capacity is built with ones for the first attention_len positions, clamped
  // to the capacity. For example, attention_len 5 and cap 16 give 5 ones and 11 zeros.
  std::optional<OrtTensor> mask;
  if (capture_) {
    const int64_t mask_shape[] = {1, static_cast<int64_t>(cap)};
    const size_t ones = std::min(capture_->attention_len, cap);
    if (capture_->device_inputs) {
      auto m = OrtTensor::allocate(mask_shape, ElementType::Int64, *kv_allocator_);
      if (!m) return fail(m.error());
      if (auto ok = fill_i64_range_device(*m, 0, cap, 0, capture_->device_id); !ok) return fail(ok.error());
      if (ones > 0) {
        if (auto ok = fill_i64_range_device(*m, 0, ones, 1, capture_->device_id); !ok) return fail(ok.error());
      }
      mask.emplace(std::move(*m));
    } else {
      std::vector<int64_t> values(cap, 0);
      std::fill(values.begin(), values.begin() + static_cast<ptrdiff_t>(ones), 1);
      auto m = OrtTensor::from_i64_vec(std::move(values), mask_shape);
      if (!m) return fail(m.error());
      mask.emplace(std::move(*m));
    }
  }

  // Everything that can fail is done; the new tensors take over.
  if (capture_) {
    capture_->attention_mask = std::move(*mask);
    capture_->mask_capacity = cap;
  }
  // A graph captured against the old buffers must be replaced before the new tensors are used.
  if (capture_bound_) refresh_graph();
  kv_slots_ = std::move(next);
  // The present outputs must be bound to the new slot tensors again.
  presents_bound_ = false;
  capacity_ = cap;
  return {};
}

// Builds the fixed input, mask and logits tensors that captured steps write into, sized from the
// first output whose name contains logits. The vocab dimension must be static and positive.
OrtResult<void> DecodeSession::ensure_capture_state() {
  const std::vector<IoTensorInfo>& outputs = session_->outputs();
  const IoTensorInfo* logits_port = nullptr;
  for (const IoTensorInfo& out : outputs) {
    if (name_contains_logits(out.name)) {
      logits_port = &out;
      break;
    }
  }
  if (logits_port == nullptr) return invalid_argument("model exposes no logits output");
  if (logits_port->dims.empty() || logits_port->dims.back() <= 0) {
    return invalid_argument("logits output has no static vocab dim");
  }
  const int64_t vocab = logits_port->dims.back();
  const ElementType logits_type = logits_port->element_type;
  const int64_t one_shape[] = {1, 1};
  const int64_t mask_shape[] = {1, static_cast<int64_t>(capacity_)};
  const int64_t logits_shape[] = {1, 1, vocab};
  const int64_t zero = 0;

  std::optional<int32_t> cuda_device =
      device_argmax_enabled() ? find_cuda_device_id(session_->execution_providers()) : std::nullopt;
  std::optional<CaptureState> state;
  // Inputs and logits live on the device only when device argmax is enabled, a CUDA provider is
  // found and the KV cache has a device allocator. Otherwise they are host tensors.
  if (cuda_device && kv_allocator_) {
    // A negative device id is clamped to 0.
    const int32_t device = *cuda_device > 0 ? *cuda_device : 0;
    auto logits = OrtTensor::allocate(logits_shape, logits_type, *kv_allocator_);
    if (!logits) return fail(logits.error());
    auto ids = OrtTensor::allocate(one_shape, ElementType::Int64, *kv_allocator_);
    if (!ids) return fail(ids.error());
    auto positions = OrtTensor::allocate(one_shape, ElementType::Int64, *kv_allocator_);
    if (!positions) return fail(positions.error());
    auto mask = OrtTensor::allocate(mask_shape, ElementType::Int64, *kv_allocator_);
    if (!mask) return fail(mask.error());
    if (auto ok = write_i64_prefix_device(*ids, std::span(&zero, 1), device); !ok) return fail(ok.error());
    if (auto ok = write_i64_prefix_device(*positions, std::span(&zero, 1), device); !ok) return fail(ok.error());
    if (auto ok = fill_i64_range_device(*mask, 0, capacity_, 0, device); !ok) return fail(ok.error());
    // The device sampler is created once and kept across later rebuilds of the capture state.
    if (!sampler_) {
      auto sampler = create_cuda_sampler(static_cast<size_t>(device));
      if (!sampler) return fail(sampler.error());
      sampler_ = std::move(*sampler);
      base::log::debug(kTarget, "initialized device sampler", {{"sampler", "cuda_sampler"}, {"device", device}});
    }
    state.emplace(CaptureState{std::move(*ids), std::move(*positions), std::move(*mask), std::move(*logits), 0, 0,
                               static_cast<size_t>(vocab), device, true, true});
  } else {
    auto ids = OrtTensor::from_i64_vec({0}, one_shape);
    if (!ids) return fail(ids.error());
    auto positions = OrtTensor::from_i64_vec({0}, one_shape);
    if (!positions) return fail(positions.error());
    auto mask = OrtTensor::from_i64_vec(std::vector<int64_t>(capacity_, 0), mask_shape);
    if (!mask) return fail(mask.error());
    auto logits = OrtTensor::allocate_cpu(logits_shape, logits_type);
    if (!logits) return fail(logits.error());
    state.emplace(CaptureState{std::move(*ids), std::move(*positions), std::move(*mask), std::move(*logits), 0, 0,
                               static_cast<size_t>(vocab), 0, false, false});
  }
  // Starts with an all-zero mask, so the first captured step writes its whole attention length.
  state->mask_capacity = capacity_;
  state->attention_len = 0;
  // A graph id left from a captured run that failed is released before a new
  // id replaces it, so that graph is not kept alive unreachable.
  if (graph_id_) (void)session_->release_graph(static_cast<int32_t>(*graph_id_));
  graph_id_ = next_graph_id();
  capture_bound_ = false;
  capture_ = std::move(state);
  return {};
}

// Sets capture_disabled_, drops the capture state and runs the standard path with only the first
// token and position.
OrtResult<DecodeStepOutput> DecodeSession::fallback_step(const OrtError& error, std::span<const int64_t> input_ids,
                                                         std::span<const int64_t> attention_mask,
                                                         std::span<const int64_t> position_ids) {
  base::log::warn(kTarget,
                  "CUDA graph decode setup failed; disabling graph capture and falling back to the standard decode "
                  "path for the rest of this session",
                  {{"error", error.to_string()}});
  capture_disabled_ = true;
  capture_.reset();
  return bind_and_run(input_ids.first(1), attention_mask, position_ids.first(1));
}

OrtResult<DecodeStepOutput> DecodeSession::captured_step(std::span<const int64_t> input_ids,
                                                         std::span<const int64_t> attention_mask,
                                                         std::span<const int64_t> position_ids,
                                                         const DeviceSamplingParams* params) {
  if (!capture_) {
    if (auto ok = ensure_capture_state(); !ok) return fallback_step(ok.error(), input_ids, attention_mask, position_ids);
  }
  // The state is out of the session for the step; a failed run drops it.
  CaptureState cap = std::move(*capture_);
  capture_.reset();
  const size_t m = attention_mask.size();
  // A mask longer than the captured capacity cannot be written into the fixed tensor, so the step
  // falls back.
  if (m > cap.mask_capacity) {
    return fallback_step(OrtError::invalid_argument(fmt::format("attention length {} exceeds captured mask capacity {}",
                                                                m, cap.mask_capacity)),
                         input_ids, attention_mask, position_ids);
  }

  {
    auto write = ProfileScope::begin("ort.write_step_inputs");
    auto ok = [&]() -> OrtResult<void> {
      const int64_t token = input_ids[0];
      const int64_t position = position_ids[0];
      if (cap.device_inputs) {
        if (auto r = write_i64_prefix_device(cap.input_ids, std::span(&token, 1), cap.device_id); !r) return r;
        if (auto r = write_i64_prefix_device(cap.position_ids, std::span(&position, 1), cap.device_id); !r) return r;
        // Only the span that changed is rewritten. For example, going from attention_len 5 to m 7
        // sets positions 5 and 6 to 1, and going to m 3 zeroes positions 3 and 4.
        if (cap.attention_len < m) {
          if (auto r = fill_i64_range_device(cap.attention_mask, cap.attention_len, m - cap.attention_len, 1,
                                             cap.device_id);
              !r) {
            return r;
          }
        } else if (m < cap.attention_len) {
          if (auto r = fill_i64_range_device(cap.attention_mask, m, cap.attention_len - m, 0, cap.device_id); !r) {
            return r;
          }
        }
        cap.attention_len = m;
        auto sync = ProfileScope::begin("ort.write_step_inputs.device_sync");
        auto guard = CudaDeviceGuard::create(cap.device_id);
        if (!guard) return fail(guard.error());
        // The device writes must be finished before the run reads the inputs.
        return cuda_device_synchronize();
      }
      if (auto r = write_i64_prefix(cap.input_ids, std::span(&token, 1)); !r) return r;
      if (auto r = write_i64_prefix(cap.position_ids, std::span(&position, 1)); !r) return r;
      if (cap.attention_len < m) {
        if (auto r = fill_i64_range(cap.attention_mask, cap.attention_len, m - cap.attention_len, 1); !r) return r;
      } else if (m < cap.attention_len) {
        if (auto r = fill_i64_range(cap.attention_mask, m, cap.attention_len - m, 0); !r) return r;
      }
      cap.attention_len = m;
      return {};
    }();
    if (!ok) return fallback_step(ok.error(), input_ids, attention_mask, position_ids);
  }

  {
    auto bind = ProfileScope::begin("ort.bind_inputs");
    auto ok = [&]() -> OrtResult<void> {
      // Device inputs are written in place at fixed addresses, so once bound they need no
      // rebinding.
      if (capture_bound_ && cap.device_inputs) return {};
      presents_bound_ = false;  // the standard path binds its outputs afresh
      std::vector<OrtTensor> unused;
      const StepTensors tensors{&cap.input_ids, &cap.attention_mask, &cap.position_ids};
      if (capture_bound_) {
        // Host inputs are copied when bound, so every write needs a rebind.
        if (auto r = binding_->clear_inputs(); !r) return r;
        if (auto r = bind_step_inputs(tensors); !r) return r;
        return bind_kv_inputs(unused);
      }
      if (auto r = binding_->clear(); !r) return r;
      if (auto r = bind_step_inputs(tensors); !r) return r;
      if (auto r = bind_kv_inputs(unused); !r) return r;
      const std::vector<std::string>& outputs = session_->output_names();
      // KV present outputs are bound to their shared slot tensors, logits to the capture tensor,
      // and any other output to host memory.
      for (size_t i = 0; i < outputs.size(); ++i) {
        OrtResult<void> r;
        if (output_slots_[i]) {
          r = binding_->bind_output(names_.outputs[i], *kv_slots_[*output_slots_[i]]);
        } else if (name_contains_logits(outputs[i])) {
          r = binding_->bind_output(names_.outputs[i], cap.logits);
        } else {
          r = binding_->bind_output_to_device(names_.outputs[i], host_);
        }
        if (!r) return r;
      }
      return {};
    }();
    if (!ok) return fallback_step(ok.error(), input_ids, attention_mask, position_ids);
  }

  {
    auto run = ProfileScope::begin("ort.session_run");
    if (!graph_id_) invariant_failed("capture graph id assigned in ensure_capture_state");
    auto outcome = session_->run_with_binding_graph(*binding_, static_cast<int32_t>(*graph_id_));
    if (!outcome) {
      // Only a failure before the run falls back. A failure during or after the run returns the
      // error, and the capture state is left dropped.
      if (outcome.error().stage == GraphRunFailure::Stage::BeforeRun) {
        return fallback_step(outcome.error().error, input_ids, attention_mask, position_ids);
      }
      return fail(outcome.error().error);
    }
  }
  // The binding counts as captured and the cache length grows only after a successful run.
  capture_bound_ = true;
  kv_len_ += 1;

  auto extract = ProfileScope::begin("ort.extract_outputs");
  auto result = [&]() -> OrtResult<DecodeStepOutput> {
    // With sampling parameters, the token is sampled on the device. Without them, the logits are
    // copied into a new host tensor.
    if (cap.device_logits) {
      if (!sampler_) invariant_failed("device sampler initialized for device logits");
      auto address = cap.logits.data_ptr();
      if (!address) return fail(address.error());
      if (params != nullptr) {
        auto token = sampler_->sample_one(cap.logits.element_type(), *address, cap.vocab, *params);
        if (!token) return fail(token.error());
        return DecodeStepOutput(*token);
      }
      const int64_t shape[] = {1, 1, static_cast<int64_t>(cap.vocab)};
      auto host = OrtTensor::allocate_cpu(shape, cap.logits.element_type());
      if (!host) return fail(host.error());
      auto bytes = checked_mul(cap.vocab, element_size(cap.logits.element_type()), "logits byte size overflow");
      if (!bytes) return fail(bytes.error());
      auto dest = host->data_ptr();
      if (!dest) return fail(dest.error());
      if (auto ok = sampler_->copy_logits_to_host(cap.logits.element_type(), *address, cap.vocab, *dest, *bytes); !ok) {
        return fail(ok.error());
      }
      return DecodeStepOutput(std::move(*host));
    }
    // Greedy decoding with host logits takes the argmax of the last row directly, without making a
    // copy.
    if (params != nullptr && params->greedy) {
      auto token = argmax_last_row(cap.logits);
      if (!token) return fail(token.error());
      return DecodeStepOutput(*token);
    }
    // The capture tensor is overwritten by the next step: hand out a copy.
    auto copy = cap.logits.clone_owned();
    if (!copy) return fail(copy.error());
    return DecodeStepOutput(std::move(*copy));
  }();
  // The state is restored even if extraction failed, because the run itself succeeded.
  capture_ = std::move(cap);
  return result;
}

}  // namespace sabrel::ort
