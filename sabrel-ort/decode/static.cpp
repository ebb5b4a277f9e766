/*
 * Recognises graphs that keep their attention cache in fixed-size tensors by their input and
 * output names, and checks that all key and value caches agree in shape and element type. It also
 * drives such a graph one run at a time. Discovery yields a StaticCacheLayout,
 * build_static_cache_buffers turns its layers into zero-filled host buffers, and
 * bind_static_cache_run binds those buffers with the per-run index tensors. The session then runs,
 * and extract_static_logits reads the logits back, so buffers must exist before binding and a run
 * must precede extraction. StaticCacheDecoder owns the binding and buffers and tracks the next
 * write position. If an in-place run fails, it switches for good to a second buffer set that
 * trades places with the first after every run.
 */
#include "sabrel-ort/decode/static.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <unordered_set>

#include "lib/base/display.h"
#include "sabrel-ort/binding/io_binding.h"
#include "sabrel-ort/decode/kv.h"

namespace sabrel::ort {
namespace {

// Only the key side is scanned for layer numbers; the value and updated names are rebuilt from
// each number found.
constexpr std::string_view kKeyCachePrefix = "key_cache.";

// Linear search by exact name; the returned pointer points into `ports` and is null when no port
// matches.
const IoTensorInfo* find_port(std::span<const IoTensorInfo> ports, std::string_view name) {
  for (const IoTensorInfo& p : ports) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

bool has_name(std::span<const std::string> names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Dimension 0 is left unchecked here; build_static_cache_buffers replaces it with the row count.
OrtResult<void> check_cache_input(const IoTensorInfo& in) {
  if (!is_kv_element_type(in.element_type)) {
    return invalid_argument(fmt::format("static-cache tensor '{}' must be Float32, Float16, or BFloat16, got {}",
                                        in.name, element_type_name(in.element_type)));
  }
  // A dynamic (-1) or zero MAX_LEN or KV_DIM is refused here, so later casts of these dims to
  // size_t see only positive values.
  if (in.dims.size() != 3 || in.dims[1] < 1 || in.dims[2] < 1) {
    return invalid_argument(fmt::format("static-cache tensor '{}' must have shape [B, MAX_LEN, KV_DIM], got {}",
                                        in.name, base::int_list(in.dims)));
  }
  return {};
}

}  // namespace

// For "key_cache.12" this yields 12; which digit strings count as a number is left to
// parse_unsigned_decimal.
std::optional<size_t> parse_key_cache_layer(std::string_view name) {
  if (!name.starts_with(kKeyCachePrefix)) return std::nullopt;
  return parse_unsigned_decimal(name.substr(kKeyCachePrefix.size()));
}

// A graph lacking write_indices, nonpad_kv_seqlen or any key_cache.N input yields none, not an
// error. Once all three are present, a missing partner tensor or a mismatch is an error, so a
// half-formed static-cache graph is reported rather than treated as an ordinary one.
OrtResult<std::optional<StaticCacheLayout>> discover_static_cache_ports(std::span<const IoTensorInfo> inputs,
                                                                        std::span<const std::string> output_names) {
  if (inputs.empty() || find_port(inputs, "write_indices") == nullptr ||
      find_port(inputs, "nonpad_kv_seqlen") == nullptr) {
    return std::nullopt;
  }
  std::vector<size_t> numbers;
  for (const IoTensorInfo& in : inputs) {
    if (std::optional<size_t> n = parse_key_cache_layer(in.name)) numbers.push_back(*n);
  }
  // Sorted so layers come out in ascending number, and deduplicated because distinct input names
  // can parse to one number. Each layer is then looked up by the canonical "key_cache.N", so an
  // input spelled any other way ends in the missing-input error below.
  std::sort(numbers.begin(), numbers.end());
  numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
  if (numbers.empty()) return std::nullopt;

  StaticCacheLayout layout;
  for (size_t n : numbers) {
    // Names are rebuilt from the number, so gaps in the numbering (say layers 0 and 2 only) are
    // accepted as long as each found number has all four partners.
    std::string key_name = fmt::format("key_cache.{}", n);
    std::string value_name = fmt::format("value_cache.{}", n);
    std::string updated_key = fmt::format("updated_key_cache.{}", n);
    std::string updated_value = fmt::format("updated_value_cache.{}", n);
    const IoTensorInfo* key = find_port(inputs, key_name);
    if (key == nullptr) return invalid_argument(fmt::format("missing input '{}'", key_name));
    const IoTensorInfo* value = find_port(inputs, value_name);
    if (value == nullptr) return invalid_argument(fmt::format("missing input '{}'", value_name));
    if (!has_name(output_names, updated_key)) return invalid_argument(fmt::format("missing output '{}'", updated_key));
    if (!has_name(output_names, updated_value)) {
      return invalid_argument(fmt::format("missing output '{}'", updated_value));
    }
    if (auto ok = check_cache_input(*key); !ok) return fail(ok.error());
    if (auto ok = check_cache_input(*value); !ok) return fail(ok.error());
    if (key->dims[1] != value->dims[1] || key->dims[2] != value->dims[2]) {
      return invalid_argument(fmt::format("key/value cache shape mismatch for layer {}: {} vs {}", n,
                                          base::int_list(key->dims), base::int_list(value->dims)));
    }
    if (key->element_type != value->element_type) {
      return invalid_argument(fmt::format("key/value cache dtype mismatch for layer {}: {} vs {}", n,
                                          element_type_name(key->element_type),
                                          element_type_name(value->element_type)));
    }
    // Each layer is compared with the one before, which chains the check so that all layers share
    // the first layer's MAX_LEN, KV_DIM and dtype. That is what lets StaticCacheInfo describe
    // every layer with one set of values.
    if (!layout.layers.empty()) {
      const IoTensorInfo& prev = layout.layers.back().key_input;
      if (prev.dims[1] != key->dims[1]) return invalid_argument("static-cache layers have inconsistent max lengths");
      if (prev.dims[2] != key->dims[2]) return invalid_argument("static-cache layers have inconsistent KV dims");
      if (prev.element_type != key->element_type) {
        return invalid_argument("static-cache layers have inconsistent dtypes");
      }
    }
    layout.layers.push_back(StaticCacheLayer{n, *key, *value, std::move(updated_key), std::move(updated_value)});
  }
  // layers is non-empty here: numbers was non-empty, and each iteration either returned or pushed
  // a layer. has_position_ids only records whether an input named position_ids exists.
  const IoTensorInfo& first = layout.layers.front().key_input;
  layout.info = StaticCacheInfo{layout.layers.size(), static_cast<size_t>(first.dims[1]),
                                static_cast<size_t>(first.dims[2]), first.element_type,
                                find_port(inputs, "position_ids") != nullptr};
  return layout;
}

OrtResult<std::optional<StaticCacheLayout>> discover_static_cache_layout(const OnnxSession& session) {
  return discover_static_cache_ports(session.inputs(), session.output_names());
}

// Errors pass through and a non-static graph gives none; otherwise only the summary is kept and
// the per-layer port data is dropped.
OrtResult<std::optional<StaticCacheInfo>> probe_static_cache_layout(const OnnxSession& session) {
  auto layout = discover_static_cache_layout(session);
  if (!layout) return fail(layout.error());
  if (!*layout) return std::nullopt;
  return (*layout)->info;
}

// Multiplies the dims with an overflow check and also caps the count at size_t's range so the
// vector size fits. For example, [1, 2048, 4096] gives 8388608 zeroed elements. A negative
// (dynamic) dim is refused, and an empty shape gives a count of 1.
OrtResult<OrtTensor> allocate_static_cache_tensor(std::span<const int64_t> shape, ElementType type) {
  uint64_t count = 1;
  for (int64_t d : shape) {
    if (d < 0) return invalid_argument(fmt::format("cannot allocate tensor with dynamic shape {}", base::int_list(shape)));
    uint64_t next = 0;
    if (__builtin_mul_overflow(count, static_cast<uint64_t>(d), &next) || next > std::numeric_limits<size_t>::max()) {
      return invalid_argument(fmt::format("tensor shape too large: {}", base::int_list(shape)));
    }
    count = next;
  }
  // Half types are stored as raw 16-bit patterns; the all-zero pattern is 0.0 in both Float16 and
  // BFloat16.
  switch (type) {
    case ElementType::Float32:
      return OrtTensor::from_f32_vec(std::vector<float>(count, 0.0f), shape);
    case ElementType::Float16:
      return OrtTensor::from_f16_bits(std::vector<uint16_t>(count, 0), shape);
    case ElementType::BFloat16:
      return OrtTensor::from_bf16_bits(std::vector<uint16_t>(count, 0), shape);
    default:
      return invalid_argument(
          fmt::format("cannot allocate static-cache tensor with dtype {}", element_type_name(type)));
  }
}

// Makes two buffers per layer, key then value, each shaped like the session's declared input with
// dimension 0 replaced by `rows`. For example, a declared [-1, 1024, 512] with rows 1 becomes [1,
// 1024, 512]. The alternate stays null until the handle-swap form needs it.
OrtResult<std::vector<StaticCacheBuffer>> build_static_cache_buffers(int64_t rows,
                                                                     std::span<const StaticCacheLayer> layers) {
  if (rows < 1) return invalid_argument(fmt::format("batch_size must be positive, got {}", rows));
  std::vector<StaticCacheBuffer> buffers;
  buffers.reserve(layers.size() * 2);
  for (const StaticCacheLayer& layer : layers) {
    // Pointers into `layer` pair each cache input with its updated output name;
    // bind_static_cache_run later matches outputs to buffers through that pairing.
    for (auto [input, output] : {std::pair{&layer.key_input, &layer.updated_key_name},
                                 std::pair{&layer.value_input, &layer.updated_value_name}}) {
      Shape shape = input->dims;
      shape[0] = rows;
      auto tensor = allocate_static_cache_tensor(shape, input->element_type);
      if (!tensor) return fail(tensor.error());
      buffers.push_back(
          StaticCacheBuffer{input->name, *output, std::make_shared<OrtTensor>(std::move(*tensor)), nullptr});
    }
  }
  return buffers;
}

// Buffers that already have an alternate are skipped, so calling again after a failure part-way
// through allocates only the rest. Each alternate copies the current tensor's shape and type but
// starts zeroed.
OrtResult<void> ensure_static_cache_alternates(std::vector<StaticCacheBuffer>& buffers) {
  for (StaticCacheBuffer& b : buffers) {
    if (b.alternate) continue;
    auto alt = allocate_static_cache_tensor(b.tensor->shape(), b.tensor->element_type());
    if (!alt) return fail(alt.error());
    b.alternate = std::make_shared<OrtTensor>(std::move(*alt));
  }
  return {};
}

// The clear comes first so bindings from a previous run, which may point at the other buffer set,
// never linger. Inputs are bound in the session's order: the four step names take the prepared
// tensors, and every other input must match a cache buffer's input name or the run is refused.
OrtResult<void> bind_static_cache_run(IoBinding& binding, const OnnxSession& session,
                                      const StaticCacheStepInputs& inputs,
                                      const std::vector<StaticCacheBuffer>& buffers, bool handle_swap,
                                      const MemoryInfo& host) {
  if (auto ok = binding.clear(); !ok) return ok;
  for (const std::string& name : session.input_names()) {
    const OrtTensor* tensor = nullptr;
    if (name == "input_ids") {
      tensor = inputs.input_ids;
    } else if (name == "position_ids") {
      if (inputs.position_ids == nullptr) return invalid_argument("model requires position_ids but none were prepared");
      tensor = inputs.position_ids;
    } else if (name == "write_indices") {
      tensor = inputs.write_indices;
    } else if (name == "nonpad_kv_seqlen") {
      tensor = inputs.nonpad_kv_seqlen;
    } else {
      auto it = std::find_if(buffers.begin(), buffers.end(),
                             [&](const StaticCacheBuffer& b) { return b.input_name == name; });
      if (it == buffers.end()) return invalid_argument(fmt::format("unsupported static-cache input '{}'", name));
      tensor = it->tensor.get();
    }
    // The tensor is dereferenced without a null check, so callers must set input_ids,
    // write_indices and nonpad_kv_seqlen in the step inputs.
    if (auto ok = binding.bind_input(name, *tensor); !ok) return ok;
  }
  for (const std::string& name : session.output_names()) {
    auto it = std::find_if(buffers.begin(), buffers.end(),
                           [&](const StaticCacheBuffer& b) { return b.output_name == name; });
    // Outputs that are not cache updates, such as logits, are bound for the runtime to place in
    // host memory; extract_static_logits reads them afterwards.
    if (it == buffers.end()) {
      if (auto ok = binding.bind_output_to_device(name, host); !ok) return ok;
      continue;
    }
    const OrtTensor* target = it->tensor.get();
    // In place, the output target is the very tensor bound as the input. In the handle-swap form
    // it is the alternate, which swap_static_cache_buffers then turns into the next run's input.
    if (handle_swap) {
      if (!it->alternate) return invalid_argument(fmt::format("missing static-cache alternate buffer for '{}'", name));
      target = it->alternate.get();
    }
    if (auto ok = binding.bind_output(name, *target); !ok) return ok;
  }
  return {};
}

// Every buffer is checked before any swap, so a missing alternate leaves the whole set unswapped
// rather than half of it.
OrtResult<void> swap_static_cache_buffers(std::vector<StaticCacheBuffer>& buffers) {
  for (const StaticCacheBuffer& b : buffers) {
    if (!b.alternate) {
      return invalid_argument(fmt::format("missing static-cache alternate buffer for '{}'", b.output_name));
    }
  }
  for (StaticCacheBuffer& b : buffers) std::swap(b.tensor, b.alternate);
  return {};
}

// The handles of every cache tensor in both sets go to bound_output_values, and an empty entry
// under a logits name is reported as aliasing a KV buffer. Outputs are matched to names by
// position, and the first name containing "logits" wins.
OrtResult<OrtTensor> extract_static_logits(IoBinding& binding, const OnnxSession& session,
                                           const std::vector<StaticCacheBuffer>& buffers) {
  std::vector<OrtValue*> handles;
  handles.reserve(buffers.size() * 2);
  for (const StaticCacheBuffer& b : buffers) {
    handles.push_back(b.tensor->value());
    if (b.alternate) handles.push_back(b.alternate->value());
  }
  auto values = binding.bound_output_values(handles);
  if (!values) return fail(values.error());
  const std::vector<std::string>& names = session.output_names();
  for (size_t i = 0; i < values->size() && i < names.size(); ++i) {
    if (!name_contains_logits(names[i])) continue;
    if (!(*values)[i]) return invalid_argument("logits unexpectedly aliased a KV buffer");
    return std::move(*(*values)[i]);
  }
  return invalid_argument("model did not produce logits");
}

// A negative (dynamic) dim is refused along with out-of-range indices, before any offset
// arithmetic uses them.
OrtResult<std::vector<float>> logits_row_f32(const OrtTensor& logits, size_t row, size_t seq) {
  const Shape& shape = logits.shape();
  if (logits.element_type() != ElementType::Float32 || shape.size() != 3) {
    return invalid_argument(fmt::format("expected Float32 logits [B, S, V], got {} {}",
                                        element_type_name(logits.element_type()), base::int_list(shape)));
  }
  if (shape[0] < 0 || shape[1] < 0 || shape[2] < 0 || row >= static_cast<uint64_t>(shape[0]) ||
      seq >= static_cast<uint64_t>(shape[1])) {
    return invalid_argument(
        fmt::format("logits row/seq ({}, {}) out of range for shape {}", row, seq, base::int_list(shape)));
  }
  // Only the one row is copied: batched logits hold a row per sequence.
  if (auto host = logits.require_host_memory("logits_row_f32"); !host) return fail(host.error());
  auto data = logits.data_ptr();
  if (!data) return fail(data.error());
  size_t vocab = static_cast<size_t>(shape[2]);
  // Row-major [B, S, V] offset: for shape [2, 4, 100], row 1 and seq 2 start at (1*4 + 2)*100 =
  // 600, and the next 100 floats are copied.
  size_t begin = (row * static_cast<size_t>(shape[1]) + seq) * vocab;
  const float* first = static_cast<const float*>(*data) + begin;
  return std::vector<float>(first, first + vocab);
}

// ---- StaticCacheDecoder ----

StaticCacheDecoder::StaticCacheDecoder(const OnnxSession& session, std::unique_ptr<IoBinding> binding, MemoryInfo host,
                                       std::vector<StaticCacheBuffer> buffers, StaticCacheInfo layout, size_t batch)
    : session_(&session),
      binding_(std::move(binding)),
      host_(std::move(host)),
      buffers_(std::move(buffers)),
      layout_(layout),
      batch_(batch) {}

// Moving a vector of shared_ptr leaves each tensor where it is on the heap, so whatever the moved
// binding refers to stays valid in the new decoder.
StaticCacheDecoder::StaticCacheDecoder(StaticCacheDecoder&&) noexcept = default;
StaticCacheDecoder& StaticCacheDecoder::operator=(StaticCacheDecoder&&) noexcept = default;
// The binding goes before the buffers it refers to.
StaticCacheDecoder::~StaticCacheDecoder() { binding_.reset(); }

// Unlike probing, a graph with no static-cache layout is an error here. batch is validated by
// build_static_cache_buffers (it must be at least 1) before it is cast to size_t.
OrtResult<StaticCacheDecoder> StaticCacheDecoder::create(const OnnxSession& session, int64_t batch) {
  auto layout = discover_static_cache_layout(session);
  if (!layout) return fail(layout.error());
  if (!*layout) return invalid_argument("model does not expose static-cache key_cache/write_indices inputs");
  auto buffers = build_static_cache_buffers(batch, (*layout)->layers);
  if (!buffers) return fail(buffers.error());
  auto binding = IoBinding::create(session);
  if (!binding) return fail(binding.error());
  auto host = MemoryInfo::cpu();
  if (!host) return fail(host.error());
  return StaticCacheDecoder(session, std::make_unique<IoBinding>(std::move(*binding)), std::move(*host),
                            std::move(*buffers), (*layout)->info, static_cast<size_t>(batch));
}

// One session run that writes `count` positions per row starting at `start`, with ids laid out
// row-major as [rows, steps]. Every row gets the same write index and valid length. For example,
// after a 5-token prefill a step has start 5 and count 1, so write_indices is 5 and
// nonpad_kv_seqlen is 6 for each row.
OrtResult<void> StaticCacheDecoder::attempt(std::span<const int64_t> input_ids, std::span<const int64_t> position_ids,
                                            size_t start, size_t count) {
  const int64_t rows = static_cast<int64_t>(batch_);
  const int64_t steps = static_cast<int64_t>(count);
  auto ids = OrtTensor::from_i64_slice(input_ids, std::array{rows, steps});
  if (!ids) return fail(ids.error());
  std::optional<OrtTensor> positions;
  if (layout_.has_position_ids) {
    if (position_ids.size() != input_ids.size()) {
      return invalid_argument("position_ids length must match input_ids length");
    }
    auto p = OrtTensor::from_i64_slice(position_ids, std::array{rows, steps});
    if (!p) return fail(p.error());
    positions.emplace(std::move(*p));
  }
  auto write = OrtTensor::from_i64_vec(std::vector<int64_t>(batch_, static_cast<int64_t>(start)), std::array{rows});
  if (!write) return fail(write.error());
  auto valid =
      OrtTensor::from_i64_vec(std::vector<int64_t>(batch_, static_cast<int64_t>(start + count)), std::array{rows});
  if (!valid) return fail(valid.error());
  StaticCacheStepInputs step{&*ids, positions ? &*positions : nullptr, &*write, &*valid};
  if (auto ok = bind_static_cache_run(*binding_, *session_, step, buffers_, alternates_ready_, host_); !ok) return ok;
  if (auto ok = session_->run_with_binding(*binding_); !ok) return ok;
  // After a handle-swap run the fresh cache sits in the alternates; swapping makes it the input of
  // the next run.
  if (alternates_ready_) return swap_static_cache_buffers(buffers_);
  return {};
}

// The capacity check comes first: with max_len 1024, start 1020 and count 8, the write would end
// at 1028 and is refused. A failure in the in-place form causes a one-time switch in which
// alternates are allocated, the flag is set and the same run is retried. Once in the handle-swap
// form, failures are returned directly, and the flag stays set even if the retry fails.
OrtResult<void> StaticCacheDecoder::run(std::span<const int64_t> input_ids, std::span<const int64_t> position_ids,
                                        size_t start, size_t count) {
  if (layout_.max_len < start + count) {
    return invalid_argument(
        fmt::format("static-cache write {}..{} exceeds capacity {}", start, start + count, layout_.max_len));
  }
  auto first = attempt(input_ids, position_ids, start, count);
  if (!first) {
    if (alternates_ready_) return fail(first.error());
    if (auto ok = ensure_static_cache_alternates(buffers_); !ok) return fail(ok.error());
    alternates_ready_ = true;
    auto second = attempt(input_ids, position_ids, start, count);
    if (!second) {
      return invalid_argument(
          fmt::format("static-cache in-place alias run failed ({}); handle-swap fallback also failed ({})",
                      first.error().to_string(), second.error().to_string()));
    }
  }
  return {};
}

// Exactly one id per row is required, and the write lands at the current position.
OrtResult<OrtTensor> StaticCacheDecoder::step(std::span<const int64_t> input_ids,
                                              std::span<const int64_t> position_ids) {
  if (input_ids.size() != batch_) {
    return invalid_argument(
        fmt::format("static-cache step expects {} token ids, got {}", batch_, input_ids.size()));
  }
  // Refused before anything is built, so a wrong call leaves the run form alone.
  if (layout_.has_position_ids && position_ids.size() != input_ids.size()) {
    return invalid_argument("position_ids length must match input_ids length");
  }
  if (auto ok = run(input_ids, position_ids, position_, 1); !ok) return fail(ok.error());
  // The step counts once the cache is written, even if no logits come back.
  ++position_;
  return extract_static_logits(*binding_, *session_, buffers_);
}

// Always writes from position 0, so it restarts the sequence without clearing the buffers. Older
// contents past the new length remain, and the run's nonpad_kv_seqlen of `steps` marks how many
// positions are valid. For example, 6 ids with batch 2 give 3 steps and leave the position at 3.
OrtResult<OrtTensor> StaticCacheDecoder::prefill(std::span<const int64_t> input_ids,
                                                 std::span<const int64_t> position_ids) {
  if (input_ids.empty() || batch_ == 0 || input_ids.size() % batch_ != 0) {
    return invalid_argument(
        fmt::format("input_ids length {} is not a non-empty multiple of batch {}", input_ids.size(), batch_));
  }
  if (layout_.has_position_ids && position_ids.size() != input_ids.size()) {
    return invalid_argument("position_ids length must match input_ids length");
  }
  size_t steps = input_ids.size() / batch_;
  if (auto ok = run(input_ids, position_ids, 0, steps); !ok) return fail(ok.error());
  position_ = steps;
  return extract_static_logits(*binding_, *session_, buffers_);
}

// Rewinding to the current length is allowed and moving forward is refused; the next step then
// writes from the new position.
OrtResult<void> StaticCacheDecoder::rewind(size_t length) {
  if (length > position_) {
    return invalid_argument(fmt::format("cannot rewind static cache from {} to larger length {}", position_, length));
  }
  position_ = length;
  return {};
}

}  // namespace sabrel::ort
