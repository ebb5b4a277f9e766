// The general decoder step: one run of a decoder graph for one sequence, with
// every input bound by role from the step's arguments and the sequence's
// `DecodeState`, and every output returned.
//
// It serves every decoder not driven by an optimized runner: decoders whose KV
// the engine keeps on the host, decoders with loop-carried state, position
// programs or sliding windows, embeds-driven pipeline decoders (whose
// pre-embedded inputs arrive as extra inputs), embeddings requests and draft
// models. After the run it carries forward in the state what the next step
// needs: the past KV (trimmed to the window), the loop state and the position
// continuation. It neither advances the owner's cursor nor touches the paged
// KV cache; callers do both after a successful step.
//
// Failures before the run leave the state unchanged; after a successful run,
// updates already made are not rolled back (each step below says how far it
// got). Runs on the caller's thread with exclusive use of the state.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "lib/base/error.h"
#include "sabrel-engine/decode/positions.h"
#include "sabrel-engine/decode/state.h"
#include "sabrel-engine/generation/request.h"
#include "sabrel-ort/binding/session.h"
#include "sabrel-ort/binding/value.h"

namespace sabrel::engine {

// Runs the decoder on `tokens` (at least one) after `past_len` processed
// positions; `extra_inputs` feed graph inputs no role covers (a pipeline's
// routed tensors). Returns one tensor per session output, in output order.
base::Result<std::vector<ort::OrtTensor>> decode_step(const ort::OnnxSession& session, DecodeState& state,
                                                      std::span<const TokenId> tokens, uint64_t past_len,
                                                      std::span<const NamedTensor> extra_inputs = {});

// The graph inputs `decode_step` can feed only from `extra_inputs`: no role
// (token ids, attention mask, positions, past KV, declared loop state) covers
// them.
std::vector<std::string> inputs_without_role(const ort::OnnxSession& session, const DecodeState& state);

}  // namespace sabrel::engine
