// Sentence embeddings from a decoder's per-token hidden states: which output
// holds them, reading it as one row per input token, and pooling the rows.
//
// `Engine::embed` runs the forward pass; these functions do the rest. Output
// selection takes a requested name, or picks automatically among outputs
// whose name contains "hidden" (Float32 or Float16, rank 1 to 3):
// "last_hidden_state", then "hidden_states", then the highest numbered
// "hidden_states.N", then a single candidate; several remaining candidates
// are an error asking for an explicit name. Pure functions; any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "lib/base/error.h"
#include "sabrel-ort/binding/session.h"
#include "sabrel-ort/binding/value.h"

namespace sabrel::engine {

enum class EmbeddingPooling : uint8_t { Mean, LastToken };

struct EmbeddingOptions {
  // None: automatic selection (or the model's declared hidden output).
  std::optional<std::string> hidden_state_output;
  EmbeddingPooling pooling = EmbeddingPooling::Mean;
  // Scale the pooled vector to unit Euclidean length.
  bool normalize = false;
};

// The name of the output to read, checked against the session's outputs.
base::Result<std::string> select_hidden_state_output(std::span<const ort::IoTensorInfo> outputs,
                                                     const std::optional<std::string>& requested);

// Row-major values of `rows` x `cols`.
struct HiddenStateMatrix {
  std::vector<float> values;
  size_t rows = 0;
  size_t cols = 0;
};

// The selected output of a step, widened to f32, as one row per input token.
base::Result<HiddenStateMatrix> read_hidden_state_matrix(std::span<const std::string> output_names,
                                                         std::span<const ort::OrtTensor> outputs,
                                                         const std::string& name, size_t input_len);

// Mean (sum of rows times 1/rows, in f32) or last row; optionally scaled to
// unit length (sum of squares in f64). An all-zero vector stays as it is.
base::Result<std::vector<float>> pool_embedding(std::span<const float> values, size_t rows, size_t cols,
                                                EmbeddingPooling pooling, bool normalize);

}  // namespace sabrel::engine
