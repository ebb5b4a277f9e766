// The in-process KV store behind the connector interface.
//
// `LocalTiered` keeps stored chunks in host memory, indexed by `KvChunkKey`,
// and models two levels of residency: each chunk owns pages of a fixed number
// of tokens in a hot tier of `hot_pages` resident pages (a page table without
// tensor storage, used only to account for residency; the keys and values stay
// in the stored entry). When the hot tier is full, storing or promoting a
// chunk spills a page of another chunk, preferring the highest spill class and
// then the least recently used page; a lookup reports a chunk whose pages are
// all resident as hot at no cost and a chunk with spilled pages as spilled,
// priced per page that would have to come back. `max_pages` bounds the pages
// of all entries together: beyond it the oldest unpinned entries are evicted.
// Pinned keys are never chosen by the store's own spill rule nor evicted by
// that bound.
//
// A configured disk-tier directory holds no data: the store writes nothing to
// disk and only checks, in `health_check`, that the directory exists. Chunks
// are stored uncompressed; CacheGen and Zstd compression are refused.
//
// Thread safety: one mutex guards all state, so any thread may call any
// operation; `load_blocking` never waits for it. A holder that failed inside
// the lock leaves it poisoned: every later operation reports "connector mutex
// poisoned" instead of trusting the state. `health_check` and `capabilities`
// read only the configuration. Futures borrow the store, which must outlive them.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "sabrel-kv/connector.h"
#include "sabrel-kv/page_table.h"

namespace sabrel::kv {

struct LocalTieredConfig {
  std::optional<std::string> disk_path;
  uint64_t size_limit = 0;  // reported by `capabilities` only
  uint64_t page_tokens = 0;  // tokens per hot-tier page; 0 is taken as 1
  uint64_t hot_pages = 0;
  uint64_t max_pages = 0;
  uint64_t reserved = 0;  // read by no operation
  double spilled_page_cost = 0.0;
  KvCompression compression = KvCompression::None;
  friend bool operator==(const LocalTieredConfig&, const LocalTieredConfig&) = default;
};

class LocalTiered final : public KvConnector {
 public:
  // Fails with Unsupported "CacheGen compression" or "Zstd compression".
  static ConnectorResult<std::unique_ptr<LocalTiered>> create(LocalTieredConfig config);

  ConnectorFuture<ChunkLocation> load(const KvChunkKey& key) override;
  ConnectorFuture<ConnectorResult<std::vector<ChunkLocation>>> lookup_batch(std::span<const KvChunkKey> keys) override;
  ConnectorFuture<ConnectorResult<void>> store(KvChunk chunk) override;
  ConnectorFuture<ConnectorResult<FetchedChunk>> fetch(const KvChunkKey& key, uint32_t promotion,
                                                       uint32_t hint) override;
  void load_blocking(const KvChunkKey& key, uint32_t promotion) override;
  ConnectorFuture<ConnectorResult<void>> pin(const KvChunkKey& key) override;
  ConnectorFuture<ConnectorResult<void>> unpin(const KvChunkKey& key) override;
  ConnectorFuture<ConnectorResult<void>> evict(const KvChunkKey& key) override;
  ConnectorFuture<std::optional<std::string>> health_check() override;
  ConnectorCapabilities capabilities() const override;

  const LocalTieredConfig& config() const { return config_; }
  // Observers (they take the lock).
  size_t entry_count() const;
  // The hot-tier pages of a stored key; none when it is not stored.
  std::optional<std::vector<PageId>> pages_of(const KvChunkKey& key) const;
  // Marks the lock poisoned, as a holder failing inside it would.
  void poison_for_testing();

 private:
  using Path = std::array<uint32_t, 8>;
  struct PathHash {
    size_t operator()(const Path& path) const;
  };
  struct Entry {
    std::vector<PageId> pages;
    Path path{};
    KvPayload payload;
    uint64_t bytes = 0;
    uint8_t spill_class = 0;
    uint64_t order = 0;  // insertion order: the eviction order of the page bound
  };
  struct State {
    PageTable hot_tier;
    // Path of a stored chunk to the pages it owns.
    std::unordered_map<Path, std::vector<PageId>, PathHash> index;
    std::unordered_map<KvChunkKey, Entry, KvChunkKeyHash> entries;
    std::map<uint64_t, KvChunkKey> by_order;
    std::unordered_set<KvChunkKey, KvChunkKeyHash> pinned;
    uint64_t total_pages = 0;
    uint64_t next_order = 0;
  };
  class Lock;

  explicit LocalTiered(LocalTieredConfig config);

  static Path path_of(const KvChunkKey& key);
  uint64_t page_tokens() const { return config_.page_tokens == 0 ? 1 : config_.page_tokens; }
  ChunkLocation classify(const State& s, const Entry& e) const;
  bool hot_tier_full(const State& s) const;
  void spill_for_class(State& s, uint8_t cls) const;
  // Brings the entry's spilled pages back, spilling for its class when full.
  void promote(State& s, const Entry& e, bool stamp_use) const;
  void remove_entry(State& s, const KvChunkKey& key) const;
  // Runs `action` on a stored key under the lock; NotFound otherwise.
  template <class F>
  ConnectorFuture<ConnectorResult<void>> on_stored_key(const KvChunkKey& key, F action);
  ConnectorResult<void> store_locked(State& s, KvChunk chunk, uint64_t page_count, const Path& path) const;

  LocalTieredConfig config_;
  mutable std::mutex mutex_;
  bool poisoned_ = false;  // guarded by mutex_
  State state_;
};

}  // namespace sabrel::kv
