// The record the engine keeps for each session: the target's decoder state,
// the optional draft half, the token history and how much of it the KV holds.
//
// A record is created empty when its session is created (persistent, or
// one-shot for a single request), taken out of the engine's session map
// while a generation runs in it and put back afterwards, and released when
// the session closes. `cursor` never exceeds the length of `tokens`: the
// tokens from `cursor` on are those the next decoder step still has to feed.
// The session id (the key of the session map) is also the sequence id of the
// session in the target's paged KV cache. Touched only by the thread that owns
// the engine.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "sabrel-engine/decode/state.h"
#include "sabrel-engine/generation/request.h"
#include "sabrel-kv/page_table.h"

namespace sabrel::engine {

struct DraftModel;

// The draft model's half of a session. Invariant between calls: `cursor`
// never exceeds the length of `tokens`, and the first `cursor` tokens are
// exactly those whose KV the draft model holds.
struct DraftState {
  DecodeState state;
  std::vector<TokenId> tokens;
  kv::SequenceId sequence = 0;  // in the draft model's paged KV cache
  uint64_t cursor = 0;

  // The token list becomes the first `count` context tokens; a KV holding
  // more positions is rewound to `count` (speculative/draft_model.cpp).
  base::Result<void> reset_tokens(const DraftModel& model, std::span<const TokenId> context, size_t count);
  // The token list becomes `context`; the KV keeps the common prefix of the
  // old list and `context` and is rewound when it holds more than that.
  base::Result<void> sync_tokens(const DraftModel& model, std::span<const TokenId> context);
};

struct EngineSession {
  DecodeState state;
  std::optional<DraftState> draft;
  std::vector<TokenId> tokens;  // every prompt and generated token, in order
  uint64_t cursor = 0;          // leading tokens whose KV `state` holds
  // Set when a device-sampling step failed; the session then samples on the host.
  bool step_flag = false;
};

}  // namespace sabrel::engine
