/*
 * Runs components in the given order over one request's routed map. run_components skips gated-out
 * components and gathers each graph input from the map, reading the input's own endpoint or else
 * the first active edge's producer endpoint. It coerces float tensors to the input's element type,
 * runs the session and stores the outputs under their component and output names.
 * seed_token_inputs places the prompt as a [1, n] int64 tensor under token inputs that no edge
 * targets and no entry holds, so the gather step can find them.
 */
#include "sabrel-pipeline/runtime/routing.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "sabrel-engine/decode/tensors.h"
#include "sabrel-pipeline/plan/endpoint.h"
#include "sabrel-pipeline/runtime/pipeline.h"

namespace sabrel::pipeline {

namespace {

bool is_float_type(ort::ElementType t) {
  return t == ort::ElementType::Float32 || t == ort::ElementType::Float16 || t == ort::ElementType::BFloat16;
}

// A producer is active unless it is a component gated off by an absent key;
// a `from` that is no endpoint counts as active.
bool producer_active(const PipelinePlan& plan, std::string_view from, const PresenceKeys& presence) {
  const std::optional<std::string_view> producer = endpoint_component(from);
  return !producer || !gated_out(plan, *producer, presence);
}

}  // namespace

// Iterative plans hold their dataflow behind a unique_ptr, while every other plan kind holds it by
// value.
std::span<const metadata::DataflowEdge> plan_dataflow(const PipelinePlan& plan) {
  return std::visit(
      [](const auto& kind) -> std::span<const metadata::DataflowEdge> {
        if constexpr (std::is_same_v<std::decay_t<decltype(kind)>, std::unique_ptr<IterativePlan>>) {
          return kind->dataflow;
        } else {
          return kind.dataflow;
        }
      },
      plan.kind);
}

bool gated_out(const PipelinePlan& plan, std::string_view component, const PresenceKeys& presence) {
  const std::optional<std::string_view> gate = plan.presence_gate(component);
  // An ungated component is never gated out. Example: gate "image" with keys {"audio"} is gated
  // out, while keys {"image"} keep it active.
  return gate && !presence.contains(*gate);
}

std::vector<InboundEdge> edges_from_active_components(const PipelinePlan& plan, std::string_view consumer,
                                                      const PresenceKeys& presence) {
  std::vector<InboundEdge> inbound;
  for (const metadata::DataflowEdge& edge : plan_dataflow(plan)) {
    const auto to = parse_endpoint(edge.to);
    if (!to || to->component != consumer) continue;
    const std::optional<std::string_view> from = endpoint_component(edge.from);
    // Self-edges are skipped, as are sources that are no endpoint (unlike producer_active, which
    // counts them active) and gated-off producers.
    if (!from || *from == consumer || gated_out(plan, *from, presence)) continue;
    inbound.push_back({&edge, to->port});
  }
  return inbound;
}

base::Result<ort::OrtTensor> coerce_tensor(const ort::OrtTensor& tensor, ort::ElementType target) {
  const ort::ElementType source = tensor.element_type();
  // The same type, or any non-float side, is passed through read_cached_value, and no conversion
  // is attempted.
  if (source == target || !is_float_type(source) || !is_float_type(target)) return engine::read_cached_value(tensor);
  // Float-to-float conversion goes through f32. Example: Float16 to BFloat16 widens each value to
  // f32, then narrows it to the target type.
  auto converted = [&]() -> ort::OrtResult<ort::OrtTensor> {
    auto values = tensor.widen_to_f32();
    if (!values) return std::unexpected(std::move(values.error()));
    return ort::OrtTensor::from_f32_as(*values, tensor.shape(), target);
  }();
  if (!converted) {
    return base::fail(fmt::format("failed to coerce value to {}: {}", ort::element_type_name(target),
                                  converted.error().to_string()));
  }
  return std::move(*converted);
}

base::Error missing_input_error(const Pipeline& pipeline, std::string_view component, std::string_view input,
                                const PresenceKeys& presence) {
  const std::string destination = endpoint_text(component, input);
  const auto& models = pipeline.spec().models;
  // An optional input gets a message that depends on whether its key was presented; any other
  // input is reported as required.
  if (const auto spec = models.find(std::string(component)); spec != models.end() && spec->second.io) {
    const auto& optional = spec->second.io->optional_inputs;
    if (const auto it = optional.find(std::string(input)); it != optional.end()) {
      const std::string& key = it->second.presence;
      if (presence.contains(key)) {
        return base::Error(
            fmt::format("missing optional-but-present pipeline input '{}' for presence key '{}'", destination, key));
      }
      return base::Error(fmt::format("missing or invalid fallback for absent optional pipeline input '{}' (presence "
                                     "key '{}')",
                                     destination, key));
    }
  }
  return base::Error(fmt::format("missing required pipeline input '{}'", destination));
}

base::Result<std::vector<engine::NamedTensor>> gather_component_inputs(const Pipeline& pipeline,
                                                                       std::string_view component,
                                                                       std::span<const ort::IoTensorInfo> inputs,
                                                                       const RoutedTensors& routed,
                                                                       const PresenceKeys& presence) {
  const PipelinePlan& plan = pipeline.plan();
  const std::span<const metadata::DataflowEdge> edges = plan_dataflow(plan);
  std::vector<engine::NamedTensor> gathered;
  gathered.reserve(inputs.size());
  std::string destination;
  for (const ort::IoTensorInfo& input : inputs) {
    destination = endpoint_text(component, input.name);
    const ort::OrtTensor* source = find_routed(routed, destination);
    if (!source) {
      // Only the first active edge is consulted: a later producer never
      // stands in for one that stored nothing.
      for (const metadata::DataflowEdge& edge : edges) {
        // A gated-off producer is passed over, but the first active edge ends the search even if
        // its producer stored nothing.
        if (edge.to != destination || !producer_active(plan, edge.from, presence)) continue;
        source = find_routed(routed, edge.from);
        break;
      }
    }
    if (!source) return std::unexpected(missing_input_error(pipeline, component, input.name, presence));
    // Each gathered input is a new tensor, so the routed map is left unchanged.
    auto copy = coerce_tensor(*source, input.element_type);
    if (!copy) return std::unexpected(std::move(copy.error()));
    gathered.emplace_back(input.name, std::move(*copy));
  }
  return gathered;
}

base::Result<void> run_components(const Pipeline& pipeline, std::span<const std::string> components,
                                  RoutedTensors& routed, const PresenceKeys& presence) {
  std::vector<ort::NamedInput> bound;
  for (const std::string& component : components) {
    if (gated_out(pipeline.plan(), component, presence)) continue;
    const ort::OnnxSession* session = pipeline.components().session(component);
    if (!session) return base::fail(fmt::format("pipeline component '{}' was not loaded", component));
    auto inputs = gather_component_inputs(pipeline, component, session->inputs(), routed, presence);
    if (!inputs) return std::unexpected(std::move(inputs.error()));
    bound.clear();
    // The bound pointers refer to tensors in `inputs`, which outlive the run call; `bound` is
    // cleared and reused for each component.
    for (const auto& [name, tensor] : *inputs) bound.push_back({name, &tensor});
    auto outputs = session->run(bound);
    if (!outputs) {
      return base::fail(
          fmt::format("ORT pipeline component '{}' failed: {}", component, outputs.error().to_string()));
    }
    const std::vector<std::string>& names = session->output_names();
    // Outputs are stored up to the shorter of the name list and the result list. insert_or_assign
    // replaces any earlier entry under the same endpoint.
    for (size_t i = 0; i < names.size() && i < outputs->size(); ++i) {
      routed.insert_or_assign(endpoint_text(component, names[i]), std::move((*outputs)[i]));
    }
  }
  return {};
}

base::Result<void> seed_token_inputs(const Pipeline& pipeline, std::span<const std::string> components,
                                     std::span<const engine::TokenId> prompt, RoutedTensors& routed) {
  const std::span<const metadata::DataflowEdge> edges = plan_dataflow(pipeline.plan());
  for (const std::string& component : components) {
    const auto spec = pipeline.spec().models.find(component);
    if (spec == pipeline.spec().models.end() || !spec->second.io || !spec->second.io->token_input) continue;
    std::string destination = endpoint_text(component, *spec->second.io->token_input);
    const bool fed = std::any_of(edges.begin(), edges.end(),
                                 [&](const metadata::DataflowEdge& e) { return e.to == destination; });
    // Any edge into the token input, active or not, or an existing entry leaves it unseeded.
    if (fed || routed.contains(destination)) continue;
    // An empty prompt gives shape [1, 0].
    auto tensor = ort::OrtTensor::from_i64_vec(std::vector<int64_t>(prompt.begin(), prompt.end()),
                                               std::array<int64_t, 2>{1, static_cast<int64_t>(prompt.size())});
    if (!tensor) return std::unexpected(base::Error(tensor.error()));
    routed.insert_or_assign(std::move(destination), std::move(*tensor));
  }
  return {};
}

}  // namespace sabrel::pipeline
