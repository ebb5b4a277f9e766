// Paged-cache bookkeeping after general decoder steps, and the chunked feed
// of long inputs to sliding-window models.
//
// After a general step that tracks KV, the sequence's pages follow the step:
// with a present-KV layout the new positions' rows are mirrored into them,
// without one the sequence only grows in length (page accounting stays
// right, nothing can be gathered back). A windowed model then drops the pages
// that left its window. `prefill_window_chunks` feeds all but the last piece
// of a long pending input in window-sized steps, so that no step holds more
// than the window plus one piece. Everything runs on the engine's thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "lib/base/error.h"
#include "sabrel-engine/decode/state.h"
#include "sabrel-engine/kv/bridge.h"
#include "sabrel-kv/paged_cache.h"
#include "sabrel-ort/binding/session.h"
#include "sabrel-ort/binding/value.h"

namespace sabrel::engine {

// Which paged cache a step belongs to; the two read differently in messages.
enum class PagedTarget : uint8_t { Target, Draft };

// Grows the paged sequence by `count` positions without data.
base::Result<void> advance_pages(kv::PagedKvCache& cache, kv::SequenceId sequence, uint64_t count,
                                 PagedTarget target = PagedTarget::Target);

// Applies the state's window (if any) to the sequence's pages.
base::Result<void> apply_window_to_pages(kv::PagedKvCache& cache, kv::SequenceId sequence, const DecodeState& state);

// After a general step of `count` new positions of a state with KV: mirror
// rows [first_row, first_row + count) of the outputs (or advance without a
// layout), add `count` to `fed`, then apply the window. `fed` moves only once
// the pages took the positions.
base::Result<void> track_general_step(const DecodeState& state, std::span<const std::string> output_names,
                                      std::span<const ort::OrtTensor> outputs, const PresentKvLayout* layout,
                                      kv::PagedKvCache& cache, kv::SequenceId sequence, uint64_t first_row,
                                      uint64_t count, uint64_t& fed, PagedTarget target = PagedTarget::Target);

// On a windowed state with at least two pending tokens: while more than the
// window remain, feeds the next window-sized piece through the general step,
// keeps the pages in step and advances `past_len` and `fed`. The fed tokens
// leave the front of `pending`; the last piece (1 to W tokens) stays for the
// caller's step. The pieces' outputs are discarded.
base::Result<void> prefill_window_chunks(const ort::OnnxSession& session, const PresentKvLayout* layout,
                                         kv::PagedKvCache& cache, kv::SequenceId sequence, DecodeState& state,
                                         std::span<const TokenId>& pending, uint64_t& past_len, uint64_t& fed);

}  // namespace sabrel::engine
