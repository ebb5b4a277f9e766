/*
 * Prepares and runs the embedder components of a nested decoder. `collect_nested_decoder_inputs`
 * gathers the decoder's fixed inputs from routed tensors, and `bind_prefill_prompt` feeds the
 * prompt ids to a prefill embedder when nothing else does. `check_pre_embedder` validates a
 * pre-embedder's ports and derives the hidden size from the outer component's input, producing the
 * binding that `check_prefill` and `run_pre_embedder` both take. `check_prefill` expects the
 * prefill embedder to have already routed its outputs. The binding borrows its session from the
 * pipeline's components.
 */
#include "sabrel-pipeline/nested/embedders.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <set>

#include "lib/base/display.h"
#include "sabrel-engine/decode/tensors.h"
#include "sabrel-pipeline/plan/endpoint.h"
#include "sabrel-pipeline/runtime/pipeline.h"
#include "sabrel-pipeline/runtime/routing.h"

namespace sabrel::pipeline {

namespace {

// Linear search by name, which is null when absent.
const ort::IoTensorInfo* find_port(std::span<const ort::IoTensorInfo> ports, std::string_view name) {
  const auto it = std::find_if(ports.begin(), ports.end(), [&](const ort::IoTensorInfo& p) { return p.name == name; });
  return it == ports.end() ? nullptr : &*it;
}

bool has_output(const ort::OnnxSession& session, std::string_view name) {
  const auto& names = session.output_names();
  return std::find(names.begin(), names.end(), name) != names.end();
}

// The routed tensor under `component.port`, or the prefill message naming it.
base::Result<const ort::OrtTensor*> pooled_output(const RoutedTensors& routed, std::string_view component,
                                                  std::string_view port) {
  // Routed tensors are keyed by "component.port" text.
  const ort::OrtTensor* tensor = find_routed(routed, endpoint_text(component, port));
  if (!tensor) {
    return base::fail(fmt::format(
        "nested prefill_embedder '{}' produced no pooled '{}' output (did it run in the prompt phase?)", component,
        port));
  }
  return tensor;
}

}  // namespace

// First, edges from active components (presence gated) are bound, preferring the tensor routed
// under the destination and falling back to the source. Then the decoder's optional inputs not yet
// bound are added, each coerced to its graph element type. A port named by `leave_out` is skipped
// in both passes.
base::Result<std::vector<engine::NamedTensor>> collect_nested_decoder_inputs(const Pipeline& pipeline,
                                                                             std::string_view decoder,
                                                                             const RoutedTensors& routed,
                                                                             std::optional<std::string_view> leave_out,
                                                                             const PresenceKeys& presence) {
  std::vector<engine::NamedTensor> fixed;
  std::set<std::string, std::less<>> bound;
  for (const auto& [edge, port] : edges_from_active_components(pipeline.plan(), decoder, presence)) {
    if (leave_out && port == *leave_out) continue;
    const ort::OrtTensor* tensor = find_routed(routed, edge->to);
    if (!tensor) tensor = find_routed(routed, edge->from);
    if (!tensor) {
      return base::fail(fmt::format("missing pipeline tensor '{}' and routed source '{}'", edge->to, edge->from));
    }
    auto copy = engine::read_cached_value(*tensor);
    if (!copy) return std::unexpected(std::move(copy.error()));
    fixed.emplace_back(std::string(port), std::move(*copy));
    // Records the port so the optional-input pass does not bind it twice.
    bound.emplace(port);
  }

  const auto spec = pipeline.spec().models.find(std::string(decoder));
  // A decoder without an io spec gets only its edge inputs.
  if (spec == pipeline.spec().models.end() || !spec->second.io) return fixed;
  const ort::OnnxSession* session = pipeline.components().session(decoder);
  if (!session) return base::fail(fmt::format("pipeline decoder '{}' was not loaded", decoder));
  for (const auto& [name, optional] : spec->second.io->optional_inputs) {
    if ((leave_out && name == *leave_out) || bound.contains(name)) continue;
    const std::string destination = endpoint_text(decoder, name);
    const ort::OrtTensor* tensor = find_routed(routed, destination);
    // An optional input must already be routed at its destination. Otherwise `missing_input_error`
    // builds the error from the port and the presence keys.
    if (!tensor) return std::unexpected(missing_input_error(pipeline, decoder, name, presence));
    const ort::IoTensorInfo* input = find_port(session->inputs(), name);
    if (!input) {
      return base::fail(fmt::format("optional pipeline input '{}' is not exposed by its graph", destination));
    }
    // The routed tensor is converted to the element type the loaded graph declares for that input.
    auto copy = coerce_tensor(*tensor, input->element_type);
    if (!copy) return std::unexpected(std::move(copy.error()));
    fixed.emplace_back(name, std::move(*copy));
  }
  return fixed;
}

base::Result<void> bind_prefill_prompt(const PipelinePlan& plan, const PrefillEmbedderPlan& prefill,
                                       std::span<const engine::TokenId> prompt, RoutedTensors& routed,
                                       const PresenceKeys& presence) {
  // A component gated out by the presence keys receives no prompt.
  if (gated_out(plan, prefill.component, presence)) return {};
  std::string destination = endpoint_text(prefill.component, prefill.prompt_input);
  const std::span<const metadata::DataflowEdge> edges = plan_dataflow(plan);
  const bool fed = std::any_of(edges.begin(), edges.end(),
                               [&](const metadata::DataflowEdge& e) { return e.to == destination; });
  // Neither a dataflow edge into the prompt input nor a tensor already routed there is overridden.
  if (fed || routed.contains(destination)) return {};
  // For example, a prompt of 5 ids becomes an int64 tensor of shape [1, 5], and an empty prompt
  // gives [1, 0].
  auto ids = ort::OrtTensor::from_i64_vec(std::vector<int64_t>(prompt.begin(), prompt.end()),
                                          std::array<int64_t, 2>{1, static_cast<int64_t>(prompt.size())});
  if (!ids) return std::unexpected(base::Error(ids.error()));
  routed.insert_or_assign(std::move(destination), std::move(*ids));
  return {};
}

base::Result<PreEmbedderBinding> check_pre_embedder(const Pipeline& pipeline, const PreEmbedderPlan& plan,
                                                    std::string_view outer) {
  const ort::OnnxSession* session = pipeline.components().session(plan.component);
  if (!session) return base::fail(fmt::format("nested pre_embedder '{}' was not loaded", plan.component));
  if (!find_port(session->inputs(), plan.frame_codes_input)) {
    return base::fail(fmt::format("nested pre_embedder '{}' has no declared frame_codes input '{}'", plan.component,
                                  plan.frame_codes_input));
  }
  if (plan.text_embed_input && !find_port(session->inputs(), *plan.text_embed_input)) {
    return base::fail(fmt::format("nested pre_embedder '{}' has no declared text_embed input '{}'", plan.component,
                                  *plan.text_embed_input));
  }
  if (!has_output(*session, plan.output)) {
    return base::fail(
        fmt::format("nested pre_embedder '{}' has no declared output port '{}'", plan.component, plan.output));
  }
  // The hidden size is the outer component's input's last dimension. For example, dims [1, -1,
  // 1024] give 1024, while a dynamic or missing last dimension is refused.
  const ort::OnnxSession* outer_session = pipeline.components().session(outer);
  const ort::IoTensorInfo* target = outer_session ? find_port(outer_session->inputs(), plan.input) : nullptr;
  if (!target || target->dims.empty() || target->dims.back() <= 0) {
    return base::fail(fmt::format(
        "could not determine hidden size for nested pre_embedder '{}' (outer '{}' input '{}' has no static last dim)",
        plan.component, outer, plan.input));
  }
  return PreEmbedderBinding{.component = plan.component,
                            .input = plan.input,
                            .output = plan.output,
                            .frame_codes_input = plan.frame_codes_input,
                            .text_embed_input = plan.text_embed_input,
                            .session = session,
                            .hidden = target->dims.back()};
}

base::Result<PrefillData> check_prefill(const Pipeline& pipeline, const PrefillEmbedderPlan& plan,
                                        const PreEmbedderBinding* pre, const RoutedTensors& routed) {
  if (!pre) {
    return base::fail(fmt::format("nested prefill_embedder '{}' requires a pre_embedder to be set", plan.component));
  }
  if (!pipeline.components().session(plan.component)) {
    return base::fail(fmt::format("nested prefill_embedder '{}' was not loaded", plan.component));
  }
  auto prefill = pooled_output(routed, plan.component, plan.prefill_output);
  if (!prefill) return std::unexpected(std::move(prefill.error()));
  const ort::Shape& p = (*prefill)->shape();
  // For example, a prefill output of [1, 12, 1024] passes with `prefill_len` 12. Only the trailing
  // output's last dimension is compared with the pre-embedder's hidden size.
  if (p.size() != 3 || p[0] != 1 || p[1] <= 0) {
    return base::fail(fmt::format("nested prefill_embedder '{}' '{}' must be [1, prefill_len, hidden]; got {}",
                                  plan.component, plan.prefill_output, base::int_list(p)));
  }
  auto trailing = pooled_output(routed, plan.component, plan.trailing_output);
  if (!trailing) return std::unexpected(std::move(trailing.error()));
  const ort::Shape& t = (*trailing)->shape();
  if (t.size() != 3 || t[0] != 1 || t[2] != pre->hidden) {
    return base::fail(fmt::format("nested prefill_embedder '{}' '{}' must be [1, trailing_len, {}]; got {}",
                                  plan.component, plan.trailing_output, pre->hidden, base::int_list(t)));
  }
  auto copy = engine::read_cached_value(**prefill);
  if (!copy) return std::unexpected(std::move(copy.error()));
  // The trailing rows are widened to float32 whatever their stored element type.
  auto rows = (*trailing)->widen_to_f32();
  if (!rows) return base::fail(fmt::format("failed to read trailing_text_embeds tensor: {}", rows.error().to_string()));
  return PrefillData{.prefill = std::move(*copy),
                     .prefill_len = p[1],
                     .trailing = std::move(*rows),
                     .trailing_len = t[1]};
}

// The frame codes become an int64 [1, n] tensor. When a text-embed input is bound, it gets a [1,
// 1, hidden] tensor built from `text_row`, or from zeros when none is given, in the port's element
// type (float32 if the port is not found).
base::Result<ort::OrtTensor> run_pre_embedder(const PreEmbedderBinding& binding, std::span<const int64_t> codes,
                                              std::optional<std::span<const float>> text_row) {
  std::vector<engine::NamedTensor> inputs;
  inputs.reserve(2);
  auto frame = ort::OrtTensor::from_i64_slice(codes, std::array<int64_t, 2>{1, static_cast<int64_t>(codes.size())});
  if (!frame) return std::unexpected(base::Error(frame.error()));
  inputs.emplace_back(binding.frame_codes_input, std::move(*frame));
  if (binding.text_embed_input) {
    const ort::IoTensorInfo* port = find_port(binding.session->inputs(), *binding.text_embed_input);
    const ort::ElementType type = port ? port->element_type : ort::ElementType::Float32;
    std::vector<float> zeros;
    std::span<const float> row;
    if (text_row) {
      row = *text_row;
    } else {
      // `zeros` is declared outside the branch so the `row` span stays valid until the tensor is
      // built.
      zeros.assign(static_cast<size_t>(binding.hidden), 0.0f);
      row = zeros;
    }
    auto text = ort::OrtTensor::from_f32_as(row, std::array<int64_t, 3>{1, 1, binding.hidden}, type);
    if (!text) return base::fail(fmt::format("failed to build text_embed: {}", text.error().to_string()));
    inputs.emplace_back(*binding.text_embed_input, std::move(*text));
  }
  std::vector<ort::NamedInput> bound;
  for (const auto& [name, tensor] : inputs) bound.push_back({name, &tensor});
  auto outputs = binding.session->run(bound);
  if (!outputs) return base::fail(fmt::format("ORT pre-embedder run failed: {}", outputs.error().to_string()));
  const auto& names = binding.session->output_names();
  const auto it = std::find(names.begin(), names.end(), binding.output);
  if (it == names.end()) return base::fail(fmt::format("pre-embedder has no declared output port '{}'", binding.output));
  // Run outputs are positional, matching the order of `output_names`.
  const auto index = static_cast<size_t>(it - names.begin());
  if (index >= outputs->size()) return base::fail("pre-embedder produced no output for its declared port");
  return engine::read_cached_value((*outputs)[index]);
}

}  // namespace sabrel::pipeline
