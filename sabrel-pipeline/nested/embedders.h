// The inputs of a nested synthesis's two decoders besides their per-step
// embeddings: tensors routed to them that stay fixed for the run, the
// pre-embedder that turns a frame's codes (and a row of text embedding) into
// the outer decoder's next input, and the prefill embedder that gives the
// outer decoder its first input and the text rows of later frames.
//
// Everything here is built once per synthesis run, before its frame loop,
// and released with the run; it runs on the pipeline's driver thread.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"
#include "sabrel-engine/decode/positions.h"
#include "sabrel-engine/generation/request.h"
#include "sabrel-ort/binding/session.h"
#include "sabrel-pipeline/plan/plan.h"
#include "sabrel-pipeline/runtime/routed_tensors.h"

namespace sabrel::pipeline {

class Pipeline;

// A checked pre-embedder, ready to run once per frame.
struct PreEmbedderBinding {
  std::string component;
  std::string input;   // the outer decoder input it feeds
  std::string output;  // its own output port
  std::string frame_codes_input;
  std::optional<std::string> text_embed_input;
  const ort::OnnxSession* session = nullptr;
  int64_t hidden = 0;  // the outer decoder input's static last dimension
};

// A checked prefill embedder's outputs: the first outer input and the text
// rows of the frames after it.
struct PrefillData {
  ort::OrtTensor prefill;  // [1, prefill_len, X], a host copy
  int64_t prefill_len = 0;
  std::vector<float> trailing;  // trailing_len rows of `hidden` values
  int64_t trailing_len = 0;
};

// Decoder `decoder`'s fixed inputs: each edge into it from another active
// component (its tensor under the edge's destination, else its source), then
// each optional input, in name order, from its own endpoint (fallbacks
// included), coerced to the graph's element type. `leave_out` is skipped.
base::Result<std::vector<engine::NamedTensor>> collect_nested_decoder_inputs(const Pipeline& pipeline,
                                                                             std::string_view decoder,
                                                                             const RoutedTensors& routed,
                                                                             std::optional<std::string_view> leave_out,
                                                                             const PresenceKeys& presence);

// The embedder plan when it is in use under the request's presence keys.
template <class EmbedderPlan>
const EmbedderPlan* active_under_presence(const std::optional<EmbedderPlan>& embedder, const PipelinePlan& plan,
                                          const PresenceKeys& presence) {
  if (!embedder) return nullptr;
  const std::optional<std::string_view> gate = plan.presence_gate(embedder->component);
  return !gate || presence.contains(*gate) ? &*embedder : nullptr;
}

// Stores the prompt under the prefill embedder's prompt input unless it is
// gated off, an edge feeds that input, or the map already holds a tensor there.
base::Result<void> bind_prefill_prompt(const PipelinePlan& plan, const PrefillEmbedderPlan& prefill,
                                       std::span<const engine::TokenId> prompt, RoutedTensors& routed,
                                       const PresenceKeys& presence);

// The pre-embedder's session, ports and hidden size, checked against the
// outer decoder `outer`.
base::Result<PreEmbedderBinding> check_pre_embedder(const Pipeline& pipeline, const PreEmbedderPlan& plan,
                                                    std::string_view outer);

// The prefill embedder's outputs of the prompt phase, checked; `pre` is the
// active pre-embedder (none refuses the prefill embedder).
base::Result<PrefillData> check_prefill(const Pipeline& pipeline, const PrefillEmbedderPlan& plan,
                                        const PreEmbedderBinding* pre, const RoutedTensors& routed);

// One frame's embedding from its codes and an optional row of text embedding
// (zeros when the pre-embedder takes one and none is given).
base::Result<ort::OrtTensor> run_pre_embedder(const PreEmbedderBinding& binding, std::span<const int64_t> codes,
                                              std::optional<std::span<const float>> text_row);

}  // namespace sabrel::pipeline
