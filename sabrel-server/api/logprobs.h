// Token texts and log-probabilities in the two answer shapes.
//
// The engine reports, per generated token, its id, its log-probability and a
// ranked list of alternatives (`engine::TokenLogprobs`). These functions turn
// them into the chat shape (`ChatLogprobContent` entries with text, UTF-8
// bytes and top alternatives) and the completions shape (parallel lists with a
// sorted map of alternatives and running byte offsets), give the text of one
// token, split generated ids into per-token pieces, and cut such pieces at a
// stop string.
//
// Every list operation walks its input in order and stops at the first
// failure, returning it and dropping what was built. The tokenizer is shared
// read-only; the functions keep no state and run on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "lib/base/error.h"
#include "sabrel-engine/generation/output.h"
#include "sabrel-ort/text/tokenizer.h"
#include "sabrel-server/api/responses.h"

namespace sabrel::server {

using engine::TokenId;
using engine::TokenLogprobs;

// The id decoded alone (special tokens skipped); when that is empty, its
// stored token string (added tokens first, then the vocabulary). Errors:
// "failed to decode token id {}" (the tokenizer's error behind it), and
// "token id {} is not in the tokenizer vocabulary".
base::Result<std::string> token_text(const ort::ModelTokenizer& tokenizer, TokenId id);

// The first `n` alternatives as `TopLogprob` entries, in their order.
base::Result<std::vector<TopLogprob>> top_logprob_entries(std::span<const std::pair<TokenId, float>> alternatives,
                                                          uint64_t n, const ort::ModelTokenizer& tokenizer);

// One generated token in the chat shape with its first `n` alternatives.
base::Result<ChatLogprobContent> chat_logprob_entry(const ort::ModelTokenizer& tokenizer,
                                                    const TokenLogprobs& record, uint64_t n);

// One entry per record, in order.
base::Result<std::vector<ChatLogprobContent>> chat_logprob_entries(std::span<const TokenLogprobs> records,
                                                                   uint64_t n, const ort::ModelTokenizer& tokenizer);

// (token text, logprob) for the first `n` alternatives, in their order.
base::Result<std::vector<std::pair<std::string, float>>> completion_top_alternatives(
    std::span<const std::pair<TokenId, float>> alternatives, uint64_t n, const ort::ModelTokenizer& tokenizer);

// Each id decoded on its own, special tokens skipped; the tokenizer's error
// on failure.
base::Result<std::vector<std::string>> token_pieces(std::span<const TokenId> ids,
                                                    const ort::ModelTokenizer& tokenizer);

// The chat entries of a finished generation: nothing when not requested;
// "engine did not return requested logprobs" when the output has none;
// "engine returned {} logprob records for {} generated tokens" when the
// counts differ. `top_logprobs` absent means no alternatives.
base::Result<std::optional<std::vector<ChatLogprobContent>>> chat_logprobs(
    const engine::GenerationOutput& output, const ort::ModelTokenizer& tokenizer, bool requested,
    std::optional<uint64_t> top_logprobs);

// The completions shape of a finished generation, with the same errors.
base::Result<std::optional<CompletionLogprobs>> completion_logprobs(const engine::GenerationOutput& output,
                                                                    const ort::ModelTokenizer& tokenizer,
                                                                    bool requested, uint64_t top_count);

// The text before the earliest occurrence of any non-empty stop string; all
// of it when none occurs. The engine ends a generation on the token that
// completes a stop string, with that token's text; answers leave the stop
// string out, streamed or not.
std::string_view text_before_stop(std::string_view text, std::span<const std::string> stops);

// The pieces that lie before the earliest occurrence of any non-empty stop
// string in their concatenation, the last one shortened (never inside a
// UTF-8 character); all of them when nothing matches.
std::vector<std::string> truncate_pieces_at_stop(std::vector<std::string> pieces,
                                                 std::span<const std::string> stops);

}  // namespace sabrel::server
