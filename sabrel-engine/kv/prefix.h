// Reusing the KV of prompt prefixes computed earlier, and keeping a finished
// request's KV available to later ones.
//
// At the start of every generation in a session, `reuse_prefix` appends the
// prompt to the session's history and, for a fresh session, restores what it
// can: on the general decoder step (no runner) the pages of the longest
// cached prefix are attached to the session's sequence and materialized into
// its past tensors, so only the rest of the prompt is computed; sessions with
// a runner (decode session, static cache) or a sliding window keep their KV
// inside the runner and only report how much of the prompt an earlier
// request already saw. After a successful generation `export_finished_kv`
// caches the pages of the prompt and of the history whose KV is held in the
// prefix cache, or records those token sequences.
//
// The token loop commits its last token without feeding it, and nothing feeds
// it at the end of a request: a one-shot request runs the decoder once per
// token it returns. Only a reader of that KV feeds it, when it comes: the
// session's next turn (`reuse_prefix` calls `flush_pending_tokens` first), or
// a later prompt that extends the cached history and computes the token with
// the rest of its prompt.
//
// With an enabled connector bridge, a fresh decode-session runner that reused
// nothing locally loads the stored chunks that start its prompt into its KV
// (never the last prompt token, whose logits start generation), and after a
// request the runner's KV is exported and its full chunks stored; other
// sessions only probe the store. Store failures never fail a request.
//
// A prompt cached in full still recomputes its last token, whose logits start
// generation. Sequences with fixed loop-carried state are never cached or
// restored: their state depends on every token before it and is not kept in
// pages. Everything runs on the engine's thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <vector>

#include "lib/base/error.h"
#include "sabrel-engine/engine_session.h"
#include "sabrel-engine/kv/bridge.h"
#include "sabrel-engine/kv/connector_bridge.h"
#include "sabrel-kv/paged_cache.h"
#include "sabrel-kv/prefix_cache.h"
#include "sabrel-ort/binding/session.h"

namespace sabrel::engine {

// Token sequences the engine finished, each kept once, oldest first. Bounded:
// beyond `capacity` sequences the oldest is forgotten.
class ExportedSequences {
 public:
  explicit ExportedSequences(size_t capacity = 256) : capacity_(capacity) {}
  // Records the first `count` tokens (nothing for 0 or a sequence already kept).
  void record(std::span<const TokenId> tokens, size_t count);
  // The longest common prefix of `prompt` with any kept sequence.
  size_t longest_common_prefix(std::span<const TokenId> prompt) const;
  size_t size() const { return sequences_.size(); }

 private:
  size_t capacity_;
  std::deque<std::vector<TokenId>> sequences_;
};

// What prefix reuse did over the engine's life.
struct PrefixStats {
  uint64_t lookups = 0;           // fresh sessions that looked for a prefix
  uint64_t hits = 0;              // of them, those that found one
  uint64_t matched_tokens = 0;    // prompt tokens found, summed (what requests report)
  uint64_t restored_tokens = 0;   // tokens whose KV was restored from pages instead of computed
  uint64_t cached_prefixes = 0;   // prefixes put into the prefix cache
};

// The engine's side of prefix reuse, borrowed for one call.
struct PrefixStore {
  const ort::OnnxSession& session;
  const PresentKvLayout* layout = nullptr;
  kv::PagedKvCache& cache;
  kv::PrefixCache& prefix_cache;
  ExportedSequences& exported;
  PrefixStats& stats;
  // The external store's bridge; none or disabled: no external store.
  ConnectorBridge* bridge = nullptr;
};

// Appends the prompt to the session's history and restores a cached prefix
// where it can; returns the reused count the request reports (the matched
// length, which is one more than the restored tokens when the whole prompt
// matched). A continuing session's pending tokens are fed first; should that
// fail, its KV is reset and the history recomputed. A failure to attach or
// materialize pages, or to reset the KV, fails the request.
base::Result<uint64_t> reuse_prefix(PrefixStore& store, kv::SequenceId sequence, EngineSession& session,
                                    std::span<const TokenId> prompt);

// Feeds history tokens whose KV the session does not hold yet.
base::Result<void> flush_pending_tokens(PrefixStore& store, kv::SequenceId sequence, EngineSession& session);

// After a finished generation: caches or records the first `prompt_len`
// tokens when their KV is held, and the history as far as its KV is held.
base::Result<void> export_finished_kv(PrefixStore& store, kv::SequenceId sequence, EngineSession& session,
                                      size_t prompt_len);

// Caches the sequence's pages for its first `count` tokens unless exactly
// that prefix is cached already.
base::Result<void> cache_prefix(PrefixStore& store, kv::SequenceId sequence, std::span<const TokenId> tokens,
                                size_t count);

}  // namespace sabrel::engine
