// Nested autoregressive synthesis: two decoders nested in one another, as in
// speech models that emit several codes per audio frame.
//
// `Pipeline::synthesize` (synthesis.cpp) advances the outer decoder one frame
// per step; after each outer step the inner decoder, started afresh from the
// outer decoder's last hidden state, runs `num_code_groups` steps and emits
// one code per step, each step fed the embedding of the code before. Every
// code is chosen greedily and a run yields `max_tokens` frames, unless the
// request's `before_frame` check fails first: the run then ends with its
// error. The helpers below read the decoders' outputs; they are pure
// functions.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "sabrel-ort/binding/value.h"

namespace sabrel::pipeline {

// The output named `query`, else (with `contains`) the first whose ASCII
// lower-cased name contains the lower-cased query.
base::Result<const ort::OrtTensor*> find_named_output(std::span<const std::string> names,
                                                      std::span<const ort::OrtTensor> outputs, std::string_view query,
                                                      bool contains);

// The index of the largest value of the last row ([V], [B, V] or [1, T, V]);
// the first maximum wins and a NaN never does.
base::Result<int64_t> greedy_code_from_logits(const ort::OrtTensor& logits);

// The last row of a hidden state ([H], [B, H] or [1, T, H]) as a Float32
// [1, 1, H] tensor.
base::Result<ort::OrtTensor> seed_embedding_from_hidden(const ort::OrtTensor& hidden);

// The inner decoder's per-code embedding: the first output that is neither a
// logits output nor a present key/value.
std::optional<std::string> select_code_embedding_output(std::span<const std::string> names);

}  // namespace sabrel::pipeline
