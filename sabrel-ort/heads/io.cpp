/*
 * Shared plumbing for draft heads: port name matching that ignores ASCII case and a dotted prefix,
 * and pairing of past and present KV ports by their stripped key. It also derives KV dimensions,
 * builds and binds the mask, position and empty past tensors, and runs a bound session into CPU
 * outputs. The per-head KV cache binds its tensors here and rewinds them by shape views.
 * Eagle3Head::step uses these in order: its own inputs, bind_mask_and_positions,
 * HeadKvCache::bind_past, run_head, head_last_row on the outputs it needs, then replace on the
 * cache.
 */
#include "sabrel-ort/heads/io.h"

#include <fmt/format.h>

#include "sabrel-ort/decode/kv.h"

#include <limits>

#include "lib/base/display.h"
#include "sabrel-ort/binding/memory.h"

namespace sabrel::ort {

namespace {


bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

}  // namespace

bool head_io_name_matches(std::string_view name, std::string_view wanted) {
  const std::string lower = ascii_lower(name);
  if (lower == wanted) return true;
  // The '.' check lets "model.inputs_embeds" match while "xinputs_embeds" does not; `wanted` is
  // compared as given, so it must already be lowercase.
  return lower.size() > wanted.size() && lower.ends_with(wanted) && lower[lower.size() - wanted.size() - 1] == '.';
}

const IoTensorInfo* find_head_io(std::span<const IoTensorInfo> ports, std::string_view wanted) {
  for (const IoTensorInfo& p : ports)
    if (head_io_name_matches(p.name, wanted)) return &p;
  return nullptr;
}

std::optional<std::string> head_kv_key(std::string_view name) {
  std::string lower = ascii_lower(name);
  struct Prefix {
    std::string_view text;
    size_t min_len;
  };
  // The prefixes are tried in order and the rest of the lowercased name is the key, so
  // "Past_Key_Values.0.Key" gives "0.key".
  for (const Prefix& p : {Prefix{"past_key_values.", 16}, Prefix{"present_key_values.", 19}, Prefix{"past.", 0},
                          Prefix{"present.", 0}}) {
    if (lower.size() >= p.min_len && lower.starts_with(p.text)) return lower.substr(p.text.size());
  }
  return std::nullopt;
}

OrtResult<std::vector<HeadKvPair>> pair_head_kv(const OnnxSession& session, std::string_view who) {
  std::vector<HeadKvPair> pairs;
  for (const IoTensorInfo& out : session.outputs()) {
    const std::string lower = ascii_lower(out.name);
    // An output counts as a present KV port only if its lowercased name contains "present" and
    // either "key" or "value"; one whose key matches no past input is skipped, not reported.
    if (!contains(lower, "present") || !(contains(lower, "key") || contains(lower, "value"))) continue;
    const std::optional<std::string> key = head_kv_key(out.name);
    if (!key) continue;
    const IoTensorInfo* past = nullptr;
    for (const IoTensorInfo& in : session.inputs()) {
      // The first input with an equal stripped key is taken: "present.0.value" pairs with
      // "past_key_values.0.value" because both give "0.value".
      if (head_kv_key(in.name) == key) {
        past = &in;
        break;
      }
    }
    if (!past) continue;
    if (past->element_type != ElementType::Float32 && past->element_type != ElementType::Float16)
      return invalid_argument(fmt::format("{} KV input '{}' must be Float32 or Float16, got {}", who, past->name,
                                          element_type_name(past->element_type)));
    // A rank of at least 3 keeps sequence_axis = rank - 2 off the batch axis; rank 4 gives axis 2.
    if (past->dims.size() < 3)
      return invalid_argument(
          fmt::format("{} KV input '{}' has unsupported shape {}", who, past->name, base::int_list(past->dims)));
    pairs.push_back(HeadKvPair{past->name, out.name, past->name, past->dims, past->element_type, past->dims.size() - 2});
  }
  return pairs;
}

HeadKvDims head_kv_dims(std::span<const HeadKvPair> pairs) {
  HeadKvDims dims;
  if (pairs.empty()) return dims;
  const Shape& s = pairs.front().shape;
  // Dimension 1 is read as the KV head count and the last dimension as the head size, and a
  // non-positive value is raised to 1.
  dims.kv_heads = static_cast<uint64_t>(std::max<int64_t>(s[1], 1));
  dims.head_dim = static_cast<uint64_t>(std::max<int64_t>(s.back(), 1));
  dims.kv_element_type = pairs.front().element_type;
  for (const HeadKvPair& p : pairs)
    if (head_kv_key(p.present_output).value_or("").ends_with("key")) ++dims.num_layers;
  return dims;
}

OrtResult<OrtTensor> head_position_ids(uint64_t batch, uint64_t count, int64_t start) {
  std::vector<int64_t> ids;
  ids.reserve(batch * count);
  for (uint64_t b = 0; b < batch; ++b)
    for (uint64_t i = 0; i < count; ++i) ids.push_back(start + static_cast<int64_t>(i));
  const int64_t shape[] = {static_cast<int64_t>(batch), static_cast<int64_t>(count)};
  return OrtTensor::from_i64_vec(std::move(ids), shape);
}

OrtResult<OrtTensor> head_attention_mask(uint64_t batch, uint64_t total) {
  const int64_t shape[] = {static_cast<int64_t>(batch), static_cast<int64_t>(total)};
  return OrtTensor::from_i64_vec(std::vector<int64_t>(batch * total, 1), shape);
}

OrtResult<void> bind_mask_and_positions(IoBinding& binding, const std::optional<std::string>& mask_input,
                                        const std::optional<std::string>& positions_input, uint64_t batch,
                                        uint64_t mask_len, uint64_t count, int64_t start,
                                        std::vector<OrtTensor>& keep) {
  if (mask_input) {
    auto mask = head_attention_mask(batch, mask_len);
    if (!mask) return fail(mask.error());
    // The tensor is moved into `keep` before binding, so the bound object is the one that outlives
    // this function.
    keep.push_back(std::move(*mask));
    if (auto r = binding.bind_input(*mask_input, keep.back()); !r) return r;
  }
  if (positions_input) {
    auto positions = head_position_ids(batch, count, start);
    if (!positions) return fail(positions.error());
    keep.push_back(std::move(*positions));
    if (auto r = binding.bind_input(*positions_input, keep.back()); !r) return r;
  }
  return {};
}

OrtResult<void> HeadKvCache::bind_past(IoBinding& binding, std::span<const HeadKvPair> pairs, bool stateless,
                                       std::string_view who, std::vector<OrtTensor>& tensors) const {
  for (const HeadKvPair& pair : pairs) {
    // An empty past is bound instead when the head is stateless, when nothing is cached yet, or
    // when this pair is missing from the cache.
    if (!stateless && !cache_.empty()) {
      if (auto it = cache_.find(pair.past_input); it != cache_.end()) {
        if (auto r = binding.bind_input(pair.past_input, *it->second); !r) return r;
        continue;
      }
    }
    Shape shape = pair.shape;
    // Batch becomes 1 and sequence 0, so declared dims [d0, 8, d2, 64] with axis 2 become [1, 8,
    // 0, 64]; any other dimension below 1 cannot be sized, and the call fails.
    shape[0] = 1;
    shape[pair.sequence_axis] = 0;
    for (size_t d = 0; d < shape.size(); ++d) {
      if (d == 0 || d == pair.sequence_axis) continue;
      if (shape[d] < 1)
        return invalid_argument(
            fmt::format("cannot infer static dimension {} for empty {} KV input '{}'", d, who, pair.label));
    }
    auto empty = OrtTensor::allocate_cpu(shape, pair.element_type);
    if (!empty) return fail(empty.error());
    // `tensors` is the caller's keep vector, which holds the empty tensor alive until the run.
    tensors.push_back(std::move(*empty));
    if (auto r = binding.bind_input(pair.past_input, tensors.back()); !r) return r;
  }
  return {};
}

OrtResult<void> HeadKvCache::rewind(std::span<const HeadKvPair> pairs, uint64_t new_len, bool stateless,
                                    std::string_view who) {
  // A rewind can only shorten the cache; a new_len equal to the current length rebuilds views of
  // the same size.
  if (new_len > past_len_)
    return invalid_argument(
        fmt::format("cannot rewind {} cache from {} to larger length {}", who, past_len_, new_len));
  // With stateless KV only the length is recorded, and no tensors are touched.
  if (stateless) {
    past_len_ = new_len;
    return {};
  }
  // Rewinding to 0 clears everything rather than making zero-length views.
  if (new_len == 0) {
    reset();
    return {};
  }
  // The views go into a separate map that replaces the cache only after every pair succeeds, so
  // any earlier return leaves the cache as it was.
  std::map<std::string, std::shared_ptr<OrtTensor>, std::less<>> views;
  for (const HeadKvPair& pair : pairs) {
    auto it = cache_.find(pair.past_input);
    if (it == cache_.end()) return invalid_argument(fmt::format("missing {} KV tensor '{}'", who, pair.past_input));
    if (new_len > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
      return invalid_argument("rewind length exceeds i64");
    Shape shape = it->second->shape();
    // The sequence axis is rank - 2 of the cached tensor, so [1, 8, 12, 64] rewound to 10 gives a
    // view of shape [1, 8, 10, 64].
    const size_t axis = shape.size() >= 2 ? shape.size() - 2 : 0;
    shape[axis] = static_cast<int64_t>(new_len);
    for (size_t d = 0; d < axis; ++d)
      if (shape[d] != 1) return invalid_argument(fmt::format("{} KV rewind requires a leading batch of 1", who));
    // The view holds the cached tensor's shared_ptr, so the original data stays alive after the
    // map is replaced.
    auto view = OrtTensor::alias(it->second, shape);
    if (!view) return fail(view.error());
    views.emplace(pair.past_input, std::make_shared<OrtTensor>(std::move(*view)));
  }
  cache_ = std::move(views);
  past_len_ = new_len;
  return {};
}

OrtResult<std::vector<float>> head_last_row(const OrtTensor& output, uint64_t width, std::string_view who,
                                            bool widen) {
  auto values = widen ? output.widen_to_f32() : output.to_f32_vec();
  if (!values) return fail(values.error());
  const uint64_t n = values->size();
  // A zero width with no data is an empty row; otherwise 96000 values with width 32000 return
  // values 64000 through 95999.
  if (width == 0 && n == 0) return std::vector<float>();
  if (width == 0 || n < width || n % width != 0)
    return invalid_argument(fmt::format("{} output length {} is not a positive multiple of width {}", who, n, width));
  return std::vector<float>(values->end() - static_cast<std::ptrdiff_t>(width), values->end());
}

OrtResult<std::vector<OrtTensor>> run_head(const OnnxSession& session, IoBinding& binding) {
  auto cpu = MemoryInfo::cpu();
  if (!cpu) return fail(cpu.error());
  // Outputs are bound in the session's output order, which is why callers can label the returned
  // tensors by output_names().
  for (const std::string& name : session.output_names())
    if (auto r = binding.bind_output_to_device(name, *cpu); !r) return fail(r.error());
  if (auto r = session.run_with_binding(binding); !r) return fail(r.error());
  return binding.take_outputs();
}

}  // namespace sabrel::ort
