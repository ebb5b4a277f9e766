// The runner-facing steps of a decode state: cursor reconciliation, the
// runner's logits, greedy and sampled steps with the paged cache kept in
// step, and draft decoding.
#include "sabrel-engine/speculative/draft_runner.h"

#include <fmt/format.h>

#include "sabrel-engine/decode/errors.h"
#include "sabrel-engine/decode/extract.h"
#include "sabrel-engine/decode/general_step.h"
#include "sabrel-engine/decode/runner_step.h"
#include "sabrel-engine/decode/window.h"
#include "sabrel-engine/logits/sampling.h"
#include "sabrel-ort/binding/profile.h"
#include "sabrel-ort/decode/session.h"
#include "sabrel-ort/decode/static.h"

namespace sabrel::engine {
namespace {

// The runner holds exactly `past_len` positions afterwards, or the call fails.
base::Result<void> reconcile_cursor(DecodeState& state, uint64_t past_len) {
  // Every runner step depends on this check, because the runner's position must equal the caller's
  // past length before tokens are appended.
  if (!state.has_runner()) return base::fail("decode session runner not initialized");
  const uint64_t held = state.runner_len();
  // A runner that is ahead is cut back; for example, 10 positions held with past_len 7 rewinds to
  // 7.
  if (held > past_len) return state.rewind(past_len);
  // A runner that is behind cannot be filled from here, because the skipped tokens are not
  // available to this function.
  if (held < past_len) {
    return base::fail(
        fmt::format("decode session cursor {} is behind requested past length {}; replay is required", held, past_len));
  }
  return {};
}

// Adapts a logits tensor into rows for the session and static-cache step helpers, which take the
// conversion as a callable.
auto to_rows = [](const ort::OrtTensor& logits) { return tensor_logits_rows(logits); };

// The owner's pending tokens after a windowed state fed its leading pieces.
base::Result<FeedPlan> windowed_feed(const ort::OnnxSession& session, const PresentKvLayout* layout,
                                     kv::PagedKvCache& cache, kv::SequenceId sequence, DecodeState& state,
                                     FeedPlan feed, uint64_t& fed) {
  // Errors from the chunked prefill end the step before any logits are produced, and the caller
  // gets the prefill's error unchanged.
  if (auto r = prefill_window_chunks(session, layout, cache, sequence, state, feed.tokens, feed.past_len, fed); !r) {
    return std::unexpected(std::move(r.error()));
  }
  return feed;
}

template <class T>
base::Result<T> mapped(base::Result<T> r) {
  if (!r) return std::unexpected(map_runner_error(std::move(r.error())));
  return r;
}

}  // namespace

// Fails on an empty input rather than running a zero-token step. The cursor is reconciled before
// dispatch, so both backends append at `past_len`.
base::Result<LogitsRows> DecodeState::run_step(std::span<const TokenId> tokens, uint64_t past_len) {
  if (tokens.empty()) return base::fail("decode session step requires at least one input token");
  if (auto r = reconcile_cursor(*this, past_len); !r) return std::unexpected(std::move(r.error()));
  // The decode session is used when present; otherwise the static cache steps. The static cache is
  // given no past length, and the reconcile above is what aligns it.
  if (ort::DecodeSession* session = decode_session()) {
    return mapped(session_logits_step(*session, tokens, past_len, to_rows, step_inputs));
  }
  return mapped(static_cache_logits_step(*static_cache(), tokens, to_rows));
}

base::Result<std::vector<float>> DecodeState::next_logits(const ort::OnnxSession& session,
                                                          const PresentKvLayout* layout, kv::PagedKvCache& cache,
                                                          kv::SequenceId sequence, std::span<const TokenId> history,
                                                          uint64_t& fed) {
  // `fed` counts the history tokens already in the KV; the plan covers what is left to feed and
  // the past length to feed it at.
  auto planned = tokens_to_feed(history, fed);
  if (!planned) return std::unexpected(std::move(planned.error()));
  auto feed = windowed_feed(session, layout, cache, sequence, *this, *planned, fed);
  if (!feed) return std::unexpected(std::move(feed.error()));
  const std::span<const TokenId> pending = feed->tokens;
  const uint64_t past = feed->past_len;
  // Without a runner, the general ONNX step runs on host tensors, and paging is tracked from its
  // present outputs.
  if (!has_runner()) {
    // With a sliding window the host KV holds only `kv_len` positions, so new rows land there and
    // not at the absolute position. For example, `kv_len` 512 at past 2000 writes from row 512.
    const uint64_t first_row = sliding_window ? kv_len : past;
    auto outputs = decode_step(session, *this, pending, past);
    if (!outputs) return std::unexpected(std::move(outputs.error()));
    // Only states that carry KV have pages to track; a KV-less model re-reads its history each
    // step.
    if (has_kv) {
      if (auto r = track_general_step(*this, session.output_names(), *outputs, layout, cache, sequence, first_row,
                                      pending.size(), fed);
          !r) {
        return std::unexpected(std::move(r.error()));
      }
    }
    // Only the last row is returned, because it predicts the token after the final pending input.
    return last_logits_row(session.output_names(), std::move(*outputs), io.logits_output);
  }
  auto rows = run_step(pending, past);
  if (!rows) return std::unexpected(std::move(rows.error()));
  // Pages are advanced before `fed`, so a paging failure leaves `fed` at its old count.
  if (auto r = advance_pages(cache, sequence, pending.size()); !r) return std::unexpected(std::move(r.error()));
  fed += pending.size();
  // This check comes after the cursor has already moved, so a session that returns no rows still
  // counts its input as fed.
  if (rows->empty()) return base::fail("decode session produced no logits");
  return std::move(rows->back());
}

base::Result<std::optional<TokenId>> DecodeState::argmax_step(const ort::OnnxSession& session,
                                                              const PresentKvLayout* layout, kv::PagedKvCache& cache,
                                                              kv::SequenceId sequence,
                                                              std::span<const TokenId> history, uint64_t& fed) {
  ort::DecodeSession* runner = decode_session();
  // An empty result, not an error: with no decode-session runner this greedy path does not apply,
  // and the choice must be made from logits elsewhere.
  if (!runner) return std::optional<TokenId>();
  auto planned = tokens_to_feed(history, fed);
  if (!planned) return std::unexpected(std::move(planned.error()));
  auto feed = windowed_feed(session, layout, cache, sequence, *this, *planned, fed);
  if (!feed) return std::unexpected(std::move(feed.error()));
  const std::span<const TokenId> pending = feed->tokens;
  const uint64_t past = feed->past_len;
  // A plan with nothing left after the windowed feed fails rather than stepping zero tokens.
  if (pending.empty()) return base::fail("decode session step requires at least one input token");
  if (auto r = reconcile_cursor(*this, past); !r) return std::unexpected(std::move(r.error()));
  // The greedy choice is made inside the runner, so no logits row comes back to the host.
  auto token = mapped(session_greedy_step(*runner, pending, past, step_inputs));
  if (!token) return std::unexpected(std::move(token.error()));
  {
    // The page and `fed` updates are timed under their own profiling scope, apart from the model
    // step.
    auto span = ort::ProfileScope::begin("engine.kv_bookkeeping");
    if (auto r = advance_pages(cache, sequence, pending.size()); !r) return std::unexpected(std::move(r.error()));
    fed += pending.size();
  }
  return std::optional<TokenId>(*token);
}

base::Result<std::optional<TokenId>> DecodeState::sample_step(const ort::OnnxSession& session,
                                                              const PresentKvLayout* layout, kv::PagedKvCache& cache,
                                                              kv::SequenceId sequence,
                                                              std::span<const TokenId> history, uint64_t& fed,
                                                              const DeviceSamplingParams& params) {
  ort::DecodeSession* runner = decode_session();
  // Device sampling needs a runner built for it; otherwise an empty result leaves sampling to the
  // host.
  if (!runner || !runner->uses_device_sampling()) return std::optional<TokenId>();
  auto planned = tokens_to_feed(history, fed);
  if (!planned) return std::unexpected(std::move(planned.error()));
  // Only a single pending token is sampled on the device. This check runs before any windowed
  // feed, so falling back here has fed nothing.
  if (planned->tokens.size() != 1) return std::optional<TokenId>();
  auto feed = windowed_feed(session, layout, cache, sequence, *this, *planned, fed);
  if (!feed) return std::unexpected(std::move(feed.error()));
  const std::span<const TokenId> pending = feed->tokens;
  const uint64_t past = feed->past_len;
  if (auto r = reconcile_cursor(*this, past); !r) return std::unexpected(std::move(r.error()));
  auto token = mapped(session_sampled_step(*runner, pending, past, params, step_inputs));
  if (!token) return std::unexpected(std::move(token.error()));
  if (auto r = advance_pages(cache, sequence, pending.size()); !r) return std::unexpected(std::move(r.error()));
  fed += pending.size();
  return std::optional<TokenId>(*token);
}

base::Result<std::vector<TokenId>> draft_decode_step(DraftModel model, DraftState& draft, size_t k,
                                                     std::span<const TokenId> generated_so_far, std::string_view text,
                                                     size_t first_index, const GenerateOptions& options,
                                                     ProcessorChain& processors, base::ChaCha12Rng& rng) {
  std::vector<TokenId> proposals;
  // A zero budget returns an empty proposal without touching the draft's state or KV.
  if (k == 0) return proposals;
  proposals.reserve(k);
  DecodeState& state = draft.state;
  // The prompt is the draft history minus its generated tail, and `g` is clamped so a longer
  // generated list cannot underflow. For example, 10 draft tokens and 3 generated give a 7-token
  // prompt.
  const size_t g = std::min(generated_so_far.size(), draft.tokens.size());
  const std::vector<TokenId> prompt(draft.tokens.begin(), draft.tokens.end() - static_cast<ptrdiff_t>(g));
  // This copy grows with each proposal, so later samples in the same call see earlier proposals as
  // generated tokens.
  std::vector<TokenId> generated(generated_so_far.begin(), generated_so_far.end());
  generated.reserve(generated.size() + k);
  for (size_t i = 0; i < k; ++i) {
    std::span<const TokenId> pending;
    uint64_t past = 0;
    // With KV, only the tokens past the cursor are fed, at `past` = cursor. A cursor equal to the
    // history length means nothing is pending, which is an error.
    if (state.has_kv) {
      if (draft.cursor > draft.tokens.size()) {
        return base::fail(fmt::format("draft KV token count {} exceeds logical context length {}", draft.cursor,
                                      draft.tokens.size()));
      }
      if (draft.cursor == draft.tokens.size()) return base::fail("draft decode step has no new token to feed");
      pending = std::span<const TokenId>(draft.tokens).subspan(draft.cursor);
      past = draft.cursor;
    } else {
      if (draft.tokens.empty()) return base::fail("draft decode step requires at least one context token");
      pending = draft.tokens;
    }
    std::vector<float> logits;
    if (state.has_runner()) {
      auto rows = state.run_step(pending, past);
      if (!rows) return std::unexpected(std::move(rows.error()));
      // Pages are advanced in the draft's own cache, tagged as the draft target, before the cursor
      // moves.
      if (auto r = advance_pages(model.cache, draft.sequence, pending.size(), PagedTarget::Draft); !r) {
        return std::unexpected(std::move(r.error()));
      }
      draft.cursor += pending.size();
      if (rows->empty()) return base::fail("draft decode session produced no logits");
      logits = std::move(rows->back());
    } else {
      // Same row choice as in `next_logits`: a sliding window writes from `kv_len`, otherwise from
      // the absolute past.
      const uint64_t first_row = state.sliding_window ? state.kv_len : past;
      auto outputs = decode_step(model.session, state, pending, past);
      if (!outputs) return std::unexpected(std::move(outputs.error()));
      if (state.has_kv) {
        // `draft.cursor` is passed as the fed counter, so this call is what advances it on the
        // general path.
        if (auto r = track_general_step(state, model.session.output_names(), *outputs, model.layout, model.cache,
                                        draft.sequence, first_row, pending.size(), draft.cursor, PagedTarget::Draft);
            !r) {
          return std::unexpected(std::move(r.error()));
        }
      }
      auto row = last_logits_row(model.session.output_names(), std::move(*outputs), state.io.logits_output);
      if (!row) return std::unexpected(std::move(row.error()));
      logits = std::move(*row);
    }
    // Each proposal's step index is `first_index + i`, so processors see positions as if the
    // proposals had already been committed.
    const ProcessingContext context{prompt, generated, text, first_index + i};
    const TokenId token = sample_token_with_rng(logits, context, options, processors, rng);
    proposals.push_back(token);
    generated.push_back(token);
    // The proposal becomes the only pending token for the next iteration, because the cursor stays
    // one behind the history.
    draft.tokens.push_back(token);
  }
  return proposals;
}

}  // namespace sabrel::engine
