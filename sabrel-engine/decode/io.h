// The roles of a decoder's graph ports, checked once against the graph.
//
// A model package may declare which input receives token ids, which the
// attention mask, positions, KV cache and loop-carried state, and which output
// carries logits and hidden states (the `io` block of the metadata's `model`
// section), plus a position program (`pipeline.positions`). `resolve_decoder_io`
// checks every declared name against the graph (strictly, with messages naming
// the metadata key) and reduces the declaration to `DecoderIoBindings`, the one
// record the decode path reads. Without an `io` block the bindings are empty
// and not explicit: ports are then recognised by their names.
//
// Bindings are immutable values owned by their decode state. Resolution is a
// pure function of its arguments.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "inference-metadata/model_io.h"
#include "inference-metadata/pipeline.h"
#include "lib/base/error.h"
#include "sabrel-ort/binding/session.h"

namespace sabrel::engine {

using PortPair = std::pair<std::string, std::string>;  // (input name, output name)

struct DecoderIoBindings {
  std::vector<PortPair> kv_pairs;     // (past input, present output), positional
  std::vector<PortPair> state_pairs;  // fixed loop-carried state, declaration order
  std::optional<std::string> token_input;
  std::optional<std::string> inputs_embeds_input;
  std::optional<std::string> attention_mask_input;
  std::optional<std::string> position_input;  // the position program's input, else io.position_ids_input
  std::optional<std::string> logits_output;
  std::optional<std::string> hidden_output;
  bool explicit_io = false;  // an io block was given, even an empty one

  friend bool operator==(const DecoderIoBindings&, const DecoderIoBindings&) = default;
};

// A graph's ports as its session describes them, in graph order.
struct DecoderPorts {
  std::span<const ort::IoTensorInfo> inputs;
  std::span<const ort::IoTensorInfo> outputs;

  static DecoderPorts of(const ort::OnnxSession& session) { return {session.inputs(), session.outputs()}; }
  const ort::IoTensorInfo* input(std::string_view name) const;
  const ort::IoTensorInfo* output(std::string_view name) const;
  // ["a", "b"] of the input or output names.
  std::string input_list() const;
  std::string output_list() const;
};

base::Result<DecoderIoBindings> resolve_decoder_io(DecoderPorts ports, const metadata::ModelIoSpec* io,
                                                   const metadata::PositionProgram* positions);
inline base::Result<DecoderIoBindings> resolve_decoder_io(const ort::OnnxSession& session,
                                                          const metadata::ModelIoSpec* io,
                                                          const metadata::PositionProgram* positions) {
  return resolve_decoder_io(DecoderPorts::of(session), io, positions);
}

// The shape rule of a position input for a position rank: [batch, sequence]
// for rank 1, [rank, batch, sequence] above; batch at most 1; symbolic
// dimensions pass.
base::Result<void> check_position_input_shape(const ort::IoTensorInfo& input, uint64_t rank);

}  // namespace sabrel::engine
