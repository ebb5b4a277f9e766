/*
 * Keeps a paged KV cache in step with general decoder steps, and splits long pending inputs into
 * window-sized pieces. prefill_window_chunks runs each piece through decode_step.
 * track_general_step then copies the rows or only advances the length, bumps the caller's fed
 * counter and trims pages to the window. Cache errors are wrapped with context that names the
 * sequence, or with a fixed message for the draft cache.
 */
#include "sabrel-engine/decode/window.h"

#include <fmt/format.h>

#include "sabrel-engine/decode/general_step.h"

namespace sabrel::engine {

base::Result<void> advance_pages(kv::PagedKvCache& cache, kv::SequenceId sequence, uint64_t count,
                                 PagedTarget target) {
  auto r = cache.advance(sequence, count);
  if (r) return {};
  if (target == PagedTarget::Draft) {
    return std::unexpected(base::Error(r.error()).context("Failed to advance draft KV sequence"));
  }
  return std::unexpected(base::Error(r.error()).context(fmt::format("Failed to advance KV sequence {}", sequence)));
}

base::Result<void> apply_window_to_pages(kv::PagedKvCache& cache, kv::SequenceId sequence, const DecodeState& state) {
  if (!state.sliding_window) return {};
  auto r = cache.apply_sliding_window(sequence, *state.sliding_window, state.sink_tokens);
  if (r) return {};
  return std::unexpected(
      base::Error(r.error()).context(fmt::format("Failed to apply KV sliding window for sequence {}", sequence)));
}

base::Result<void> track_general_step(const DecodeState& state, std::span<const std::string> output_names,
                                      std::span<const ort::OrtTensor> outputs, const PresentKvLayout* layout,
                                      kv::PagedKvCache& cache, kv::SequenceId sequence, uint64_t first_row,
                                      uint64_t count, uint64_t& fed, PagedTarget target) {
  // Either failure returns before fed changes, so fed counts only positions the pages hold.
  if (layout) {
    if (auto r = mirror_present_kv(output_names, outputs, *layout, cache, sequence, first_row, count); !r) return r;
  } else if (auto r = advance_pages(cache, sequence, count, target); !r) {
    return r;
  }
  fed += count;
  return apply_window_to_pages(cache, sequence, state);
}

base::Result<void> prefill_window_chunks(const ort::OnnxSession& session, const PresentKvLayout* layout,
                                         kv::PagedKvCache& cache, kv::SequenceId sequence, DecodeState& state,
                                         std::span<const TokenId>& pending, uint64_t& past_len, uint64_t& fed) {
  // Without KV every step recomputes the whole history, so pieces could not build on each other.
  if (!state.sliding_window || !state.has_kv || pending.size() < 2) return {};
  const uint64_t window = *state.sliding_window;
  // The loop always leaves at least one token for the caller. With window 4, 10 pending feeds 4
  // and 4 and leaves 2; 8 pending feeds 4 and leaves 4.
  while (pending.size() > window && pending.size() > 1) {
    const std::span<const TokenId> piece = pending.first(window);
    // Read before decode_step, so it marks where this piece's rows start in the outputs.
    const uint64_t held_before = state.kv_len;
    auto outputs = decode_step(session, state, piece, past_len);
    if (!outputs) return std::unexpected(std::move(outputs.error()));
    if (auto r = track_general_step(state, session.output_names(), *outputs, layout, cache, sequence, held_before,
                                    window, fed);
        !r) {
      return r;
    }
    // past_len and pending move only after the step and the page tracking both succeed.
    past_len += window;
    pending = pending.subspan(window);
  }
  return {};
}

}  // namespace sabrel::engine
