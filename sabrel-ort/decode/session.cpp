// DecodeSession: construction, the step entry points and the standard path.
// The captured path and buffer growth are in capture.cpp; rewind,
// export and import in session_kv.cpp.
#include "sabrel-ort/decode/session.h"

#include <fmt/format.h>

#include <cstring>
#include <limits>

#include "sabrel-ort/binding/io_binding.h"
#include "sabrel-ort/binding/profile.h"
#include "sabrel-ort/binding/session.h"
#include "sabrel-ort/decode/tensor_rows.h"

namespace sabrel::ort {
namespace {

bool is_or_ends_with(std::string_view lower, std::string_view role) {
  if (lower == role) return true;
  return lower.size() > role.size() && lower.ends_with(role) && lower[lower.size() - role.size() - 1] == '.';
}

}  // namespace

OrtResult<std::vector<std::string>> DecodeSession::unbound_inputs(const OnnxSession& session) {
  auto pairs = discover_kv_inputs(session);
  if (!pairs) return fail(pairs.error());
  std::vector<std::string> out;
  for (const std::string& name : session.input_names()) {
    const std::string lower = ascii_lower(name);
    if (is_or_ends_with(lower, "input_ids") || is_or_ends_with(lower, "attention_mask") ||
        is_or_ends_with(lower, "position_ids")) {
      continue;
    }
    const bool past = std::any_of(pairs->begin(), pairs->end(), [&](const KvIoPair& p) { return p.past_name == name; });
    if (!past) out.push_back(name);
  }
  return out;
}

DecodeSession::DecodeSession(const OnnxSession& session, std::unique_ptr<IoBinding> binding, MemoryInfo host,
                             std::vector<KvIoPair> pairs, bool shared_buffer)
    : pairs_(std::move(pairs)),
      host_(std::move(host)),
      binding_(std::move(binding)),
      session_(&session),
      shared_buffer_(shared_buffer) {
  // Pairs that share a past input share its KV slot, as a map keyed by the
  // past name would.
  std::vector<const std::string*> slot_names;
  pair_slot_.reserve(pairs_.size());
  for (const KvIoPair& pair : pairs_) {
    size_t slot = 0;
    while (slot < slot_names.size() && *slot_names[slot] != pair.past_name) ++slot;
    if (slot == slot_names.size()) slot_names.push_back(&pair.past_name);
    pair_slot_.push_back(slot);
  }
  kv_slots_.resize(slot_names.size());

  for (const std::string& name : session.input_names()) {
    std::string lower = ascii_lower(name);
    StepInput role = StepInput::None;
    if (is_or_ends_with(lower, "input_ids")) {
      role = StepInput::Ids;
    } else if (is_or_ends_with(lower, "attention_mask")) {
      role = StepInput::Mask;
    } else if (is_or_ends_with(lower, "position_ids")) {
      role = StepInput::Positions;
    }
    input_roles_.push_back(role);
  }
  for (const std::string& name : session.output_names()) {
    std::optional<size_t> slot;
    for (size_t p = 0; p < pairs_.size(); ++p) {
      if (pairs_[p].present_name == name) {
        slot = pair_slot_[p];
        break;
      }
    }
    output_slots_.push_back(slot);
  }
}

OrtResult<DecodeSession> DecodeSession::create(const OnnxSession& session, const DecodeSessionOptions& options) {
  auto pairs = discover_kv_inputs(session);
  if (!pairs) return fail(pairs.error());
  bool model_flag = session.past_present_share_buffer();
  bool shared = options.shared_buffer.value_or(model_flag);
  auto binding = IoBinding::create(session);
  if (!binding) return fail(binding.error());
  auto host = MemoryInfo::cpu();
  if (!host) return fail(host.error());
  DecodeSession s(session, std::make_unique<IoBinding>(std::move(*binding)), std::move(*host), std::move(*pairs),
                  shared);
  if (!shared) return s;

  if (!options.max_length) return invalid_argument("DecodeSession shared-buffer mode requires max_length");
  size_t cap = kv_bucket_capacity(0, *options.max_length);
  if (cap > static_cast<size_t>(std::numeric_limits<int64_t>::max())) return invalid_argument("max_length exceeds i64");
  if (options.batch > static_cast<size_t>(std::numeric_limits<int64_t>::max())) {
    return invalid_argument("batch exceeds i64");
  }
  auto device = session.device_kv_allocator();
  if (!device) return fail(device.error());
  std::optional<DeviceAllocator> step_allocator;
  const DeviceAllocator* allocator = nullptr;
  if (*device) {
    s.kv_allocator_ = std::move(**device);
    allocator = &*s.kv_allocator_;
  } else {
    auto cpu = DeviceAllocator::cpu_default();
    if (!cpu) return fail(cpu.error());
    step_allocator.emplace(std::move(*cpu));
    allocator = &*step_allocator;
  }
  std::vector<std::shared_ptr<OrtTensor>> buffers(s.kv_slots_.size());
  for (size_t p = 0; p < s.pairs_.size(); ++p) {
    const KvIoPair& pair = s.pairs_[p];
    if (buffers[s.pair_slot_[p]]) continue;  // a past input shared with an earlier pair
    Shape shape = pair.dims;
    shape[0] = static_cast<int64_t>(options.batch);
    for (size_t axis = 1; axis < shape.size(); ++axis) {
      if (axis == pair.seq_axis) {
        shape[axis] = static_cast<int64_t>(cap);
      } else if (shape[axis] < 0) {
        return invalid_argument(
            fmt::format("cannot infer shared-buffer static dimension {} for '{}'", axis, pair.past_name));
      }
    }
    auto tensor = OrtTensor::allocate(shape, pair.dtype, *allocator);
    if (!tensor) return fail(tensor.error());
    // Host buffers start zeroed so that positions no step has written hold
    // no stray values (the mask keeps them out of attention either way).
    if (!s.kv_allocator_ && tensor->element_count() > 0) {
      auto data = tensor->data_ptr();
      if (!data) return fail(data.error());
      std::memset(*data, 0, tensor->element_count() * element_size(pair.dtype));
    }
    buffers[s.pair_slot_[p]] = std::make_shared<OrtTensor>(std::move(*tensor));
  }
  s.kv_slots_ = std::move(buffers);
  s.capacity_ = cap;
  s.max_length_ = options.max_length;
  return s;
}

DecodeSession::DecodeSession(DecodeSession&& other) noexcept
    : sampler_(std::move(other.sampler_)),
      kv_allocator_(std::move(other.kv_allocator_)),
      capture_(std::move(other.capture_)),
      kv_slots_(std::move(other.kv_slots_)),
      pair_slot_(std::move(other.pair_slot_)),
      pairs_(std::move(other.pairs_)),
      host_(std::move(other.host_)),
      binding_(std::move(other.binding_)),
      session_(other.session_),
      input_roles_(std::move(other.input_roles_)),
      output_slots_(std::move(other.output_slots_)),
      kv_len_(other.kv_len_),
      capacity_(other.capacity_),
      max_length_(other.max_length_),
      shared_buffer_(other.shared_buffer_),
      // The graph now belongs to this session alone.
      graph_id_(std::exchange(other.graph_id_, std::nullopt)),
      capture_bound_(other.capture_bound_),
      capture_disabled_(other.capture_disabled_) {}

DecodeSession& DecodeSession::operator=(DecodeSession&& other) noexcept {
  if (this != &other) {
    release();
    sampler_ = std::move(other.sampler_);
    kv_allocator_ = std::move(other.kv_allocator_);
    capture_ = std::move(other.capture_);
    kv_slots_ = std::move(other.kv_slots_);
    pair_slot_ = std::move(other.pair_slot_);
    pairs_ = std::move(other.pairs_);
    host_ = std::move(other.host_);
    binding_ = std::move(other.binding_);
    session_ = other.session_;
    input_roles_ = std::move(other.input_roles_);
    output_slots_ = std::move(other.output_slots_);
    kv_len_ = other.kv_len_;
    capacity_ = other.capacity_;
    max_length_ = other.max_length_;
    shared_buffer_ = other.shared_buffer_;
    graph_id_ = std::exchange(other.graph_id_, std::nullopt);
    capture_bound_ = other.capture_bound_;
    capture_disabled_ = other.capture_disabled_;
  }
  return *this;
}

DecodeSession::~DecodeSession() { release(); }

void DecodeSession::release() {
  // Order: the captured graph, the binding, the KV tensors, the capture
  // tensors (before the allocator that may own their memory), the allocator,
  // the sampler.
  if (graph_id_ && session_ != nullptr) (void)session_->release_graph(static_cast<int32_t>(*graph_id_));
  graph_id_.reset();
  binding_.reset();
  kv_slots_.clear();
  capture_.reset();
  kv_allocator_.reset();
  sampler_.reset();
}

const OrtTensor* DecodeSession::kv_tensor(std::string_view past_name) const {
  for (size_t p = 0; p < pairs_.size(); ++p) {
    if (pairs_[p].past_name == past_name) return slot_of(p).get();
  }
  return nullptr;
}

// ---- steps ----

OrtResult<uint32_t> DecodeSession::step_greedy(std::span<const int64_t> input_ids,
                                               std::span<const int64_t> attention_mask,
                                               std::span<const int64_t> position_ids) {
  const DeviceSamplingParams greedy = DeviceSamplingParams::greedy_params();
  auto out = step(input_ids, attention_mask, position_ids, &greedy);
  if (!out) return fail(out.error());
  if (const uint32_t* token = std::get_if<uint32_t>(&*out)) return *token;
  auto sampling = ProfileScope::begin("ort.sampling");
  return argmax_last_row(std::get<OrtTensor>(*out));
}

OrtResult<uint32_t> DecodeSession::step_sampled(std::span<const int64_t> input_ids,
                                                std::span<const int64_t> attention_mask,
                                                std::span<const int64_t> position_ids,
                                                const DeviceSamplingParams& params) {
  if (params.greedy) return step_greedy(input_ids, attention_mask, position_ids);
  auto out = step(input_ids, attention_mask, position_ids, &params);
  if (!out) return fail(out.error());
  if (const uint32_t* token = std::get_if<uint32_t>(&*out)) return *token;
  return invalid_argument("device sampled (non-greedy) decode requires on-device logits; logits are on the host");
}

OrtResult<OrtTensor> DecodeSession::step_logits(std::span<const int64_t> input_ids,
                                                std::span<const int64_t> attention_mask,
                                                std::span<const int64_t> position_ids) {
  auto out = step(input_ids, attention_mask, position_ids, nullptr);
  if (!out) return fail(out.error());
  if (OrtTensor* logits = std::get_if<OrtTensor>(&*out)) return std::move(*logits);
  return invalid_argument("step produced a token id");
}

OrtResult<DecodeStepOutput> DecodeSession::step(std::span<const int64_t> input_ids,
                                                std::span<const int64_t> attention_mask,
                                                std::span<const int64_t> position_ids,
                                                const DeviceSamplingParams* params) {
  const size_t n = input_ids.size();
  if (n == 0) return invalid_argument("decode step requires at least one input id");
  if (position_ids.size() != n) return invalid_argument("position_ids length must match input_ids length");
  if (kv_len_ > std::numeric_limits<size_t>::max() - n) return invalid_argument("decode length overflow");
  if (!shared_buffer_) {
    auto logits = bind_and_run(input_ids, attention_mask, position_ids);
    if (!logits) return fail(logits.error());
    return DecodeStepOutput(std::move(*logits));
  }

  const size_t new_len = kv_len_ + n;
  if (new_len > *max_length_) {
    return invalid_argument(
        fmt::format("requested KV capacity {} exceeds model max_length {}", new_len, *max_length_));
  }
  if (new_len > capacity_) {
    size_t cap = kv_bucket_capacity(new_len, *max_length_);
    if (cap > capacity_) {
      if (auto ok = grow_shared_buffers(cap); !ok) return fail(ok.error());
    }
  }
  if (n == 1 && session_->graph_capture() && !capture_disabled_ && kv_len_ > 0) {
    return captured_step(input_ids, attention_mask, position_ids, params);
  }
  auto logits = bind_and_run(input_ids, attention_mask, position_ids);
  if (!logits) return fail(logits.error());
  return DecodeStepOutput(std::move(*logits));
}

// ---- standard path ----

OrtResult<OrtTensor> DecodeSession::bind_and_run(std::span<const int64_t> input_ids,
                                                 std::span<const int64_t> attention_mask,
                                                 std::span<const int64_t> position_ids) {
  const int64_t n = static_cast<int64_t>(input_ids.size());
  const int64_t m = static_cast<int64_t>(attention_mask.size());
  auto ids = OrtTensor::from_i64_slice(input_ids, std::array{int64_t{1}, n});
  if (!ids) return fail(ids.error());
  auto mask = OrtTensor::from_i64_slice(attention_mask, std::array{int64_t{1}, m});
  if (!mask) return fail(mask.error());
  auto positions = OrtTensor::from_i64_slice(position_ids, std::array{int64_t{1}, n});
  if (!positions) return fail(positions.error());

  std::vector<OrtTensor> empty_pasts;
  {
    auto bind = ProfileScope::begin("ort.bind_inputs");
    if (auto ok = binding_->clear(); !ok) return fail(ok.error());
    capture_bound_ = false;
    if (auto ok = bind_step_inputs(StepTensors{&*ids, &*mask, &*positions}); !ok) return fail(ok.error());
    if (auto ok = bind_kv_inputs(empty_pasts); !ok) return fail(ok.error());
    const std::vector<std::string>& outputs = session_->output_names();
    for (size_t i = 0; i < outputs.size(); ++i) {
      OrtResult<void> ok;
      if (shared_buffer_ && output_slots_[i]) {
        ok = binding_->bind_output(outputs[i], *kv_slots_[*output_slots_[i]]);
      } else {
        ok = binding_->bind_output_to_device(outputs[i], host_);
      }
      if (!ok) return fail(ok.error());
    }
  }
  {
    auto run = ProfileScope::begin("ort.session_run");
    if (session_->graph_capture() && !capture_disabled_) {
      // Neither recorded nor replayed.
      auto outcome = session_->run_with_binding_graph(*binding_, -1);
      if (!outcome) return fail(outcome.error().error);
    } else if (auto ok = session_->run_with_binding(*binding_); !ok) {
      return fail(ok.error());
    }
  }
  auto extract = ProfileScope::begin("ort.extract_outputs");
  if (shared_buffer_) {
    // The run wrote the step into the buffers: the length advances even if
    // no logits come back.
    kv_len_ += input_ids.size();
    return shared_step_logits();
  }
  return collect_step_outputs(input_ids.size());
}

OrtResult<void> DecodeSession::bind_step_inputs(const StepTensors& tensors) {
  const std::vector<std::string>& inputs = session_->input_names();
  for (size_t i = 0; i < inputs.size(); ++i) {
    const OrtTensor* tensor = nullptr;
    switch (input_roles_[i]) {
      case StepInput::Ids: tensor = tensors.input_ids; break;
      case StepInput::Mask: tensor = tensors.attention_mask; break;
      case StepInput::Positions: tensor = tensors.position_ids; break;
      case StepInput::None: continue;
    }
    if (auto ok = binding_->bind_input(inputs[i], *tensor); !ok) return ok;
  }
  return {};
}

OrtResult<void> DecodeSession::bind_kv_inputs(std::vector<OrtTensor>& keep) {
  for (size_t p = 0; p < pairs_.size(); ++p) {
    const KvIoPair& pair = pairs_[p];
    if (const std::shared_ptr<OrtTensor>& held = slot_of(p)) {
      if (auto ok = binding_->bind_input(pair.past_name, *held); !ok) return ok;
      continue;
    }
    Shape shape = pair.dims;
    shape[0] = 1;
    for (size_t axis = 1; axis < shape.size(); ++axis) {
      if (axis == pair.seq_axis) {
        shape[axis] = 0;
      } else if (shape[axis] < 1) {
        return invalid_argument(
            fmt::format("cannot infer static dimension {} for empty KV input '{}'", axis, pair.key));
      }
    }
    auto empty = OrtTensor::allocate_cpu(shape, pair.dtype);
    if (!empty) return fail(empty.error());
    keep.push_back(std::move(*empty));
    if (auto ok = binding_->bind_input(pair.past_name, keep.back()); !ok) return ok;
  }
  return {};
}

OrtResult<OrtTensor> DecodeSession::collect_step_outputs(size_t step_len) {
  // Without the outputs the KV state cannot follow the run, so neither it nor
  // the length changes.
  auto outputs = binding_->take_outputs();
  if (!outputs) return fail(outputs.error());
  const std::vector<std::string>& names = session_->output_names();
  std::vector<std::shared_ptr<OrtTensor>> next(kv_slots_.size());
  std::optional<OrtTensor> logits;
  for (size_t i = 0; i < outputs->size() && i < names.size(); ++i) {
    OrtTensor& out = (*outputs)[i];
    if (output_slots_[i]) {
      next[*output_slots_[i]] = std::make_shared<OrtTensor>(std::move(out));
    } else if (!logits || name_contains_logits(names[i])) {
      logits.emplace(std::move(out));
    }
  }
  kv_slots_ = std::move(next);
  kv_len_ += step_len;
  if (!logits) return invalid_argument("model did not produce logits");
  return std::move(*logits);
}

OrtResult<OrtTensor> DecodeSession::shared_step_logits() {
  std::vector<OrtValue*> buffers;
  buffers.reserve(kv_slots_.size());
  for (const std::shared_ptr<OrtTensor>& b : kv_slots_) buffers.push_back(b->value());
  auto values = binding_->bound_output_values(buffers);
  if (!values) return fail(values.error());
  const std::vector<std::string>& names = session_->output_names();
  for (size_t i = 0; i < values->size() && i < names.size(); ++i) {
    if ((*values)[i] && name_contains_logits(names[i])) return std::move(*(*values)[i]);
  }
  return invalid_argument("model did not produce logits");
}

bool DecodeSession::uses_device_sampling() const {
  return shared_buffer_ && session_->graph_capture() && !capture_disabled_ && device_argmax_enabled() &&
         find_cuda_device_id(session_->execution_providers()).has_value() && kv_allocator_.has_value();
}

}  // namespace sabrel::ort
