/*
 * Implements the per-request MTP, EAGLE-3 and shared-KV proposers, plus the binding of gathered
 * target KV to shared-KV groups. Each `open` wraps a head over the engine's session and rejects a
 * hidden-size mismatch with its embedder. Each `propose` checks the ProposalContext, puts the base
 * token first, then steps the head and picks the next token by host-side argmax. The chosen token
 * is fed back through the embedder, and the head's second output becomes the next step's state.
 * `MtpProposer::after_verification` is meant to follow each verified round to rewind or clear the
 * MTP head's KV.
 */
#include "sabrel-engine/speculative/proposer_heads.h"

#include <fmt/format.h>

#include <limits>

#include "sabrel-engine/speculative/heads.h"

namespace sabrel::engine {

namespace {

// Positions are passed to the heads as int64. A larger uint64 position would turn negative in the
// cast, so every loop rejects positions above this bound.
constexpr uint64_t kMaxI64 = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());

// Keeps the inner error and adds a context line made by substituting the inner error's text into
// `outer`, which holds a single {}. `fmt::runtime` is needed because `outer` is not a compile-time
// format string.
template <class T>
std::unexpected<base::Error> wrapped(const T& error, std::string_view outer) {
  return std::unexpected(base::Error(error).context(fmt::format(fmt::runtime(outer), base::Error(error).to_string())));
}

}  // namespace

// An index too large for TokenId yields none instead of a truncated id.
std::optional<TokenId> greedy_token(std::span<const float> logits) {
  const std::optional<size_t> best = first_argmax(logits);
  if (!best || *best > std::numeric_limits<TokenId>::max()) return std::nullopt;
  return static_cast<TokenId>(*best);
}

base::Result<MtpProposer> MtpProposer::open(std::shared_ptr<const ort::OnnxSession> session,
                                            ort::MtpHeadSettings settings,
                                            std::shared_ptr<const TokenEmbedder> embedder,
                                            std::shared_ptr<const LmHeadProjection> lm_head, bool accepted_prefix) {
  // Both values are read before `settings` is moved into the head, because the proposer still
  // needs them afterwards.
  const bool stateless = settings.stateless_kv;
  const uint64_t hc_mult = settings.hc_mult;
  auto head = ort::MtpHead::from_shared_session(std::move(session), std::move(settings));
  if (!head) return wrapped(head.error(), "Failed to create MTP decode session: {}");
  // Every embedded token must fill the head's hidden input exactly, so the two widths must agree
  // at open time rather than fail at the first step.
  if (embedder->hidden_size() != head->hidden_size())
    return base::fail(fmt::format("MTP head hidden size {} does not match target embedding hidden size {}",
                                  head->hidden_size(), embedder->hidden_size()));
  return MtpProposer(std::move(*head), std::move(embedder), std::move(lm_head), accepted_prefix, stateless, hc_mult);
}

base::Result<std::vector<TokenId>> MtpProposer::propose(const ProposalContext& context) {
  if (!context.last_hidden) return base::fail("MTP proposer requires the target model's last hidden state");
  if (!context.base_token) return base::fail("MTP proposer requires the target model's greedy next token");
  const uint64_t hidden = head_.hidden_size();
  uint64_t width = 0;
  // The target hidden must hold hc_mult rows of width hidden. Example: hc_mult 4 and hidden 2048
  // require 8192 floats, while hc_mult 1 requires exactly hidden.
  if (__builtin_mul_overflow(hc_mult_, hidden, &width)) return base::fail("MTP HC state width overflow");
  if (context.last_hidden->size() != width)
    return base::fail(fmt::format("target_hidden length {} != hc_mult {} * hidden {}", context.last_hidden->size(),
                                  hc_mult_, hidden));
  // Proposal-local mode clears the head's KV before every round, so each proposal starts from an
  // empty cache. Accepted-prefix mode fails as soon as the committed count is non-zero.
  if (!accepted_prefix_) {
    head_.reset();
  } else if (context.committed > 0) {
    return base::fail(
        "MTP accepted_prefix KV reuse is not enabled: the frozen Pellan contract does not define "
        "correction-token/cache alignment");
  }
  // The base token is always returned. A budget of 0 or 1 yields just [base], so a budget of 0
  // still returns one token.
  std::vector<TokenId> proposal{*context.base_token};
  if (context.budget < 2) return proposal;
  proposal.reserve(context.budget);
  std::vector<float> embedding(hidden);
  std::vector<float> logits(lm_head_->vocab());
  // The first step reads the target's hidden state. Every later step reads the state the head
  // produced on the previous step.
  std::vector<float> state = *context.last_hidden;
  TokenId token = *context.base_token;
  // Runs budget - 1 steps. Example: budget 4 with 10 context tokens steps at positions 10, 11 and
  // 12 and returns [base, d1, d2, d3].
  for (size_t step = 0; step + 1 < context.budget; ++step) {
    if (auto r = embedder_->embed_token(token, embedding); !r) return std::unexpected(std::move(r.error()));
    const uint64_t position = context.context.size() + step;
    if (position > kMaxI64) return base::fail("MTP position exceeds i64");
    auto out = head_.step(embedding, state, static_cast<int64_t>(position));
    if (!out) return wrapped(out.error(), "MTP proposal step failed: {}");
    if (auto r = lm_head_->project(out->first, logits); !r) return std::unexpected(std::move(r.error()));
    const std::optional<TokenId> next = greedy_token(logits);
    if (!next) return base::fail("lm-head produced empty logits");
    proposal.push_back(*next);
    token = *next;
    state = std::move(out->second);
  }
  return proposal;
}

// Accepted-prefix mode with a stateful head keeps max(accepted, 1) - 1 positions: accepted 0 or 1
// rewinds to 0, and accepted 3 keeps 2. Every other combination clears the head's KV.
base::Result<void> MtpProposer::after_verification(size_t accepted) {
  if (accepted_prefix_ && !stateless_) {
    if (auto r = head_.rewind(std::max<size_t>(accepted, 1) - 1); !r)
      return wrapped(r.error(), "Failed to rewind MTP proposal: {}");
    return {};
  }
  head_.reset();
  return {};
}

base::Result<Eagle3Proposer> Eagle3Proposer::open(const ort::OnnxSession& session, bool stateless,
                                                  std::shared_ptr<const EmbeddingTable> table) {
  auto head = ort::Eagle3Head::create(session, 1, stateless);
  if (!head) return wrapped(head.error(), "Failed to create EAGLE-3 decode session: {}");
  if (table->hidden_size() != head->hidden_size())
    return base::fail(fmt::format("EAGLE-3 head hidden size {} does not match target embedding hidden size {}",
                                  head->hidden_size(), table->hidden_size()));
  return Eagle3Proposer(std::move(*head), std::move(table));
}

base::Result<std::vector<TokenId>> Eagle3Proposer::propose(const ProposalContext& context) {
  if (!context.hidden_states) return base::fail("EAGLE-3 proposer requires low/middle/high target hidden states");
  if (!context.base_token) return base::fail("EAGLE-3 proposer requires the target model's greedy next token");
  // Each of the three target states must be exactly hidden wide. They are joined in low, middle,
  // high order, so h = 4096 gives a fused vector of 12288. That length is also checked against the
  // head's own fused width.
  const uint64_t h = head_.hidden_size();
  const std::vector<std::vector<float>>& states = *context.hidden_states;
  if (states.size() != 3 || states[0].size() != h || states[1].size() != h || states[2].size() != h)
    return base::fail(fmt::format("EAGLE-3 requires exactly three target hidden states of width {}", h));
  std::vector<float> fused;
  fused.reserve(3 * h);
  for (const std::vector<float>& s : states) fused.insert(fused.end(), s.begin(), s.end());
  if (fused.size() != head_.fused_hidden_size())
    return base::fail(fmt::format("fused target hidden length {} != EAGLE-3 head fused hidden {}", fused.size(),
                                  head_.fused_hidden_size()));
  // The recycled hidden state starts as last_hidden when the context provides it, and otherwise as
  // the high-layer state. After each step it is replaced by the head's second output.
  std::vector<float> recycled = context.last_hidden ? *context.last_hidden : states[2];
  if (recycled.size() != h)
    return base::fail(fmt::format("EAGLE-3 recycled target hidden length {} != hidden {}", recycled.size(), h));
  // The head's KV is cleared at the start of every proposal, so nothing carries over between
  // rounds through this proposer.
  head_.reset();
  std::vector<TokenId> proposal{*context.base_token};
  if (context.budget < 2) return proposal;
  proposal.reserve(context.budget);
  std::vector<float> embedding(h);
  TokenId token = *context.base_token;
  // The fused target states stay fixed across all steps. Only the token embedding, the position
  // and the recycled hidden state change from step to step.
  for (size_t step = 0; step + 1 < context.budget; ++step) {
    if (auto r = table_->embed_token(token, embedding); !r) return std::unexpected(std::move(r.error()));
    const uint64_t position = context.context.size() + step;
    if (position > kMaxI64) return base::fail("EAGLE-3 position exceeds i64");
    auto out = head_.step(embedding, fused, recycled, static_cast<int64_t>(position));
    if (!out) return wrapped(out.error(), "EAGLE-3 proposal step failed: {}");
    // Empty logits are rejected before the argmax result is dereferenced.
    if (out->first.empty()) return base::fail("EAGLE-3 head produced empty draft logits");
    const std::optional<size_t> best = first_argmax(out->first);
    if (*best > std::numeric_limits<TokenId>::max()) return base::fail("EAGLE-3 token id exceeds u32 range");
    token = static_cast<TokenId>(*best);
    proposal.push_back(token);
    recycled = std::move(out->second);
  }
  return proposal;
}

base::Result<SharedKvHeadProposer> SharedKvHeadProposer::open(const ort::OnnxSession& session,
                                                              std::shared_ptr<const TokenEmbedder> embedder) {
  auto head = ort::SharedKvProposer::create(session);
  if (!head) return wrapped(head.error(), "Failed to create shared-KV proposer decode session: {}");
  if (embedder->hidden_size() != head->info().hidden_size)
    return base::fail(fmt::format("shared-KV proposer embedding hidden size {} != backbone hidden size {}",
                                  embedder->hidden_size(), head->info().hidden_size));
  return SharedKvHeadProposer(std::move(*head), std::move(embedder));
}

base::Result<std::vector<TokenId>> SharedKvHeadProposer::propose(const ProposalContext& context) {
  if (!context.last_hidden) return base::fail("shared-KV proposer requires the target model's last hidden state");
  if (!context.base_token) return base::fail("shared-KV proposer requires the target model's greedy next token");
  if (!context.shared_kv) return base::fail("shared-KV proposer requires target shared-KV slices");
  const uint64_t h = head_.info().hidden_size;
  if (context.last_hidden->size() != h)
    return base::fail(fmt::format("target_hidden length {} != shared-KV proposer hidden {}",
                                  context.last_hidden->size(), h));
  // Every step is given the same position, the index of the last context token. For example, a
  // 10-token context passes position 9 on every step.
  if (context.context.empty()) return base::fail("shared-KV proposer requires at least one context token");
  const uint64_t position = context.context.size() - 1;
  if (position > kMaxI64) return base::fail("shared-KV proposer position exceeds i64");
  std::vector<TokenId> proposal{*context.base_token};
  proposal.reserve(context.budget);
  // The head input is laid out as [token embedding | state], 2h floats. The embedding is written
  // into the first half, and the state is copied into the second half on each step.
  std::vector<float> input(2 * h);
  std::vector<float> state = *context.last_hidden;
  // The loop starts from the last context token, not from the base token.
  TokenId token = context.context.back();
  // Runs budget steps, the first being a warm-up whose argmax is discarded (its range check still
  // applies). A budget b therefore returns the base token plus b - 1 drafts: budget 4 returns 3
  // drafts, and budget 0 or 1 returns [base].
  for (size_t j = 0; j < context.budget; ++j) {
    if (auto r = embedder_->embed_token(token, std::span<float>(input).first(h)); !r)
      return std::unexpected(std::move(r.error()));
    std::copy(state.begin(), state.end(), input.begin() + static_cast<std::ptrdiff_t>(h));
    auto out = head_.step(input, context.shared_kv->slices, static_cast<int64_t>(position));
    if (!out) return wrapped(out.error(), "shared-KV proposer proposal step failed: {}");
    if (out->first.empty()) return base::fail("shared-KV proposer produced empty draft logits");
    const std::optional<size_t> best = first_argmax(out->first);
    if (*best > std::numeric_limits<TokenId>::max()) return base::fail("shared-KV proposer token id exceeds u32 range");
    // The first step warms up on the last context token; its choice gives way to the base token.
    if (j == 0) {
      token = *context.base_token;
    } else {
      token = static_cast<TokenId>(*best);
      proposal.push_back(token);
    }
    // The state is replaced after the warm-up step as well, so the first real draft already sees
    // the head's output for the last context token.
    state = std::move(out->second);
  }
  return proposal;
}

// Builds one slice per group, in group order, each read from the group's last listed target layer.
// Example: target_layers {3, 7} binds layer 7 when 8 layers were gathered, and fails when only 6
// were. Every slice carries the same `gathered.held` count.
base::Result<std::vector<ort::SharedKvSlice>> bind_shared_kv_groups(std::span<const SharedKvGroup> groups,
                                                                    const kv::GatheredKv& gathered) {
  std::vector<ort::SharedKvSlice> slices;
  slices.reserve(groups.size());
  for (const SharedKvGroup& group : groups) {
    if (group.target_layers.empty())
      return base::fail(fmt::format("shared_kv group '{}' has no target layers", group.name));
    const uint64_t layer = group.target_layers.back();
    if (layer >= gathered.layers.size())
      return base::fail(fmt::format("shared_kv group '{}' references target layer {} but only {} layers exist",
                                    group.name, layer, gathered.layers.size()));
    const kv::LayerKv& kv = gathered.layers[layer];
    slices.push_back(ort::SharedKvSlice{group.name, kv.key, kv.value, kv.num_kv_heads, gathered.held, kv.head_dim});
  }
  return slices;
}

}  // namespace sabrel::engine
