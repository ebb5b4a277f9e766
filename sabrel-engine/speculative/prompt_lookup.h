// The prompt-lookup proposer: drafts copied out of the request's own context.
//
// When the last `ngram` context tokens occurred earlier, the tokens that
// followed their most recent earlier occurrence are proposed. Stateless and
// allocation-free apart from the returned list; any thread may call it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "sabrel-engine/generation/request.h"

namespace sabrel::engine {

// Up to min(max_tokens, budget) tokens; none when the context is not longer
// than the key or the key never occurred before. Comparison is of exact ids.
std::vector<TokenId> propose_prompt_lookup(uint64_t ngram, uint64_t max_tokens, std::span<const TokenId> context,
                                           size_t budget);

}  // namespace sabrel::engine
