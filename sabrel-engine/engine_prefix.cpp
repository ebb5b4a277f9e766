/*
 * Decides how much of a new prompt a session can reuse and, after a request, records what later
 * requests may reuse. Runner or sliding-window states keep only token lists in ExportedSequences,
 * a bounded first-in-first-out list whose matches count toward reuse but restore nothing. For the
 * general step with pages, the prefix cache maps token prefixes to pages, which are retained,
 * attached to the session's sequence and loaded into the state's past tensors. reuse_prefix runs
 * before the token loop and appends the prompt to the history on every successful path;
 * export_finished_kv runs after it.
 */
#include "sabrel-engine/engine_prefix.h"

#include <algorithm>

#include "sabrel-engine/engine_errors.h"
#include "sabrel-engine/kv_bridge_paged.h"

namespace sabrel::engine {

void ExportedSequences::record(std::span<const TokenId> tokens, size_t count) {
  // Empty or out-of-range counts are ignored, and duplicates are rejected before the capacity
  // check. A capacity of 0 stores nothing, and a full list evicts its oldest entry.
  if (count == 0 || count > tokens.size()) return;
  std::span<const TokenId> head = tokens.first(count);
  for (const std::vector<TokenId>& s : sequences_)
    if (std::ranges::equal(s, head)) return;
  if (capacity_ == 0) return;
  if (sequences_.size() == capacity_) sequences_.pop_front();
  sequences_.emplace_back(head.begin(), head.end());
}

// Length of the longest run of leading tokens the prompt shares with any stored list; for example,
// stored [1,2,3] and prompt [1,2,4,5] give 2, and an empty store gives 0.
size_t ExportedSequences::longest_common_prefix(std::span<const TokenId> prompt) const {
  size_t best = 0;
  for (const std::vector<TokenId>& s : sequences_) {
    size_t n = std::min(s.size(), prompt.size());
    size_t i = 0;
    while (i < n && s[i] == prompt[i]) ++i;
    best = std::max(best, i);
  }
  return best;
}

namespace {

void append(std::vector<TokenId>& history, std::span<const TokenId> tokens) {
  history.insert(history.end(), tokens.begin(), tokens.end());
}

// Tokens of the history whose KV the session's state holds.
uint64_t held_tokens(const EngineSession& session) {
  // A runner reports runner_len, other states with KV report the cursor, and each is capped at the
  // history length; for example, 10 tokens with cursor 12 gives 10.
  const uint64_t len = session.tokens.size();
  if (session.state.has_runner()) return std::min(len, session.state.runner_len());
  if (session.state.has_kv) return std::min(len, session.cursor);
  return 0;
}

// Loop-carried state depends on every token before it and is not kept in
// pages, so KV restored alone would pair with a zeroed state.
bool restorable(const EngineSession& session) { return session.state.io.state_pairs.empty(); }

// Page restore needs the general step (no runner and no sliding window), existing KV, a layout, a
// configured page table and no loop-carried state pairs.
bool on_general_step_with_pages(const PrefixStore& store, const EngineSession& session) {
  return !session.state.has_runner() && !session.state.sliding_window && session.state.has_kv && store.layout &&
         store.cache.table().config().has_value() && restorable(session);
}

// Attaches the first `reused` prompt tokens' pages to the fresh sequence and
// loads them into the state's past tensors.
base::Result<void> restore_pages(PrefixStore& store, kv::SequenceId sequence, EngineSession& session,
                                 std::span<const kv::PageId> pages, uint64_t reused) {
  if (auto r = attach_prefix_pages(store.cache, sequence, pages, reused); !r) {
    // The sequence did not take the references taken for it.
    for (kv::PageId page : pages) (void)store.cache.table().release_page(page);
    return r;
  }
  // After attaching, the whole sequence is gathered and written into the decoder state's past
  // tensors, so the next step continues at position `reused`.
  auto gathered = store.cache.gather_sequence(sequence);
  if (!gathered) return fail_wrapped(gathered.error(), "Failed to materialize prefix KV: {}");
  return materialize_paged_kv(store.session, *store.layout, session.state, *gathered);
}

}  // namespace

// Returns the larger of the tokens the state already holds and the tokens matched. A continuing
// session skips the lookup because its own KV already covers its history.
base::Result<uint64_t> reuse_prefix(PrefixStore& store, kv::SequenceId sequence, EngineSession& session,
                                    std::span<const TokenId> prompt) {
  uint64_t reported = held_tokens(session);
  if (!session.tokens.empty()) {  // a continuing session
    append(session.tokens, prompt);
    return reported;
  }
  if (session.state.has_runner() || session.state.sliding_window) {
    // Here a match is only counted and reported; no KV is restored.
    const uint64_t matched = store.exported.longest_common_prefix(prompt);
    ++store.stats.lookups;
    if (matched > 0) ++store.stats.hits;
    store.stats.matched_tokens += matched;
    append(session.tokens, prompt);
    return std::max(reported, matched);
  }
  if (!on_general_step_with_pages(store, session)) {
    append(session.tokens, prompt);
    return reported;
  }

  ++store.stats.lookups;
  kv::PrefixMatch match = store.prefix_cache.lookup(prompt, store.cache.table());
  const uint64_t matched = match.matched;
  if (matched == 0) {
    append(session.tokens, prompt);
    return reported;
  }
  // A prompt cached in full still computes its last token for its logits.
  const uint64_t reused = matched == prompt.size() ? matched - 1 : matched;
  const uint64_t page_size = std::max<uint64_t>(store.cache.page_size(), 1);
  // Pages needed = ceil(reused / page_size), capped at the pages matched; for example, reused 9
  // with page size 4 needs 3. Clamping page_size to 1 avoids dividing by zero.
  const size_t n = std::min<size_t>(match.pages.size(), (reused + page_size - 1) / page_size);
  std::vector<kv::PageId> pages;
  pages.reserve(n);
  // Each page is retained for the session before the prefix cache's hold from the lookup is
  // released on the next line.
  for (size_t i = 0; i < n; ++i)
    if (store.cache.table().retain_page(match.pages[i])) pages.push_back(match.pages[i]);
  auto released = store.prefix_cache.release(prompt, matched, store.cache.table());
  // On either failure the references taken above are dropped before returning.
  if (!released || pages.size() != n) {
    for (kv::PageId page : pages) (void)store.cache.table().release_page(page);
    if (!released) return std::unexpected(base::Error(released.error()));
    return base::fail("a cached prefix page was freed while the prefix cache held it");
  }
  // When a one-token prompt matches in full, reused is 0: nothing is restored, but the lookup
  // still counts as a hit.
  if (reused > 0) {
    if (auto r = restore_pages(store, sequence, session, pages, reused); !r) return std::unexpected(std::move(r.error()));
    session.cursor = reused;
  }
  append(session.tokens, prompt);
  ++store.stats.hits;
  store.stats.matched_tokens += matched;
  store.stats.restored_tokens += reused;
  return std::max(reported, matched);
}

// Feeds history tokens past the cursor through next_logits and discards the logits. The loop ends
// only once those calls have moved session.cursor to the end of the history.
base::Result<void> flush_pending_tokens(PrefixStore& store, kv::SequenceId sequence, EngineSession& session) {
  while (session.state.has_kv && session.cursor < session.tokens.size()) {
    auto logits = session.state.next_logits(store.session, store.layout, store.cache, sequence, session.tokens,
                                             session.cursor);
    if (!logits) return std::unexpected(std::move(logits.error()));
  }
  return {};
}

base::Result<void> cache_prefix(PrefixStore& store, kv::SequenceId sequence, std::span<const TokenId> tokens,
                                size_t count) {
  // A count larger than the history is clamped to the history length. A head that the prefix cache
  // already matches in full is not inserted again.
  std::span<const TokenId> head = tokens.first(std::min(count, tokens.size()));
  if (store.prefix_cache.longest_match(head).matched == head.size()) return {};
  auto pages = sequence_prefix_pages(store.cache, sequence, head.size());
  if (!pages) return std::unexpected(std::move(pages.error()));
  if (auto r = store.prefix_cache.insert(head, *pages, store.cache.table()); !r)
    return std::unexpected(base::Error(r.error()));
  ++store.stats.cached_prefixes;
  return {};
}

// Records two reuse points, the prompt alone and the whole history, each only when the KV reaches
// it. For example, a 5-token prompt and a 12-token history with cursor 11 records the prompt only.
// The paged path skips everything without a layout, with cursor 0 or with state pairs, and a
// failure caching the prompt stops before the whole history.
base::Result<void> export_finished_kv(PrefixStore& store, kv::SequenceId sequence, EngineSession& session,
                                      size_t prompt_len) {
  const std::span<const TokenId> tokens = session.tokens;
  const uint64_t cursor = session.cursor;
  if (session.state.has_runner() || session.state.sliding_window) {
    if (prompt_len >= 1 && cursor >= prompt_len) store.exported.record(tokens, prompt_len);
    if (cursor == tokens.size()) store.exported.record(tokens, cursor);
    return {};
  }
  if (!store.layout || cursor == 0 || !restorable(session)) return {};
  if (prompt_len >= 1 && cursor >= prompt_len)
    if (auto r = cache_prefix(store, sequence, tokens, prompt_len); !r) return r;
  if (cursor == tokens.size()) return cache_prefix(store, sequence, tokens, cursor);
  return {};
}

}  // namespace sabrel::engine
