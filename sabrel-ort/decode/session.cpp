// DecodeSession: construction, the step entry points and the standard path.
// The captured path and buffer growth are in capture.cpp; rewind,
// export and import in session_kv.cpp.
#include "sabrel-ort/decode/session.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "sabrel-ort/binding/io_binding.h"
#include "sabrel-ort/binding/profile.h"
#include "sabrel-ort/binding/session.h"
#include "sabrel-ort/decode/tensor_rows.h"

namespace sabrel::ort {
namespace {

// Matches a role exactly or as the last dot-separated component. "input_ids" and "model.input_ids"
// match, but "my_input_ids" does not, since the byte before the suffix must be '.'.
bool is_or_ends_with(std::string_view lower, std::string_view role) {
  if (lower == role) return true;
  return lower.size() > role.size() && lower.ends_with(role) && lower[lower.size() - role.size() - 1] == '.';
}

}  // namespace

// Lists the inputs a step fills neither as ids, mask or positions nor as a KV past, using the
// constructor's role rules. A discovery error is passed through unchanged.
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
    // Compared with past_name as reported, which is the same string discovery stored for that
    // input.
    const bool past = std::any_of(pairs->begin(), pairs->end(), [&](const KvIoPair& p) { return p.past_name == name; });
    if (!past) out.push_back(name);
  }
  return out;
}

// Builds the index tables the step paths rely on. pair_slot_ maps each pair to its KV slot,
// input_roles_ runs parallel to session.input_names(), and output_slots_ runs parallel to
// session.output_names(). create builds names_.inputs and names_.outputs in those same orders, so
// per-index loops over both line up.
DecodeSession::DecodeSession(const OnnxSession& session, std::unique_ptr<IoBinding> binding, MemoryInfo host,
                             std::vector<KvIoPair> pairs, Names names, bool shared_buffer)
    : pairs_(std::move(pairs)),
      host_(std::move(host)),
      binding_(std::move(binding)),
      session_(&session),
      names_(std::move(names)),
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
  // Sized per slot, not per pair. Both start empty, so without shared buffers the first step binds
  // empty pasts.
  kv_slots_.resize(slot_names.size());
  kv_values_.resize(slot_names.size());

  for (const std::string& name : session.input_names()) {
    std::string lower = ascii_lower(name);
    // An input that matches no role stays None and is skipped by bind_step_inputs. KV pasts are
    // None here as well and are bound by name in bind_kv_inputs.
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
    // The first pair whose present_name equals this output decides the slot. No match means the
    // output is not KV.
    std::optional<size_t> slot;
    for (size_t p = 0; p < pairs_.size(); ++p) {
      if (pairs_[p].present_name == name) {
        slot = pair_slot_[p];
        break;
      }
    }
    // The logits: in shared-buffer mode the first output named so, otherwise
    // the last output named so, or the first that is not KV.
    if (!slot && (shared_buffer_ ? !logits_output_ && name_contains_logits(name)
                                 : !logits_output_ || name_contains_logits(name))) {
      // With outputs [logits, present.0.key, aux_logits], shared mode keeps index 0. Otherwise,
      // index 0 is taken as the first non-KV output and is then replaced by 2, because that name
      // also contains "logits".
      logits_output_ = output_slots_.size();
    }
    output_slots_.push_back(slot);
  }
  // The index is used into session.outputs() only when it is in range; otherwise the logits type
  // and vocab keep their defaults.
  if (logits_output_ && *logits_output_ < session.outputs().size()) {
    const IoTensorInfo& logits = session.outputs()[*logits_output_];
    logits_type_ = logits.element_type;
    // A symbolic or zero last dimension leaves logits_vocab_ empty, which later sends greedy steps
    // through the logits-tensor path.
    if (!logits.dims.empty() && logits.dims.back() > 0) logits_vocab_ = static_cast<uint64_t>(logits.dims.back());
  }
}

namespace {

// Stops at the first name BindingName::make refuses, and the names appended before it stay in out.
OrtResult<void> add_names(std::vector<BindingName>& out, std::span<const std::string> names) {
  out.reserve(out.size() + names.size());
  for (const std::string& name : names) {
    OrtResult<BindingName> n = BindingName::make(name);
    if (!n) return fail(n.error());
    out.push_back(std::move(*n));
  }
  return {};
}

}  // namespace

// An explicit shared_buffer option overrides the model's past_present_share_buffer flag. The pasts
// get one binding name per pair, so names.pasts[p] lines up with pairs_[p] even when pairs share a
// past. Without shared buffers the session is complete once constructed.
OrtResult<DecodeSession> DecodeSession::create(const OnnxSession& session, const DecodeSessionOptions& options) {
  auto pairs = discover_kv_inputs(session);
  if (!pairs) return fail(pairs.error());
  bool model_flag = session.past_present_share_buffer();
  bool shared = options.shared_buffer.value_or(model_flag);
  Names names;
  if (auto r = add_names(names.inputs, session.input_names()); !r) return fail(r.error());
  if (auto r = add_names(names.outputs, session.output_names()); !r) return fail(r.error());
  for (const KvIoPair& pair : *pairs)
    if (auto r = add_names(names.pasts, std::span(&pair.past_name, 1)); !r) return fail(r.error());
  auto binding = IoBinding::create(session);
  if (!binding) return fail(binding.error());
  auto host = MemoryInfo::cpu();
  if (!host) return fail(host.error());
  DecodeSession s(session, std::make_unique<IoBinding>(std::move(*binding)), std::move(*host), std::move(*pairs),
                  std::move(names), shared);
  if (!shared) return s;

  if (!options.max_length) return invalid_argument("DecodeSession shared-buffer mode requires max_length");
  // Needed 0 yields just the minimum bucket, capped by max_length. With the default 256, a
  // max_length of 2048 starts the buffers at 256 positions, and a max_length of 100 gives 100.
  size_t cap = kv_bucket_capacity(0, *options.max_length);
  // Shapes hold int64_t, so capacity and batch must fit it before the casts below.
  if (cap > static_cast<size_t>(std::numeric_limits<int64_t>::max())) return invalid_argument("max_length exceeds i64");
  if (options.batch > static_cast<size_t>(std::numeric_limits<int64_t>::max())) {
    return invalid_argument("batch exceeds i64");
  }
  auto device = session.device_kv_allocator();
  if (!device) return fail(device.error());
  std::optional<DeviceAllocator> step_allocator;
  const DeviceAllocator* allocator = nullptr;
  // A device allocator from the session is stored in kv_allocator_ and kept with the session.
  // Otherwise a CPU default allocator serves the allocations made in this call.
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
    // Axis 0 becomes the batch and the sequence axis becomes the capacity. For example, past dims
    // [-1, 8, -1, 64] with batch 1, seq_axis 2 and cap 256 give [1, 8, 256, 64], while any other
    // symbolic axis is an error.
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
  // The buffers are installed only after every allocation has succeeded; an earlier return drops
  // the partly built session.
  s.kv_slots_ = std::move(buffers);
  // capacity_ and max_length_ are set only in shared mode, and step dereferences max_length_ only
  // when shared_buffer_ is set.
  s.capacity_ = cap;
  s.max_length_ = options.max_length;
  return s;
}

// outputs_ and filled_slots_ are not taken from other and start empty. session_ is copied, so both
// sessions point to the same OnnxSession.
DecodeSession::DecodeSession(DecodeSession&& other) noexcept
    : sampler_(std::move(other.sampler_)),
      kv_allocator_(std::move(other.kv_allocator_)),
      capture_(std::move(other.capture_)),
      kv_slots_(std::move(other.kv_slots_)),
      kv_values_(std::move(other.kv_values_)),
      pair_slot_(std::move(other.pair_slot_)),
      pairs_(std::move(other.pairs_)),
      host_(std::move(other.host_)),
      ids_buffer_(std::move(other.ids_buffer_)),
      mask_buffer_(std::move(other.mask_buffer_)),
      positions_buffer_(std::move(other.positions_buffer_)),
      ids_tensor_(std::move(other.ids_tensor_)),
      mask_tensor_(std::move(other.mask_tensor_)),
      positions_tensor_(std::move(other.positions_tensor_)),
      binding_(std::move(other.binding_)),
      session_(other.session_),
      names_(std::move(other.names_)),
      input_roles_(std::move(other.input_roles_)),
      output_slots_(std::move(other.output_slots_)),
      logits_output_(other.logits_output_),
      logits_type_(other.logits_type_),
      logits_vocab_(other.logits_vocab_),
      presents_bound_(other.presents_bound_),
      kv_len_(other.kv_len_),
      capacity_(other.capacity_),
      max_length_(other.max_length_),
      shared_buffer_(other.shared_buffer_),
      // The graph now belongs to this session alone.
      graph_id_(std::exchange(other.graph_id_, std::nullopt)),
      capture_bound_(other.capture_bound_),
      capture_disabled_(other.capture_disabled_) {}

// release() drops this session's own graph, binding, tensors and allocator before the members are
// overwritten. Members are then taken over as in the move constructor.
DecodeSession& DecodeSession::operator=(DecodeSession&& other) noexcept {
  if (this != &other) {
    release();
    sampler_ = std::move(other.sampler_);
    kv_allocator_ = std::move(other.kv_allocator_);
    capture_ = std::move(other.capture_);
    kv_slots_ = std::move(other.kv_slots_);
    kv_values_ = std::move(other.kv_values_);
    pair_slot_ = std::move(other.pair_slot_);
    pairs_ = std::move(other.pairs_);
    host_ = std::move(other.host_);
    ids_buffer_ = std::move(other.ids_buffer_);
    mask_buffer_ = std::move(other.mask_buffer_);
    positions_buffer_ = std::move(other.positions_buffer_);
    ids_tensor_ = std::move(other.ids_tensor_);
    mask_tensor_ = std::move(other.mask_tensor_);
    positions_tensor_ = std::move(other.positions_tensor_);
    binding_ = std::move(other.binding_);
    session_ = other.session_;
    names_ = std::move(other.names_);
    input_roles_ = std::move(other.input_roles_);
    output_slots_ = std::move(other.output_slots_);
    logits_output_ = other.logits_output_;
    logits_type_ = other.logits_type_;
    logits_vocab_ = other.logits_vocab_;
    presents_bound_ = other.presents_bound_;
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
  ids_tensor_.reset();
  mask_tensor_.reset();
  positions_tensor_.reset();
  outputs_.clear();
  kv_values_.clear();
  kv_slots_.clear();
  capture_.reset();
  kv_allocator_.reset();
  sampler_.reset();
}

// Describes the held KV values first, so slot_of has shaped tensors to return. Pairs that share a
// past return the same tensor. A describe failure or an unknown name gives null.
const OrtTensor* DecodeSession::kv_tensor(std::string_view past_name) const {
  if (!describe_kv()) return nullptr;
  for (size_t p = 0; p < pairs_.size(); ++p) {
    if (pairs_[p].past_name == past_name) return slot_of(p).get();
  }
  return nullptr;
}

// ---- steps ----

OrtResult<uint32_t> DecodeSession::step_greedy(std::span<const int64_t> input_ids,
                                               std::span<const int64_t> attention_mask,
                                               std::span<const int64_t> position_ids) {
  // Asks step for a token picked by greedy argmax. When a logits tensor comes back instead, the
  // token is the argmax of its last row.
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
  // Greedy params go through step_greedy, which can fall back to the logits tensor. Other params
  // need step itself to return a token, because there is no sampler over returned logits here.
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
  // Passing no params asks for logits, and a token result is reported as an error, not converted.
  if (OrtTensor* logits = std::get_if<OrtTensor>(&*out)) return std::move(*logits);
  return invalid_argument("step produced a token id");
}

OrtResult<DecodeStepOutput> DecodeSession::step(std::span<const int64_t> input_ids,
                                                std::span<const int64_t> attention_mask,
                                                std::span<const int64_t> position_ids,
                                                const DeviceSamplingParams* params) {
  const size_t n = input_ids.size();
  // These checks run before any state changes. The mask length is not compared with n.
  if (n == 0) return invalid_argument("decode step requires at least one input id");
  if (position_ids.size() != n) return invalid_argument("position_ids length must match input_ids length");
  if (kv_len_ > std::numeric_limits<size_t>::max() - n) return invalid_argument("decode length overflow");
  if (!shared_buffer_) return bind_and_run(input_ids, attention_mask, position_ids, params);

  // In shared mode new_len must fit max_length. For example, kv_len_ 255 plus n 2 with capacity
  // 256 needs 257, and with the default minimum the buffers grow to 512, capped by max_length.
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
  // Only single-token steps after at least one earlier step, in shared mode with capture on and
  // not disabled, take the captured path. Prompts and the first step bind normally.
  if (n == 1 && session_->graph_capture() && !capture_disabled_ && kv_len_ > 0) {
    return captured_step(input_ids, attention_mask, position_ids, params);
  }
  return bind_and_run(input_ids, attention_mask, position_ids, params);
}

// ---- standard path ----

OrtResult<void> DecodeSession::write_step_inputs(std::span<const int64_t> input_ids,
                                                 std::span<const int64_t> attention_mask,
                                                 std::span<const int64_t> position_ids) {
  // A tensor of the same length is written in place; another length takes a
  // new view of the buffer (the old one released before the buffer changes).
  auto write = [&](std::vector<int64_t>& buffer, std::optional<OrtTensor>& tensor,
                   std::span<const int64_t> values) -> OrtResult<void> {
    // With the same length and an existing tensor, the tensor already views this buffer, so
    // overwriting its contents is enough.
    if (tensor && buffer.size() == values.size()) {
      std::copy(values.begin(), values.end(), buffer.begin());
      return {};
    }
    tensor.reset();
    // The mask grows by a token a step: its buffer grows by doubling, not to
    // the exact length (which would move it at every step).
    if (buffer.capacity() < values.size()) buffer.reserve(std::max(values.size(), 2 * buffer.capacity()));
    buffer.assign(values.begin(), values.end());
    // Every step input is shaped [1, n], a single batch row.
    const int64_t shape[] = {1, static_cast<int64_t>(values.size())};
    auto view = OrtTensor::view_i64(buffer, shape, host_);
    if (!view) return fail(view.error());
    tensor.emplace(std::move(*view));
    return {};
  };
  // Written in order: ids, then mask, then positions. An error leaves the earlier ones already
  // rewritten.
  if (auto ok = write(ids_buffer_, ids_tensor_, input_ids); !ok) return ok;
  if (auto ok = write(mask_buffer_, mask_tensor_, attention_mask); !ok) return ok;
  return write(positions_buffer_, positions_tensor_, position_ids);
}

OrtResult<DecodeStepOutput> DecodeSession::bind_and_run(std::span<const int64_t> input_ids,
                                                        std::span<const int64_t> attention_mask,
                                                        std::span<const int64_t> position_ids,
                                                        const DeviceSamplingParams* params) {
  if (auto ok = write_step_inputs(input_ids, attention_mask, position_ids); !ok) return fail(ok.error());

  // Owns any empty pasts that bind_kv_inputs creates, so they live until the run below has read
  // them.
  std::vector<OrtTensor> empty_pasts;
  {
    auto bind = ProfileScope::begin("ort.bind_inputs");
    // Every name the captured path binds is bound here too, so nothing needs
    // clearing: each bind replaces the last.
    capture_bound_ = false;
    // write_step_inputs has just emplaced or kept all three tensors, so dereferencing them is
    // valid.
    if (auto ok = bind_step_inputs(StepTensors{&*ids_tensor_, &*mask_tensor_, &*positions_tensor_}); !ok) {
      return fail(ok.error());
    }
    if (auto ok = bind_kv_inputs(empty_pasts); !ok) return fail(ok.error());
    // Outputs the runtime allocates are bound again at every step: bound, the
    // last step's values would be written into. Shared buffers stay bound.
    const bool bind_presents = shared_buffer_ && !presents_bound_;
    presents_bound_ = false;
    for (size_t i = 0; i < names_.outputs.size(); ++i) {
      OrtResult<void> ok;
      // In shared mode a present output is bound to its slot's buffer, so the run extends KV in
      // place. Every other output, and all outputs without shared buffers, is bound to host_ for
      // the runtime to allocate.
      if (shared_buffer_ && output_slots_[i]) {
        if (bind_presents) ok = binding_->bind_output(names_.outputs[i], *kv_slots_[*output_slots_[i]]);
      } else {
        ok = binding_->bind_output_to_device(names_.outputs[i], host_);
      }
      if (!ok) return fail(ok.error());
    }
    presents_bound_ = shared_buffer_;
  }
  {
    auto run = ProfileScope::begin("ort.session_run");
    // With graph capture enabled, ordinary steps still go through the graph entry point, passing
    // id -1.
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
    if (auto ok = binding_->take_output_values(outputs_); !ok) return fail(ok.error());
    // In shared mode the KV stays in the buffers, so only the logits are taken from the outputs.
    return step_logits(input_ids.size(), params);
  }
  // Without shared buffers, the present values become the KV state for the next step.
  return collect_step_outputs(input_ids.size(), params);
}

// Walks input_roles_ in step with names_.inputs, and inputs with role None, KV pasts among them,
// are skipped.
OrtResult<void> DecodeSession::bind_step_inputs(const StepTensors& tensors) {
  for (size_t i = 0; i < names_.inputs.size(); ++i) {
    const OrtTensor* tensor = nullptr;
    switch (input_roles_[i]) {
      case StepInput::Ids: tensor = tensors.input_ids; break;
      case StepInput::Mask: tensor = tensors.attention_mask; break;
      case StepInput::Positions: tensor = tensors.position_ids; break;
      case StepInput::None: continue;
    }
    if (auto ok = binding_->bind_input(names_.inputs[i], *tensor); !ok) return ok;
  }
  return {};
}

OrtResult<void> DecodeSession::bind_kv_inputs(std::vector<OrtTensor>& keep) {
  for (size_t p = 0; p < pairs_.size(); ++p) {
    const KvIoPair& pair = pairs_[p];
    // Three sources are tried in order for each past. The first is the last step's value as
    // returned, then a described or shared-buffer tensor for the slot, and finally a new empty
    // past.
    if (const OrtValueHandle& value = kv_values_[pair_slot_[p]]) {
      if (auto ok = binding_->bind_input(names_.pasts[p], value); !ok) return ok;
      continue;
    }
    if (const std::shared_ptr<OrtTensor>& held = slot_of(p)) {
      if (auto ok = binding_->bind_input(names_.pasts[p], *held); !ok) return ok;
      continue;
    }
    Shape shape = pair.dims;
    // For example, dims [-1, 8, -1, 64] with seq_axis 2 give an empty [1, 8, 0, 64]. Any other
    // axis below 1 cannot be inferred and fails.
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
    if (auto ok = binding_->bind_input(names_.pasts[p], keep.back()); !ok) return ok;
  }
  return {};
}

OrtResult<DecodeStepOutput> DecodeSession::collect_step_outputs(size_t step_len, const DeviceSamplingParams* params) {
  // Without the outputs the KV state cannot follow the run, so neither it nor
  // the length changes.
  if (auto ok = binding_->take_output_values(outputs_); !ok) return fail(ok.error());
  // The last step's KV goes; the present values take its place as they are,
  // described only when something needs their shapes.
  filled_slots_.assign(kv_slots_.size(), false);
  for (size_t i = 0; i < outputs_.size() && i < output_slots_.size(); ++i) {
    if (const std::optional<size_t> slot = output_slots_[i]) {
      // The handle leaves outputs_. The slot's described tensor from the earlier step is dropped,
      // so binding uses the new value.
      kv_values_[*slot] = std::move(outputs_[i]);
      kv_slots_[*slot].reset();
      filled_slots_[*slot] = true;
    }
  }
  for (size_t slot = 0; slot < kv_slots_.size(); ++slot) {
    if (filled_slots_[slot]) continue;
    kv_values_[slot] = OrtValueHandle();
    kv_slots_[slot].reset();
  }
  // The length advances by the step's token count only once the KV state has moved.
  kv_len_ += step_len;
  return step_logits(step_len, params);
}

// Builds the step result from the logits output, then clears outputs_ whatever the outcome.
OrtResult<DecodeStepOutput> DecodeSession::step_logits(size_t step_len, const DeviceSamplingParams* params) {
  auto result = [&]() -> OrtResult<DecodeStepOutput> {
    if (!logits_output_ || *logits_output_ >= outputs_.size()) return invalid_argument("model did not produce logits");
    OrtValueHandle& logits = outputs_[*logits_output_];
    // The token is taken straight from the value only with greedy params and a vocab width from
    // the declared shape. Otherwise the value becomes a tensor for the caller.
    if (params != nullptr && params->greedy && logits_vocab_) {
      // The token straight from the value: no shape to read.
      auto sampling = ProfileScope::begin("ort.sampling");
      auto token = argmax_last_row(logits, logits_type_, step_len, *logits_vocab_);
      if (!token) return fail(token.error());
      return DecodeStepOutput(*token);
    }
    auto tensor = logits.into_tensor();
    if (!tensor) return fail(tensor.error());
    return DecodeStepOutput(std::move(*tensor));
  }();
  outputs_.clear();  // the other outputs are released
  return result;
}

// Each slot holding a value gets a described tensor of it. kv_values_ keeps the value, so
// bind_kv_inputs still prefers the value over the tensor.
OrtResult<void> DecodeSession::describe_kv() const {
  for (size_t slot = 0; slot < kv_values_.size(); ++slot) {
    if (!kv_values_[slot]) continue;
    OrtResult<OrtTensor> t = kv_values_[slot].into_tensor();
    if (!t) return fail(t.error());
    kv_slots_[slot] = std::make_shared<OrtTensor>(std::move(*t));
  }
  return {};
}

bool DecodeSession::uses_device_sampling() const {
  // Every condition must hold at once, including a device KV allocator, which only shared-mode
  // create can set from the session.
  return shared_buffer_ && session_->graph_capture() && !capture_disabled_ && device_argmax_enabled() &&
         find_cuda_device_id(session_->execution_providers()).has_value() && kv_allocator_.has_value();
}

}  // namespace sabrel::ort
