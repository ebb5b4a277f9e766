// The per-sequence state of one generation: its random generator, the tokens
// and text generated so far and the log-probabilities collected.
//
// The engine core creates one per request, the continuous batch one per row
// and pipeline generation one per run; the token loop and `commit_token` work
// on it from the generating thread only.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/chacha.h"
#include "lib/base/error.h"
#include "sabrel-engine/generation/output.h"
#include "sabrel-engine/generation/request.h"
#include "sabrel-engine/generation/token_text.h"

namespace sabrel::engine {

struct GenerationState {
  // Each uniform draw consumes one 32-bit output word.
  base::ChaCha12Rng generator;
  size_t committed_tokens = 0;
  size_t reused_prefix_tokens = 0;
  // Present (and empty at start) exactly when the request asked for them.
  std::optional<std::vector<TokenLogprobs>> logprobs;
  std::vector<TokenId> generated;
  // Concatenated per-token pieces; kept only when the request has processors.
  std::string text;
  // The streamed text of a streaming generation, opened at its first commit.
  std::unique_ptr<TokenTextStream> text_stream;

  GenerationState(base::ChaCha12Rng rng, size_t reused_prefix, bool want_logprobs)
      : generator(rng), reused_prefix_tokens(reused_prefix) {
    if (want_logprobs) logprobs.emplace();
  }
};

// The request's generator: keyed from the seed when given, else from the
// operating system's random source.
base::Result<base::ChaCha12Rng> request_generator(std::optional<uint64_t> seed);

}  // namespace sabrel::engine
