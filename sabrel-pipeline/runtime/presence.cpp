#include "sabrel-pipeline/runtime/presence.h"

#include "sabrel-pipeline/plan/endpoint.h"

namespace sabrel::pipeline {

PresenceKeys presence_keys_for_inputs(const PipelinePlan& plan, const metadata::PipelineSpec& spec,
                                      const RoutedTensors& inputs) {
  PresenceKeys keys;
  for (const auto& [text, tensor] : inputs) {
    auto endpoint = parse_endpoint(text);
    if (!endpoint) continue;
    if (std::optional<std::string_view> gate = plan.presence_gate(endpoint->component)) keys.emplace(*gate);
    const auto component = spec.models.find(std::string(endpoint->component));
    if (component == spec.models.end() || !component->second.io) continue;
    const auto& optional = component->second.io->optional_inputs;
    if (auto it = optional.find(std::string(endpoint->port)); it != optional.end()) keys.insert(it->second.presence);
  }
  return keys;
}

}  // namespace sabrel::pipeline
