// Token selection on the host and per-token log-probabilities.
//
// A logits row (one float per token id) goes through the request's processor
// chain, then greedy selection takes the argmax and sampling draws from the
// softmax with one uniform value u. Every uniform draw takes one 32-bit word w
// of the request's ChaCha12 generator: u = (w >> 8) * 2^-24, exact, in
// [0, 1 - 2^-24]. A greedy selection draws nothing. None of these operations
// fails: rows that cannot form a distribution fall back to the argmax.
#pragma once

#include <cstddef>
#include <span>

#include "lib/base/chacha.h"
#include "sabrel-engine/generation/output.h"
#include "sabrel-engine/generation/request.h"
#include "sabrel-engine/logits/processor.h"

namespace sabrel::engine {

inline float draw_uniform(base::ChaCha12Rng& rng) { return static_cast<float>(rng.next_u32() >> 8) * 0x1.0p-24f; }

// Index of the largest number (NaN ignored; the lowest index among equals);
// 0 for an empty row or one without a value above negative infinity.
TokenId argmax(std::span<const float> logits);

// A token drawn from the softmax of the row with u: the first index whose
// running probability exceeds u (clamped to [0, 1]); the argmax when no
// distribution can be formed.
TokenId sample_categorical(std::span<const float> logits, float u);

// Applies the chain in order, then the argmax when greedy selection applies
// (`greedy` set or temperature exactly 0), else sample_categorical with u.
TokenId sample_token(std::span<float> logits, const ProcessingContext& context, const GenerateOptions& options,
                     ProcessorChain& processors, float u);

// As sample_token, drawing u from `rng` first (before any processor runs)
// only when it will sample.
TokenId sample_token_with_rng(std::span<float> logits, const ProcessingContext& context,
                              const GenerateOptions& options, ProcessorChain& processors, base::ChaCha12Rng& rng);

// Whether the device can stand in for the chain: every processor is one of
// "temperature", "top_k", "top_p", "min_p" (an empty chain qualifies).
bool device_sampling_eligible(const ProcessorChain& processors);

// Log-probabilities of the processed row: the chosen token's, and the
// `alternatives` most likely finite entries (equal values in ascending id
// order), plus the chosen token when it was not among them.
TokenLogprobs compute_logprobs(std::span<const float> logits, TokenId chosen, size_t alternatives);

}  // namespace sabrel::engine
