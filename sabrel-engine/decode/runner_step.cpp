/*
 * Turns a step's token ids and cached-position count into the three int64 lists of a past/present
 * session step, and reads layer numbers from tensor names. All position arithmetic is checked
 * against the signed 64-bit maximum before any list is written, so a failing call leaves `in`
 * unchanged.
 */
#include "sabrel-engine/decode/runner_step.h"

#include <algorithm>

namespace sabrel::engine {

base::Result<std::vector<int64_t>> position_range(uint64_t start, uint64_t end) {
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  // Only the last position, end - 1, can exceed the range; end <= start gives an empty list.
  if (end > start && end - 1 > kMax) return base::fail("position id exceeds i64 range");
  std::vector<int64_t> out;
  out.reserve(end > start ? end - start : 0);
  for (uint64_t p = start; p < end; ++p) out.push_back(static_cast<int64_t>(p));
  return out;
}

base::Result<void> write_session_step_inputs(std::span<const TokenId> tokens, uint64_t past_len, SessionStepInputs& in) {
  const uint64_t n = tokens.size();
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  // This first check keeps past_len + n from wrapping in uint64 before the second check compares
  // it.
  if (past_len > std::numeric_limits<uint64_t>::max() - n) return base::fail("position id exceeds i64 range");
  if (n > 0 && past_len + n - 1 > kMax) return base::fail("position id exceeds i64 range");
  in.input_ids.assign(tokens.begin(), tokens.end());
  // The mask grows by a token a step: its list grows by doubling, not to the
  // exact length (which would move it at every step).
  const uint64_t m = past_len + n;
  // For example, with capacity 8 and m 9, the list reserves 16.
  if (in.attention_mask.capacity() < m) in.attention_mask.reserve(std::max<uint64_t>(m, 2 * in.attention_mask.capacity()));
  in.attention_mask.assign(m, 1);
  in.position_ids.resize(n);
  // Positions continue from the cache: past_len 4 with two tokens gives 4, 5.
  for (uint64_t i = 0; i < n; ++i) in.position_ids[i] = static_cast<int64_t>(past_len + i);
  return {};
}

base::Result<SessionStepInputs> session_step_inputs(std::span<const TokenId> tokens, uint64_t past_len) {
  SessionStepInputs in;
  if (auto r = write_session_step_inputs(tokens, past_len, in); !r) return std::unexpected(std::move(r.error()));
  return in;
}

std::optional<uint64_t> layer_number(std::string_view name) {
  size_t i = 0;
  while (i < name.size() && !(name[i] >= '0' && name[i] <= '9')) ++i;
  if (i == name.size()) return std::nullopt;
  uint64_t value = 0;
  for (; i < name.size() && name[i] >= '0' && name[i] <= '9'; ++i) {
    uint64_t digit = static_cast<uint64_t>(name[i] - '0');
    // The overflow test comes before the multiply-add, so the running value never wraps.
    if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace sabrel::engine
