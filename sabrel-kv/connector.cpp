/*
 * Provides the KV connector's shared helpers and a connector that stores nothing. chunk_keys
 * splits tokens into fixed-size spans keyed by a running FNV-1a hash, so each chunk's key covers
 * the whole prefix up to its end. KvChunkKeyHash lets keys serve in unordered containers.
 * KvPayload checks tensor sizes against its declared shape. Waker is a one-shot wakeup built from
 * a mutex, a flag and a condition variable. NullConnector answers every call with an already-ready
 * future: loads and lookups miss, fetch reports not found, and stores, pins and evictions succeed
 * without effect.
 */
#include "sabrel-kv/connector.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

namespace sabrel::kv {

// Feeds the token's four bytes into the hash lowest byte first, each as an xor followed by a
// multiply by the prime.
uint64_t fnv1a_token(uint64_t hash, uint32_t token) {
  for (int shift = 0; shift < 32; shift += 8) {
    hash ^= (token >> shift) & 0xffu;
    hash *= kFnvPrime;
  }
  return hash;
}

base::Result<std::vector<ChunkSpan>> chunk_keys(std::span<const uint32_t> tokens, uint64_t chunk_size) {
  if (chunk_size == 0) return base::fail("chunk_size must be greater than zero");
  std::vector<ChunkSpan> spans;
  // The reserve is an upper bound on the chunk count: a final partial chunk adds at most one.
  spans.reserve(tokens.size() / chunk_size + 1);
  // The hash is never reset between chunks, so two sequences get equal chunk hashes only when
  // their whole prefixes hash alike. For example, 10 tokens with chunk_size 4 give chunks of 4, 4
  // and 2 tokens, with indices 0, 1 and 2. An empty input gives an empty vector.
  uint64_t hash = kFnvOffsetBasis;
  uint32_t index = 0;
  for (size_t start = 0; start < tokens.size();) {
    // The minimum is taken in 64 bits, so a chunk_size larger than the remaining tokens just
    // yields a shorter last chunk.
    const size_t n = static_cast<size_t>(std::min<uint64_t>(chunk_size, tokens.size() - start));
    std::span<const uint32_t> chunk = tokens.subspan(start, n);
    for (uint32_t t : chunk) hash = fnv1a_token(hash, t);
    spans.push_back(ChunkSpan{{chunk.begin(), chunk.end()}, hash, index++});
    start += n;
  }
  return spans;
}

size_t KvChunkKeyHash::operator()(const KvChunkKey& key) const {
  // Starts from the namespace's string hash and then folds in each numeric field in this fixed
  // order.
  uint64_t h = std::hash<std::string>{}(key.namespace_);
  auto mix = [&h](uint64_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
  mix(key.model_tag);
  mix(key.layer_count);
  mix(key.prefix_hash);
  mix(key.chunk_index);
  mix(key.num_tokens);
  return static_cast<size_t>(h);
}

bool KvPayload::is_consistent() const {
  // The layer count must match num_layers before any sizes are checked.
  if (layers.size() != num_layers) return false;
  // The product is taken in 128 bits so three large counts cannot wrap. For example, 16 tokens × 8
  // heads × 128 dims requires 16384 values in both the key and the value list of every layer.
  unsigned __int128 per_list = static_cast<unsigned __int128>(num_tokens) * num_kv_heads * head_dim;
  for (const KvLayerPayload& l : layers)
    if (l.key.size() != per_list || l.value.size() != per_list) return false;
  return true;
}

uint64_t KvPayload::value_count() const {
  uint64_t n = 0;
  // Counts every value across both lists of all layers.
  for (const KvLayerPayload& l : layers) n += l.key.size() + l.value.size();
  return n;
}

std::optional<double> location_cost(const ChunkLocation& location) {
  struct Visit {
    // Hot costs nothing and Miss has no cost at all, so callers can tell a miss apart from a free
    // hit.
    std::optional<double> operator()(const location::Hot&) const { return 0.0; }
    std::optional<double> operator()(const location::Spilled& s) const { return s.cost; }
    std::optional<double> operator()(const location::Cold& c) const { return c.cost; }
    std::optional<double> operator()(const location::Elsewhere& e) const { return e.cost; }
    std::optional<double> operator()(const location::Miss&) const { return std::nullopt; }
  };
  return std::visit(Visit{}, location);
}

std::string ConnectorError::to_string() const {
  switch (kind_) {
    case Kind::NotFound: return "KV not found for the requested key";
    case Kind::Backend: return fmt::format("connector backend error: {}", text_);
    case Kind::Unsupported: return fmt::format("operation not supported by this connector: {}", text_);
  }
  // Reached only for a kind value that none of the cases covers.
  return "connector error";
}

void Waker::wake() {
  {
    std::lock_guard lock(mutex_);
    // The flag is set under the lock before notifying, so a park that starts after the wake still
    // sees it and returns at once.
    woken_ = true;
  }
  cv_.notify_one();
}

void Waker::park() {
  std::unique_lock lock(mutex_);
  // The predicate wait absorbs spurious wakeups. Clearing the flag afterwards means each wake
  // releases only one park.
  cv_.wait(lock, [this] { return woken_; });
  woken_ = false;
}

// --- NullConnector ---

ConnectorFuture<ChunkLocation> NullConnector::load(const KvChunkKey&) {
  return ConnectorFuture<ChunkLocation>::ready(location::Miss{});
}

ConnectorFuture<ConnectorResult<std::vector<ChunkLocation>>> NullConnector::lookup_batch(
    std::span<const KvChunkKey> keys) {
  // Exactly one Miss per requested key, in the same order.
  return ConnectorFuture<ConnectorResult<std::vector<ChunkLocation>>>::ready(
      std::vector<ChunkLocation>(keys.size(), location::Miss{}));
}

ConnectorFuture<ConnectorResult<void>> NullConnector::store(KvChunk) {
  return ConnectorFuture<ConnectorResult<void>>::ready({});
}

ConnectorFuture<ConnectorResult<FetchedChunk>> NullConnector::fetch(const KvChunkKey&, uint32_t, uint32_t) {
  // fetch is the one NullConnector operation that returns an error.
  return ConnectorFuture<ConnectorResult<FetchedChunk>>::ready(std::unexpected(ConnectorError::not_found()));
}

void NullConnector::load_blocking(const KvChunkKey&, uint32_t) {}

ConnectorFuture<ConnectorResult<void>> NullConnector::pin(const KvChunkKey&) {
  return ConnectorFuture<ConnectorResult<void>>::ready({});
}

ConnectorFuture<ConnectorResult<void>> NullConnector::unpin(const KvChunkKey&) {
  return ConnectorFuture<ConnectorResult<void>>::ready({});
}

ConnectorFuture<ConnectorResult<void>> NullConnector::evict(const KvChunkKey&) {
  return ConnectorFuture<ConnectorResult<void>>::ready({});
}

ConnectorFuture<std::optional<std::string>> NullConnector::health_check() {
  return ConnectorFuture<std::optional<std::string>>::ready(std::nullopt);
}

ConnectorCapabilities NullConnector::capabilities() const {
  return ConnectorCapabilities{{KvCompression::None}, std::numeric_limits<size_t>::max(), false, false, false};
}

}  // namespace sabrel::kv
