/*
 * Runs each connector operation as a future and waits on the bridge's private runtime in block_on,
 * so every call returns only when the store has answered. Keys come from the spans kv::chunk_keys
 * cuts from the tokens, combined with the bridge's namespace, model tag and layer count.
 * store_chunks walks those spans with a running token offset to slice the exported KV per chunk.
 * extend_prefix and probe_prefix both build keys from the chunk after the reused prefix, send them
 * in one lookup_batch, and stop at the first unusable location. stats_ accumulates across calls
 * until reset_stats clears it.
 */
#include "sabrel-engine/kv/connector_bridge.h"

#include <algorithm>
#include <cmath>

#include "lib/base/log.h"

namespace sabrel::engine {

namespace {

constexpr std::string_view kLogTarget = "sabrel_engine::connector_bridge";

// Whether a chunk at this location is worth loading for `tokens` tokens.
bool affordable(const kv::ChunkLocation& location, uint64_t tokens, double cost_per_token) {
  // A location with no cost is never affordable. For example, 256 tokens at a cost_per_token of
  // 0.5 allow a cost of at most 128, while a cost_per_token of 0 admits only locations costing 0
  // or less.
  const std::optional<double> cost = kv::location_cost(location);
  return cost && *cost <= static_cast<double>(tokens) * cost_per_token;
}

// The error text of a connector operation that did not succeed, if any:
// either the bridge could not run it or the connector refused it.
template <class T>
std::optional<std::string> failure_of(const base::Result<kv::ConnectorResult<T>>& outcome) {
  // The outer Result is checked first, because the inner ConnectorResult exists only when the
  // bridge managed to run the operation.
  if (!outcome) return outcome.error().to_string();
  if (!*outcome) return outcome->error().to_string();
  return std::nullopt;
}

}  // namespace

ConnectorBridge ConnectorBridge::disabled() {
  ConnectorBridge bridge;
  // runtime_ stays null and enabled_ stays false, and every public operation returns at its
  // enabled_ check before it could reach block_on.
  bridge.connector_ = std::make_shared<kv::NullConnector>();
  return bridge;
}

base::Result<ConnectorBridge> ConnectorBridge::create(std::shared_ptr<kv::KvConnector> connector,
                                                      std::string namespace_, uint64_t chunk_size, uint64_t model_tag,
                                                      double cost_bound, uint64_t layer_count, uint8_t chunk_class) {
  if (!connector) return base::fail("failed to build KV connector runtime: no connector was given");
  ConnectorBridge bridge;
  bridge.runtime_ = std::make_unique<kv::ConnectorRuntime>();
  bridge.namespace_ = std::move(namespace_);
  bridge.connector_ = std::move(connector);
  // Keeping chunk_size_ at least 1 keeps the `% chunk_size_` and `/ chunk_size_` in extend_prefix
  // and probe_prefix defined.
  bridge.chunk_size_ = std::max<uint64_t>(chunk_size, 1);
  bridge.model_tag_ = model_tag;
  bridge.layer_count_ = layer_count;
  // NaN compares false, so it too becomes 0.
  bridge.cost_per_token_ = cost_bound > 0.0 ? cost_bound : 0.0;
  bridge.enabled_ = true;
  bridge.chunk_class_ = chunk_class;
  return bridge;
}

template <class T>
base::Result<T> ConnectorBridge::block_on(kv::ConnectorFuture<T> pending) {
  // create always sets runtime_, and disabled bridges return before calling this, so the check
  // fails only on a bridge that reaches block_on without create.
  if (!runtime_) return base::fail("active connector bridge always has a runtime");
  return runtime_->block_on(std::move(pending));
}

kv::KvChunkKey ConnectorBridge::key_of(const kv::ChunkSpan& span) const {
  // The key's token count is the span's own length, so each key records how many tokens its chunk
  // holds.
  return kv::KvChunkKey{namespace_,       model_tag_,        layer_count_,
                        span.prefix_hash, span.chunk_index, static_cast<uint32_t>(span.tokens.size())};
}

std::vector<kv::KvChunkKey> ConnectorBridge::full_chunk_keys(std::span<const TokenId> tokens, uint64_t first) const {
  std::vector<kv::KvChunkKey> keys;
  auto spans = kv::chunk_keys(tokens, chunk_size_);
  if (!spans) return keys;  // chunk_size_ is never 0
  // The scan starts at chunk index `first` and ends at the first span shorter than chunk_size_.
  // For example, 600 tokens in chunks of 256 give spans of 256, 256 and 88, so first 0 yields two
  // keys and first 1 yields one.
  for (size_t i = first; i < spans->size() && (*spans)[i].tokens.size() == chunk_size_; ++i)
    keys.push_back(key_of((*spans)[i]));
  return keys;
}

void ConnectorBridge::store_chunks(std::span<const TokenId> tokens, uint64_t token_count, uint64_t processed,
                                   std::span<const ExportedKvLayer> exported, const PresentKvLayout& layout) {
  if (!enabled_) return;
  // n is clamped to all three limits so that tokens.first(n) stays in range. For example,
  // token_count 700, processed 600 and 650 tokens give n = 600.
  const uint64_t n = std::min({token_count, processed, static_cast<uint64_t>(tokens.size())});
  if (n < chunk_size_) return;
  auto spans = kv::chunk_keys(tokens.first(n), chunk_size_);
  if (!spans) return;
  const KvGeometry geometry{layout.num_kv_heads, layout.head_dim};
  uint64_t start = 0;
  for (kv::ChunkSpan& span : *spans) {
    const uint64_t len = span.tokens.size();
    if (len == chunk_size_) {
      auto extracted = extract_chunk_kv(exported, geometry, start, len);
      if (!extracted) {
        base::log::debug(kLogTarget, "KV connector extract failed; chunk not cached externally",
                         {{"chunk_start", start}, {"num_tokens", len}, {"error", extracted.error().to_string()}});
      } else {
        kv::KvChunk chunk;
        chunk.key = key_of(span);
        chunk.payload.num_tokens = len;
        chunk.payload.num_layers = extracted->size();
        chunk.payload.num_kv_heads = geometry.num_kv_heads;
        chunk.payload.head_dim = geometry.head_dim;
        chunk.payload.layers.reserve(extracted->size());
        for (ChunkLayerKv& layer : *extracted)
          chunk.payload.layers.push_back(kv::KvLayerPayload{std::move(layer.key), std::move(layer.value)});
        chunk.spill_class = chunk_class_;
        // A failed store is only logged, and the loop goes on to try the remaining chunks.
        if (auto error = failure_of(block_on(connector_->store(std::move(chunk))))) {
          base::log::debug(kLogTarget, "KV connector store failed; chunk not cached externally", {{"error", *error}});
        } else {
          ++stats_.stored_chunks;
        }
      }
    }
    // start grows by every span's length, including skipped ones, so it always equals the first
    // token position of the next span within the exported KV.
    start += len;
  }
}

PrefixExtension ConnectorBridge::extend_prefix(std::span<const TokenId> tokens, uint64_t token_count, uint64_t reused,
                                               uint64_t budget, uint32_t promotion, uint32_t hint) {
  PrefixExtension extension;
  // reused must sit on a chunk boundary so that reused / chunk_size_ is the index of the first
  // chunk to look up. For example, reused 512 with chunk 256 starts at chunk 2, while reused 300
  // returns an empty extension.
  if (!enabled_ || reused >= token_count || reused % chunk_size_ != 0) return extension;
  tokens = tokens.first(std::min<uint64_t>(token_count, tokens.size()));
  const std::vector<kv::KvChunkKey> keys = full_chunk_keys(tokens, reused / chunk_size_);
  if (keys.empty()) return extension;

  stats_.lookups += keys.size();
  auto found = block_on(connector_->lookup_batch(keys));
  if (auto error = failure_of(found)) {
    base::log::debug(kLogTarget, "KV connector lookup_batch failed; not extending prefix", {{"error", *error}});
    return extension;
  }
  // Both Result layers are known to hold values here, because failure_of returned nothing.
  const std::vector<kv::ChunkLocation>& locations = **found;
  uint64_t chunk_start = reused;
  // If the connector returns fewer locations than keys, the keys beyond them are treated as not
  // found.
  for (size_t i = 0; i < std::min(keys.size(), locations.size()); ++i) {
    const uint64_t t = keys[i].num_tokens;
    // Only whole chunks count against the budget. For example, a budget of 599 with 256-token
    // chunks admits 512 tokens, because a third chunk would reach 768.
    if (extension.token_count + t > budget) break;
    if (!affordable(locations[i], t, cost_per_token_)) break;
    auto fetched = block_on(connector_->fetch(keys[i], promotion, hint));
    if (auto error = failure_of(fetched)) {
      base::log::debug(kLogTarget, "KV connector fetch failed; ending prefix extension", {{"error", *error}});
      break;
    }
    kv::KvPayload& payload = (*fetched)->payload;
    // The payload is checked against the token count its key promised before it is handed on.
    if (!payload.is_consistent() || payload.num_tokens != t) {
      base::log::debug(kLogTarget, "KV connector fetch returned mismatched payload; ending prefix extension");
      break;
    }
    extension.chunks.push_back(LoadedChunk{std::move(payload), chunk_start, t});
    ++extension.chunk_count;
    extension.token_count += t;
    chunk_start += t;
  }
  // The counters are updated after the loop, so an extension that stops early still records the
  // chunks loaded before it stopped.
  stats_.chunk_hits += extension.chunk_count;
  stats_.hit_tokens += extension.token_count;
  stats_.loaded_tokens += extension.token_count;
  return extension;
}

std::pair<uint64_t, uint64_t> ConnectorBridge::probe_prefix(std::span<const TokenId> tokens, uint64_t token_count,
                                                            uint64_t reused) {
  if (!enabled_ || reused >= token_count || reused % chunk_size_ != 0) return {0, 0};
  tokens = tokens.first(std::min<uint64_t>(token_count, tokens.size()));
  const std::vector<kv::KvChunkKey> keys = full_chunk_keys(tokens, reused / chunk_size_);
  if (keys.empty()) return {0, 0};

  stats_.lookups += keys.size();
  auto found = block_on(connector_->lookup_batch(keys));
  if (auto error = failure_of(found)) {
    base::log::debug(kLogTarget, "KV connector lookup_batch failed; recomputing prefix", {{"error", *error}});
    return {0, 0};
  }
  const std::vector<kv::ChunkLocation>& locations = **found;
  uint64_t hits = 0;
  uint64_t would_extend = 0;
  for (size_t i = 0; i < std::min(keys.size(), locations.size()); ++i) {
    // Unlike extend_prefix, the probe applies no budget and fetches nothing; it counts only the
    // affordable run of locations.
    if (!affordable(locations[i], keys[i].num_tokens, cost_per_token_)) break;
    ++hits;
    would_extend += keys[i].num_tokens;
  }
  // A probe adds to chunk_hits and hit_tokens but not to loaded_tokens, so the stats can tell
  // found chunks from loaded ones.
  stats_.chunk_hits += hits;
  stats_.hit_tokens += would_extend;
  if (would_extend > 0)
    base::log::debug(kLogTarget, "KV connector could extend prefix reuse (materialization deferred in K3)",
                     {{"chunk_hits", hits}, {"would_extend_tokens", would_extend}});
  return {hits, would_extend};
}

}  // namespace sabrel::engine
