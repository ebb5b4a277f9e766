/*
 * Reads the last position's logits, every logits row, or named hidden-state rows out of a decoder
 * step's outputs. logits_output_index chooses the logits output, logits_geometry reads its shape
 * as rows and width for batch row 0, and read_f32_range widens only the requested slice from f32,
 * f16 or bf16. decode_step_with_hidden_states runs one step on the general, non-runner path: it
 * feeds pending tokens, prefills window chunks, decodes and tracks the KV cache. It then extracts
 * the logits plus one row per requested hidden state; target_hidden_state is its single-name form.
 */
#include "sabrel-engine/decode/extract.h"

#include <fmt/format.h>

#include <limits>

#include "lib/base/display.h"
#include "lib/base/half.h"
#include "sabrel-engine/decode/general_step.h"
#include "sabrel-engine/decode/tensors.h"
#include "sabrel-engine/decode/window.h"
#include "sabrel-ort/decode/kv.h"

namespace sabrel::engine {
namespace {

// Elements [offset, offset + count) of a float tensor as f32, widened
// without reading the rest of the tensor.
base::Result<std::vector<float>> read_f32_range(const ort::OrtTensor& t, uint64_t offset, uint64_t count) {
  std::vector<float> out(count);
  // Other element types are refused; f16 and bf16 share one read as raw 16-bit words and differ
  // only in the widening routine.
  switch (t.element_type()) {
    case ort::ElementType::Float32: {
      auto data = host_elements<float>(t);
      if (!data) return std::unexpected(std::move(data.error()));
      std::copy_n(data->begin() + static_cast<ptrdiff_t>(offset), count, out.begin());
      return out;
    }
    case ort::ElementType::Float16:
    case ort::ElementType::BFloat16: {
      auto data = host_elements<uint16_t>(t);
      if (!data) return std::unexpected(std::move(data.error()));
      const uint16_t* src = data->data() + offset;
      if (t.element_type() == ort::ElementType::Float16) {
        base::f16_to_f32(src, out.data(), count);
      } else {
        base::bf16_to_f32(src, out.data(), count);
      }
      return out;
    }
    default:
      return std::unexpected(base::Error(ort::OrtError::invalid_argument(
          fmt::format("cannot widen {} tensor to f32", ort::element_type_name(t.element_type())))));
  }
}

// An empty shape counts as all positive, so callers also check the rank.
bool all_positive(std::span<const int64_t> dims) {
  for (int64_t d : dims) {
    if (d <= 0) return false;
  }
  return true;
}

// (rows, width) of a logits tensor as batch row 0 sees it.
base::Result<std::pair<uint64_t, uint64_t>> logits_geometry(const ort::OrtTensor& t) {
  // Rank 1 is one row; rank 2 or 3 takes rows from the second-to-last dimension and width from the
  // last. For example, [1, 5, 32000] gives 5 rows of 32000, and the last row starts at 4 * 32000 =
  // 128000. With a batch above 1, offsets from 0 cover batch row 0 only.
  const ort::Shape& s = t.shape();
  if ((s.size() == 1 || s.size() == 2 || s.size() == 3) && all_positive(s)) {
    const uint64_t width = static_cast<uint64_t>(s.back());
    const uint64_t rows = s.size() == 1 ? 1 : static_cast<uint64_t>(s[s.size() - 2]);
    return std::pair{rows, width};
  }
  return base::fail(fmt::format("unsupported logits tensor shape: {}", base::int_list(s)));
}

base::Result<std::vector<float>> last_row_of(const ort::OrtTensor& t) {
  auto g = logits_geometry(t);
  if (!g) return std::unexpected(std::move(g.error()));
  const auto [rows, width] = *g;
  // rows is at least 1 here because the geometry check rejects zero dimensions, so rows - 1 cannot
  // wrap.
  auto row = read_f32_range(t, (rows - 1) * width, width);
  if (!row) return std::unexpected(std::move(row.error()).context("Failed to read logits tensor"));
  return row;
}

base::Result<const ort::OrtTensor*> logits_tensor(std::span<const std::string> names,
                                                  std::span<const ort::OrtTensor> outputs,
                                                  const std::optional<std::string>& declared) {
  auto index = logits_output_index(names, declared);
  if (!index) return std::unexpected(std::move(index.error()));
  // The name list and the output list can differ in length, so the chosen index is checked again
  // against the outputs.
  if (*index >= outputs.size()) return base::fail("logits output index was out of range");
  return &outputs[*index];
}

}  // namespace

base::Result<size_t> logits_output_index(std::span<const std::string> output_names,
                                         const std::optional<std::string>& declared) {
  // A declared name must match exactly, with no fallback. Without one, an exact "logits" wins over
  // the first name that merely contains logits.
  if (declared) {
    for (size_t i = 0; i < output_names.size(); ++i) {
      if (output_names[i] == *declared) return i;
    }
    return base::fail(fmt::format("declared logits output '{}' is not exposed by the graph", *declared));
  }
  for (size_t i = 0; i < output_names.size(); ++i) {
    if (output_names[i] == "logits") return i;
  }
  for (size_t i = 0; i < output_names.size(); ++i) {
    if (ort::name_contains_logits(output_names[i])) return i;
  }
  return base::fail("model did not expose a logits output");
}

base::Result<std::vector<float>> last_logits_row(std::span<const std::string> output_names,
                                                 std::span<const ort::OrtTensor> outputs,
                                                 const std::optional<std::string>& declared) {
  auto tensor = logits_tensor(output_names, outputs, declared);
  if (!tensor) return std::unexpected(std::move(tensor.error()));
  return last_row_of(**tensor);
}

base::Result<std::vector<float>> last_logits_row(std::span<const std::string> output_names,
                                                 std::vector<ort::OrtTensor>&& outputs,
                                                 const std::optional<std::string>& declared) {
  // The outputs are moved into a local so the tensors stay alive while the row is read from them.
  std::vector<ort::OrtTensor> owned = std::move(outputs);
  return last_logits_row(output_names, std::span<const ort::OrtTensor>(owned), declared);
}

base::Result<LogitsRows> tensor_logits_rows(const ort::OrtTensor& logits) {
  auto g = logits_geometry(logits);
  if (!g) return std::unexpected(std::move(g.error()));
  const auto [rows, width] = *g;
  // The whole rows * width block is widened once, then split into rows of width values each.
  auto all = read_f32_range(logits, 0, rows * width);
  if (!all) return std::unexpected(std::move(all.error()).context("Failed to read logits tensor"));
  LogitsRows out(rows);
  for (uint64_t r = 0; r < rows; ++r) {
    out[r].assign(all->begin() + static_cast<ptrdiff_t>(r * width),
                  all->begin() + static_cast<ptrdiff_t>((r + 1) * width));
  }
  return out;
}

base::Result<LogitsRows> logits_rows(std::span<const std::string> output_names, std::vector<ort::OrtTensor>&& outputs,
                                     const std::optional<std::string>& declared) {
  std::vector<ort::OrtTensor> owned = std::move(outputs);
  auto tensor = logits_tensor(output_names, owned, declared);
  if (!tensor) return std::unexpected(std::move(tensor.error()));
  return tensor_logits_rows(**tensor);
}

base::Result<std::vector<float>> hidden_state_row(std::span<const std::string> output_names,
                                                  std::span<const ort::OrtTensor> outputs, std::string_view name) {
  // The output count serves as a not-found mark; the first exact name match wins.
  size_t index = output_names.size();
  for (size_t i = 0; i < output_names.size(); ++i) {
    if (output_names[i] == name) {
      index = i;
      break;
    }
  }
  if (index == output_names.size()) {
    return base::fail(fmt::format("target model did not expose hidden-state output '{}'", name));
  }
  if (index >= outputs.size()) return base::fail("hidden-state output index was out of range");
  const ort::OrtTensor& t = outputs[index];
  const ort::Shape& s = t.shape();
  // The last position's row: its offset and width.
  std::optional<std::pair<uint64_t, uint64_t>> row;
  // Accepted shapes are [width], [positions, width], [1, positions, width] and [1, positions, a,
  // b]; in the last, the final two dimensions form one row of a * b values.
  if (s.size() == 1 && s[0] > 0) {
    row = {0, static_cast<uint64_t>(s[0])};
  } else if (s.size() == 2 && all_positive(s)) {
    row = {static_cast<uint64_t>(s[0] - 1) * static_cast<uint64_t>(s[1]), static_cast<uint64_t>(s[1])};
  } else if (s.size() == 3 && s[0] == 1 && all_positive(s)) {
    row = {static_cast<uint64_t>(s[1] - 1) * static_cast<uint64_t>(s[2]), static_cast<uint64_t>(s[2])};
  } else if (s.size() == 4 && s[0] == 1 && all_positive(s)) {
    const auto a = static_cast<uint64_t>(s[2]);
    const auto b = static_cast<uint64_t>(s[3]);
    // The 4-D width and offset are checked for uint64 overflow before multiplying. For example,
    // [1, 3, 4, 8] gives a width of 32 and an offset of 2 * 32 = 64.
    if (a > std::numeric_limits<uint64_t>::max() / b) return base::fail("target HC state width overflow");
    const uint64_t width = a * b;
    const auto last = static_cast<uint64_t>(s[1] - 1);
    if (last != 0 && width > std::numeric_limits<uint64_t>::max() / last) {
      return base::fail("target HC state offset overflow");
    }
    row = {last * width, width};
  }
  if (!row) {
    return base::fail(fmt::format("unsupported target hidden-state tensor shape for '{}': {}", name, base::int_list(s)));
  }
  auto values = read_f32_range(t, row->first, row->second);
  if (!values) return std::unexpected(std::move(values.error()).context("Failed to read target hidden-state tensor"));
  return values;
}

base::Result<HiddenStateStep> decode_step_with_hidden_states(const ort::OnnxSession& session,
                                                             const PresentKvLayout* layout, kv::PagedKvCache& cache,
                                                             kv::SequenceId sequence, EngineSession& owner,
                                                             std::span<const std::string> names) {
  DecodeState& state = owner.state;
  // A state with a runner is refused before any tokens are fed, because these hidden-state outputs
  // are read only on the legacy decode path.
  if (state.has_runner()) {
    return base::fail(fmt::format(
        "speculative hidden-state outputs {} are not exposed by the optimized decode runner; initialize the target "
        "with the legacy output-preserving decode path",
        base::quoted_list(names)));
  }
  auto feed = state.tokens_to_feed(owner.tokens, owner.cursor);
  if (!feed) return std::unexpected(std::move(feed.error()));
  std::span<const TokenId> pending = feed->tokens;
  uint64_t past = feed->past_len;
  // Window chunks are prefilled before the step, with the same pending tokens and past length that
  // decode_step then receives.
  if (auto r = prefill_window_chunks(session, layout, cache, sequence, state, pending, past, owner.cursor); !r) {
    return std::unexpected(std::move(r.error()));
  }
  // Taken before the decode step: with a sliding window the new rows are tracked from the current
  // kv_len, otherwise from the past length.
  const uint64_t first_row = state.sliding_window ? state.kv_len : past;
  auto outputs = decode_step(session, state, pending, past);
  if (!outputs) return std::unexpected(std::move(outputs.error()));
  const std::vector<std::string>& output_names = session.output_names();
  // KV tracking runs only when the state has a KV cache; logits and hidden states are read either
  // way.
  if (state.has_kv) {
    if (auto r = track_general_step(state, output_names, *outputs, layout, cache, sequence, first_row,
                                    pending.size(), owner.cursor);
        !r) {
      return std::unexpected(std::move(r.error()));
    }
  }
  HiddenStateStep result;
  auto logits = last_logits_row(output_names, *outputs, state.io.logits_output);
  if (!logits) return std::unexpected(std::move(logits.error()));
  result.logits = std::move(*logits);
  result.hidden.reserve(names.size());
  // Rows come back in the order of names, and any missing or unsupported name fails the whole
  // step.
  for (const std::string& name : names) {
    auto row = hidden_state_row(output_names, *outputs, name);
    if (!row) return std::unexpected(std::move(row.error()));
    result.hidden.push_back(std::move(*row));
  }
  return result;
}

base::Result<std::pair<std::vector<float>, std::vector<float>>> target_hidden_state(
    const ort::OnnxSession& session, const PresentKvLayout* layout, kv::PagedKvCache& cache,
    kv::SequenceId sequence, EngineSession& owner, const std::string& name) {
  auto step = decode_step_with_hidden_states(session, layout, cache, sequence, owner, std::span(&name, 1));
  if (!step) return std::unexpected(std::move(step.error()));
  // Returns the logits row first and the hidden row second.
  if (step->hidden.empty()) return base::fail("target model did not produce the requested hidden state");
  return std::pair{std::move(step->logits), std::move(step->hidden.front())};
}

}  // namespace sabrel::engine
