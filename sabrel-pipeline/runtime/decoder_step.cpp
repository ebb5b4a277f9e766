/*
 * Runs one decoding step of a pipeline's decoder. The every-step components run first, in list
 * order, each reading routed tensors and writing its outputs back under "component.port" keys; the
 * decoder is then fed the tokens not yet in its state, together with the routed tensors bound to
 * its inputs, and the last logits row is returned. bind_decoder_inputs and bind_step_components
 * work out, once before the loop, which routed key feeds each input, and decode_step only looks
 * those keys up. Because everything writes into one RoutedTensors map, a step component sees the
 * outputs of earlier components and of the previous step. ContextStepper's commit_token appends
 * each chosen token, and that is what switches tokens_to_feed to single-token feeding.
 */
#include "sabrel-pipeline/runtime/decoder_step.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <set>

#include "lib/base/display.h"
#include "sabrel-engine/decode/extract.h"
#include "sabrel-engine/decode/general_step.h"
#include "sabrel-engine/decode/tensors.h"
#include "sabrel-ort/binding/profile.h"
#include "sabrel-pipeline/plan/endpoint.h"
#include "sabrel-pipeline/runtime/pipeline.h"
#include "sabrel-pipeline/runtime/routing.h"

namespace sabrel::pipeline {

namespace {

// The tokens a step feeds and the positions already consumed.
struct Feed {
  std::span<const engine::TokenId> tokens;
  uint64_t past = 0;
};

// Picks the tokens to feed from how much state the decoder keeps. Without a KV cache or state
// pairs, every step recomputes from scratch: all tokens, past 0. After the first generated token
// only the newest is fed: with 11 tokens, the last one goes in with past 10. On the first step all
// tokens are fed and past counts those beyond prompt_len: 10 tokens with prompt_len 8 give past 2,
// while 8 or fewer give 0.
Feed tokens_to_feed(const PipelineStepContext& c) {
  const std::span<const engine::TokenId> all(c.tokens);
  const engine::DecodeState& state = c.decoder_state;
  const bool incremental = state.has_kv || !state.io.state_pairs.empty();
  if (!incremental || all.empty()) return {all, 0};
  if (c.generated > 0) return {all.last(1), all.size() - 1};
  return {all, all.size() > c.prompt_len ? all.size() - c.prompt_len : 0};
}

// The component's own endpoint wins over the producer's, so a request tensor under
// "component.port" overrides the edge. With neither present, the step fails with the message
// prepared at bind time. Every input is converted to the element type the graph declares.
base::Result<void> run_step_component(const StepComponent& component, std::span<const engine::TokenId> fed,
                                      RoutedTensors& routed) {
  std::vector<engine::NamedTensor> inputs;
  inputs.reserve(component.inputs.size() + 1);
  for (const StepInputBinding& binding : component.inputs) {
    const ort::OrtTensor* tensor = find_routed(routed, binding.destination);
    if (!tensor && binding.source) tensor = find_routed(routed, *binding.source);
    if (!tensor) return base::fail(binding.missing_message);
    auto copy = coerce_tensor(*tensor, binding.element_type);
    if (!copy) return std::unexpected(std::move(copy.error()));
    inputs.emplace_back(binding.input, std::move(*copy));
  }
  // The fed tokens go in as an int64 tensor of shape [1, n]: the same slice the decoder receives
  // this step.
  if (component.token_input) {
    auto ids = ort::OrtTensor::from_i64_vec(std::vector<int64_t>(fed.begin(), fed.end()),
                                            std::array<int64_t, 2>{1, static_cast<int64_t>(fed.size())});
    if (!ids) return std::unexpected(base::Error(ids.error()));
    inputs.emplace_back(*component.token_input, std::move(*ids));
  }
  // `bound` holds pointers into `inputs`, which is not changed after this point, so they stay
  // valid through the run.
  std::vector<ort::NamedInput> bound;
  bound.reserve(inputs.size());
  for (const auto& [name, tensor] : inputs) bound.push_back({name, &tensor});
  auto outputs = component.session->run(bound);
  if (!outputs) {
    return base::fail(
        fmt::format("ORT every_step component '{}' failed: {}", component.name, outputs.error().to_string()));
  }
  const std::vector<std::string>& names = component.session->output_names();
  // Outputs are matched to the session's output names by position, stopping at the shorter list;
  // each one replaces whatever the previous step left under the same key.
  for (size_t i = 0; i < names.size() && i < outputs->size(); ++i) {
    routed.insert_or_assign(endpoint_text(component.name, names[i]), std::move((*outputs)[i]));
  }
  return {};
}

// Position ids routed from the prompt phase describe the prompt only: after
// the first step the decoder continues them from its own state, as its
// position program says, unless an every-step component routes fresh ones.
// Every other bound input is passed on every step.
bool refreshed_each_step(const PipelineStepContext& c, const DecoderInputBinding& binding) {
  // Any input other than the decoder's declared position input is refreshed on every step. For the
  // position input, a routed key that is not a valid endpoint, or whose component is not an
  // every-step component, leaves positions to the decoder after the first step.
  const std::optional<std::string>& positions = c.decoder_state.io.position_input;
  if (!positions || binding.input != *positions) return true;
  const std::optional<std::string_view> producer = endpoint_component(binding.routed_key);
  return producer && std::any_of(c.step_components.begin(), c.step_components.end(),
                                 [&](const StepComponent& s) { return s.name == *producer; });
}

}  // namespace

// Bindings come first from dataflow edges into the decoder whose producers are active for these
// presence keys. Then come the decoder's declared optional inputs, each added only if no edge
// already bound that port and a tensor already sits under "decoder.input". The choice between an
// edge's head and its tail is made now, from the tensors routed so far.
base::Result<std::vector<DecoderInputBinding>> bind_decoder_inputs(const Pipeline& pipeline, std::string_view decoder,
                                                                   const PresenceKeys& presence,
                                                                   const RoutedTensors& routed) {
  std::vector<DecoderInputBinding> bindings;
  std::set<std::string, std::less<>> bound;
  for (const auto& [edge, port] : edges_from_active_components(pipeline.plan(), decoder, presence)) {
    // A tensor already under the decoder's own endpoint (a request tensor
    // or a fallback) wins over the producer's output.
    bindings.push_back({routed.contains(edge->to) ? edge->to : edge->from, std::string(port)});
    bound.emplace(port);
  }
  const auto spec = pipeline.spec().models.find(std::string(decoder));
  if (spec != pipeline.spec().models.end() && spec->second.io) {
    for (const auto& [name, optional] : spec->second.io->optional_inputs) {
      if (bound.contains(name)) continue;
      std::string destination = endpoint_text(decoder, name);
      if (routed.contains(destination)) bindings.push_back({std::move(destination), name});
    }
  }
  return bindings;
}

// Gated-out components are dropped from the list. A component that is kept must have a loaded
// session, and any token_input it declares must be one of its graph inputs.
base::Result<std::vector<StepComponent>> bind_step_components(const Pipeline& pipeline,
                                                              std::span<const std::string> components,
                                                              const PresenceKeys& presence) {
  const PipelinePlan& plan = pipeline.plan();
  const std::span<const metadata::DataflowEdge> edges = plan_dataflow(plan);
  std::vector<StepComponent> bound;
  for (const std::string& name : components) {
    if (gated_out(plan, name, presence)) continue;
    const ort::OnnxSession* session = pipeline.components().session(name);
    if (!session) return base::fail(fmt::format("pipeline every_step component '{}' was not loaded", name));
    StepComponent component{.name = name, .inputs = {}, .token_input = std::nullopt, .session = session};
    const auto spec = pipeline.spec().models.find(name);
    if (spec != pipeline.spec().models.end() && spec->second.io) component.token_input = spec->second.io->token_input;
    if (component.token_input) {
      const auto& names = session->input_names();
      if (std::find(names.begin(), names.end(), *component.token_input) == names.end()) {
        return base::fail(fmt::format(
            "every_step component '{}' declares io.token_input '{}' but the graph does not expose it; graph inputs: {}",
            name, *component.token_input, base::quoted_list(names)));
      }
    }
    // Every other graph input gets a binding. Its fallback source is the first edge into it whose
    // producer is not gated out; an edge whose producer endpoint is invalid counts as not gated.
    // The missing-input message is built now, so the step itself needs no pipeline lookups.
    for (const ort::IoTensorInfo& input : session->inputs()) {
      if (component.token_input && input.name == *component.token_input) continue;
      StepInputBinding binding{.input = input.name,
                               .destination = endpoint_text(name, input.name),
                               .missing_message = missing_input_error(pipeline, name, input.name, presence).message(),
                               .source = std::nullopt,
                               .element_type = input.element_type};
      for (const metadata::DataflowEdge& edge : edges) {
        if (edge.to != binding.destination) continue;
        const std::optional<std::string_view> from = endpoint_component(edge.from);
        if (from && gated_out(plan, *from, presence)) continue;
        binding.source = edge.from;
        break;
      }
      component.inputs.push_back(std::move(binding));
    }
    bound.push_back(std::move(component));
  }
  return bound;
}

// Step components run before the decoder so their fresh outputs reach it on this same step. A
// failure in any of them fails the step before the decoder runs.
base::Result<std::vector<float>> Pipeline::decode_step(PipelineStepContext& context) {
  const Feed feed = tokens_to_feed(context);
  for (const StepComponent& component : context.step_components) {
    if (auto r = run_step_component(component, feed.tokens, context.routed_tensors); !r) {
      return std::unexpected(std::move(r.error()));
    }
  }
  std::vector<engine::NamedTensor> extras;
  extras.reserve(context.decoder_inputs.size());
  for (const DecoderInputBinding& binding : context.decoder_inputs) {
    // From the second step on, inputs that refreshed_each_step rejects are left out, and the
    // decoder carries them forward from its own state.
    if (context.generated > 0 && !refreshed_each_step(context, binding)) continue;
    const ort::OrtTensor* tensor = find_routed(context.routed_tensors, binding.routed_key);
    if (!tensor) {
      return base::fail(fmt::format("missing routed pipeline tensor '{}' for decoder input '{}'", binding.routed_key,
                                    binding.input));
    }
    // The decoder receives the value read_cached_value makes from the routed tensor, while the
    // routed entry itself stays in the map for later steps.
    auto copy = engine::read_cached_value(*tensor);
    if (!copy) return std::unexpected(std::move(copy.error()));
    extras.emplace_back(binding.input, std::move(*copy));
  }
  auto outputs =
      engine::decode_step(context.decoder_session, context.decoder_state, feed.tokens, feed.past, extras);
  if (!outputs) return std::unexpected(std::move(outputs.error()));
  return engine::last_logits_row(context.decoder_session.output_names(), std::move(*outputs),
                                 context.decoder_state.io.logits_output);
}

ContextStepper::ContextStepper(PipelineStepContext& context) : context_(context) {
  // Span recording is set up only if ORT tracing is on when the stepper is built; otherwise
  // spans() returns nullptr.
  if (ort::trace_enabled()) trace_.emplace();
}

base::Result<std::vector<float>> ContextStepper::decode_step() { return Pipeline::decode_step(context_); }

// Growing `tokens` and `generated` together is what tokens_to_feed relies on: after the first
// commit, each step feeds just the newest token.
void ContextStepper::commit_token(engine::TokenId token) {
  context_.tokens.push_back(token);
  ++context_.generated;
}

engine::SpanRecorder* ContextStepper::spans() { return trace_ ? &*trace_ : nullptr; }

}  // namespace sabrel::pipeline
