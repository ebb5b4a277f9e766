/*
 * Loads an optional draft decoder and manages each session's sequence in the draft's paged cache.
 * `load_draft_model` works through these steps in order: resolve the model files, open the ORT
 * session, choose a decode plan bounded by the target's maximum length, analyse the present-KV
 * layout, then build the cache. An error at any step ends the load. `open_draft_sequence` and
 * `close_draft_sequence` bracket a session, creating and freeing one sequence id. `sync_tokens`
 * and `reset_tokens` keep a `DraftState`'s token list and KV cursor consistent by rewinding the KV
 * whenever the kept prefix is shorter than what was already fed.
 */
#include "sabrel-engine/speculative/draft_model.h"

#include <algorithm>

#include <fmt/format.h>

#include "sabrel-engine/engine_errors.h"
#include "sabrel-engine/kv/bridge_paged.h"
#include "sabrel-engine/load/model_files.h"

namespace sabrel::engine {

base::Result<std::optional<DraftModelState>> load_draft_model(const EngineConfig& config,
                                                              const ort::OrtEnvironment& env,
                                                              const ort::SessionConfig& session_config,
                                                              std::optional<uint64_t> target_max_len) {
  // A missing draft directory is a success carrying an empty optional, so callers can tell "no
  // draft configured" from a load failure.
  if (!config.draft_model_dir) return std::optional<DraftModelState>();
  auto files = resolve_model_files(*config.draft_model_dir);
  if (!files) return fail_wrapped(files.error(), "Failed to resolve draft model directory: {}");
  auto session = ort::OnnxSession::load(env, files->model_file, session_config);
  if (!session) return fail_wrapped(session.error(), "Failed to load draft ORT session: {}");
  DecodePlanFacts facts;
  // The target's maximum length, not the draft's own, bounds the draft plan, so both decoders are
  // planned against the same length limit.
  facts.max_len = target_max_len;
  auto plan = choose_decode_plan(**session, facts);
  if (!plan) return std::unexpected(std::move(plan.error()));
  // An empty layout, as opposed to an error, means the present KV could not be mapped to pages;
  // the cache then only tracks lengths.
  auto layout = PresentKvLayout::analyze(**session, config.kv_page_size, kv::KvCacheDtype::F32);
  if (!layout) return std::unexpected(std::move(layout.error()));
  std::optional<kv::PagedKvCache> cache;
  // With a layout, pages are sized per layer from its shapes in F32; without one, a plain cache of
  // the configured page size and count is built.
  if (*layout) {
    auto built = kv::PagedKvCache::with_layer_configs((*layout)->page_size, kv::KvCacheDtype::F32,
                                                      (*layout)->layer_shapes(), config.kv_page_count);
    if (!built) return std::unexpected(std::move(built.error()));
    cache.emplace(std::move(*built));
  } else {
    cache.emplace(config.kv_page_size, config.kv_page_count);
  }
  return std::optional<DraftModelState>(
      DraftModelState{std::move(*session), std::move(*plan), std::move(*layout), std::move(*cache)});
}

base::Result<DraftState> open_draft_sequence(DraftModelState& draft, uint64_t budget) {
  auto state = DecodeState::with_plan(draft.plan, *draft.session, nullptr, nullptr, budget);
  if (!state) return std::unexpected(std::move(state.error()));
  // A new sequence starts with no tokens and cursor 0, so the first draft step feeds the whole
  // context it is given.
  DraftState out{std::move(*state), {}, draft.cache.create_sequence(), 0};
  return out;
}

base::Result<void> close_draft_sequence(DraftModelState& draft, const DraftState& state) {
  if (auto r = draft.cache.free_sequence(state.sequence); !r)
    return std::unexpected(base::Error(r.error()).context(
        fmt::format("Failed to remove draft KV sequence {}: {}", state.sequence, r.error().to_string())));
  return {};
}

// Keeps the draft's KV of the common prefix; a longer KV is rewound to it.
base::Result<void> DraftState::sync_tokens(const DraftModel& model, std::span<const TokenId> context) {
  // Example: tokens [5,6,7,8], context [5,6,9] gives shorter 3 and common 2; with cursor 4 the
  // tokens shrink to [5,6] and the KV is rewound from 4 to 2.
  const size_t shorter = std::min(tokens.size(), context.size());
  const size_t common = static_cast<size_t>(
      std::mismatch(tokens.begin(), tokens.begin() + static_cast<std::ptrdiff_t>(shorter), context.begin()).first -
      tokens.begin());
  // Only KV positions past the common prefix disagree with the context; when the cursor already
  // sits at or before that prefix, nothing fed needs undoing.
  if (common < cursor) {
    tokens.resize(common);
    if (auto r = rewind_kv(model.session, model.layout, model.cache, sequence, state, cursor, common); !r) return r;
  }
  // The whole context replaces the token list, and everything past the cursor becomes pending
  // input for the next draft step.
  tokens.assign(context.begin(), context.end());
  return {};
}

base::Result<void> DraftState::reset_tokens(const DraftModel& model, std::span<const TokenId> context, size_t count) {
  // Clamping keeps a count larger than the context from reading past its end.
  count = std::min(count, context.size());
  tokens.assign(context.begin(), context.begin() + static_cast<std::ptrdiff_t>(count));
  // The KV is rewound only when it ran ahead of the kept count; a cursor at or below `count` is
  // left as is.
  if (cursor > count) return rewind_kv(model.session, model.layout, model.cache, sequence, state, cursor, count);
  return {};
}

}  // namespace sabrel::engine
