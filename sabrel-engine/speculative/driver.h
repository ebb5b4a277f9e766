// The speculative driver: generation by rounds of proposed tokens that the
// target model verifies in one run.
//
// Each round runs the target on the context tokens not yet in its KV (the
// round's first row), asks the request's proposer for up to k_r drafts, runs
// the target once over all drafts, keeps the longest run of drafts the target
// would itself have chosen, rewinds the target's KV (decoder tensors and
// paged cache) to what was kept and commits the kept tokens through the
// ordinary commit step, so stop conditions, streaming, log-probabilities and
// the output behave as in the plain token loop. The target's choice at every
// position is the request's ordinary token selection (processors, then the
// greedy pick), so the output is token for token that of the plain loop.
//
// The engine calls `run_speculative` only for requests its speculation gate
// lets through (greedy, unconstrained, a proposer it can serve, a known
// present-KV layout). The driver runs on the engine's thread with exclusive
// use of the engine's target session, caches and the request's session
// record; it keeps no state between requests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"
#include "sabrel-engine/engine_session.h"
#include "sabrel-engine/generation/output.h"
#include "sabrel-engine/generation/request.h"
#include "sabrel-engine/generation/state.h"
#include "sabrel-engine/generation/token_text.h"
#include "sabrel-engine/kv/bridge.h"
#include "sabrel-engine/logits/processor.h"
#include "sabrel-engine/speculative/mode.h"
#include "sabrel-kv/paged_cache.h"
#include "sabrel-ort/binding/session.h"
#include "sabrel-scheduler/request_scheduler.h"

namespace sabrel::engine {

struct DraftModelState;
struct SpeculativeHeads;
struct SharedKvSliceList;

// Counters of the speculative driver, reset by every generation.
struct SpeculationCounters {
  uint64_t proposed = 0;   // drafts verified by the target
  uint64_t accepted = 0;   // drafts the target agreed with
  uint64_t rounds = 0;
  uint64_t fallbacks = 0;  // rounds whose proposer had nothing to offer
};

// What a proposer sees of one round; read-only, rebuilt every round.
struct ProposalContext {
  // The target's greedy next token from the round's first row (head modes only).
  std::optional<TokenId> base_token;
  std::span<const TokenId> context;  // the whole context at the round start
  std::span<const TokenId> generated;
  std::string_view generated_text;
  const GenerateOptions* options = nullptr;
  ProcessorChain* processors = nullptr;
  size_t budget = 1;  // k_r: the most tokens the proposal may hold
  size_t committed = 0;
  // The target's hidden state at the last position (MTP, shared-KV; EAGLE-3: the high one).
  const std::vector<float>* last_hidden = nullptr;
  // EAGLE-3: low, middle and high hidden states in the configured order.
  const std::vector<std::vector<float>>* hidden_states = nullptr;
  // Shared-KV: the target's KV bound to the proposer's groups.
  const SharedKvSliceList* shared_kv = nullptr;
};

// One request's proposer as the driver drives it: what the round's target
// step must also return, the proposal, and what follows verification.
class RoundProposer {
 public:
  virtual ~RoundProposer() = default;
  // Hidden-state outputs the round's first target step must return, in
  // order; none means the plain next-logits step.
  virtual std::span<const std::string> target_hidden_outputs() const { return {}; }
  // The proposal starts with the target's greedy next token.
  virtual bool wants_base_token() const { return false; }
  // The round's context carries the target's KV bound to shared-KV groups.
  virtual bool wants_shared_kv() const { return false; }
  virtual base::Result<void> begin_round(EngineSession& session) {
    (void)session;
    return {};
  }
  virtual base::Result<std::vector<TokenId>> propose(EngineSession& session, const ProposalContext& context) = 0;
  // After the rewind, with `accepted` drafts kept.
  virtual base::Result<void> after_verification(size_t accepted) {
    (void)accepted;
    return {};
  }
  // After the commit loop, and at a finish inside it.
  virtual base::Result<void> after_commit(EngineSession& session) {
    (void)session;
    return {};
  }
};

// What the engine lends the driver for one request.
struct SpeculativeEngine {
  const ort::OnnxSession& session;
  const PresentKvLayout* layout;
  kv::PagedKvCache& cache;
  scheduler::RequestScheduler& scheduler;
  const TokenTextDecoder& tokenizer;
  const SpeculationMode& default_mode;
  uint64_t default_speculative_tokens = 1;
  DraftModelState* draft = nullptr;        // none without a draft model
  SpeculativeHeads* heads = nullptr;       // none without proposer heads
  SpeculationCounters* counters = nullptr;
};

// Generates the request's tokens speculatively in `session` (sequence
// `sequence` of the target's paged cache), continuing `state`'s buffers.
// `max_context` limits the context length. The session's token list and the
// target's KV agree at every round boundary; at a finish the list is cut
// after the finishing token, so the session's history is exactly what the
// client received.
base::Result<GenerationOutput> run_speculative(SpeculativeEngine& engine, kv::SequenceId sequence,
                                               EngineSession& session, const GenerateOptions& options,
                                               ProcessorChain& processors, std::optional<size_t> max_context,
                                               GenerationState& state, const TokenCallback& callback);

// The index of the first largest value (a later value wins only when strictly
// greater); none for an empty row.
std::optional<size_t> first_argmax(std::span<const float> row);

}  // namespace sabrel::engine
