/*
 * Assembles the final `GenerationOutput` by decoding every generated id in one call, not by
 * joining streamed pieces, then moves the ids and log-probabilities into it. A decode failure
 * returns before any output is built.
 */
#include "sabrel-engine/generation/output.h"

#include <fmt/format.h>

namespace sabrel::engine {

base::Result<GenerationOutput> build_generation_output(const TokenTextDecoder& tokenizer,
                                                       std::vector<TokenId> generated, FinishReason finish_reason,
                                                       size_t reused_prefix_tokens,
                                                       std::optional<std::vector<TokenLogprobs>> logprobs) {
  auto text = tokenizer.decode(generated);
  if (!text) return base::fail(fmt::format("Failed to detokenize generated tokens: {}", text.error().to_string()));
  GenerationOutput out;
  out.finish_reason = finish_reason;
  out.text = std::move(*text);
  out.tokens = std::move(generated);
  out.logprobs = std::move(logprobs);
  out.reused_prefix_tokens = reused_prefix_tokens;
  return out;
}

}  // namespace sabrel::engine
