// The interface of an external KV store, the records that cross it, and the
// keys under which chunks of a token sequence are stored.
//
// A store keeps the keys and values a model computed for fixed-size runs of
// prompt tokens ("chunks"), each under a `KvChunkKey` that names the model and
// hashes the exact token prefix up to the chunk's end, so a later request that
// starts with the same tokens can load the chunk instead of computing it.
// `chunk_keys` cuts a token list into chunks with chained FNV-1a prefix
// hashes: two sequences share a chunk's hash exactly when they agree on every
// token up to that chunk's end (up to collisions).
//
// The operations of `KvConnector` are asynchronous: most return a
// `ConnectorFuture`, a pending result that the caller polls to completion on
// its own `ConnectorRuntime` (the engine's driver thread has no event loop of
// its own). A connector is held through a shared handle and must be usable
// from any thread; each implementation guards its own state. A future borrows
// its connector, which must outlive it.
//
// `NullConnector` stands in when no store is configured: it keeps nothing,
// finds nothing, and never fails except that `fetch` reports `NotFound`.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "lib/base/error.h"

namespace sabrel::kv {

// One chunk of a token sequence, as `chunk_keys` returns it.
struct ChunkSpan {
  std::vector<uint32_t> tokens;
  uint64_t prefix_hash = 0;  // FNV-1a over every token up to this chunk's end
  uint32_t chunk_index = 0;
  friend bool operator==(const ChunkSpan&, const ChunkSpan&) = default;
};

// The chunks of `tokens`, `chunk_size` tokens each (the last may be shorter).
// Fails with "chunk_size must be greater than zero" for a size of 0.
base::Result<std::vector<ChunkSpan>> chunk_keys(std::span<const uint32_t> tokens, uint64_t chunk_size);

// Feeds one token (four bytes, least significant first) into an FNV-1a hash.
uint64_t fnv1a_token(uint64_t hash, uint32_t token);
inline constexpr uint64_t kFnvOffsetBasis = 0xcbf29ce484222325ULL;
inline constexpr uint64_t kFnvPrime = 0x100000001b3ULL;

struct KvChunkKey {
  std::string namespace_;  // separates the models that share one store
  uint64_t model_tag = 0;
  uint64_t layer_count = 1;
  uint64_t prefix_hash = 0;
  uint32_t chunk_index = 0;
  uint32_t num_tokens = 0;
  friend bool operator==(const KvChunkKey&, const KvChunkKey&) = default;
};

struct KvChunkKeyHash {
  size_t operator()(const KvChunkKey& key) const;
};

// One layer of a chunk: `num_tokens` x `num_kv_heads` x `head_dim` values
// each, head-major ([head][token][dim]).
struct KvLayerPayload {
  std::vector<float> key;
  std::vector<float> value;
  friend bool operator==(const KvLayerPayload&, const KvLayerPayload&) = default;
};

struct KvPayload {
  std::vector<KvLayerPayload> layers;
  uint64_t num_tokens = 0;
  uint64_t num_layers = 0;
  uint64_t num_kv_heads = 0;
  uint64_t head_dim = 0;

  // One record per layer, and every list exactly tokens x heads x head_dim long.
  bool is_consistent() const;
  // Values in all key and value lists together.
  uint64_t value_count() const;
  friend bool operator==(const KvPayload&, const KvPayload&) = default;
};

struct KvChunk {
  KvChunkKey key;
  KvPayload payload;
  uint8_t spill_class = 0;  // 0 or 1; which pages a store spills first
};

namespace location {
struct Hot {
  std::vector<uint32_t> pages;
  friend bool operator==(const Hot&, const Hot&) = default;
};
struct Spilled {
  double cost = 0.0;
  uint64_t bytes = 0;
  friend bool operator==(const Spilled&, const Spilled&) = default;
};
struct Cold {
  double cost = 0.0;
  friend bool operator==(const Cold&, const Cold&) = default;
};
struct Elsewhere {
  std::string place;
  double cost = 0.0;
  friend bool operator==(const Elsewhere&, const Elsewhere&) = default;
};
struct Miss {
  friend bool operator==(const Miss&, const Miss&) = default;
};
}  // namespace location

// Where a key's chunk is, and what loading it would cost.
using ChunkLocation = std::variant<location::Hot, location::Spilled, location::Cold, location::Elsewhere, location::Miss>;

// The cost of loading a found chunk (0 for a hot one); none for a miss.
std::optional<double> location_cost(const ChunkLocation& location);

struct FetchedChunk {
  KvChunkKey key;
  std::vector<uint32_t> pages;
  KvPayload payload;
  std::chrono::nanoseconds elapsed{0};
};

enum class KvCompression : uint8_t { None = 0, Raw = 1, CacheGen = 2, Zstd = 3 };

struct ConnectorCapabilities {
  std::vector<KvCompression> compressions;
  size_t size_bound = 0;
  bool remote = false;      // chunks live outside this process
  bool tiered = false;      // chunks move between resident and spilled
  bool pinnable = false;    // keys can be held against eviction
  friend bool operator==(const ConnectorCapabilities&, const ConnectorCapabilities&) = default;
};

class ConnectorError {
 public:
  enum class Kind : uint8_t { NotFound, Backend, Unsupported };

  static ConnectorError not_found() { return ConnectorError(Kind::NotFound, {}); }
  static ConnectorError backend(std::string what) { return ConnectorError(Kind::Backend, std::move(what)); }
  static ConnectorError unsupported(std::string what) { return ConnectorError(Kind::Unsupported, std::move(what)); }

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  std::string to_string() const;
  friend bool operator==(const ConnectorError&, const ConnectorError&) = default;

 private:
  ConnectorError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

template <class T>
using ConnectorResult = std::expected<T, ConnectorError>;

// Wakes a parked runtime when a pending result may have progressed.
class Waker {
 public:
  void wake();
  // Blocks until `wake` was called since the last park.
  void park();

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool woken_ = false;
};

// A pending result. Polling runs the computation's next step and yields the
// value once it is complete; a pending step keeps the waker to call when it
// can make progress. Move-only; polled from one thread at a time.
template <class T>
class ConnectorFuture {
 public:
  using Step = std::move_only_function<std::optional<T>(Waker&)>;

  explicit ConnectorFuture(Step step) : step_(std::move(step)) {}
  static ConnectorFuture ready(T value) {
    ConnectorFuture f{Step{}};
    f.value_.emplace(std::move(value));
    return f;
  }
  // A computation that completes when first polled.
  template <class F>
  static ConnectorFuture deferred(F compute) {
    return ConnectorFuture(Step([compute = std::move(compute)](Waker&) mutable -> std::optional<T> {
      return std::optional<T>(compute());
    }));
  }

  // The value once complete (taken out: poll again and it is gone).
  std::optional<T> poll(Waker& waker) {
    if (value_) return std::exchange(value_, std::nullopt);
    if (!step_) return std::nullopt;
    std::optional<T> v = step_(waker);
    if (v) step_ = nullptr;
    return v;
  }

 private:
  Step step_;
  std::optional<T> value_;
};

// Runs pending results to completion on the calling thread. It runs nothing
// in the background; a thread that blocks here must not itself be running
// asynchronous tasks that the result waits on.
class ConnectorRuntime {
 public:
  template <class T>
  T block_on(ConnectorFuture<T> future) {
    for (;;) {
      if (std::optional<T> v = future.poll(waker_)) return std::move(*v);
      waker_.park();
    }
  }

 private:
  Waker waker_;
};

class KvConnector {
 public:
  virtual ~KvConnector() = default;

  virtual ConnectorFuture<ChunkLocation> load(const KvChunkKey& key) = 0;
  virtual ConnectorFuture<ConnectorResult<std::vector<ChunkLocation>>> lookup_batch(
      std::span<const KvChunkKey> keys) = 0;
  virtual ConnectorFuture<ConnectorResult<void>> store(KvChunk chunk) = 0;
  // `promotion` 0 makes the chunk's pages resident before copying it out;
  // any other value leaves residency as it is. `hint` is read by no store.
  virtual ConnectorFuture<ConnectorResult<FetchedChunk>> fetch(const KvChunkKey& key, uint32_t promotion,
                                                               uint32_t hint) = 0;
  // Synchronous and never waits: promotes a stored chunk when `promotion` is
  // 0 and the store is free at once; otherwise does nothing.
  virtual void load_blocking(const KvChunkKey& key, uint32_t promotion) = 0;
  virtual ConnectorFuture<ConnectorResult<void>> pin(const KvChunkKey& key) = 0;
  virtual ConnectorFuture<ConnectorResult<void>> unpin(const KvChunkKey& key) = 0;
  virtual ConnectorFuture<ConnectorResult<void>> evict(const KvChunkKey& key) = 0;
  // None when healthy, else what is wrong.
  virtual ConnectorFuture<std::optional<std::string>> health_check() = 0;
  virtual ConnectorCapabilities capabilities() const = 0;
};

class NullConnector final : public KvConnector {
 public:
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
};

}  // namespace sabrel::kv
