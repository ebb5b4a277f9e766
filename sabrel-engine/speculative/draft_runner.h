// Draft decoding: a draft model proposes tokens ahead of the target.
//
// The per-token entry points of a sequence (next logits, greedy and
// device-sampled tokens) are members of `DecodeState`; this header adds the
// draft model's multi-token step, which samples each proposal on the host with
// the request's processors and random generator. Runs on the engine's thread.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

#include "lib/base/chacha.h"
#include "lib/base/error.h"
#include "sabrel-engine/engine_session.h"
#include "sabrel-engine/generation/request.h"
#include "sabrel-engine/kv/bridge.h"
#include "sabrel-engine/logits/processor.h"
#include "sabrel-kv/paged_cache.h"
#include "sabrel-ort/binding/session.h"

namespace sabrel::engine {

// What the draft model runs on: its session, its own paged cache and its
// present-KV layout (none: the cache only tracks lengths).
struct DraftModel {
  const ort::OnnxSession& session;
  kv::PagedKvCache& cache;
  const PresentKvLayout* layout = nullptr;
};

// Proposes `k` tokens: each iteration feeds the draft's pending tokens, samples
// one token from the last logits and appends it to the draft's history.
// `generated` are the request's generated ids so far (the tail of the draft's
// history), `text` their text, `first_index` the step index of the first
// proposal. Any error discards the whole call's proposals.
base::Result<std::vector<TokenId>> draft_decode_step(DraftModel model, DraftState& draft, size_t k,
                                                     std::span<const TokenId> generated, std::string_view text,
                                                     size_t first_index, const GenerateOptions& options,
                                                     ProcessorChain& processors, base::ChaCha12Rng& rng);

}  // namespace sabrel::engine
