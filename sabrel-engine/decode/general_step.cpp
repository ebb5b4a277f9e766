/*
 * Builds and runs one decoder step by sorting every graph input into a role: token ids, attention
 * mask, positions, past KV, loop state, or a caller-supplied extra. Each input is fed either a
 * tensor made for this run or a pointer to one already held, and all the run's outputs are
 * returned. Made tensors are tracked by index while the input loop runs and turned into bound
 * pointers only afterwards. After a successful run the past KV is rebuilt from the outputs named
 * in `kv_names` and trimmed to the sliding window when one is set; then the loop state and the
 * position continuation are replaced. `inputs_without_role` repeats the same sorting order to list
 * the inputs that only extras can satisfy.
 */
#include "sabrel-engine/decode/general_step.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>
#include <optional>

#include "lib/base/display.h"
#include "sabrel-engine/decode/errors.h"
#include "sabrel-engine/decode/tensors.h"
#include "sabrel-ort/decode/kv.h"

namespace sabrel::engine {
namespace {

enum class Role : uint8_t { Tokens, Mask, Positions, Other };

// `lower` is `role`, or ends in "." followed by `role`.
bool is_or_ends_with(std::string_view lower, std::string_view role) {
  if (lower == role) return true;
  // For example "decoder.input_ids" matches the role "input_ids" but "myinput_ids" does not,
  // because the character before the suffix must be a dot.
  return lower.size() > role.size() && lower.ends_with(role) && lower[lower.size() - role.size() - 1] == '.';
}

// With explicit io only the exact declared names get a role, so an undeclared input called
// "attention_mask" falls to Other. Without explicit io, roles come from lower-cased names matched
// by `is_or_ends_with`, with tokens checked first.
Role role_of(const std::string& name, const DecoderIoBindings& io) {
  if (io.explicit_io) {
    if (io.token_input && name == *io.token_input) return Role::Tokens;
    if (io.attention_mask_input && name == *io.attention_mask_input) return Role::Mask;
    if (io.position_input && name == *io.position_input) return Role::Positions;
    return Role::Other;
  }
  const std::string lower = ort::ascii_lower(name);
  // "decoder_input_ids" ends in "input_ids" after an underscore, not a dot, so it needs its own
  // check.
  if (is_or_ends_with(lower, "input_ids") || is_or_ends_with(lower, "decoder_input_ids")) return Role::Tokens;
  if (is_or_ends_with(lower, "attention_mask")) return Role::Mask;
  if (is_or_ends_with(lower, "position_ids")) return Role::Positions;
  return Role::Other;
}

// Token ids and the attention mask are built as Int64 tensors, so an input of any other dtype is
// refused before anything is made for it.
base::Result<void> require_int64(const ort::IoTensorInfo& input) {
  if (input.element_type == ort::ElementType::Int64) return {};
  return base::fail(
      fmt::format("input '{}' must be Int64, got {}", input.name, ort::element_type_name(input.element_type)));
}

// An empty past for the first step: batch 1, sequence axis 0, every other
// dimension as declared.
base::Result<ort::OrtTensor> empty_kv_input(const ort::IoTensorInfo& input) {
  const ort::ElementType t = input.element_type;
  if (t != ort::ElementType::Float32 && t != ort::ElementType::Float16 && t != ort::ElementType::BFloat16) {
    return base::fail(fmt::format("KV input '{}' must be Float32, Float16, or BFloat16, got {}", input.name,
                                  ort::element_type_name(t)));
  }
  // The sequence axis is taken to be second from last, so rank 3 is the least rank that leaves a
  // dimension besides batch and sequence.
  const size_t rank = input.dims.size();
  if (rank < 3) {
    return base::fail(fmt::format("KV input '{}' has unsupported shape {}", input.name, base::int_list(input.dims)));
  }
  ort::Shape shape = input.dims;
  shape[0] = 1;
  shape[rank - 2] = 0;
  // Batch and sequence are set above; every other axis must already be positive in the graph
  // metadata, since an empty tensor still needs concrete sizes. Example: declared [-1, 8, -1, 64]
  // becomes [1, 8, 0, 64], while [-1, -1, -1, 64] fails on axis 1.
  for (size_t i = 1; i < rank; ++i) {
    if (i != rank - 2 && shape[i] <= 0) {
      return base::fail(fmt::format("cannot infer static dimension {} for empty KV input '{}' shape {}", i,
                                    input.name, base::int_list(input.dims)));
    }
  }
  // The two 16-bit types are built from raw bit patterns; no data is passed in any case because
  // the sequence axis is 0.
  ort::OrtResult<ort::OrtTensor> tensor = t == ort::ElementType::Float32 ? ort::OrtTensor::from_f32_vec({}, shape)
                                          : t == ort::ElementType::Float16 ? ort::OrtTensor::from_f16_bits({}, shape)
                                                                            : ort::OrtTensor::from_bf16_bits({}, shape);
  if (!tensor) {
    return std::unexpected(
        base::Error(tensor.error()).context(fmt::format("Failed to create empty KV input '{}'", input.name)));
  }
  return std::move(*tensor);
}

// Zeros of the declared shape, for a loop-state input without a stored value.
base::Result<ort::OrtTensor> zero_loop_state(const ort::IoTensorInfo& input) {
  // Multiplies the dimensions with an overflow pre-check. A zero dimension skips the check and
  // makes the count zero, so an empty state is allowed. Example: dims [2, 3] give 6 elements.
  uint64_t elements = 1;
  for (int64_t d : input.dims) {
    if (d < 0) return base::fail(fmt::format("state input '{}' has non-concrete dimension {}", input.name, d));
    const auto u = static_cast<uint64_t>(d);
    if (u != 0 && elements > std::numeric_limits<uint64_t>::max() / u) {
      return base::fail("state tensor element count overflow");
    }
    elements *= u;
  }
  uint64_t width = 0;
  switch (input.element_type) {
    case ort::ElementType::Float32: width = 4; break;
    case ort::ElementType::Float16:
    case ort::ElementType::BFloat16: width = 2; break;
    case ort::ElementType::Int64: width = 8; break;
    default:
      return base::fail(fmt::format("state input '{}' has unsupported zero-initialization dtype {}", input.name,
                                    ort::element_type_name(input.element_type)));
  }
  // The byte size is used only for this check and the allocation error message; for example
  // Float16 [2, 3] needs 12 bytes.
  if (elements > std::numeric_limits<uint64_t>::max() / width) {
    return base::fail("state tensor allocation byte size overflow");
  }
  const uint64_t bytes = elements * width;
  const auto zeros = [&]() -> ort::OrtResult<ort::OrtTensor> {
    switch (input.element_type) {
      case ort::ElementType::Float32: return ort::OrtTensor::from_f32_vec(std::vector<float>(elements), input.dims);
      case ort::ElementType::Float16:
        return ort::OrtTensor::from_f16_bits(std::vector<uint16_t>(elements), input.dims);
      case ort::ElementType::BFloat16:
        return ort::OrtTensor::from_bf16_bits(std::vector<uint16_t>(elements), input.dims);
      default: return ort::OrtTensor::from_i64_vec(std::vector<int64_t>(elements), input.dims);
    }
  };
  // The tensor is built inside the try block so that a throw from allocating the zero vector
  // becomes an error result; `made` carries the result out of the block.
  std::optional<ort::OrtResult<ort::OrtTensor>> made;
  try {
    made.emplace(zeros());
  } catch (const std::exception& e) {  // the buffer could not be allocated
    return base::fail(
        fmt::format("failed to allocate {} bytes for loop-state input '{}': {}", bytes, input.name, e.what()));
  }
  ort::OrtResult<ort::OrtTensor>& tensor = *made;
  if (!tensor) {
    return std::unexpected(
        base::Error(tensor.error()).context(fmt::format("failed to zero-initialize loop-state input '{}'", input.name)));
  }
  return std::move(*tensor);
}

// Builds the message for an input that no role covers. A declared inputs_embeds input gets its own
// hint; any other input lists the declared loop-state inputs for diagnosis.
std::string unsupported_input(const ort::IoTensorInfo& input, const DecodeState& state) {
  if (state.io.inputs_embeds_input && input.name == *state.io.inputs_embeds_input) {
    return fmt::format(
        "declared inputs_embeds input '{}' was not supplied to the decode step; an embeds-driven decoder must "
        "receive its pre-embedded sequence via a pipeline dataflow edge",
        input.name);
  }
  std::vector<std::string> state_inputs;
  for (const auto& pair : state.io.state_pairs) state_inputs.push_back(pair.first);
  return fmt::format(
      "unsupported model input '{}' with shape {}; supported inputs are token IDs, attention masks, declared position "
      "programs, KV cache, fixed loop state, and pipeline-routed extra inputs (explicit io: {}, declared state "
      "inputs: {})",
      input.name, base::int_list(input.dims), state.io.explicit_io ? "true" : "false",
      base::quoted_list(state_inputs));
}

// The KV a step returned, kept for the next step. Host memory is shared
// between the returned output and the kept tensor rather than copied: both
// are only ever read (runs never write their inputs), and each later step
// replaces the kept tensor instead of changing it. Other memory is copied.
base::Result<ort::OrtTensor> keep_output(ort::OrtTensor& output) {
  // Makes two aliases of the one shared tensor: one replaces the output handed back to the caller
  // and the other is kept for the next step.
  auto owner = std::make_shared<ort::OrtTensor>(std::move(output));
  auto returned = ort::OrtTensor::alias(owner, owner->shape());
  if (returned) {
    auto kept = ort::OrtTensor::alias(owner, owner->shape());
    if (kept) {
      output = std::move(*returned);
      return std::move(*kept);
    }
  }
  // If either alias cannot be made, the output gets its tensor back and the kept value is made by
  // `read_cached_value` instead.
  output = std::move(*owner);
  return read_cached_value(output);
}

// Dtype and rank must match exactly. An axis is compared only when both sides are positive, so a
// dynamic dimension on either side matches anything.
bool state_compatible(const ort::OrtTensor& out, const ort::IoTensorInfo& in) {
  if (out.element_type() != in.element_type || out.shape().size() != in.dims.size()) return false;
  for (size_t i = 0; i < in.dims.size(); ++i) {
    if (out.shape()[i] > 0 && in.dims[i] > 0 && out.shape()[i] != in.dims[i]) return false;
  }
  return true;
}

// Keeps sequence positions [0, keep) and [excess, total) of every KV tensor.
base::Result<void> trim_window(const ort::OnnxSession& session, DecodeState& state, uint64_t total) {
  // Requires `sliding_window` to be set. `total` is the attention length of the step just run,
  // which the newly kept KV spans.
  const uint64_t window = *state.sliding_window;
  const uint64_t excess = total >= window ? total - window : 0;
  const uint64_t keep = std::min(state.sink_tokens, total);
  // No trimming happens while the sink still covers every position past the window. Example:
  // window 8, sink 2 and total 10 give excess 2, so nothing is cut and kv_len becomes 10.
  if (state.sink_tokens >= excess) {
    state.kv_len = total;
    return {};
  }
  const DecoderPorts ports = DecoderPorts::of(session);
  // If a failure happens partway, tensors already handled stay trimmed while `kv_len` keeps its
  // old value.
  for (const std::string& name : state.past_inputs) {
    const ort::IoTensorInfo* info = ports.input(name);
    if (!info) return base::fail(fmt::format("missing KV input metadata for '{}'", name));
    if (info->dims.size() < 2) return base::fail("KV input rank must be at least 2");
    auto it = state.kv_cache.find(name);
    if (it == state.kv_cache.end()) return base::fail(fmt::format("missing cached KV tensor for '{}'", name));
    // The sequence axis is second from last, as in `empty_kv_input`.
    const size_t axis = info->dims.size() - 2;
    auto recent = slice_kv_axis(it->second, axis, excess, total - excess);
    if (!recent) return std::unexpected(std::move(recent.error()));
    if (keep > 0) {
      auto sink = slice_kv_axis(it->second, axis, 0, keep);
      if (!sink) return std::unexpected(std::move(sink.error()));
      auto joined = concat_kv_axis(*sink, *recent, axis);
      if (!joined) return std::unexpected(std::move(joined.error()));
      it->second = std::move(*joined);
    } else {
      it->second = std::move(*recent);
    }
  }
  // Example: window 8, sink 2 and total 12 give excess 4 and keep 2, so positions [0,2) and [4,12)
  // remain and kv_len is 10, the window plus the sinks.
  state.kv_len = keep + (total - excess);
  return {};
}

base::Result<void> carry_loop_state(const ort::OnnxSession& session, DecodeState& state,
                                    std::span<const ort::OrtTensor> outputs) {
  const DecoderPorts ports = DecoderPorts::of(session);
  const std::vector<std::string>& names = session.output_names();
  // New values collect in `next`, which replaces the loop state only after every pair succeeds, so
  // a failure leaves the previous loop state in place.
  std::map<std::string, ort::OrtTensor, std::less<>> next;
  for (const auto& [input, output] : state.io.state_pairs) {
    // Outputs are found by name in the session's output-name order, the order in which `outputs`
    // arrives.
    const auto found = std::find(names.begin(), names.end(), output);
    if (found == names.end()) {
      return base::fail(fmt::format("declared loop-state output '{}' disappeared from graph outputs", output));
    }
    const auto index = static_cast<size_t>(found - names.begin());
    if (index >= outputs.size()) return base::fail(fmt::format("loop-state output '{}' index was out of range", output));
    const ort::IoTensorInfo* info = ports.input(input);
    if (!info) return base::fail(fmt::format("declared loop-state input '{}' disappeared from graph inputs", input));
    const ort::OrtTensor& produced = outputs[index];
    // The produced tensor must fit the next step's input; output dimensions that are dynamic in
    // the graph can only be checked here.
    if (!state_compatible(produced, *info)) {
      return base::fail(fmt::format(
          "loop-state output '{}' produced dtype {} shape {}, incompatible with next-step input '{}' dtype {} shape {}",
          output, ort::element_type_name(produced.element_type()), base::int_list(produced.shape()), input,
          ort::element_type_name(info->element_type), base::int_list(info->dims)));
    }
    // Each value is stored through `read_cached_value`, unlike the KV path, which tries aliasing
    // first.
    auto copy = read_cached_value(produced);
    if (!copy) return std::unexpected(std::move(copy.error()));
    next.insert_or_assign(input, std::move(*copy));
  }
  state.loop_state = std::move(next);
  return {};
}

}  // namespace

base::Result<std::vector<ort::OrtTensor>> decode_step(const ort::OnnxSession& session, DecodeState& state,
                                                      std::span<const TokenId> tokens, uint64_t past_len,
                                                      std::span<const NamedTensor> extra_inputs) {
  const uint64_t n = tokens.size();
  if (n == 0) return base::fail("decode step requires at least one input token");
  // With a sliding window the kept KV is shorter than the processed length, so attention covers
  // `kv_len` plus the new tokens; otherwise it covers `past_len` plus them. Example: past_len 5
  // and 3 tokens give a mask of length 8 and positions 5 to 7.
  const uint64_t kv_base = state.sliding_window ? state.kv_len : past_len;
  constexpr uint64_t kMaxU64 = std::numeric_limits<uint64_t>::max();
  if (kv_base > kMaxU64 - n) return base::fail("attention length overflow");
  const uint64_t attention_len = kv_base + n;
  // The last position id is past_len + n - 1 and must fit the signed 64-bit tensor type; this
  // first check keeps the sum itself from wrapping.
  if (past_len > kMaxU64 - n) return base::fail("absolute position overflow");
  if (past_len + n - 1 > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return base::fail("position id exceeds i64 range");
  }

  const DecoderPorts ports = DecoderPorts::of(session);
  std::optional<PositionStep> positions;
  // Positions are computed at most once per step, from the stored program and the continuation
  // carried from the previous step; the new continuation is stored only at the end.
  const auto evaluate_positions = [&](const ort::IoTensorInfo& input) -> base::Result<void> {
    auto step = evaluate_position_program(input, state.positions ? &*state.positions : nullptr,
                                          state.carried_positions, past_len, n, extra_inputs);
    if (!step) return std::unexpected(std::move(step.error()));
    positions = std::move(*step);
    return {};
  };
  // A declared position input is evaluated up front, so its failure comes before any tensor is
  // built. Without one, an input matched to the positions role triggers evaluation inside the
  // loop.
  if (state.io.position_input) {
    const ort::IoTensorInfo* input = ports.input(*state.io.position_input);
    if (!input) {
      return base::fail(
          fmt::format("declared position input '{}' disappeared from graph inputs", *state.io.position_input));
    }
    if (auto r = evaluate_positions(*input); !r) return std::unexpected(std::move(r.error()));
  }

  // Tensors made for this run; `bound` points into them or at stored tensors,
  // which the run only reads.
  std::vector<ort::OrtTensor> made;
  made.reserve(ports.inputs.size());
  std::optional<size_t> ids_index, mask_index;
  std::vector<ort::NamedInput> bound;
  bound.reserve(ports.inputs.size());
  // `made` may reallocate while the loop grows it, so each input records an index into it, and
  // pointers are taken only once it stops growing.
  std::vector<std::optional<size_t>> made_for(ports.inputs.size());
  // `borrowed` points at tensors that outlive the run: the positions, cached KV, stored loop state
  // and the caller's extras.
  std::vector<const ort::OrtTensor*> borrowed(ports.inputs.size(), nullptr);

  for (size_t i = 0; i < ports.inputs.size(); ++i) {
    const ort::IoTensorInfo& input = ports.inputs[i];
    switch (role_of(input.name, state.io)) {
      case Role::Tokens: {
        if (auto r = require_int64(input); !r) return std::unexpected(std::move(r.error()));
        // Every token-role input shares one [1, n] ids tensor, built on first use.
        if (!ids_index) {
          std::vector<int64_t> ids(tokens.begin(), tokens.end());
          auto t = ort::OrtTensor::from_i64_vec(std::move(ids), std::array<int64_t, 2>{1, static_cast<int64_t>(n)});
          if (!t) return std::unexpected(base::Error(t.error()));
          ids_index = made.size();
          made.push_back(std::move(*t));
        }
        made_for[i] = ids_index;
        continue;
      }
      case Role::Mask: {
        if (auto r = require_int64(input); !r) return std::unexpected(std::move(r.error()));
        // The mask is all ones of shape [1, attention_len] and is shared by every mask-role input.
        if (!mask_index) {
          auto t = ort::OrtTensor::from_i64_vec(std::vector<int64_t>(attention_len, 1),
                                                std::array<int64_t, 2>{1, static_cast<int64_t>(attention_len)});
          if (!t) return std::unexpected(base::Error(t.error()));
          mask_index = made.size();
          made.push_back(std::move(*t));
        }
        made_for[i] = mask_index;
        continue;
      }
      case Role::Positions: {
        if (!positions) {
          if (auto r = evaluate_positions(input); !r) return std::unexpected(std::move(r.error()));
        }
        // Points into `positions`, which lives until the function returns.
        borrowed[i] = &positions->tensor;
        continue;
      }
      case Role::Other: break;
    }
    if (state.has_kv && std::find(state.past_inputs.begin(), state.past_inputs.end(), input.name) !=
                            state.past_inputs.end()) {
      // The first step (kv_base 0) gets an empty past; later steps need the tensor the previous
      // step cached under this input's name.
      if (kv_base > 0) {
        auto it = state.kv_cache.find(input.name);
        if (it == state.kv_cache.end()) {
          return base::fail(fmt::format("missing cached KV tensor for input '{}'", input.name));
        }
        borrowed[i] = &it->second;
      } else {
        auto t = empty_kv_input(input);
        if (!t) return std::unexpected(std::move(t.error()));
        made_for[i] = made.size();
        made.push_back(std::move(*t));
      }
      continue;
    }
    const bool is_state = std::any_of(state.io.state_pairs.begin(), state.io.state_pairs.end(),
                                      [&](const PortPair& p) { return p.first == input.name; });
    // Loop state uses the value carried from the last step, or zeros before any step has produced
    // one.
    if (is_state) {
      if (auto it = state.loop_state.find(input.name); it != state.loop_state.end()) {
        borrowed[i] = &it->second;
      } else {
        auto t = zero_loop_state(input);
        if (!t) return std::unexpected(std::move(t.error()));
        made_for[i] = made.size();
        made.push_back(std::move(*t));
      }
      continue;
    }
    // Caller extras are matched by exact name, and the first match wins.
    const auto extra = std::find_if(extra_inputs.begin(), extra_inputs.end(),
                                    [&](const NamedTensor& e) { return e.first == input.name; });
    if (extra != extra_inputs.end()) {
      borrowed[i] = &extra->second;
      continue;
    }
    // An input that reaches this point has no source, so the step fails before running.
    return base::fail(unsupported_input(input, state));
  }
  // Inputs are bound in graph order, each to its made tensor if it has one, otherwise to its
  // borrowed pointer.
  for (size_t i = 0; i < ports.inputs.size(); ++i) {
    bound.push_back({ports.inputs[i].name, made_for[i] ? &made[*made_for[i]] : borrowed[i]});
  }

  auto outputs = session.run(bound);
  if (!outputs) return std::unexpected(map_session_run_error(outputs.error(), tokens));

  const std::vector<std::string>& names = session.output_names();
  if (state.has_kv) {
    // The old KV is cleared before the new KV is kept, so a failure from here on leaves only the
    // tensors kept so far.
    state.kv_cache.clear();
    const size_t count = std::min(outputs->size(), names.size());
    for (size_t i = 0; i < count; ++i) {
      // `kv_names` maps a present-KV output name to the past input it feeds on the next step. Each
      // kept output is swapped in place for an alias, so the caller still receives every output.
      auto it = state.kv_names.find(names[i]);
      if (it == state.kv_names.end()) continue;
      auto kept = keep_output((*outputs)[i]);
      if (!kept) return std::unexpected(std::move(kept.error()));
      state.kv_cache.insert_or_assign(it->second, std::move(*kept));
    }
    if (state.sliding_window) {
      // Trimming uses attention_len, the length the newly kept KV spans.
      if (auto r = trim_window(session, state, attention_len); !r) return std::unexpected(std::move(r.error()));
    }
  }
  if (!state.io.state_pairs.empty()) {
    if (auto r = carry_loop_state(session, state, *outputs); !r) return std::unexpected(std::move(r.error()));
  }
  // The position continuation moves forward only after every other update has succeeded.
  if (positions) state.carried_positions = std::move(positions->carried);
  return std::move(*outputs);
}

// Follows decode_step's order: role first, then past KV (only when has_kv), then loop state.
// Whatever remains can only come from extra inputs.
std::vector<std::string> inputs_without_role(const ort::OnnxSession& session, const DecodeState& state) {
  std::vector<std::string> out;
  for (const ort::IoTensorInfo& input : session.inputs()) {
    if (role_of(input.name, state.io) != Role::Other) continue;
    if (state.has_kv && std::find(state.past_inputs.begin(), state.past_inputs.end(), input.name) !=
                            state.past_inputs.end()) {
      continue;
    }
    const bool is_state = std::any_of(state.io.state_pairs.begin(), state.io.state_pairs.end(),
                                      [&](const PortPair& p) { return p.first == input.name; });
    if (!is_state) out.push_back(input.name);
  }
  return out;
}

}  // namespace sabrel::engine
