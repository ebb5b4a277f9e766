// What a generation hands back: the final output, and one chunk per committed
// token for a streaming caller.
//
// `GenerationOutput::text` decodes all generated ids at once; the chunks'
// texts are the pieces of a decode stream (`TokenTextStream`), which join to
// that text when the generation ends on a finish reason or its budget. A
// stop sequence that ended the generation stays in the text and tokens.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lib/base/error.h"
#include "sabrel-engine/generation/request.h"
#include "sabrel-engine/generation/token_text.h"

namespace sabrel::engine {

struct FinishReason {
  // In this order; callers outside the engine rely on it only through the
  // "stop" / "length" mapping.
  // ValueComplete: under JSON mode, the object is complete and nothing may
  // follow it.
  enum class Kind { MaxNewTokens, EosToken, StopCondition, ContextLimit, ValueComplete };
  Kind kind = Kind::MaxNewTokens;
  // StopCondition: the position of the first matching condition in `stop`.
  size_t stop_index = 0;

  static FinishReason max_new_tokens() { return {Kind::MaxNewTokens, 0}; }
  static FinishReason eos_token() { return {Kind::EosToken, 0}; }
  static FinishReason stop_condition(size_t index) { return {Kind::StopCondition, index}; }
  static FinishReason context_limit() { return {Kind::ContextLimit, 0}; }
  static FinishReason value_complete() { return {Kind::ValueComplete, 0}; }
  friend bool operator==(const FinishReason&, const FinishReason&) = default;
};

struct TokenLogprobs {
  // Most likely first, at most the requested count, plus the chosen token when
  // it was not among them.
  std::vector<std::pair<TokenId, float>> alternatives;
  TokenId token = 0;
  // Negative infinity when the chosen token's logit was not finite.
  float logprob = 0.0f;
  friend bool operator==(const TokenLogprobs&, const TokenLogprobs&) = default;
};

struct GenerationOutput {
  FinishReason finish_reason;
  std::string text;
  // Every generated token, including the one that ended the generation; no prompt.
  std::vector<TokenId> tokens;
  // Present exactly when the request asked for log-probabilities.
  std::optional<std::vector<TokenLogprobs>> logprobs;
  size_t reused_prefix_tokens = 0;
};

struct TokenChunk {
  // Present when this token ends the generation by EosToken or StopCondition.
  std::optional<FinishReason> finish;
  // The text this token adds to the streamed text (special tokens skipped):
  // possibly empty while later tokens may still change it; the last chunk
  // also carries whatever was held back.
  std::string text;
  TokenId token = 0;
};

// Called synchronously on the generating thread once per committed token,
// before the next decoder step. An error ends the generation with that error.
// An empty function means no callback.
using TokenCallback = std::function<base::Result<void>(TokenChunk)>;

// Decodes all generated ids at once ("Failed to detokenize generated tokens:
// {}" on failure) and assembles the output.
base::Result<GenerationOutput> build_generation_output(const TokenTextDecoder& tokenizer,
                                                       std::vector<TokenId> generated, FinishReason finish_reason,
                                                       size_t reused_prefix_tokens,
                                                       std::optional<std::vector<TokenLogprobs>> logprobs);

}  // namespace sabrel::engine
