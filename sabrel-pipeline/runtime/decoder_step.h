// One decoder step of an autoregressive pipeline generation.
//
// Before the token loop starts, the plan's dataflow becomes two kinds of
// bindings: which routed tensor feeds each extra input of the decoder
// (`bind_decoder_inputs`), and which routed tensors feed each input of every
// every-step component (`bind_step_components`). Each step
// (`Pipeline::decode_step`) then runs the every-step components over the fed
// tokens, storing their outputs in the routed tensor map, hands the decoder
// host copies of its bound tensors (routed position inputs among them) through
// the engine's general decoder step, and returns the last position's logits.
//
// An incremental decoder (one with past/present KV or loop-carried state) is
// fed the whole prompt on the first step and one token afterwards, and so are
// the every-step components; any other decoder is fed the whole sequence on
// every step. Position ids routed to the decoder from the prompt phase feed
// its first step only; later steps continue them from the decoder state (as
// its position program says) unless an every-step component routes fresh
// ones. Bindings are built once per generation and read-only after;
// everything runs on the generating thread.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"
#include "sabrel-engine/decode/state.h"
#include "sabrel-engine/engine_context.h"
#include "sabrel-engine/generation/request.h"
#include "sabrel-engine/generation/trace_spans.h"
#include "sabrel-ort/binding/session.h"
#include "sabrel-pipeline/runtime/routed_tensors.h"

namespace sabrel::pipeline {

class Pipeline;

struct DecoderInputBinding {
  std::string routed_key;  // the map key whose tensor feeds the input
  std::string input;       // the decoder input name
  friend bool operator==(const DecoderInputBinding&, const DecoderInputBinding&) = default;
};

struct StepInputBinding {
  std::string input;
  std::string destination;             // "component.input", looked up first
  std::string missing_message;         // the error when nothing feeds it
  std::optional<std::string> source;   // the chosen edge's producer endpoint, looked up second
  ort::ElementType element_type = ort::ElementType::Float32;
};

struct StepComponent {
  std::string name;
  std::vector<StepInputBinding> inputs;  // in the session's input order, the token input left out
  std::optional<std::string> token_input;
  const ort::OnnxSession* session = nullptr;
};

// What one generation's steps read and change. The token loop appends each
// committed token to `tokens` and counts it in `generated`; a step changes
// the decoder state and the routed tensors, never the tokens.
struct PipelineStepContext {
  std::vector<StepComponent> step_components;
  std::vector<DecoderInputBinding> decoder_inputs;
  std::vector<engine::TokenId> tokens;
  const ort::OnnxSession& decoder_session;
  engine::DecodeState& decoder_state;
  RoutedTensors& routed_tensors;
  size_t prompt_len = 0;
  size_t generated = 0;
};

// The decoder's extra inputs: each edge into the decoder from an active
// component other than itself, then each optional input not bound yet whose
// fallback or request tensor sits under its own endpoint.
base::Result<std::vector<DecoderInputBinding>> bind_decoder_inputs(const Pipeline& pipeline, std::string_view decoder,
                                                                   const PresenceKeys& presence,
                                                                   const RoutedTensors& routed);

// One `StepComponent` per every-step component that is not gated out, with
// its session.
base::Result<std::vector<StepComponent>> bind_step_components(const Pipeline& pipeline,
                                                              std::span<const std::string> components,
                                                              const PresenceKeys& presence);

// The token loop's view of one generation's steps.
class ContextStepper final : public engine::PipelineStepper {
 public:
  explicit ContextStepper(PipelineStepContext& context);
  const std::vector<engine::TokenId>& tokens() const override { return context_.tokens; }
  base::Result<std::vector<float>> decode_step() override;
  void commit_token(engine::TokenId token) override;
  engine::SpanRecorder* spans() override;

 private:
  PipelineStepContext& context_;
  std::optional<engine::TraceSpans> trace_;
};

}  // namespace sabrel::pipeline
