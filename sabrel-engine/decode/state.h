// One sequence's decoder state, and the KV plan chosen once per decoder.
//
// A `DecodeState` keeps what the engine needs between two steps of one
// sequence: the resolved IO roles, how the graph's KV ports pair up, which
// runner owns the KV tensors, the host KV and loop-carried state tensors of
// the path without a runner, the position program with the positions it
// carries, and the sliding-window bookkeeping. The KV handling is decided once
// per model at load (`choose_decode_plan`) and applied to every new state
// (`DecodeState::with_plan`):
//   - a `DecodeSession` runner owns past/present KV (optionally in shared buffers);
//   - a `StaticCacheDecoder` runner owns fixed-size caches;
//   - no runner: every step runs the general decoder step, which keeps the KV
//     as host tensors in `kv_cache`; this path alone carries loop state,
//     position programs and sliding windows.
//
// A state owns its tensors, maps and runner and releases them when dropped.
// It is move-only, used by the one thread that drives its engine, and borrows
// the `OnnxSession` it was built for (which must outlive it).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "inference-metadata/model_io.h"
#include "inference-metadata/pipeline.h"
#include "lib/base/error.h"
#include "sabrel-engine/decode/io.h"
#include "sabrel-engine/decode/positions.h"
#include "sabrel-engine/decode/runner_step.h"
#include "sabrel-engine/engine_context.h"
#include "sabrel-engine/generation/request.h"
#include "sabrel-kv/page_table.h"
#include "sabrel-ort/binding/session.h"
#include "sabrel-ort/binding/value.h"

namespace sabrel::ort {
class DecodeSession;
class StaticCacheDecoder;
}  // namespace sabrel::ort
namespace sabrel::kv {
class PagedKvCache;
}  // namespace sabrel::kv

namespace sabrel::engine {

struct PresentKvLayout;

struct StaticCachePlan {
  uint64_t max_len = 0;
  friend bool operator==(const StaticCachePlan&, const StaticCachePlan&) = default;
};
struct PastPresentPlan {
  std::optional<uint64_t> max_len;  // set only with shared_buffer
  std::optional<uint64_t> sliding_window;
  std::optional<uint64_t> sink_tokens;
  bool shared_buffer = false;
  friend bool operator==(const PastPresentPlan&, const PastPresentPlan&) = default;
};
struct StatelessPlan {
  friend bool operator==(const StatelessPlan&, const StatelessPlan&) = default;
};
using DecoderKvPlan = std::variant<StaticCachePlan, PastPresentPlan, StatelessPlan>;

// What the engine load knows when it chooses the plan.
struct DecodePlanFacts {
  std::optional<uint64_t> max_len;             // declared maximum sequence length, capped
  std::optional<uint64_t> shared_kv_capacity;  // grouped-query attention with float KV, capped
  std::optional<uint64_t> sliding_window;      // declared attention window (never 0)
  uint64_t sink_tokens = 0;
};

base::Result<DecoderKvPlan> choose_decode_plan(const ort::OnnxSession& session, const DecodePlanFacts& facts);

// The graph inputs that nothing would feed on the path `plan` takes for a
// state made with `io` (a decode session's bindings, or the general step's
// roles), so that a model every request would fail on is refused at load.
// The static-cache decoder names what it cannot bind itself.
base::Result<std::vector<std::string>> unfed_decoder_inputs(const DecoderKvPlan& plan,
                                                            const ort::OnnxSession& session,
                                                            const metadata::ModelIoSpec* io);

// Who owns the KV tensors: nobody (the general step), a decode session, or a
// static-cache decoder.
using DecodeRunner = std::variant<std::monostate, std::unique_ptr<ort::DecodeSession>,
                                  std::unique_ptr<ort::StaticCacheDecoder>>;

// The tokens a step feeds and the positions already in the KV.
struct FeedPlan {
  std::span<const TokenId> tokens;  // a view into the owner's history
  uint64_t past_len = 0;
};

struct DecodeState {
  // No budget limit for fixed loop state.
  static constexpr uint64_t kNoBudget = ~uint64_t(0);

  std::optional<uint64_t> sliding_window;
  std::optional<metadata::PositionProgram> positions;
  DecodeRunner runner;
  std::vector<std::string> past_inputs;
  DecoderIoBindings io;
  std::optional<std::vector<int64_t>> carried_positions;
  std::map<std::string, ort::OrtTensor, std::less<>> kv_cache;
  std::map<std::string, std::string, std::less<>> kv_names;  // present output -> past input
  std::map<std::string, ort::OrtTensor, std::less<>> loop_state;
  uint64_t sink_tokens = 0;
  uint64_t kv_len = 0;
  bool has_kv = false;
  // The decode session runner's step inputs, written anew at every step into
  // lists that keep their capacity.
  SessionStepInputs step_inputs;

  DecodeState();
  DecodeState(DecodeState&&) noexcept;
  DecodeState& operator=(DecodeState&&) noexcept;
  ~DecodeState();

  // A state on the path without a runner. `budget` bounds the bytes of the
  // fixed loop-carried state.
  static base::Result<DecodeState> create(DecoderPorts ports, const metadata::ModelIoSpec* io,
                                          const metadata::PositionProgram* positions, uint64_t budget);
  static base::Result<DecodeState> create(const ort::OnnxSession& session, const metadata::ModelIoSpec* io,
                                          const metadata::PositionProgram* positions, uint64_t budget) {
    return create(DecoderPorts::of(session), io, positions, budget);
  }
  // A state with the runner the plan calls for.
  static base::Result<DecodeState> with_plan(const DecoderKvPlan& plan, const ort::OnnxSession& session,
                                             const metadata::ModelIoSpec* io,
                                             const metadata::PositionProgram* positions, uint64_t budget);

  ort::DecodeSession* decode_session() const;
  ort::StaticCacheDecoder* static_cache() const;
  bool has_runner() const { return !std::holds_alternative<std::monostate>(runner); }
  // The KV length the runner holds; 0 without a runner.
  uint64_t runner_len() const;

  // With KV: the history after `cursor` with `cursor` as past length. Without:
  // the whole history from 0.
  base::Result<FeedPlan> tokens_to_feed(std::span<const TokenId> history, uint64_t cursor) const;

  // Shortens the KV to `position` tokens (the runner's, or clears the host KV).
  // Position 0 also forgets loop state and carried positions.
  base::Result<void> rewind(uint64_t position);
  // Windowed rewind of the host KV from absolute length `length` to absolute position `target`.
  base::Result<void> rewind_sliding_window(uint64_t length, uint64_t target);

  // --- runner steps (the owner supplies its history, fed count and paged sequence) ---

  // One runner step over `tokens` after `past_len` positions: a logits row per
  // fed position (a single-token static-cache step returns the last only).
  base::Result<LogitsRows> run_step(std::span<const TokenId> tokens, uint64_t past_len);
  // Feeds the owner's pending tokens (by the runner, or by the general step
  // with the pages kept in step); the last position's logits.
  base::Result<std::vector<float>> next_logits(const ort::OnnxSession& session, const PresentKvLayout* layout,
                                               kv::PagedKvCache& cache, kv::SequenceId sequence,
                                               std::span<const TokenId> history, uint64_t& fed);
  // The decode session's greedy token; none (nothing run) for other runners.
  base::Result<std::optional<TokenId>> argmax_step(const ort::OnnxSession& session, const PresentKvLayout* layout,
                                                   kv::PagedKvCache& cache, kv::SequenceId sequence,
                                                   std::span<const TokenId> history, uint64_t& fed);
  // A token sampled on the device for exactly one pending token; none
  // (nothing run) when the runner does not sample on the device.
  base::Result<std::optional<TokenId>> sample_step(const ort::OnnxSession& session, const PresentKvLayout* layout,
                                                   kv::PagedKvCache& cache, kv::SequenceId sequence,
                                                   std::span<const TokenId> history, uint64_t& fed,
                                                   const DeviceSamplingParams& params);

  // The KV of a zero-copy decode-session runner, by past input name.
  base::Result<std::vector<NamedTensor>> export_kv() const;
  base::Result<void> import_kv(size_t length, std::vector<NamedTensor> exported);
};

}  // namespace sabrel::engine
