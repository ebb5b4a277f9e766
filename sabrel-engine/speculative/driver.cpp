/*
 * Runs speculative generation for one request. Each round steps the target over pending context
 * tokens, asks a proposer for drafts within a budget, and verifies all drafts in one target run.
 * It keeps the longest prefix the target itself would sample, plus a correction, or a bonus when
 * every draft matches, then commits the kept tokens one at a time. `Driver` holds references to
 * the engine, session, options, processors and generation state; `set_up` picks the proposer and k
 * before the first round. Proposer hooks run at round start, proposal, after verification and
 * after commit.
 */
#include "sabrel-engine/speculative/driver.h"

#include <algorithm>
#include <limits>
#include <map>
#include <memory>

#include <fmt/format.h>

#include "sabrel-engine/decode/extract.h"
#include "sabrel-engine/decode/general_step.h"
#include "sabrel-engine/decode/window.h"
#include "sabrel-engine/generation/loop.h"
#include "sabrel-engine/kv/bridge_paged.h"
#include "sabrel-engine/logits/sampling.h"
#include "sabrel-engine/speculative/draft_model.h"
#include "sabrel-engine/speculative/draft_runner.h"
#include "sabrel-engine/speculative/heads.h"
#include "sabrel-engine/speculative/prompt_lookup.h"

namespace sabrel::engine {

// Strict comparison keeps the lowest index on ties; for example, [1,3,3] gives 1. An empty row
// gives nullopt.
std::optional<size_t> first_argmax(std::span<const float> row) {
  if (row.empty()) return std::nullopt;
  size_t best = 0;
  for (size_t i = 1; i < row.size(); ++i)
    if (row[i] > row[best]) best = i;
  return best;
}

namespace {

// Keeps no state between rounds; proposals come from the session context, capped by both the
// configured `max_tokens` and the round budget.
class PromptLookupProposer final : public RoundProposer {
 public:
  explicit PromptLookupProposer(speculation::PromptLookup settings) : settings_(settings) {}
  base::Result<std::vector<TokenId>> propose(EngineSession&, const ProposalContext& context) override {
    return propose_prompt_lookup(settings_.ngram, settings_.max_tokens, context.context, context.budget);
  }

 private:
  speculation::PromptLookup settings_;
};

// Keeps the draft model's token list and KV aligned with the session's tokens across rounds and
// samples with the request's generator.
class DraftModelProposer final : public RoundProposer {
 public:
  DraftModelProposer(DraftModelState& draft, base::ChaCha12Rng& rng) : draft_(draft), rng_(rng) {}
  base::Result<void> begin_round(EngineSession& session) override {
    // Each round starts from the full session context; draft KV past that length is rewound, and
    // KV within it is kept.
    return session.draft->reset_tokens(draft_.view(), session.tokens, session.tokens.size());
  }
  base::Result<std::vector<TokenId>> propose(EngineSession& session, const ProposalContext& context) override {
    // The round budget is the draft count, and `committed` is passed as the first proposal's step
    // index.
    return draft_decode_step(draft_.view(), *session.draft, context.budget, context.generated, context.generated_text,
                             context.committed, *context.options, *context.processors, rng_);
  }
  base::Result<void> after_commit(EngineSession& session) override {
    // After commit, the draft keeps only the KV that still matches the session, which may have
    // been trimmed on stop.
    return session.draft->sync_tokens(draft_.view(), session.tokens);
  }

 private:
  DraftModelState& draft_;
  base::ChaCha12Rng& rng_;  // the request's; a greedy request draws nothing
};

// With no drafts, each round is one target step plus the bonus chosen from its first row, and the
// round is counted as a fallback.
class NoProposer final : public RoundProposer {
 public:
  base::Result<std::vector<TokenId>> propose(EngineSession&, const ProposalContext&) override {
    return std::vector<TokenId>();
  }
};

// Options are accepted but unused; the output depends only on the generated tokens, reason, reused
// prefix and log-probabilities.
base::Result<GenerationOutput> finish(const GenerationState& state, const TokenTextDecoder& tokenizer,
                                      const GenerateOptions&, FinishReason reason) {
  return build_generation_output(tokenizer, state.generated, reason, state.reused_prefix_tokens, state.logprobs);
}

class Driver {
 public:
  Driver(SpeculativeEngine& engine, kv::SequenceId sequence, EngineSession& session, const GenerateOptions& options,
         ProcessorChain& processors, std::optional<size_t> max_context, GenerationState& state,
         const TokenCallback& callback)
      : engine_(engine),
        sequence_(sequence),
        session_(session),
        options_(options),
        processors_(processors),
        max_context_(max_context),
        state_(state),
        callback_(callback) {}

  // Rounds continue until `max_new_tokens` is reached or a round returns a finished output.
  base::Result<GenerationOutput> run() {
    if (auto r = set_up(); !r) return std::unexpected(std::move(r.error()));
    state_.generated.reserve(options_.max_new_tokens);
    if (state_.logprobs) state_.logprobs->reserve(options_.max_new_tokens);
    while (state_.generated.size() < options_.max_new_tokens) {
      auto done = round();
      if (!done) return std::unexpected(std::move(done.error()));
      if (*done) return std::move(**done);
    }
    return finish(state_, engine_.tokenizer, options_, FinishReason::max_new_tokens());
  }

 private:
  // A per-request speculation mode overrides the engine default.
  const SpeculationMode& mode() const { return options_.speculation ? *options_.speculation : engine_.default_mode; }

  base::Result<void> set_up() {
    const SpeculationMode& m = mode();
    const size_t requested = options_.num_speculative_tokens.value_or(0);
    if (const auto* lookup = std::get_if<speculation::PromptLookup>(&m)) {
      // A zero `ngram` or zero `max_tokens` is rejected before any round runs.
      if (lookup->ngram == 0) return base::fail("ngram must be greater than zero");
      if (lookup->max_tokens == 0) return base::fail("max_tokens must be greater than zero");
      // The configured count is clamped to `size_t`, so a 64-bit value cannot wrap on narrower
      // platforms.
      k_ = static_cast<size_t>(std::min<uint64_t>(lookup->max_tokens, std::numeric_limits<size_t>::max()));
      proposer_ = std::make_unique<PromptLookupProposer>(*lookup);
    } else if (std::holds_alternative<speculation::DraftModel>(m)) {
      if (!engine_.draft) return base::fail("speculative decoding requested without a draft model");
      if (!session_.draft) return base::fail("speculative session missing draft state");
      // A requested count of 0, or none, falls back to the engine default.
      k_ = requested ? requested : static_cast<size_t>(engine_.default_speculative_tokens);
      auto draft = std::make_unique<DraftModelProposer>(*engine_.draft, state_.generator);
      // Whatever ran in this session before, the draft's KV keeps only what
      // matches the context.
      if (auto r = session_.draft->sync_tokens(engine_.draft->view(), session_.tokens); !r) return r;
      proposer_ = std::move(draft);
    } else if (std::holds_alternative<speculation::Disabled>(m)) {
      k_ = requested ? requested : static_cast<size_t>(engine_.default_speculative_tokens);
      proposer_ = std::make_unique<NoProposer>();
    } else {
      // Any other mode is served by the engine's speculative heads, which also decide k.
      auto opened = open_head_proposer(engine_.heads, m, requested);
      if (!opened) return std::unexpected(std::move(opened.error()));
      k_ = opened->k;
      proposer_ = std::move(opened->proposer);
    }
    // k is never 0, so every round is allowed at least one draft.
    k_ = std::max<size_t>(k_, 1);
    return {};
  }

  // Feeds the pending context tokens; the round's first row (and hidden states).
  base::Result<std::vector<float>> target_step(std::vector<std::vector<float>>& hidden) {
    // Hidden-state outputs are needed only by proposers that name them; otherwise the plain
    // next-logits path runs.
    const std::span<const std::string> names = proposer_->target_hidden_outputs();
    if (names.empty())
      return session_.state.next_logits(engine_.session, engine_.layout, engine_.cache, sequence_, session_.tokens,
                                        session_.cursor);
    auto step = decode_step_with_hidden_states(engine_.session, engine_.layout, engine_.cache, sequence_, session_,
                                               names);
    if (!step) return std::unexpected(std::move(step.error()));
    hidden = std::move(step->hidden);
    if (hidden.empty()) return base::fail("EAGLE-3 target hidden-state list was empty");
    return std::move(step->logits);
  }

  // One target run over the drafts at positions start ... start + n - 1;
  // one logits row per draft. The drafts are already in the context list.
  base::Result<LogitsRows> verify(std::span<const TokenId> drafts, uint64_t start) {
    DecodeState& st = session_.state;
    if (!st.has_runner() && st.sliding_window) return verify_windowed(drafts, start);
    if (!st.has_runner()) {
      // Rows and page tracking follow the same rule as the single-step path, with all drafts fed
      // at `start`.
      const uint64_t first_row = st.sliding_window ? st.kv_len : start;
      auto outputs = decode_step(engine_.session, st, drafts, start);
      if (!outputs) return std::unexpected(std::move(outputs.error()));
      if (st.has_kv) {
        if (auto r = track_general_step(st, engine_.session.output_names(), *outputs, engine_.layout, engine_.cache,
                                        sequence_, first_row, drafts.size(), session_.cursor);
            !r)
          return std::unexpected(std::move(r.error()));
      }
      return logits_rows(engine_.session.output_names(), std::move(*outputs), st.io.logits_output);
    }
    auto rows = st.run_step(drafts, start);
    if (!rows) return std::unexpected(std::move(rows.error()));
    // Pages and the cursor move over every draft; the caller rewinds to drop the rejected ones.
    if (auto r = advance_pages(engine_.cache, sequence_, drafts.size()); !r) return std::unexpected(std::move(r.error()));
    session_.cursor += drafts.size();
    return rows;
  }

  // A windowed host KV keeps only the last window positions, so a step over
  // the drafts would evict positions a rewind needs back. The drafts are run
  // against a copy of the KV instead, which is then put back: the kept drafts
  // stay pending in the context and the next round's step feeds them.
  base::Result<LogitsRows> verify_windowed(std::span<const TokenId> drafts, uint64_t start) {
    DecodeState& st = session_.state;
    // Each KV tensor is cloned before the run, so the step cannot alter the saved copies. A clone
    // failure aborts before anything runs.
    std::map<std::string, ort::OrtTensor, std::less<>> saved;
    for (const auto& [name, tensor] : st.kv_cache) {
      auto copy = tensor.clone_owned();
      if (!copy) return std::unexpected(base::Error(copy.error()));
      saved.emplace(name, std::move(*copy));
    }
    const uint64_t kv_len = st.kv_len;
    std::optional<std::vector<int64_t>> positions = st.carried_positions;
    // The state is restored before the outcome is checked, so even a failed step leaves the KV,
    // its length and the carried positions as they were.
    auto outputs = decode_step(engine_.session, st, drafts, start);
    st.kv_cache = std::move(saved);
    st.kv_len = kv_len;
    st.carried_positions = std::move(positions);
    if (!outputs) return std::unexpected(std::move(outputs.error()));
    return logits_rows(engine_.session.output_names(), std::move(*outputs), st.io.logits_output);
  }

  // The target's choice on `row` with the processors seeing the generated
  // tokens followed by `drafts` (and their text), at position committed +
  // drafts.size(). Without processors nothing needs those views.
  base::Result<TokenId> choose(std::vector<float>& row, std::span<const TokenId> context,
                               std::span<const TokenId> drafts, std::optional<TokenLogprobs>& entry) {
    // Without processors, a default context is passed, and neither the generated copy nor the
    // detokenisation is done.
    ProcessingContext pctx;
    std::string text;
    if (!processors_.empty()) {
      std::span<const TokenId> generated = state_.generated;
      std::string_view seen = state_.text;
      // Earlier drafts are appended as if committed. For example, generated [a,b] with drafts [c]
      // gives processors [a,b,c], decoded as one text.
      if (!drafts.empty()) {
        scratch_.assign(state_.generated.begin(), state_.generated.end());
        scratch_.insert(scratch_.end(), drafts.begin(), drafts.end());
        generated = scratch_;
        auto decoded = engine_.tokenizer.decode(scratch_);
        if (!decoded)
          return base::fail(
              fmt::format("Failed to detokenize speculative context: {}", decoded.error().to_string()));
        text = std::move(*decoded);
        seen = text;
      }
      pctx = {context, generated, seen, state_.committed_tokens + drafts.size()};
    }
    // Sampling uses the request's generator in draft order, so choices follow the same random
    // sequence as committed tokens.
    const TokenId token = sample_token_with_rng(row, pctx, options_, processors_, state_.generator);
    if (options_.logprobs) entry = compute_logprobs(row, token, *options_.logprobs);
    return token;
  }

  // Cuts the target KV and cursor back to `target` positions.
  base::Result<void> rewind_target(uint64_t target) {
    return rewind_kv(engine_.session, engine_.layout, engine_.cache, sequence_, session_.state, session_.cursor, target);
  }

  // One round; the finished output when the generation ended inside it.
  base::Result<std::optional<GenerationOutput>> round() {
    std::vector<TokenId>& context = session_.tokens;
    // A context already at the limit finishes the request before any target step.
    if (max_context_ && context.size() >= *max_context_) {
      auto out = finish(state_, engine_.tokenizer, options_, FinishReason::context_limit());
      if (!out) return std::unexpected(std::move(out.error()));
      return std::optional<GenerationOutput>(std::move(*out));
    }
    const size_t start = context.size();
    const size_t generated_at_start = state_.generated.size();
    // Budget is the minimum of k, remaining new tokens and remaining context, but at least 1. For
    // example, k 4, max 10 and 8 generated give 2.
    size_t budget = std::min(k_, options_.max_new_tokens - generated_at_start);
    if (max_context_) budget = std::min(budget, *max_context_ > start ? *max_context_ - start : 0);
    budget = std::max<size_t>(budget, 1);

    // The proposer is reset before the target step, so the draft state matches the context this
    // round starts from.
    if (auto r = proposer_->begin_round(session_); !r) return std::unexpected(std::move(r.error()));
    std::vector<std::vector<float>> hidden;
    // This step feeds pending tokens, including the previous round's correction or bonus, and
    // returns the row predicting position `start`.
    auto first = target_step(hidden);
    if (!first) return std::unexpected(std::move(first.error()));

    ProposalContext pctx;
    // Proposers that build on the target's next token get the argmax of the first row, checked to
    // fit `TokenId`.
    if (proposer_->wants_base_token()) {
      const std::optional<size_t> best = first_argmax(*first);
      if (!best) return base::fail("target logits were empty");
      if (*best > std::numeric_limits<TokenId>::max()) return base::fail("target token id exceeds u32 range");
      pctx.base_token = static_cast<TokenId>(*best);
    }
    // The last hidden state is always passed; the full list only when more than one output was
    // requested.
    if (!hidden.empty()) {
      pctx.last_hidden = &hidden.back();
      if (hidden.size() > 1) pctx.hidden_states = &hidden;
    }
    SharedKvSliceList slices;
    if (proposer_->wants_shared_kv()) {
      auto bound = gather_shared_kv(engine_.heads, engine_.cache, sequence_);
      if (!bound) return std::unexpected(std::move(bound.error()));
      slices = std::move(*bound);
      pctx.shared_kv = &slices;
    }
    pctx.context = context;
    pctx.generated = state_.generated;
    pctx.generated_text = state_.text;
    pctx.options = &options_;
    pctx.processors = &processors_;
    pctx.budget = budget;
    pctx.committed = state_.committed_tokens;
    auto proposed = proposer_->propose(session_, pctx);
    if (!proposed) return std::unexpected(std::move(proposed.error()));
    std::vector<TokenId>& drafts = *proposed;
    // A proposer returning more than the budget is cut back to it.
    if (drafts.size() > budget) drafts.resize(budget);
    const size_t n = drafts.size();

    LogitsRows rows;
    rows.reserve(n + 1);
    // Row 0 predicts position `start`; row i+1 comes from verification after draft i, and the last
    // row is the bonus position.
    rows.push_back(std::move(*first));
    if (n > 0) {
      // Drafts go into the context first, because verify feeds `context.subspan(start)`, which is
      // exactly the drafts.
      context.insert(context.end(), drafts.begin(), drafts.end());
      auto verified = verify(std::span<const TokenId>(context).subspan(start), start);
      if (!verified) return std::unexpected(std::move(verified.error()));
      // A row-count mismatch would misalign acceptance, so it fails the round.
      if (verified->size() != n)
        return base::fail(fmt::format("target verification returned {} logits rows for {} drafted tokens",
                                      verified->size(), n));
      for (auto& row : *verified) rows.push_back(std::move(row));
    }

    // Acceptance: the longest run of drafts the target itself would choose.
    const std::span<const TokenId> round_context = std::span<const TokenId>(context).first(start);
    std::vector<TokenId> kept;
    std::vector<TokenLogprobs> kept_logprobs;
    kept.reserve(n + 1);
    size_t accepted = 0;
    bool mismatch = false;
    // Each draft is checked against the target's own sample at its row. For example, drafts
    // [x,y,z] with choices x, y, w give 2 accepted and kept [x,y,w].
    for (size_t i = 0; i < n; ++i) {
      std::optional<TokenLogprobs> entry;
      auto choice = choose(rows[i], round_context, std::span<const TokenId>(drafts).first(i), entry);
      if (!choice) return std::unexpected(std::move(choice.error()));
      if (entry) kept_logprobs.push_back(std::move(*entry));
      kept.push_back(*choice);
      if (*choice != drafts[i]) {
        mismatch = true;
        break;
      }
      ++accepted;
    }

    // Rejected drafts leave the context, and the target KV is rewound if verification advanced it
    // past the accepted length.
    context.resize(start + accepted);
    if (session_.cursor > start + accepted) {
      if (auto r = rewind_target(start + accepted); !r) return std::unexpected(std::move(r.error()));
    }

    // Only a fully accepted round earns a bonus from the last row, and only if neither the
    // new-token nor the context limit is reached.
    if (!mismatch) {
      const bool room = generated_at_start + accepted < options_.max_new_tokens &&
                        (!max_context_ || start + accepted < *max_context_);
      if (room) {
        std::optional<TokenLogprobs> entry;
        auto bonus = choose(rows[n], round_context, drafts, entry);
        if (!bonus) return std::unexpected(std::move(bonus.error()));
        kept.push_back(*bonus);
        if (entry) kept_logprobs.push_back(std::move(*entry));
      }
    }
    if (auto r = proposer_->after_verification(accepted); !r) return std::unexpected(std::move(r.error()));

    // Counters are optional; a round with no drafts counts as a fallback.
    if (engine_.counters) {
      ++engine_.counters->rounds;
      engine_.counters->proposed += n;
      engine_.counters->accepted += accepted;
      if (n == 0) ++engine_.counters->fallbacks;
    }

    // Commit: the kept tokens in order, as the plain loop commits its tokens.
    for (size_t j = 0; j < kept.size(); ++j) {
      if (state_.generated.size() >= options_.max_new_tokens) break;
      // Accepted drafts are already in the context; the correction or bonus is appended here
      // unless the context limit is reached.
      if (j >= accepted) {
        if (max_context_ && context.size() >= *max_context_) break;
        context.push_back(kept[j]);
      }
      engine_.scheduler.record_token(sequence_);
      // `kept_logprobs` stays aligned with `kept` because both are pushed for every choice when
      // logprobs are on.
      if (state_.logprobs && j < kept_logprobs.size()) state_.logprobs->push_back(kept_logprobs[j]);
      // Commit sees the history up to and including this token, the same view the plain loop
      // gives.
      const std::span<const TokenId> history = std::span<const TokenId>(context).first(start + j + 1);
      auto committed =
          commit_token(state_, history, kept[j], options_, processors_, engine_.tokenizer, max_context_, callback_);
      if (!committed) return std::unexpected(std::move(committed.error()));
      // An empty finish reason means generation continues with the next kept token.
      if (!*committed) continue;
      // The session keeps exactly what the client received.
      context.resize(start + j + 1);
      if (session_.cursor > context.size()) {
        if (auto r = rewind_target(context.size()); !r) return std::unexpected(std::move(r.error()));
      }
      // The proposer syncs to the trimmed context before the output is built.
      if (auto r = proposer_->after_commit(session_); !r) return std::unexpected(std::move(r.error()));
      auto out = finish(state_, engine_.tokenizer, options_, **committed);
      if (!out) return std::unexpected(std::move(out.error()));
      return std::optional<GenerationOutput>(std::move(*out));
    }
    if (auto r = proposer_->after_commit(session_); !r) return std::unexpected(std::move(r.error()));
    // A round that commits nothing would loop forever, so it fails instead.
    if (state_.generated.size() == generated_at_start) return base::fail("speculative decoding made no progress");
    return std::optional<GenerationOutput>();
  }

  SpeculativeEngine& engine_;
  kv::SequenceId sequence_;
  EngineSession& session_;
  const GenerateOptions& options_;
  ProcessorChain& processors_;
  std::optional<size_t> max_context_;
  GenerationState& state_;
  const TokenCallback& callback_;
  // Set by `set_up` and fixed for the whole request.
  std::unique_ptr<RoundProposer> proposer_;
  size_t k_ = 1;
  // Reused across `choose` calls to build the generated-plus-drafts view without a fresh
  // allocation each time.
  std::vector<TokenId> scratch_;
};

}  // namespace

base::Result<GenerationOutput> run_speculative(SpeculativeEngine& engine, kv::SequenceId sequence,
                                               EngineSession& session, const GenerateOptions& options,
                                               ProcessorChain& processors, std::optional<size_t> max_context,
                                               GenerationState& state, const TokenCallback& callback) {
  // A `Driver` lives for a single request; its references must outlive the call.
  Driver driver(engine, sequence, session, options, processors, max_context, state, callback);
  return driver.run();
}

}  // namespace sabrel::engine
