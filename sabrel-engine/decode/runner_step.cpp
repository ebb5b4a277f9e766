#include "sabrel-engine/decode/runner_step.h"

namespace sabrel::engine {

base::Result<std::vector<int64_t>> position_range(uint64_t start, uint64_t end) {
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (end > start && end - 1 > kMax) return base::fail("position id exceeds i64 range");
  std::vector<int64_t> out;
  out.reserve(end > start ? end - start : 0);
  for (uint64_t p = start; p < end; ++p) out.push_back(static_cast<int64_t>(p));
  return out;
}

base::Result<SessionStepInputs> session_step_inputs(std::span<const TokenId> tokens, uint64_t past_len) {
  const uint64_t n = tokens.size();
  if (past_len > std::numeric_limits<uint64_t>::max() - n) return base::fail("position id exceeds i64 range");
  auto positions = position_range(past_len, past_len + n);
  if (!positions) return std::unexpected(std::move(positions.error()));
  SessionStepInputs in;
  in.input_ids.assign(tokens.begin(), tokens.end());
  in.attention_mask.assign(past_len + n, 1);
  in.position_ids = std::move(*positions);
  return in;
}

std::optional<uint64_t> layer_number(std::string_view name) {
  size_t i = 0;
  while (i < name.size() && !(name[i] >= '0' && name[i] <= '9')) ++i;
  if (i == name.size()) return std::nullopt;
  uint64_t value = 0;
  for (; i < name.size() && name[i] >= '0' && name[i] <= '9'; ++i) {
    uint64_t digit = static_cast<uint64_t>(name[i] - '0');
    if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace sabrel::engine
