// Persistent sessions: one sequence's decoder state, KV and history kept
// between requests, keyed by the sequence's id in the target paged cache.
#include <fmt/format.h>

#include "sabrel-engine/engine.h"
#include "sabrel-engine/load/parts.h"

namespace sabrel::engine {

namespace {

base::Error native_sessions_error() {
  return base::Error(
      "the native single-session backend does not support persistent sessions; use independent serialized requests");
}

// Proposers that read the target's hidden states need the general decoder step.
bool reads_target_hidden_states(const SpeculationMode& mode) {
  return std::holds_alternative<MtpSpeculation>(mode) || std::holds_alternative<Eagle3ProposerSpec>(mode) ||
         std::holds_alternative<SharedKvProposerSpec>(mode);
}

}  // namespace

// parts.env, governor, scheduler, cache and bridge are dereferenced, so each must be set;
// token_text_ wraps the tokenizer_ member.
Engine::Engine(Parts parts)
    : env_(std::move(*parts.env)),
      session_(std::move(parts.session)),
      files_(std::move(parts.files)),
      metadata_(std::move(parts.metadata)),
      plan_(std::move(parts.plan)),
      tokenizer_(std::move(parts.tokenizer)),
      token_text_(std::make_shared<const ModelTokenizerText>(tokenizer_)),
      fim_(std::move(parts.fim)),
      layout_(std::move(parts.layout)),
      governor_(std::move(*parts.governor)),
      scheduler_(std::move(*parts.scheduler)),
      cache_(std::move(*parts.cache)),
      prefix_cache_(parts.prefix_page_budget),
      connector_bridge_(std::move(*parts.bridge)),
      default_speculation_(std::move(parts.default_speculation)),
      draft_speculative_tokens_(parts.draft_speculative_tokens),
      draft_(std::move(parts.draft)),
      heads_(std::move(parts.heads)) {}

Engine::Engine(Engine&&) noexcept = default;
Engine::~Engine() = default;

// The budget is the governor's resolved host RAM limit. A default proposer that reads target
// hidden states forces the general step instead of the plan's state. The draft sequence opens
// before the target sequence is created, and the new target sequence id becomes the session's map
// key.
base::Result<uint64_t> Engine::create_session() {
  if (backend_ == EngineDecodeBackend::Native) return std::unexpected(native_sessions_error());
  if (!session_) return base::fail("ORT decoder session is unavailable");
  const uint64_t budget = governor_.governor.snapshot().resolved_limits.host_ram_bytes;
  const metadata::ModelIoSpec* io = metadata_.model && metadata_.model->io ? &*metadata_.model->io : nullptr;
  auto state = reads_target_hidden_states(default_speculation_)
                   ? DecodeState::create(*session_, io, nullptr, budget)
                   : DecodeState::with_plan(plan_, *session_, io, nullptr, budget);
  if (!state) return std::unexpected(std::move(state.error()));
  std::optional<DraftState> draft;
  if (draft_) {
    auto opened = open_draft_sequence(*draft_, budget);
    if (!opened) return std::unexpected(std::move(opened.error()));
    draft.emplace(std::move(*opened));
  }
  const uint64_t id = cache_.create_sequence();
  EngineSession record{std::move(*state), std::move(draft), {}, 0, false};
  sessions_.emplace(id, std::move(record));
  return id;
}

base::Result<void> Engine::close_session(uint64_t id) {
  if (backend_ == EngineDecodeBackend::Native) return std::unexpected(native_sessions_error());
  // Finished with the scheduler before the lookup, so even an unknown id clears any scheduler
  // entry.
  scheduler_.finish(id);
  auto node = sessions_.extract(id);
  if (node.empty()) return base::fail(fmt::format("session {} not found", id));
  if (draft_ && node.mapped().draft) {
    if (auto r = close_draft_sequence(*draft_, *node.mapped().draft); !r) return r;
  }
  // A failure to free the target sequence is wrapped with the session id.
  if (auto r = cache_.free_sequence(id); !r)
    return std::unexpected(
        base::Error(r.error()).context(fmt::format("Failed to remove KV sequence {}: {}", id, r.error().to_string())));
  return {};
}

base::Result<size_t> Engine::session_token_count(uint64_t id) const {
  if (backend_ == EngineDecodeBackend::Native) return std::unexpected(native_sessions_error());
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return base::fail(fmt::format("session {} not found", id));
  // The history length, counting both prompt tokens and generated tokens from every request in the
  // session.
  return it->second.tokens.size();
}

}  // namespace sabrel::engine
