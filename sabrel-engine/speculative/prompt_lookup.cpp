#include "sabrel-engine/speculative/prompt_lookup.h"

#include <algorithm>

namespace sabrel::engine {

std::vector<TokenId> propose_prompt_lookup(uint64_t ngram, uint64_t max_tokens, std::span<const TokenId> context,
                                           size_t budget) {
  std::vector<TokenId> proposal;
  const size_t length = context.size();
  if (ngram == 0 || length <= ngram) return proposal;
  const auto n = static_cast<size_t>(ngram);
  const std::span<const TokenId> key = context.subspan(length - n, n);
  // Window i ends i tokens before the key's end; the most recent one wins, so
  // the first candidate overlaps the key when n > 1.
  for (size_t i = 1; i <= length - n; ++i) {
    const size_t start = length - n - i;
    if (!std::equal(key.begin(), key.end(), context.begin() + static_cast<std::ptrdiff_t>(start))) continue;
    const size_t take = static_cast<size_t>(std::min<uint64_t>({i, max_tokens, budget}));
    const auto from = context.begin() + static_cast<std::ptrdiff_t>(length - i);
    proposal.assign(from, from + static_cast<std::ptrdiff_t>(take));
    return proposal;
  }
  return proposal;
}

}  // namespace sabrel::engine
