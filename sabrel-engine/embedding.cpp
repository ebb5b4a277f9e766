/*
 * Picks the output that carries per-token hidden states, reads it as one row per input token and
 * pools the rows into one vector. select_hidden_state_output checks a requested name, or ranks
 * candidates by their lowered name. read_hidden_state_matrix finds that name among a step's
 * outputs by position, widens it to f32 and checks its shape against the input length.
 * pool_embedding then averages the rows or keeps the last one, and can scale the result to unit
 * length. Every product of sizes is checked for overflow before counts are compared.
 */
#include "sabrel-engine/embedding.h"

#include <cmath>
#include <cstdint>

#include <fmt/format.h>

#include "lib/base/display.h"
#include "sabrel-ort/decode/kv.h"

namespace sabrel::engine {

namespace {

bool usable_type(ort::ElementType t) { return t == ort::ElementType::Float32 || t == ort::ElementType::Float16; }
// Rank 1 to 3 matches the three shape cases that read_hidden_state_matrix accepts.
bool usable_rank(const ort::Shape& dims) { return !dims.empty() && dims.size() <= 3; }

std::vector<std::string> output_names(std::span<const ort::IoTensorInfo> outputs) {
  std::vector<std::string> names;
  names.reserve(outputs.size());
  for (const ort::IoTensorInfo& o : outputs) names.push_back(o.name);
  return names;
}

// The N of a lowered "hidden_states.N" ("+" allowed before N; nothing after).
std::optional<uint64_t> layer_index(std::string_view lowered) {
  constexpr std::string_view prefix = "hidden_states.";
  if (!lowered.starts_with(prefix)) return std::nullopt;
  std::string_view digits = lowered.substr(prefix.size());
  // "hidden_states.+3" reads as 3, while "hidden_states." and "hidden_states.3a" give none.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    // A digit string too long for uint64_t is rejected instead of wrapping.
    if (__builtin_mul_overflow(n, 10, &n) || __builtin_add_overflow(n, static_cast<uint64_t>(c - '0'), &n))
      return std::nullopt;
  }
  return n;
}

}  // namespace

base::Result<std::string> select_hidden_state_output(std::span<const ort::IoTensorInfo> outputs,
                                                     const std::optional<std::string>& requested) {
  // A requested name must exist with a usable type and rank. There is no fallback to automatic
  // selection.
  if (requested) {
    const ort::IoTensorInfo* found = nullptr;
    for (const ort::IoTensorInfo& o : outputs)
      if (o.name == *requested) {
        found = &o;
        break;
      }
    if (!found)
      return base::fail(fmt::format("model does not expose requested hidden-state output '{}'; available outputs: {}",
                                    *requested, base::quoted_list(output_names(outputs))));
    if (!usable_type(found->element_type))
      return base::fail(fmt::format("hidden-state output '{}' must be Float32 or Float16, got {}", found->name,
                                    ort::element_type_name(found->element_type)));
    if (!usable_rank(found->dims))
      return base::fail(fmt::format("hidden-state output '{}' must have rank 1, 2, or 3, got shape {}", found->name,
                                    base::int_list(found->dims)));
    return found->name;
  }

  std::vector<const ort::IoTensorInfo*> candidates;
  for (const ort::IoTensorInfo& o : outputs)
    if (ort::ascii_lower(o.name).find("hidden") != std::string::npos && usable_type(o.element_type) &&
        usable_rank(o.dims))
      candidates.push_back(&o);
  // These exact names win, in this order, even when numbered layers are also present.
  for (std::string_view wanted : {"last_hidden_state", "hidden_states"})
    for (const ort::IoTensorInfo* c : candidates)
      if (ort::ascii_lower(c->name) == wanted) return c->name;
  const ort::IoTensorInfo* deepest = nullptr;
  uint64_t deepest_index = 0;
  for (const ort::IoTensorInfo* c : candidates) {
    std::optional<uint64_t> index = layer_index(ort::ascii_lower(c->name));
    // The highest layer wins; among equal numbers the later output.
    if (index && (!deepest || *index >= deepest_index)) {
      deepest = c;
      deepest_index = *index;
    }
  }
  if (deepest) return deepest->name;
  // Reached only when no candidate carries a layer number: a single one is used, and several are
  // ambiguous.
  if (candidates.size() == 1) return candidates.front()->name;
  if (candidates.size() > 1) {
    std::vector<std::string> names;
    for (const ort::IoTensorInfo* c : candidates) names.push_back(c->name);
    return base::fail(
        fmt::format("model exposes multiple hidden-state outputs {}; set EmbeddingOptions::hidden_state_output explicitly",
                    base::quoted_list(names)));
  }
  return base::fail(fmt::format("model does not expose a usable per-token hidden-state output; available outputs: {}",
                                base::quoted_list(output_names(outputs))));
}

base::Result<HiddenStateMatrix> read_hidden_state_matrix(std::span<const std::string> output_names,
                                                         std::span<const ort::OrtTensor> outputs,
                                                         const std::string& name, size_t input_len) {
  // output_names.size() marks "not found".
  size_t index = output_names.size();
  for (size_t i = 0; i < output_names.size(); ++i)
    if (output_names[i] == name) {
      index = i;
      break;
    }
  if (index == output_names.size()) return base::fail(fmt::format("model did not return hidden-state output '{}'", name));
  // Names and tensors are paired by position, so a shorter outputs span is rejected here.
  if (index >= outputs.size()) return base::fail("hidden-state output index was out of range");
  const ort::OrtTensor& tensor = outputs[index];
  auto values = tensor.widen_to_f32();
  if (!values) return base::fail(fmt::format("failed to read hidden-state output: {}", values.error().to_string()));

  const ort::Shape& shape = tensor.shape();
  const auto len = static_cast<int64_t>(input_len);
  int64_t hidden = 0;
  bool rows_ok = false;
  if (shape.size() == 3) {
    // Rank 3 needs batch 1 and the input length in the middle axis, so input 5 with shape
    // [1,5,768] gives a 5x768 matrix. A zero input length always fails, and rank 1 fits only a
    // single token.
    rows_ok = shape[0] == 1 && shape[1] == len && len > 0 && shape[2] > 0;
    hidden = shape[2];
  } else if (shape.size() == 2) {
    rows_ok = shape[0] == len && len > 0 && shape[1] > 0;
    hidden = shape[1];
  } else if (shape.size() == 1) {
    rows_ok = input_len == 1 && shape[0] > 0;
    hidden = shape[0];
  }
  if (!rows_ok)
    return base::fail(fmt::format(
        "hidden-state output '{}' must contain one row per input token; input length is {}, output shape is {}", name,
        input_len, base::int_list(shape)));
  const auto cols = static_cast<size_t>(hidden);
  size_t expected = 0;
  // Rejects a tensor whose value count disagrees with its shape, as well as a size that overflows.
  if (__builtin_mul_overflow(input_len, cols, &expected) || values->size() != expected)
    return base::fail(fmt::format("hidden-state output '{}' contains {} values, expected {} positions * {} hidden dimensions",
                                  name, values->size(), input_len, cols));
  return HiddenStateMatrix{std::move(*values), input_len, cols};
}

base::Result<std::vector<float>> pool_embedding(std::span<const float> values, size_t rows, size_t cols,
                                                EmbeddingPooling pooling, bool normalize) {
  size_t expected = 0;
  // Rejecting empty matrices keeps the division by rows and the last-row slice in range.
  if (rows == 0 || cols == 0 || __builtin_mul_overflow(rows, cols, &expected) || values.size() != expected)
    return base::fail(fmt::format("invalid hidden-state matrix: {} values for {} positions and hidden size {}",
                                  values.size(), rows, cols));
  std::vector<float> out;
  if (pooling == EmbeddingPooling::Mean) {
    out.assign(cols, 0.0f);
    // Rows [1,3] and [3,5] sum to [4,8] and scale by 0.5 to [2,4].
    for (size_t r = 0; r < rows; ++r) {
      const float* row = values.data() + r * cols;
      for (size_t c = 0; c < cols; ++c) out[c] += row[c];
    }
    const float scale = 1.0f / static_cast<float>(rows);
    for (float& v : out) v *= scale;
  } else {
    // The final cols values are the row of the last input position.
    out.assign(values.end() - static_cast<ptrdiff_t>(cols), values.end());
  }
  if (normalize) {
    double sum = 0.0;
    // [3,4] sums to 25 and scales by 0.2 to [0.6,0.8]; the check below avoids dividing by zero.
    for (float v : out) sum += static_cast<double>(v) * static_cast<double>(v);
    if (sum > 0.0) {
      const auto f = static_cast<float>(1.0 / std::sqrt(sum));
      for (float& v : out) v *= f;
    }
  }
  return out;
}

}  // namespace sabrel::engine
