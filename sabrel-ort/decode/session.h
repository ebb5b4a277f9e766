// DecodeSession: one sequence stepped through a past/present decoder graph
// while the system owns its KV tensors.
//
// The KV state is kept between steps in one of two modes, fixed at creation:
//
//  - zero-copy rebinding: each step binds every pair's past input to the
//    tensor the previous step returned as its present output; the runtime
//    allocates the new present outputs and they become the next past, without
//    a copy. Their shapes are read only when something asks for them (a
//    rewind, an export, `kv_tensor`), not at every step. Only this mode can
//    export, import and rewind by copying.
//  - shared buffers: one buffer per pair, of `capacity()` positions, is bound
//    as both past input and present output, so the model writes new positions
//    in place (decoders whose metadata says "past_present_share_buffer"); the
//    attention mask tells which positions are valid. Buffers grow by
//    power-of-two buckets (`kv_bucket_capacity`) and never shrink. Only this
//    mode captures CUDA graphs: single-token steps on a graph-capturing
//    session write their inputs in place into tensors that keep their
//    addresses and run under a graph id; on a CUDA device the token can be
//    picked on the device.
//
// The binding is kept from step to step: the names are resolved once, each
// step binds again only what changed (the step inputs, which live in buffers
// kept between steps, the KV inputs, and the outputs the runtime allocates),
// and nothing is cleared between standard steps.
//
// The session borrows its `OnnxSession`, which must outlive it and which the
// caller does not run elsewhere during a step. A session is used by one thread
// at a time, is move-only, and releases its captured graph, binding, KV
// tensors, allocator, capture tensors and sampler when dropped. Every failure
// is an `OrtError`; what a failed operation leaves behind is stated with each
// operation.
//
// Log events use the target "sabrel_ort::decode"; steps are timed in the
// spans "ort.write_step_inputs", "ort.write_step_inputs.device_sync",
// "ort.bind_inputs", "ort.session_run", "ort.extract_outputs" and "ort.sampling".
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "sabrel-ort/binding/error.h"
#include "sabrel-ort/binding/io_binding.h"
#include "sabrel-ort/binding/memory.h"
#include "sabrel-ort/binding/value.h"
#include "sabrel-ort/decode/kv.h"
#include "sabrel-ort/device/sampler.h"

namespace sabrel::ort {

class OnnxSession;

struct DecodeSessionOptions {
  std::optional<size_t> max_length;    // largest KV length; required with shared buffers
  size_t batch = 1;                    // leading dimension of the shared buffers
  std::optional<bool> shared_buffer;   // forces the mode; else the model's metadata decides
};

// The result of one step: a token id picked on the device, or the step's logits.
using DecodeStepOutput = std::variant<uint32_t, OrtTensor>;

// A KV tensor as exported and imported: a pair's past input name and a host tensor.
using NamedKvTensor = std::pair<std::string, OrtTensor>;

// Tensors of a captured step, which keep their addresses from step to step.
struct CaptureState {
  OrtTensor input_ids;       // Int64 [1, 1]
  OrtTensor position_ids;    // Int64 [1, 1]
  OrtTensor attention_mask;  // Int64 [1, mask_capacity]
  OrtTensor logits;          // [1, 1, vocab] of the logits output's element type
  size_t mask_capacity = 0;
  size_t attention_len = 0;  // mask positions [0, attention_len) hold 1, the rest 0
  size_t vocab = 0;
  int32_t device_id = 0;
  bool device_logits = false;
  bool device_inputs = false;
};

class DecodeSession {
 public:
  static OrtResult<DecodeSession> create(const OnnxSession& session, const DecodeSessionOptions& options);
  // The graph inputs a decode session never binds: neither a step input (a
  // name that is, or ends in ".", input_ids, attention_mask or position_ids)
  // nor a past KV input. A run of such a graph fails for want of them.
  static OrtResult<std::vector<std::string>> unbound_inputs(const OnnxSession& session);

  DecodeSession(DecodeSession&& other) noexcept;
  DecodeSession& operator=(DecodeSession&& other) noexcept;
  DecodeSession(const DecodeSession&) = delete;
  DecodeSession& operator=(const DecodeSession&) = delete;
  ~DecodeSession();

  // One step of `input_ids` (at least one) with the mask of the whole
  // sequence (ones, kv_len + n of them) and one position per id.
  OrtResult<uint32_t> step_greedy(std::span<const int64_t> input_ids, std::span<const int64_t> attention_mask,
                                  std::span<const int64_t> position_ids);
  // A token sampled on the device; non-greedy params need device logits.
  OrtResult<uint32_t> step_sampled(std::span<const int64_t> input_ids, std::span<const int64_t> attention_mask,
                                   std::span<const int64_t> position_ids, const DeviceSamplingParams& params);
  // The step's logits, owned by the caller.
  OrtResult<OrtTensor> step_logits(std::span<const int64_t> input_ids, std::span<const int64_t> attention_mask,
                                   std::span<const int64_t> position_ids);
  // Whether steps pick tokens on the device (shared buffers on a CUDA session
  // capturing graphs, with SABREL_DEVICE_ARGMAX on and device KV).
  bool uses_device_sampling() const;

  // Shortens the KV state to `length` (at most kv_len).
  OrtResult<void> rewind(size_t length);
  // Host copies of every KV tensor, in pair order (zero-copy mode only).
  OrtResult<std::vector<NamedKvTensor>> export_kv() const;
  // Installs tensors whose sequence axis holds `length` (zero-copy mode only);
  // takes the tensors in every case.
  OrtResult<void> import_kv(size_t length, std::vector<NamedKvTensor> tensors);

  size_t kv_len() const { return kv_len_; }
  size_t capacity() const { return capacity_; }
  std::optional<size_t> max_length() const { return max_length_; }
  bool shared_buffer() const { return shared_buffer_; }
  const std::vector<KvIoPair>& pairs() const { return pairs_; }
  // The KV tensor held for a pair's past input, if any.
  const OrtTensor* kv_tensor(std::string_view past_name) const;
  std::optional<uint32_t> graph_id() const { return graph_id_; }
  const CaptureState* capture() const { return capture_ ? &*capture_ : nullptr; }
  bool capture_bound() const { return capture_bound_; }
  bool capture_disabled() const { return capture_disabled_; }

 private:
  enum class StepInput : uint8_t { None, Ids, Mask, Positions };
  struct StepTensors {
    const OrtTensor* input_ids;
    const OrtTensor* attention_mask;
    const OrtTensor* position_ids;
  };

  // The binding names of the session's inputs and outputs and of the pairs'
  // past inputs, in that order of their lists.
  struct Names {
    std::vector<BindingName> inputs;
    std::vector<BindingName> outputs;
    std::vector<BindingName> pasts;
  };

  DecodeSession(const OnnxSession& session, std::unique_ptr<IoBinding> binding, MemoryInfo host,
                std::vector<KvIoPair> pairs, Names names, bool shared_buffer);

  OrtResult<DecodeStepOutput> step(std::span<const int64_t> input_ids, std::span<const int64_t> attention_mask,
                                   std::span<const int64_t> position_ids, const DeviceSamplingParams* params);

  // Standard path: the step inputs written, what changed bound again, one
  // plain run. Greedy params may have the token picked without the logits'
  // shape being read (zero-copy mode, a declared vocabulary).
  OrtResult<DecodeStepOutput> bind_and_run(std::span<const int64_t> input_ids, std::span<const int64_t> attention_mask,
                                           std::span<const int64_t> position_ids,
                                           const DeviceSamplingParams* params = nullptr);
  // The standard path's step input tensors hold these values.
  OrtResult<void> write_step_inputs(std::span<const int64_t> input_ids, std::span<const int64_t> attention_mask,
                                    std::span<const int64_t> position_ids);
  OrtResult<void> bind_step_inputs(const StepTensors& tensors);
  // Binds every pair's past input; empty tensors made for missing entries go to `keep`.
  OrtResult<void> bind_kv_inputs(std::vector<OrtTensor>& keep);
  // Zero-copy mode: the present outputs become the KV state, the length grows by step_len.
  OrtResult<DecodeStepOutput> collect_step_outputs(size_t step_len, const DeviceSamplingParams* params);
  // The logits among the values taken back (the others released), or the
  // token greedy params pick from them.
  OrtResult<DecodeStepOutput> step_logits(size_t step_len, const DeviceSamplingParams* params);
  // Zero-copy mode: every KV value the last step left undescribed becomes the
  // tensor of its slot. Const because reading shapes changes nothing a caller
  // can see.
  OrtResult<void> describe_kv() const;

  // Captured path and its parts (capture.cpp).
  OrtResult<DecodeStepOutput> captured_step(std::span<const int64_t> input_ids,
                                            std::span<const int64_t> attention_mask,
                                            std::span<const int64_t> position_ids, const DeviceSamplingParams* params);
  OrtResult<void> ensure_capture_state();
  OrtResult<DecodeStepOutput> fallback_step(const OrtError& error, std::span<const int64_t> input_ids,
                                            std::span<const int64_t> attention_mask,
                                            std::span<const int64_t> position_ids);
  OrtResult<void> grow_shared_buffers(size_t cap);
  // Releases the graph recorded over the current tensors and draws a new id.
  void refresh_graph();

  OrtResult<void> rewind_kv_tensors(size_t length);

  std::shared_ptr<OrtTensor>& slot_of(size_t pair) { return kv_slots_[pair_slot_[pair]]; }
  const std::shared_ptr<OrtTensor>& slot_of(size_t pair) const { return kv_slots_[pair_slot_[pair]]; }
  void release();

  // Members are declared in reverse release order; the destructor releases
  // the captured graph first.
  std::unique_ptr<DeviceSampler> sampler_;
  std::optional<DeviceAllocator> kv_allocator_;
  std::optional<CaptureState> capture_;
  // The KV tensors, one slot per distinct past input name; pairs that share a
  // past input share its slot. In zero-copy mode a slot's current value may
  // still be in `kv_values_`, undescribed, its tensor slot then empty.
  mutable std::vector<std::shared_ptr<OrtTensor>> kv_slots_;
  mutable std::vector<OrtValueHandle> kv_values_;
  std::vector<size_t> pair_slot_;
  std::vector<KvIoPair> pairs_;
  MemoryInfo host_;
  // The standard path's step inputs: buffers kept between steps and the
  // tensors that view them (released before the buffers).
  std::vector<int64_t> ids_buffer_, mask_buffer_, positions_buffer_;
  std::optional<OrtTensor> ids_tensor_, mask_tensor_, positions_tensor_;
  std::vector<OrtValueHandle> outputs_;  // the output values taken back, kept for its capacity
  std::vector<bool> filled_slots_;       // per KV slot, whether the step's outputs filled it
  std::unique_ptr<IoBinding> binding_;

  const OnnxSession* session_ = nullptr;
  Names names_;
  // Per session input, the step tensor it receives; per session output, the
  // KV slot it returns (or none).
  std::vector<StepInput> input_roles_;
  std::vector<std::optional<size_t>> output_slots_;
  // The output that is the logits, its element type, and its declared last
  // dimension when that is fixed.
  std::optional<size_t> logits_output_;
  ElementType logits_type_ = ElementType::Float32;
  std::optional<uint64_t> logits_vocab_;
  // Shared-buffer mode: the binding holds the present outputs bound to the
  // current shared buffers (cleared by whatever clears or changes those).
  bool presents_bound_ = false;
  size_t kv_len_ = 0;
  size_t capacity_ = 0;
  std::optional<size_t> max_length_;
  bool shared_buffer_ = false;
  std::optional<uint32_t> graph_id_;
  bool capture_bound_ = false;
  bool capture_disabled_ = false;
};

}  // namespace sabrel::ort
