// The engine's synchronous door to an external KV store.
//
// The engine's driver thread has no event loop; the bridge owns a private
// runtime and drives every connector operation to completion on the calling
// thread. After a request, `store_chunks` saves the full chunks of the
// processed tokens; at the start of one, `extend_prefix` loads stored chunks
// that continue the reused prefix, and `probe_prefix` only reports how far the
// store could extend it. Only full chunks (exactly `chunk_size` tokens) are
// ever stored, looked up or loaded, each under a key made of the bridge's
// namespace, model tag and layer count and the chunk's chained prefix hash.
//
// A store is an optimisation, never a source of failure: every connector or
// extraction failure is logged at debug level (target
// "sabrel_engine::connector_bridge") and turns into a chunk not stored or a
// prefix not (further) extended. A chunk is used only while its location cost
// is at most its tokens times `cost_per_token`; a fetched payload that does
// not hold exactly what its key promises ends the extension.
//
// A disabled bridge (no store configured) has no runtime and does nothing.
// The bridge is used from the engine's thread only; its operations block that
// thread until the connector answers and must not be called from a thread
// that runs asynchronous tasks itself.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "lib/base/error.h"
#include "sabrel-engine/generation/request.h"
#include "sabrel-engine/kv/bridge.h"
#include "sabrel-engine/kv/bridge_paged.h"
#include "sabrel-kv/connector.h"

namespace sabrel::engine {

// Per-request counters; the engine resets them at the start of every
// request's prefix reuse.
struct ConnectorStats {
  uint64_t lookups = 0;        // keys sent to lookup_batch
  uint64_t chunk_hits = 0;     // chunks loaded, or found usable by a probe
  uint64_t hit_tokens = 0;     // their tokens
  uint64_t loaded_tokens = 0;  // tokens loaded by extend_prefix
  uint64_t stored_chunks = 0;  // successful stores
  friend bool operator==(const ConnectorStats&, const ConnectorStats&) = default;
};

struct LoadedChunk {
  kv::KvPayload payload;
  uint64_t chunk_start = 0;  // token position of the chunk's first token
  uint64_t num_tokens = 0;
};

struct PrefixExtension {
  std::vector<LoadedChunk> chunks;  // in token order
  uint64_t chunk_count = 0;
  uint64_t token_count = 0;
};

class ConnectorBridge {
 public:
  // Tokens per chunk when none is configured.
  static constexpr uint64_t kDefaultChunkTokens = 256;

  // A bridge over the null connector that does nothing.
  static ConnectorBridge disabled();
  // An enabled bridge. `chunk_size` 0 is taken as 1; a cost bound that is
  // not above 0 (or NaN) is taken as 0, so only hot chunks are used.
  static base::Result<ConnectorBridge> create(std::shared_ptr<kv::KvConnector> connector, std::string namespace_,
                                              uint64_t chunk_size, uint64_t model_tag, double cost_bound,
                                              uint64_t layer_count, uint8_t chunk_class);

  ConnectorBridge(ConnectorBridge&&) noexcept = default;
  ConnectorBridge& operator=(ConnectorBridge&&) noexcept = default;

  // Stores the full chunks among the first min(token_count, processed)
  // tokens, taking their keys and values from the runner's exported KV.
  void store_chunks(std::span<const TokenId> tokens, uint64_t token_count, uint64_t processed,
                    std::span<const ExportedKvLayer> exported, const PresentKvLayout& layout);
  // Loads stored chunks that continue the first `reused` tokens (a multiple
  // of the chunk size), at most `budget` tokens of them, in order, stopping
  // at the first chunk that is missing, too costly or cannot be fetched intact.
  PrefixExtension extend_prefix(std::span<const TokenId> tokens, uint64_t token_count, uint64_t reused,
                                uint64_t budget, uint32_t promotion, uint32_t hint);
  // (chunk hits, tokens) the store could add after `reused`; fetches nothing.
  std::pair<uint64_t, uint64_t> probe_prefix(std::span<const TokenId> tokens, uint64_t token_count, uint64_t reused);

  bool enabled() const { return enabled_; }
  const ConnectorStats& stats() const { return stats_; }
  void reset_stats() { stats_ = {}; }
  const std::string& namespace_name() const { return namespace_; }
  uint64_t chunk_size() const { return chunk_size_; }
  uint64_t model_tag() const { return model_tag_; }
  uint64_t layer_count() const { return layer_count_; }
  double cost_per_token() const { return cost_per_token_; }
  uint8_t chunk_class() const { return chunk_class_; }
  // The shared handle of the store behind the bridge.
  const std::shared_ptr<kv::KvConnector>& connector() const { return connector_; }

 private:
  ConnectorBridge() = default;

  template <class T>
  base::Result<T> block_on(kv::ConnectorFuture<T> pending);
  // Keys of the full chunks from chunk `first` on (stops at the first short one).
  std::vector<kv::KvChunkKey> full_chunk_keys(std::span<const TokenId> tokens, uint64_t first) const;
  kv::KvChunkKey key_of(const kv::ChunkSpan& span) const;

  std::unique_ptr<kv::ConnectorRuntime> runtime_;
  std::string namespace_;
  std::shared_ptr<kv::KvConnector> connector_;
  uint64_t chunk_size_ = kDefaultChunkTokens;
  uint64_t model_tag_ = 0;
  uint64_t layer_count_ = 1;
  double cost_per_token_ = 0.0;
  ConnectorStats stats_;
  bool enabled_ = false;
  uint8_t chunk_class_ = 1;
};

}  // namespace sabrel::engine
