// The engine's draft model: a smaller decoder that proposes tokens for the
// target to verify, with its own KV plan, present-KV layout and paged cache.
//
// Built once at load when the configuration names `draft_model_dir`, owned by
// the engine and used only from its thread. Each session then holds its own
// draft sequence (`DraftState`, engine_session.h) in the draft's paged cache;
// `open_draft_sequence` creates it and `close_draft_sequence` releases it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "lib/base/error.h"
#include "sabrel-engine/decode/state.h"
#include "sabrel-engine/engine_config.h"
#include "sabrel-engine/engine_session.h"
#include "sabrel-engine/kv/bridge.h"
#include "sabrel-engine/speculative/draft_runner.h"
#include "sabrel-kv/paged_cache.h"
#include "sabrel-ort/binding/env.h"
#include "sabrel-ort/binding/session.h"

namespace sabrel::engine {

struct DraftModelState {
  std::shared_ptr<const ort::OnnxSession> session;
  DecoderKvPlan plan;
  std::optional<PresentKvLayout> layout;
  kv::PagedKvCache cache;

  // What draft decoding runs on.
  DraftModel view() { return DraftModel{*session, cache, layout ? &*layout : nullptr}; }
};

// Nothing without `draft_model_dir`. Otherwise resolves the directory ("Failed
// to resolve draft model directory: {}"), opens its decoder with the
// session configuration ("Failed to load draft ORT session: {}"), chooses its
// KV plan with the target's maximum length `target_max_len`, analyses its
// present KV with F32 pages and builds its paged cache.
base::Result<std::optional<DraftModelState>> load_draft_model(const EngineConfig& config,
                                                              const ort::OrtEnvironment& env,
                                                              const ort::SessionConfig& session_config,
                                                              std::optional<uint64_t> target_max_len);

// A session's draft half: a decoder state by the draft's plan and a new
// sequence in the draft's paged cache. `budget` bounds fixed loop state.
base::Result<DraftState> open_draft_sequence(DraftModelState& draft, uint64_t budget);

// Releases the draft sequence's pages.
base::Result<void> close_draft_sequence(DraftModelState& draft, const DraftState& state);

}  // namespace sabrel::engine
