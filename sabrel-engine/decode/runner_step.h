// The step functions between the decode state and its decoder runner: they
// turn new token ids and the number of positions already cached into the
// decoder's integer inputs, run one call, and hand back a token or logits rows
// (one row per position of the call, in order).
//
// The runners are reached through the operations they offer, so the step
// functions are templates over them:
//   session:  step_greedy(ids, mask, positions) -> expected<TokenId, E>
//             step_sampled(ids, mask, positions, params) -> expected<TokenId, E>
//             step_logits(ids, mask, positions) -> expected<Tensor, E>
//   static-cache decoder: position() -> unsigned,
//             prefill(ids, positions) -> expected<Tensor, E>,
//             step(ids, positions) -> expected<Tensor, E>   (one id, one position)
// where E is any error with a display text; `to_rows(tensor)` converts a
// logits tensor into rows. Errors reach the caller with their text unchanged.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/error.h"
#include "sabrel-engine/engine_context.h"
#include "sabrel-engine/generation/request.h"

namespace sabrel::engine {

using LogitsRows = std::vector<std::vector<float>>;

// The inputs of a past/present session step for n new tokens after P cached
// positions: the ids widened, an attention mask of P + n ones, positions
// P .. P + n - 1.
struct SessionStepInputs {
  std::vector<int64_t> input_ids;
  std::vector<int64_t> attention_mask;
  std::vector<int64_t> position_ids;
};

// Positions start .. end - 1 as signed 64-bit; "position id exceeds i64 range"
// when one does not fit.
base::Result<std::vector<int64_t>> position_range(uint64_t start, uint64_t end);

base::Result<SessionStepInputs> session_step_inputs(std::span<const TokenId> tokens, uint64_t past_len);
// The same written into `in`, whose lists keep their capacity from step to step.
base::Result<void> write_session_step_inputs(std::span<const TokenId> tokens, uint64_t past_len, SessionStepInputs& in);

// The first maximal run of ASCII digits in a tensor name, as a number; none
// without digits or when that run does not fit in 64 bits.
std::optional<uint64_t> layer_number(std::string_view name);

namespace detail {
template <class R>
base::Result<typename R::value_type> engine_result(R&& r) {
  if (!r) return std::unexpected(base::Error(r.error()));
  return std::move(*r);
}
inline base::Result<void> prepared_inputs(std::span<const TokenId> tokens, uint64_t past_len, SessionStepInputs& in,
                                          SpanRecorder* spans) {
  SpanScope span(spans, "engine.ort_prepare_inputs");
  return write_session_step_inputs(tokens, past_len, in);
}
}  // namespace detail

// Each step function writes its inputs into `in` (the caller's lists, reused
// from step to step), or into lists of its own without one.
template <class Session>
base::Result<TokenId> session_greedy_step(Session& session, std::span<const TokenId> tokens, uint64_t past_len,
                                          SessionStepInputs& in, SpanRecorder* spans = nullptr) {
  if (auto r = detail::prepared_inputs(tokens, past_len, in, spans); !r) return std::unexpected(std::move(r.error()));
  return detail::engine_result(session.step_greedy(in.input_ids, in.attention_mask, in.position_ids));
}
template <class Session>
base::Result<TokenId> session_greedy_step(Session& session, std::span<const TokenId> tokens, uint64_t past_len,
                                          SpanRecorder* spans = nullptr) {
  SessionStepInputs in;
  return session_greedy_step(session, tokens, past_len, in, spans);
}

template <class Session, class Params>
base::Result<TokenId> session_sampled_step(Session& session, std::span<const TokenId> tokens, uint64_t past_len,
                                           const Params& params, SessionStepInputs& in) {
  if (auto r = write_session_step_inputs(tokens, past_len, in); !r) return std::unexpected(std::move(r.error()));
  return detail::engine_result(session.step_sampled(in.input_ids, in.attention_mask, in.position_ids, params));
}
template <class Session, class Params>
base::Result<TokenId> session_sampled_step(Session& session, std::span<const TokenId> tokens, uint64_t past_len,
                                           const Params& params) {
  SessionStepInputs in;
  return session_sampled_step(session, tokens, past_len, params, in);
}

template <class Session, class ToRows>
base::Result<LogitsRows> session_logits_step(Session& session, std::span<const TokenId> tokens, uint64_t past_len,
                                             ToRows&& to_rows, SessionStepInputs& in, SpanRecorder* spans = nullptr) {
  if (auto r = write_session_step_inputs(tokens, past_len, in); !r) return std::unexpected(std::move(r.error()));
  auto logits = session.step_logits(in.input_ids, in.attention_mask, in.position_ids);
  if (!logits) return std::unexpected(base::Error(logits.error()));
  SpanScope span(spans, "engine.logits_to_vec");
  return detail::engine_result(to_rows(*logits));
}
template <class Session, class ToRows>
base::Result<LogitsRows> session_logits_step(Session& session, std::span<const TokenId> tokens, uint64_t past_len,
                                             ToRows&& to_rows, SpanRecorder* spans = nullptr) {
  SessionStepInputs in;
  return session_logits_step(session, tokens, past_len, std::forward<ToRows>(to_rows), in, spans);
}

// Nothing cached yet: one prefill call over all tokens. Otherwise one step
// per token at the decoder's current position, keeping each call's last row.
template <class Decoder, class ToRows>
base::Result<LogitsRows> static_cache_logits_step(Decoder& decoder, std::span<const TokenId> tokens,
                                                  ToRows&& to_rows) {
  if (decoder.position() == 0) {
    auto positions = position_range(0, tokens.size());
    if (!positions) return std::unexpected(std::move(positions.error()));
    std::vector<int64_t> ids(tokens.begin(), tokens.end());
    auto logits = decoder.prefill(ids, *positions);
    if (!logits) return std::unexpected(base::Error(logits.error()));
    return detail::engine_result(to_rows(*logits));
  }
  LogitsRows rows;
  rows.reserve(tokens.size());
  for (TokenId token : tokens) {
    uint64_t position = decoder.position();
    if (position > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
      return base::fail("position id exceeds i64 range");
    const int64_t id = token;
    const auto at = static_cast<int64_t>(position);
    auto logits = decoder.step(std::span<const int64_t>(&id, 1), std::span<const int64_t>(&at, 1));
    if (!logits) return std::unexpected(base::Error(logits.error()));
    auto step_rows = detail::engine_result(to_rows(*logits));
    if (!step_rows) return std::unexpected(std::move(step_rows.error()));
    if (step_rows->empty()) return base::fail("logits tensor did not contain any sequence rows");
    rows.push_back(std::move(step_rows->back()));
  }
  return rows;
}

}  // namespace sabrel::engine
