/*
 * The shared-buffer batched decoder: `create` checks the graph's ports, and
 * `allocate_shared_buffers` makes one full-capacity buffer per past input. Every step then goes
 * through `run_shared_buffer_batch`, which builds input_ids, a per-row attention mask and optional
 * positions, binds each buffer as both its pair's past input and present output, runs the session
 * and returns Float32 logits for the rows it computed. `step` pads those logits with zero rows to
 * the full batch; `step_active` scatters its inputs into row order first and gathers the active
 * rows' logits afterwards. Row lengths change only once a run has succeeded.
 */
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

#include "lib/base/display.h"
#include "sabrel-ort/binding/io_binding.h"
#include "sabrel-ort/binding/profile.h"
#include "sabrel-ort/binding/session.h"
#include "sabrel-ort/decode/batched.h"

namespace sabrel::ort {
namespace {

// Upper bound for sizes that become int64 tensor dimensions.
constexpr uint64_t kMaxI64 = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());

// The lower-cased name is `base` or ends with "." followed by `base`.
bool names_port(std::string_view lowered, std::string_view base) {
  // With base "position_ids", both "position_ids" and "model.position_ids" match, but
  // "my_position_ids" does not. The size test comes first so that the index of the dot is in
  // range.
  if (lowered == base) return true;
  return lowered.size() > base.size() && lowered.ends_with(base) && lowered[lowered.size() - base.size() - 1] == '.';
}

// Every wrapped failure becomes an invalid-argument error whatever the cause's kind, with the
// message "what: cause".
OrtError wrapped(std::string_view what, const OrtError& cause) {
  return OrtError::invalid_argument(fmt::format("{}: {}", what, cause.to_string()));
}

}  // namespace

BatchedSharedBufferDecoder::BatchedSharedBufferDecoder(const OnnxSession& session, std::unique_ptr<IoBinding> binding,
                                                       MemoryInfo host, std::vector<KvIoPair> pairs, size_t batch_size,
                                                       size_t max_len, bool has_position_ids)
    : BatchedRows(batch_size),
      pairs_(std::move(pairs)),
      host_(std::move(host)),
      binding_(std::move(binding)),
      session_(&session),
      max_len_(max_len),
      has_position_ids_(has_position_ids) {}

// Releasing the binding in the body drops it before any member is destroyed, so it no longer
// refers to the KV buffers when they, and then their allocator, go.
BatchedSharedBufferDecoder::~BatchedSharedBufferDecoder() { binding_.reset(); }

// Accepts only a positive batch, a non-zero capacity, and a graph with at least one past/present
// pair and an attention_mask input; the mask is the only thing here that tells rows of different
// lengths apart. A position_ids input is optional and only remembered. The buffers are made last,
// and a failure there drops the half-built decoder.
OrtResult<std::unique_ptr<BatchedSharedBufferDecoder>> BatchedSharedBufferDecoder::create(const OnnxSession& session,
                                                                                          int64_t batch_size,
                                                                                          size_t max_len) {
  if (batch_size < 0) return invalid_argument(fmt::format("batch_size must be positive, got {}", batch_size));
  if (batch_size == 0) return invalid_argument("batch_size must be positive");
  if (max_len == 0) return invalid_argument("shared-buffer batch requires max_len > 0");
  auto pairs = discover_kv_inputs(session);
  if (!pairs) return fail(pairs.error());
  if (pairs->empty()) return invalid_argument("model exposes no past/present KV pairs for shared-buffer batching");
  bool positions = false;
  bool mask = false;
  for (const std::string& name : session.input_names()) {
    const std::string lowered = ascii_lower(name);
    positions = positions || names_port(lowered, "position_ids");
    mask = mask || names_port(lowered, "attention_mask");
  }
  if (!mask) {
    return invalid_argument(
        "shared-buffer batching requires an attention_mask input to signal per-row sequence lengths");
  }
  auto binding = IoBinding::create(session);
  if (!binding) return fail(binding.error());
  auto host = MemoryInfo::cpu();
  if (!host) return fail(host.error());
  std::unique_ptr<BatchedSharedBufferDecoder> decoder(new BatchedSharedBufferDecoder(
      session, std::make_unique<IoBinding>(std::move(*binding)), std::move(*host), std::move(*pairs),
      static_cast<size_t>(batch_size), max_len, positions));
  if (auto ok = decoder->allocate_shared_buffers(); !ok) return fail(ok.error());
  return decoder;
}

// Uses the session's device allocator when it has one and the default CPU allocator otherwise.
// `kv_allocator_` is kept only in the device case, and later runs take its presence to mean the
// buffers are in device memory. Each buffer takes the pair's shape with the batch on axis 0 and
// `max_len_` on the sequence axis: dims [-1, 8, -1, 64] with sequence axis 2, batch 4 and max_len
// 128 give [4, 8, 128, 64]. Any other unknown dimension is an error.
OrtResult<void> BatchedSharedBufferDecoder::allocate_shared_buffers() {
  if (batch_size() > kMaxI64) return invalid_argument("batch_size exceeds i64");
  if (max_len_ > kMaxI64) return invalid_argument("max_len exceeds i64");
  auto device = session_->device_kv_allocator();
  if (!device) return fail(device.error());
  std::optional<DeviceAllocator> cpu;
  if (!*device) {
    auto c = DeviceAllocator::cpu_default();
    if (!c) return fail(c.error());
    cpu.emplace(std::move(*c));
  }
  const DeviceAllocator& allocator = *device ? **device : *cpu;
  std::vector<std::pair<std::string, std::shared_ptr<OrtTensor>>> buffers;
  for (const KvIoPair& pair : pairs_) {
    Shape dims = pair.dims;
    dims[0] = static_cast<int64_t>(batch_size());
    for (size_t axis = 1; axis < dims.size(); ++axis) {
      if (axis == pair.seq_axis) {
        dims[axis] = static_cast<int64_t>(max_len_);
      } else if (dims[axis] < 0) {
        return invalid_argument(
            fmt::format("cannot infer shared-buffer static dimension {} for '{}'", axis, pair.past_name));
      }
    }
    auto tensor = OrtTensor::allocate(dims, pair.dtype, allocator);
    if (!tensor) return fail(tensor.error());
    // Host buffers start zeroed, so no row ever holds stray values beyond
    // what steps wrote (the mask keeps them out of attention either way).
    if (!*device && tensor->element_count() > 0) {
      auto data = tensor->data_ptr();
      if (!data) return fail(data.error());
      std::memset(*data, 0, tensor->element_count() * element_size(pair.dtype));
    }
    // Held through a shared pointer so the views bound for a partial run can keep the buffer
    // alive. A later pair with the same past name replaces the earlier buffer, leaving one entry
    // per name.
    auto shared = std::make_shared<OrtTensor>(std::move(*tensor));
    auto same = std::find_if(buffers.begin(), buffers.end(), [&](const auto& e) { return e.first == pair.past_name; });
    if (same != buffers.end()) {
      same->second = std::move(shared);
    } else {
      buffers.emplace_back(pair.past_name, std::move(shared));
    }
  }
  // The member list is replaced only after every buffer was made, so a failure leaves it as it
  // was.
  kv_tensors_ = std::move(buffers);
  if (*device) kv_allocator_.emplace(std::move(**device));
  return {};
}

const OrtTensor* BatchedSharedBufferDecoder::kv_tensor(std::string_view past_name) const {
  for (const auto& [name, tensor] : kv_tensors_) {
    if (name == past_name) return tensor.get();
  }
  return nullptr;
}

std::vector<size_t> BatchedSharedBufferDecoder::active_rows() const {
  std::vector<size_t> rows;
  rows.reserve(batch_size());
  for (size_t row = 0; row < batch_size(); ++row) {
    if (active_[row]) rows.push_back(row);
  }
  return rows;
}

OrtResult<void> BatchedSharedBufferDecoder::reset_row(size_t row) {
  if (auto ok = check_row(row); !ok) return ok;
  row_lens_[row] = 0;
  active_[row] = true;
  return {};
}

// The run may compute fewer rows than the batch, and then its Float32 logits [n, S, V] are copied
// and padded with zero rows. Example: batch 4 with row 1 the last active one gives [2, 1, V],
// returned as [4, 1, V] with rows 2 and 3 zero. Logits that are not rank 3, or that already cover
// the batch, pass through unchanged.
OrtResult<OrtTensor> BatchedSharedBufferDecoder::step(std::span<const int64_t> input_ids,
                                                      std::span<const int64_t> position_ids,
                                                      std::span<const uint8_t> advance_rows) {
  auto advancing = advancing_rows(advance_rows);
  if (!advancing) return fail(advancing.error());
  auto logits = run_shared_buffer_batch(input_ids, position_ids, *advancing);
  if (!logits) return logits;
  const Shape& shape = logits->shape();
  if (shape.size() != 3 || shape[0] == static_cast<int64_t>(batch_size())) return logits;
  // Rows past the computed ones get zero logits.
  auto values = logits->to_f32_vec();
  if (!values) return fail(values.error());
  values->resize(batch_size() * static_cast<size_t>(shape[1]) * static_cast<size_t>(shape[2]), 0.0f);
  return OrtTensor::from_f32_vec(std::move(*values),
                                 std::array{static_cast<int64_t>(batch_size()), shape[1], shape[2]});
}

OrtResult<OrtTensor> BatchedSharedBufferDecoder::step_active(std::span<const int64_t> input_ids,
                                                             std::span<const int64_t> position_ids) {
  const std::vector<size_t> rows = active_rows();
  const size_t k = rows.size();
  if (k == 0) return invalid_argument("active-only shared-buffer step requires at least one active row");
  if (input_ids.size() != k) {
    return invalid_argument(
        fmt::format("next_token_ids length {} does not match active batch {}", input_ids.size(), k));
  }
  // Spreads the active rows' inputs into full-batch lists in row order, where inactive rows keep
  // token 0, position 0 and no advance. Because these lists always have `batch_size` entries, the
  // run takes its positions from them and not from the row lengths.
  std::vector<int64_t> ids(batch_size(), 0);
  std::vector<int64_t> positions(batch_size(), 0);
  std::vector<uint8_t> advancing(batch_size(), 0);
  for (size_t j = 0; j < k; ++j) {
    const size_t row = rows[j];
    ids[row] = input_ids[j];
    if (has_position_ids_ && j < position_ids.size()) positions[row] = position_ids[j];
    advancing[row] = 1;
  }
  auto logits = run_shared_buffer_batch(ids, positions, advancing);
  if (!logits) return logits;
  const Shape& shape = logits->shape();
  if (logits->element_type() != ElementType::Float32 || shape.size() != 3) {
    return invalid_argument(fmt::format("expected Float32 logits [B, S, V], got {} {}",
                                        element_type_name(logits->element_type()), base::int_list(shape)));
  }
  if (k == batch_size()) return logits;  // every row active: already in row order
  auto values = logits->to_f32_vec();
  if (!values) return fail(values.error());
  const size_t per_row = static_cast<size_t>(shape[1]) * static_cast<size_t>(shape[2]);
  // Example: batch 4 with rows 0 and 2 active runs 3 rows as [3, 1, V], and this gathers rows 0
  // and 2 into [2, 1, V] in `active_rows` order.
  std::vector<float> gathered;
  gathered.reserve(k * per_row);
  for (size_t row : rows) {
    if (row >= static_cast<size_t>(shape[0])) {
      return invalid_argument(fmt::format("gather row {} out of range for batch {}", row, shape[0]));
    }
    const auto from = values->begin() + static_cast<ptrdiff_t>(row * per_row);
    gathered.insert(gathered.end(), from, from + static_cast<ptrdiff_t>(per_row));
  }
  return OrtTensor::from_f32_vec(std::move(gathered), std::array{static_cast<int64_t>(k), shape[1], shape[2]});
}

OrtResult<OrtTensor> BatchedSharedBufferDecoder::run_shared_buffer_batch(std::span<const int64_t> input_ids,
                                                                         std::span<const int64_t> position_ids,
                                                                         std::span<const uint8_t> advancing) {
  const size_t b = batch_size();
  if (input_ids.size() != b) {
    return invalid_argument(fmt::format("next_token_ids length {} does not match batch {}", input_ids.size(), b));
  }
  // The mask is as wide as the longest active row plus the new token, and at least 1; active
  // lengths 3 and 7 give width 8. Every active row is checked against capacity whether it advances
  // or not, so one already holding `max_len_` tokens fails the step.
  size_t width = 1;
  for (size_t row = 0; row < b; ++row) {
    if (!active_[row]) continue;
    if (row_lens_[row] + 1 > max_len_) {
      return invalid_argument(
          fmt::format("row {} shared-buffer write at {} exceeds capacity {}", row, row_lens_[row], max_len_));
    }
    width = std::max(width, row_lens_[row] + 1);
  }
  if (width > kMaxI64) return invalid_argument("mask width exceeds i64");
  // With host buffers the run covers the rows up to the last active one
  // (views of the buffers' leading rows); the rows after it are inactive and
  // nothing they hold is read again.
  size_t n = b;
  if (!kv_allocator_) {
    size_t last = 0;
    for (size_t row = 0; row < b; ++row) {
      if (active_[row]) last = row + 1;
    }
    if (last > 0) n = last;
  }
  const int64_t n64 = static_cast<int64_t>(n);
  const int64_t w64 = static_cast<int64_t>(width);

  auto ids = OrtTensor::from_i64_slice(input_ids.first(n), std::array{n64, int64_t{1}});
  if (!ids) return std::unexpected(wrapped("build input_ids value", ids.error()));
  // Each row's mask is ones over its length plus the new token, then zeros: width 8 and length 3
  // give [1, 1, 1, 1, 0, 0, 0, 0]. An inactive row gets a single one, for its placeholder token.
  // No row's ones exceed the width, because the width is the largest active length + 1.
  std::vector<int64_t> mask_values(n * width, 0);
  for (size_t row = 0; row < n; ++row) {
    const size_t ones = active_[row] ? row_lens_[row] + 1 : 1;
    std::fill_n(mask_values.begin() + static_cast<ptrdiff_t>(row * width), ones, int64_t{1});
  }
  auto mask = OrtTensor::from_i64_vec(std::move(mask_values), std::array{n64, w64});
  if (!mask) return std::unexpected(wrapped("build attention_mask value", mask.error()));
  std::optional<OrtTensor> positions;
  if (has_position_ids_) {
    // A position list of exactly `batch_size` entries is used as given; any other length falls
    // back to each row's length, which is where its new token lands.
    std::vector<int64_t> values(n);
    for (size_t row = 0; row < n; ++row) {
      values[row] = position_ids.size() == b ? position_ids[row] : static_cast<int64_t>(row_lens_[row]);
    }
    auto p = OrtTensor::from_i64_vec(std::move(values), std::array{n64, int64_t{1}});
    if (!p) return fail(p.error());
    positions.emplace(std::move(*p));
  }
  // The tensors bound for each buffer: the buffer itself, or a view of its first n rows.
  std::vector<std::shared_ptr<OrtTensor>> bound;
  bound.reserve(kv_tensors_.size());
  for (const auto& [name, buffer] : kv_tensors_) {
    if (n == b) {
      bound.push_back(buffer);
      continue;
    }
    // The batch is axis 0, so the first n rows are the leading elements that the alias views.
    Shape shape = buffer->shape();
    shape[0] = n64;
    auto view = OrtTensor::alias(buffer, shape);
    if (!view) return fail(view.error());
    bound.push_back(std::make_shared<OrtTensor>(std::move(*view)));
  }
  auto bound_for = [&](std::string_view past_name) -> const OrtTensor* {
    for (size_t i = 0; i < kv_tensors_.size(); ++i) {
      if (kv_tensors_[i].first == past_name) return bound[i].get();
    }
    return nullptr;
  };

  ProfileScope bind_span = ProfileScope::begin("ort.bind_inputs");
  // Clearing first drops the previous step's bindings, whose views may have had another row count.
  if (auto ok = binding_->clear(); !ok) return fail(ok.error());
  // Inputs are matched by port name. Inputs that match none of the three names are left unbound
  // here; the past inputs are bound in the next loop.
  for (const std::string& name : session_->input_names()) {
    const std::string lowered = ascii_lower(name);
    if (names_port(lowered, "input_ids")) {
      if (auto ok = binding_->bind_input(name, *ids); !ok) {
        return std::unexpected(wrapped(fmt::format("bind input_ids '{}'", name), ok.error()));
      }
    } else if (names_port(lowered, "attention_mask")) {
      if (auto ok = binding_->bind_input(name, *mask); !ok) {
        return std::unexpected(wrapped(fmt::format("bind attention_mask '{}'", name), ok.error()));
      }
    } else if (positions && names_port(lowered, "position_ids")) {
      if (auto ok = binding_->bind_input(name, *positions); !ok) {
        return std::unexpected(wrapped(fmt::format("bind position_ids '{}'", name), ok.error()));
      }
    }
  }
  // The same tensor is bound as past input here and as present output below, so the graph writes
  // the updated cache into the buffer it reads.
  for (const KvIoPair& pair : pairs_) {
    const OrtTensor* buffer = bound_for(pair.past_name);
    if (buffer == nullptr) return invalid_argument(fmt::format("missing shared KV buffer for '{}'", pair.past_name));
    if (auto ok = binding_->bind_input(pair.past_name, *buffer); !ok) {
      return std::unexpected(
          wrapped(fmt::format("bind past '{}' shape {}", pair.past_name, base::int_list(buffer->shape())), ok.error()));
    }
  }
  std::vector<OrtValue*> handles;
  handles.reserve(pairs_.size());
  // Each present output is bound to its pair's buffer, and every other output, logits among them,
  // goes to host memory.
  for (const std::string& name : session_->output_names()) {
    auto pair = std::find_if(pairs_.begin(), pairs_.end(), [&](const KvIoPair& p) { return p.present_name == name; });
    if (pair != pairs_.end()) {
      const OrtTensor* buffer = bound_for(pair->past_name);
      if (buffer == nullptr) {
        return invalid_argument(fmt::format("missing shared KV buffer for '{}'", pair->past_name));
      }
      if (auto ok = binding_->bind_output(name, *buffer); !ok) {
        return std::unexpected(wrapped(fmt::format("bind present '{}'", name), ok.error()));
      }
      handles.push_back(buffer->value());
    } else if (auto ok = binding_->bind_output_to_device(name, host_); !ok) {
      return std::unexpected(wrapped(fmt::format("bind output '{}' to cpu", name), ok.error()));
    }
  }
  bind_span.end();

  {
    ProfileScope run_span = ProfileScope::begin("ort.session_run");
    OrtResult<void> ran;
    if (session_->graph_capture()) {
      // Batched runs are never captured or replayed.
      auto r = session_->run_with_binding_graph(*binding_, -1);
      if (!r) ran = std::unexpected(std::move(r.error().error));
    } else {
      ran = session_->run_with_binding(*binding_);
    }
    if (!ran) {
      return std::unexpected(wrapped(fmt::format("shared-buffer batched run (batch={}, width={})", n, width), ran.error()));
    }
  }

  ProfileScope extract_span = ProfileScope::begin("ort.extract_outputs");
  auto values = binding_->bound_output_values(handles);
  if (!values) return std::unexpected(wrapped("extract batched outputs", values.error()));
  const std::vector<std::string>& names = session_->output_names();
  std::optional<OrtTensor>* logits = nullptr;
  // Takes the first output whose name contains logits. If the runtime gave no value for it, the
  // search still stops there and the call fails.
  for (size_t i = 0; i < values->size() && i < names.size(); ++i) {
    if (!name_contains_logits(names[i])) continue;
    if ((*values)[i]) logits = &(*values)[i];
    break;
  }
  if (logits == nullptr) return invalid_argument("model did not produce logits");
  // Float32 logits are already host data of the runtime's making; others are widened.
  std::optional<OrtTensor> f32;
  if ((*logits)->element_type() == ElementType::Float32) {
    f32 = std::move(**logits);
  } else {
    auto widened = logits_to_f32_tensor(**logits);
    if (!widened) return std::unexpected(wrapped("convert batched logits to f32", widened.error()));
    f32 = std::move(*widened);
  }
  // Lengths advance only here, after every step above has succeeded, so a failing run leaves them
  // unchanged. Each row adds its flag, which is zero for inactive rows and for rows past n.
  for (size_t row = 0; row < b; ++row) row_lens_[row] += advancing[row];
  return std::move(*f32);  // [n, 1, V]
}

}  // namespace sabrel::ort
