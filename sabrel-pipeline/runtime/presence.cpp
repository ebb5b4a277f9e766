/*
 * Maps a request's supplied endpoints to the presence keys they imply, and tells whether an input
 * must be fed even by a request that presents no key. Both functions read the plan's presence
 * gates and the spec's optional-input records. The second also scans the plan's dataflow edges and
 * judges each producer as gated out under an empty key set.
 */
#include "sabrel-pipeline/runtime/presence.h"

#include "sabrel-pipeline/plan/endpoint.h"
#include "sabrel-pipeline/runtime/routing.h"

namespace sabrel::pipeline {

PresenceKeys presence_keys_for_inputs(const PipelinePlan& plan, const metadata::PipelineSpec& spec,
                                      const RoutedTensors& inputs) {
  PresenceKeys keys;
  for (const auto& [text, tensor] : inputs) {
    auto endpoint = parse_endpoint(text);
    // Names that do not parse as endpoints add no key.
    if (!endpoint) continue;
    if (std::optional<std::string_view> gate = plan.presence_gate(endpoint->component)) keys.emplace(*gate);
    const auto component = spec.models.find(std::string(endpoint->component));
    if (component == spec.models.end() || !component->second.io) continue;
    const auto& optional = component->second.io->optional_inputs;
    if (auto it = optional.find(std::string(endpoint->port)); it != optional.end()) keys.insert(it->second.presence);
  }
  return keys;
}

bool needed_without_request_inputs(const PipelinePlan& plan, const metadata::PipelineSpec& spec,
                                   std::string_view endpoint) {
  auto parsed = parse_endpoint(endpoint);
  if (!parsed || plan.presence_gate(parsed->component)) return false;
  const auto component = spec.models.find(std::string(parsed->component));
  if (component != spec.models.end() && component->second.io &&
      component->second.io->optional_inputs.contains(std::string(parsed->port))) {
    return false;
  }
  const PresenceKeys none;
  for (const metadata::DataflowEdge& edge : plan_dataflow(plan)) {
    if (edge.to != endpoint) continue;
    const std::optional<std::string_view> producer = endpoint_component(edge.from);
    // Any edge from an ungated producer, or from a source that is no endpoint, can feed the input,
    // so the input is not needed.
    if (!producer || !gated_out(plan, *producer, none)) return false;
  }
  return true;
}

}  // namespace sabrel::pipeline
