#include "sabrel-engine/kv/prefix.h"

#include <algorithm>

#include "lib/base/log.h"
#include "sabrel-engine/decode/window.h"
#include "sabrel-engine/engine_errors.h"
#include "sabrel-engine/kv/bridge_paged.h"
#include "sabrel-ort/decode/session.h"

namespace sabrel::engine {

void ExportedSequences::record(std::span<const TokenId> tokens, size_t count) {
  if (count == 0 || count > tokens.size()) return;
  std::span<const TokenId> head = tokens.first(count);
  for (const std::vector<TokenId>& s : sequences_)
    if (std::ranges::equal(s, head)) return;
  if (capacity_ == 0) return;
  if (sequences_.size() == capacity_) sequences_.pop_front();
  sequences_.emplace_back(head.begin(), head.end());
}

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
  const uint64_t len = session.tokens.size();
  if (session.state.has_runner()) return std::min(len, session.state.runner_len());
  if (session.state.has_kv) return std::min(len, session.cursor);
  return 0;
}

// Loop-carried state depends on every token before it and is not kept in
// pages, so KV restored alone would pair with a zeroed state.
bool restorable(const EngineSession& session) { return session.state.io.state_pairs.empty(); }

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
  auto gathered = store.cache.gather_sequence(sequence);
  if (!gathered) return fail_wrapped(gathered.error(), "Failed to materialize prefix KV: {}");
  return materialize_paged_kv(store.session, *store.layout, session.state, *gathered);
}

constexpr std::string_view kLogTarget = "sabrel_engine::engine";

bool bridge_enabled(const PrefixStore& store) { return store.bridge != nullptr && store.bridge->enabled(); }

// Whether the session's KV can travel to and from the external store: a
// zero-copy decode-session runner, a layout with layers, and Float32 past KV
// (the store holds f32 values).
bool connector_capable(const PrefixStore& store, const EngineSession& session) {
  const ort::DecodeSession* runner = session.state.decode_session();
  if (runner == nullptr || runner->shared_buffer() || !store.layout || store.layout->layers.empty()) return false;
  const ort::IoTensorInfo* past = DecoderPorts::of(store.session).input(store.layout->layers[0].past_key);
  return past != nullptr && past->element_type == ort::ElementType::Float32;
}

// A fetched chunk whose geometry differs from the model's would be read as
// the wrong heads or dimensions: it is not used.
bool fits_layout(const kv::KvPayload& payload, const PresentKvLayout& layout) {
  return payload.num_layers == layout.num_layers && payload.num_kv_heads == layout.num_kv_heads &&
         payload.head_dim == layout.head_dim;
}

// Loads stored chunks that start the prompt into a fresh runner; returns the
// tokens now held (0 when nothing was loaded, after probing the store).
base::Result<uint64_t> extend_from_connector(PrefixStore& store, kv::SequenceId sequence, EngineSession& session,
                                             std::span<const TokenId> prompt, uint64_t reported) {
  ConnectorBridge& bridge = *store.bridge;
  const uint64_t len = prompt.size();
  if (!connector_capable(store, session) || session.cursor != 0 || reported != 0) {
    bridge.probe_prefix(prompt, len, reported);
    return reported;
  }
  PrefixExtension extension = bridge.extend_prefix(prompt, len, 0, len == 0 ? 0 : len - 1, 1, 0);
  // Per chunk, its layers' key and value lists (moved out of the payloads).
  std::vector<std::vector<std::vector<float>>> keys, values;
  std::vector<FetchedKvChunk> chunks;
  uint64_t total = 0;
  for (LoadedChunk& chunk : extension.chunks) {
    if (!fits_layout(chunk.payload, *store.layout)) {
      base::log::debug(kLogTarget, "stored KV chunk does not match the model's KV geometry; recomputing from it",
                       {{"chunk_start", chunk.chunk_start}});
      break;
    }
    keys.emplace_back();
    values.emplace_back();
    for (kv::KvLayerPayload& layer : chunk.payload.layers) {
      keys.back().push_back(std::move(layer.key));
      values.back().push_back(std::move(layer.value));
    }
    total += chunk.num_tokens;
  }
  // At least one prompt token is always left to compute.
  size_t used = keys.size();
  while (used > 0 && total >= len) total -= extension.chunks[--used].num_tokens;
  if (used == 0 || total == 0) {
    bridge.probe_prefix(prompt, len, reported);
    return reported;
  }
  chunks.reserve(used);
  for (size_t i = 0; i < used; ++i)
    chunks.push_back(FetchedKvChunk{extension.chunks[i].num_tokens, extension.chunks[i].chunk_start, keys[i], values[i]});
  auto tensors = load_fetched_kv_into_past(DecoderPorts::of(store.session), *store.layout, chunks, total);
  if (!tensors) return std::unexpected(std::move(tensors.error()));
  if (auto r = session.state.import_kv(total, std::move(*tensors)); !r) return std::unexpected(std::move(r.error()));
  // The paged sequence follows the runner's length, as after any runner step.
  if (auto r = advance_pages(store.cache, sequence, total); !r) return std::unexpected(std::move(r.error()));
  session.cursor = total;
  return total;
}

// After a request: the runner's KV, exported, goes to the external store.
void store_to_connector(PrefixStore& store, EngineSession& session) {
  if (!connector_capable(store, session)) return;
  auto exported = session.state.export_kv();
  if (!exported) {
    base::log::debug(kLogTarget, "runner KV export failed; not storing to connector",
                     {{"error", exported.error().to_string()}});
    return;
  }
  auto layers = collect_exported_kv_layers(*store.layout, *exported);
  if (!layers) {
    base::log::debug(kLogTarget, "collecting exported runner KV failed; not storing",
                     {{"error", layers.error().to_string()}});
    return;
  }
  store.bridge->store_chunks(session.tokens, session.tokens.size(), session.cursor, *layers, *store.layout);
}

// Prefix reuse from the engine's own caches: the prefix cache's pages on the
// general step, the finished sequences' report for runners.
base::Result<uint64_t> reuse_local_prefix(PrefixStore& store, kv::SequenceId sequence, EngineSession& session,
                                          std::span<const TokenId> prompt) {
  uint64_t reported = held_tokens(session);
  if (!session.tokens.empty()) {  // a continuing session
    append(session.tokens, prompt);
    return reported;
  }
  if (session.state.has_runner() || session.state.sliding_window) {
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
  const size_t n = std::min<size_t>(match.pages.size(), (reused + page_size - 1) / page_size);
  std::vector<kv::PageId> pages;
  pages.reserve(n);
  for (size_t i = 0; i < n; ++i)
    if (store.cache.table().retain_page(match.pages[i])) pages.push_back(match.pages[i]);
  auto released = store.prefix_cache.release(prompt, matched, store.cache.table());
  if (!released || pages.size() != n) {
    for (kv::PageId page : pages) (void)store.cache.table().release_page(page);
    if (!released) return std::unexpected(base::Error(released.error()));
    return base::fail("a cached prefix page was freed while the prefix cache held it");
  }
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

// A continuing session's pending tokens, fed when its next turn starts (the
// last token of the turn before, which that turn left unfed), in a step of
// their own as they would have been then, so the results do not depend on
// when it happens. A failed feed costs only recomputation: the KV is reset and
// the turn computes the whole history again.
base::Result<void> feed_pending_history(PrefixStore& store, kv::SequenceId sequence, EngineSession& session) {
  auto flushed = flush_pending_tokens(store, sequence, session);
  if (flushed) return {};
  base::log::warn(kLogTarget, "bringing the session's KV up to date failed; it will be recomputed",
                  {{"session", sequence}, {"error", flushed.error().to_string()}});
  return rewind_kv(store.session, store.layout, store.cache, sequence, session.state, session.cursor, 0);
}

}  // namespace

base::Result<uint64_t> reuse_prefix(PrefixStore& store, kv::SequenceId sequence, EngineSession& session,
                                    std::span<const TokenId> prompt) {
  if (bridge_enabled(store)) store.bridge->reset_stats();
  if (!session.tokens.empty())
    if (auto r = feed_pending_history(store, sequence, session); !r) return std::unexpected(std::move(r.error()));
  auto reported = reuse_local_prefix(store, sequence, session, prompt);
  if (!reported || !bridge_enabled(store)) return reported;
  return extend_from_connector(store, sequence, session, prompt, *reported);
}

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
  std::span<const TokenId> head = tokens.first(std::min(count, tokens.size()));
  if (store.prefix_cache.longest_match(head).matched == head.size()) return {};
  auto pages = sequence_prefix_pages(store.cache, sequence, head.size());
  if (!pages) return std::unexpected(std::move(pages.error()));
  if (auto r = store.prefix_cache.insert(head, *pages, store.cache.table()); !r)
    return std::unexpected(base::Error(r.error()));
  ++store.stats.cached_prefixes;
  return {};
}

base::Result<void> export_finished_kv(PrefixStore& store, kv::SequenceId sequence, EngineSession& session,
                                      size_t prompt_len) {
  const std::span<const TokenId> tokens = session.tokens;
  const uint64_t cursor = session.cursor;
  // The history is kept as far as its KV is held: the last generated token
  // is not fed at the end of a request.
  if (session.state.has_runner() || session.state.sliding_window) {
    if (bridge_enabled(store)) store_to_connector(store, session);
    if (prompt_len >= 1 && cursor >= prompt_len) store.exported.record(tokens, prompt_len);
    store.exported.record(tokens, cursor);
    return {};
  }
  if (!store.layout || cursor == 0 || !restorable(session)) return {};
  if (prompt_len >= 1 && cursor >= prompt_len)
    if (auto r = cache_prefix(store, sequence, tokens, prompt_len); !r) return r;
  return cache_prefix(store, sequence, tokens, cursor);
}

}  // namespace sabrel::engine
