/*
 * Every LocalTiered operation except load_blocking and the observers returns a deferred future.
 * When polled, that future takes the one mutex through Lock::run and works on State. A store
 * reuses the pages indexed under the key's Path or allocates new hot-tier pages, spilling one page
 * first whenever the tier is full. It then evicts the oldest unpinned entries while total_pages
 * exceeds max_pages. A lookup classifies an entry by the residency of its pages.
 */
#include "sabrel-kv/local_tiered.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <limits>

#include <fmt/format.h>

namespace sabrel::kv {

namespace {

constexpr std::string_view kPoisoned = "connector mutex poisoned";

ConnectorError poisoned_error() { return ConnectorError::backend(std::string(kPoisoned)); }

// The namespace's FNV-1a hash, each byte fed as a little-endian 32-bit word.
uint64_t namespace_hash(const std::string& ns) {
  uint64_t h = kFnvOffsetBasis;
  for (unsigned char c : ns) h = fnv1a_token(h, c);
  return h;
}

}  // namespace

// Runs `f` on the state under the mutex. A poisoned lock answers `poisoned`
// without touching the state; a failure inside `f` poisons it.
class LocalTiered::Lock {
 public:
  template <class T, class F>
  static T run(LocalTiered& store, T poisoned, F&& f) {
    std::lock_guard guard(store.mutex_);
    // A poisoned store never runs f again, so state left half-changed by an earlier exception is
    // not read.
    if (store.poisoned_) return poisoned;
    try {
      return f(store.state_);
    } catch (...) {
      // Nothing shown here clears poisoned_, so once set it holds for the rest of the store's
      // life.
      store.poisoned_ = true;
      return poisoned;
    }
  }
};

size_t LocalTiered::PathHash::operator()(const Path& path) const {
  uint64_t h = kFnvOffsetBasis;
  for (uint32_t v : path) h = fnv1a_token(h, v);
  return static_cast<size_t>(h);
}

// page_tokens 0 is replaced by 1 here as in page_tokens(), so the page table and the page count
// computed in store agree.
LocalTiered::LocalTiered(LocalTieredConfig config)
    : config_(std::move(config)),
      state_{PageTable(config_.page_tokens == 0 ? 1 : config_.page_tokens, config_.hot_pages), {}, {}, {}, {}, 0, 0} {}

ConnectorResult<std::unique_ptr<LocalTiered>> LocalTiered::create(LocalTieredConfig config) {
  if (config.compression == KvCompression::CacheGen)
    return std::unexpected(ConnectorError::unsupported("CacheGen compression"));
  if (config.compression == KvCompression::Zstd)
    return std::unexpected(ConnectorError::unsupported("Zstd compression"));
  return std::unique_ptr<LocalTiered>(new LocalTiered(std::move(config)));
}

// Packs a key into eight words: the namespace hash and prefix hash split high word first, and only
// the low 32 bits of model_tag and layer_count.
LocalTiered::Path LocalTiered::path_of(const KvChunkKey& key) {
  const uint64_t ns = namespace_hash(key.namespace_);
  return Path{static_cast<uint32_t>(ns >> 32),
              static_cast<uint32_t>(ns),
              static_cast<uint32_t>(key.model_tag),
              static_cast<uint32_t>(key.layer_count),
              key.chunk_index,
              static_cast<uint32_t>(key.prefix_hash >> 32),
              static_cast<uint32_t>(key.prefix_hash),
              key.num_tokens};
}

// Counts pages absent from the hot tier or marked spilled; with none it is Hot. Otherwise Spilled
// is priced per such page, e.g. 3 spilled pages at cost 0.5 give 1.5.
ChunkLocation LocalTiered::classify(const State& s, const Entry& e) const {
  uint64_t missing = 0;
  for (PageId id : e.pages) {
    const Page* p = s.hot_tier.page(id);
    if (p == nullptr || p->location.spilled) ++missing;
  }
  if (missing == 0) return location::Hot{e.pages};
  return location::Spilled{config_.spilled_page_cost * static_cast<double>(missing), e.bytes};
}

bool LocalTiered::hot_tier_full(const State& s) const {
  return s.hot_tier.free_page_count(PageLocation::resident(0)) == 0 &&
         s.hot_tier.resident_in_use() >= config_.hot_pages;
}

// Spills at most one page. It chooses among referenced, resident pages held by no pinned entry and
// by an entry of class at least cls, taking the highest class and then the smallest last_use.
// Unheld pages have class -1 and are never chosen.
void LocalTiered::spill_for_class(State& s, uint8_t cls) const {
  // Per page: the class of the entry holding it (-1: none), and whether a
  // pinned entry holds it.
  const size_t n = s.hot_tier.page_count();
  std::vector<int16_t> page_class(n, -1);
  std::vector<bool> protected_page(n, false);
  for (const auto& [key, e] : s.entries) {
    const bool pinned = s.pinned.contains(key);
    for (PageId id : e.pages) {
      if (id >= n) continue;
      // When entries share a page, the last one visited sets its class, while any pinned holder
      // protects it.
      page_class[id] = e.spill_class;
      if (pinned) protected_page[id] = true;
    }
  }
  std::optional<PageId> victim;
  int16_t victim_class = -1;
  uint64_t victim_use = 0;
  for (size_t id = 0; id < n; ++id) {
    const Page* p = s.hot_tier.page(static_cast<PageId>(id));
    if (p->refcount == 0 || p->location.spilled || protected_page[id] || page_class[id] < cls) continue;
    if (!victim || page_class[id] > victim_class || (page_class[id] == victim_class && p->last_use < victim_use)) {
      victim = static_cast<PageId>(id);
      victim_class = page_class[id];
      victim_use = p->last_use;
    }
  }
  if (victim) s.hot_tier.spill_page(*victim);
}

// Resident pages only get their use stamped; a spilled page first makes room for this entry's
// class when the tier is full, then is promoted.
void LocalTiered::promote(State& s, const Entry& e, bool stamp_use) const {
  for (PageId id : e.pages) {
    const Page* p = s.hot_tier.page(id);
    if (p == nullptr || p->refcount == 0) continue;
    if (!p->location.spilled) {
      if (stamp_use) s.hot_tier.touch_page(id);
      continue;
    }
    if (hot_tier_full(s)) spill_for_class(s, e.spill_class);
    s.hot_tier.promote_page(id, stamp_use);
  }
}

void LocalTiered::remove_entry(State& s, const KvChunkKey& key) const {
  auto it = s.entries.find(key);
  if (it == s.entries.end()) return;
  Entry e = std::move(it->second);
  s.entries.erase(it);
  s.pinned.erase(key);
  s.by_order.erase(e.order);
  if (auto node = s.index.find(e.path); node != s.index.end()) s.index.erase(node);
  for (PageId id : e.pages) (void)s.hot_tier.release_page(id);
  s.total_pages -= std::min<uint64_t>(s.total_pages, e.pages.size());
}

// A key already stored keeps its pages and payload; only its spill class changes.
ConnectorResult<void> LocalTiered::store_locked(State& s, KvChunk chunk, uint64_t page_count, const Path& path) const {
  if (auto it = s.entries.find(chunk.key); it != s.entries.end()) {
    it->second.spill_class = chunk.spill_class;
    return {};
  }
  std::vector<PageId> pages;
  // Pages under the same path are shared by retaining each. If any retain fails, those already
  // taken are released and fresh pages are allocated.
  if (auto node = s.index.find(path); node != s.index.end() && !node->second.empty()) {
    for (PageId id : node->second) {
      if (!s.hot_tier.retain_page(id)) break;
      pages.push_back(id);
    }
    if (pages.size() != node->second.size()) {
      for (PageId id : pages) (void)s.hot_tier.release_page(id);
      pages.clear();
    }
  }
  if (pages.empty()) {
    pages.reserve(page_count);
    for (uint64_t i = 0; i < page_count; ++i) {
      if (hot_tier_full(s)) spill_for_class(s, chunk.spill_class);
      std::optional<PageId> id = s.hot_tier.allocate_page(PageLocation::resident(0));
      if (!id) {
        for (PageId p : pages) (void)s.hot_tier.release_page(p);
        return std::unexpected(ConnectorError::backend("hot-tier allocation failed"));
      }
      pages.push_back(*id);
    }
    s.index[path] = pages;
  }

  Entry entry;
  // Four bytes per float value, e.g. 4096 values in all give 16384 bytes.
  entry.bytes = 4 * chunk.payload.value_count();
  entry.pages = std::move(pages);
  entry.path = path;
  entry.payload = std::move(chunk.payload);
  entry.spill_class = chunk.spill_class;
  entry.order = s.next_order++;
  s.total_pages += entry.pages.size();
  s.by_order.emplace(entry.order, chunk.key);
  s.entries.emplace(std::move(chunk.key), std::move(entry));

  // Evicts in insertion order, skipping pinned keys. When only pinned entries remain, the loop
  // stops over the bound and the store still succeeds.
  while (s.total_pages > config_.max_pages) {
    const KvChunkKey* victim = nullptr;
    for (const auto& [order, key] : s.by_order) {
      if (!s.pinned.contains(key)) {
        victim = &key;
        break;
      }
    }
    if (victim == nullptr) break;
    // The key is copied because remove_entry erases the by_order node that victim points into.
    remove_entry(s, KvChunkKey(*victim));
  }
  return {};
}

ConnectorFuture<ChunkLocation> LocalTiered::load(const KvChunkKey& key) {
  // The lock is taken at poll time, not at call time; a poisoned store answers Miss instead of an
  // error.
  return ConnectorFuture<ChunkLocation>::deferred([this, key]() -> ChunkLocation {
    return Lock::run<ChunkLocation>(*this, location::Miss{}, [&](State& s) -> ChunkLocation {
      auto it = s.entries.find(key);
      if (it == s.entries.end()) return location::Miss{};
      return classify(s, it->second);
    });
  });
}

ConnectorFuture<ConnectorResult<std::vector<ChunkLocation>>> LocalTiered::lookup_batch(
    std::span<const KvChunkKey> keys) {
  using R = ConnectorResult<std::vector<ChunkLocation>>;
  // The keys are copied so the future does not depend on the caller's span; results keep the keys'
  // order.
  return ConnectorFuture<R>::deferred([this, keys = std::vector<KvChunkKey>(keys.begin(), keys.end())]() -> R {
    return Lock::run<R>(*this, std::unexpected(poisoned_error()), [&](State& s) -> R {
      std::vector<ChunkLocation> out;
      out.reserve(keys.size());
      for (const KvChunkKey& key : keys) {
        auto it = s.entries.find(key);
        out.push_back(it == s.entries.end() ? ChunkLocation(location::Miss{}) : classify(s, it->second));
      }
      return out;
    });
  });
}

ConnectorFuture<ConnectorResult<void>> LocalTiered::store(KvChunk chunk) {
  using R = ConnectorResult<void>;
  return ConnectorFuture<R>::deferred([this, chunk = std::move(chunk)]() mutable -> R {
    if (static_cast<uint8_t>(config_.compression) > 1)
      return std::unexpected(ConnectorError::unsupported("configured compression"));
    if (!chunk.payload.is_consistent())
      return std::unexpected(ConnectorError::backend("KV payload dimensions are inconsistent with its buffers"));
    // Tokens divided by page_tokens, rounded up, at least one: 10 tokens at 4 per page give 3
    // pages, and 0 tokens give 1.
    const uint64_t per_page = page_tokens();
    const uint64_t page_count = std::max<uint64_t>(1, chunk.payload.num_tokens / per_page +
                                                          (chunk.payload.num_tokens % per_page != 0 ? 1 : 0));
    // More pages than ids exist can never be allocated.
    if (page_count > std::numeric_limits<PageId>::max())
      return std::unexpected(ConnectorError::backend("hot-tier allocation failed"));
    const Path path = path_of(chunk.key);
    return Lock::run<R>(*this, std::unexpected(poisoned_error()),
                        [&](State& s) { return store_locked(s, std::move(chunk), page_count, path); });
  });
}

ConnectorFuture<ConnectorResult<FetchedChunk>> LocalTiered::fetch(const KvChunkKey& key, uint32_t promotion,
                                                                  uint32_t) {
  using R = ConnectorResult<FetchedChunk>;
  return ConnectorFuture<R>::deferred([this, key, promotion]() -> R {
    // elapsed includes waiting for the mutex, promotion and the payload copy.
    const auto start = std::chrono::steady_clock::now();
    return Lock::run<R>(*this, std::unexpected(poisoned_error()), [&](State& s) -> R {
      auto it = s.entries.find(key);
      if (it == s.entries.end()) return std::unexpected(ConnectorError::not_found());
      if (promotion == 0) promote(s, it->second, true);
      // Pages and payload are copied out; the entry keeps its own.
      FetchedChunk fetched{key, it->second.pages, it->second.payload, {}};
      fetched.elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
      return fetched;
    });
  });
}

void LocalTiered::load_blocking(const KvChunkKey& key, uint32_t promotion) {
  // With try_to_lock, a held mutex makes the call return at once and do nothing. Here the
  // promotion does not stamp use.
  std::unique_lock guard(mutex_, std::try_to_lock);
  if (!guard.owns_lock() || poisoned_ || promotion != 0) return;
  try {
    auto it = state_.entries.find(key);
    if (it != state_.entries.end()) promote(state_, it->second, false);
  } catch (...) {
    poisoned_ = true;
  }
}

template <class F>
ConnectorFuture<ConnectorResult<void>> LocalTiered::on_stored_key(const KvChunkKey& key, F action) {
  using R = ConnectorResult<void>;
  // action runs only for a stored key, so pin, unpin and evict of an unknown key report NotFound.
  return ConnectorFuture<R>::deferred([this, key, action]() -> R {
    return Lock::run<R>(*this, std::unexpected(poisoned_error()), [&](State& s) -> R {
      if (!s.entries.contains(key)) return std::unexpected(ConnectorError::not_found());
      action(s, key);
      return {};
    });
  });
}

ConnectorFuture<ConnectorResult<void>> LocalTiered::pin(const KvChunkKey& key) {
  // The set keeps one copy, so pinning twice needs only one unpin.
  return on_stored_key(key, [](State& s, const KvChunkKey& k) { s.pinned.insert(k); });
}

ConnectorFuture<ConnectorResult<void>> LocalTiered::unpin(const KvChunkKey& key) {
  return on_stored_key(key, [](State& s, const KvChunkKey& k) { s.pinned.erase(k); });
}

ConnectorFuture<ConnectorResult<void>> LocalTiered::evict(const KvChunkKey& key) {
  return on_stored_key(key, [this](State& s, const KvChunkKey& k) { remove_entry(s, k); });
}

ConnectorFuture<std::optional<std::string>> LocalTiered::health_check() {
  using R = std::optional<std::string>;
  return ConnectorFuture<R>::deferred([this]() -> R {
    // No disk path counts as healthy. A configured one must be an existing directory, and a
    // filesystem error counts as unavailable.
    if (!config_.disk_path) return std::nullopt;
    std::error_code ec;
    if (std::filesystem::is_directory(*config_.disk_path, ec)) return std::nullopt;
    return fmt::format("disk tier configured at {} but unavailable", *config_.disk_path);
  });
}

ConnectorCapabilities LocalTiered::capabilities() const {
  return ConnectorCapabilities{{KvCompression::None, KvCompression::Raw}, static_cast<size_t>(config_.size_limit),
                               false, true, true};
}

// Observers do not check poisoned_, so they still answer after poisoning.
size_t LocalTiered::entry_count() const {
  std::lock_guard guard(mutex_);
  return state_.entries.size();
}

std::optional<std::vector<PageId>> LocalTiered::pages_of(const KvChunkKey& key) const {
  std::lock_guard guard(mutex_);
  auto it = state_.entries.find(key);
  if (it == state_.entries.end()) return std::nullopt;
  return it->second.pages;
}

void LocalTiered::poison_for_testing() {
  std::lock_guard guard(mutex_);
  poisoned_ = true;
}

}  // namespace sabrel::kv
