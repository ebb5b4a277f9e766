// Position ids of one decoder step, plain or from a position program.
//
// Most decoders take one row of positions counting on from the tokens already
// processed. Multimodal decoders with several rotary position axes take
// [rank, 1, n] tensors whose next values may continue from the largest
// position an image grid used; the model package describes this with a
// `PositionProgram` (checked against the graph by `resolve_decoder_io`).
// `evaluate_position_program` makes the tensor of one step and the per-axis
// start of the next; the decode step keeps that continuation in its state.
// Pure functions of their arguments.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "inference-metadata/pipeline.h"
#include "lib/base/error.h"
#include "sabrel-ort/binding/session.h"
#include "sabrel-ort/binding/value.h"

namespace sabrel::engine {

// A tensor handed to one decoder step by name (a pipeline's routed inputs).
using NamedTensor = std::pair<std::string, ort::OrtTensor>;

struct PositionStep {
  ort::OrtTensor tensor;         // Int64 [1, n], or [rank, 1, n] axis-major
  std::vector<int64_t> carried;  // start of each axis for the next step
};

// `input` is the graph's position input; `start` the number of positions
// already processed; `n` (at least 1) the new positions. A routed tensor named
// like the input replaces generation.
base::Result<PositionStep> evaluate_position_program(const ort::IoTensorInfo& input,
                                                     const metadata::PositionProgram* program,
                                                     const std::optional<std::vector<int64_t>>& carried,
                                                     uint64_t start, uint64_t n, std::span<const NamedTensor> routed);

}  // namespace sabrel::engine
