#include "sabrel-kv/local_tiered.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

namespace {

using namespace sabrel::kv;
namespace fs = std::filesystem;

KvChunkKey key_of(uint64_t prefix_hash, uint32_t tokens = 4, std::string ns = "m") {
  return KvChunkKey{std::move(ns), 0, 2, prefix_hash, static_cast<uint32_t>(prefix_hash % 7), tokens};
}

// Two layers of 2 heads x 4 dims; values that tell chunks, layers and
// positions apart, with a negative zero and a subnormal to check exact copies.
KvPayload payload_of(uint64_t tokens, float seed) {
  KvPayload p;
  p.num_tokens = tokens;
  p.num_layers = 2;
  p.num_kv_heads = 2;
  p.head_dim = 4;
  const size_t n = tokens * 2 * 4;
  for (int l = 0; l < 2; ++l) {
    KvLayerPayload layer;
    for (size_t i = 0; i < n; ++i) {
      layer.key.push_back(seed + 0.001f * float(i) + float(l));
      layer.value.push_back(-seed - 0.5f * float(i));
    }
    if (n > 1) {
      layer.key[0] = -0.0f;
      layer.value[1] = 1e-40f;
    }
    p.layers.push_back(std::move(layer));
  }
  return p;
}

KvChunk chunk_of(uint64_t prefix_hash, uint64_t tokens, uint8_t cls = 0) {
  return KvChunk{key_of(prefix_hash, static_cast<uint32_t>(tokens)), payload_of(tokens, float(prefix_hash)), cls};
}

// Bytes of a stored chunk: 4 per value, 2 layers x (key + value) lists.
uint64_t bytes_of(uint64_t tokens) { return 4 * tokens * 2 * 4 * 4; }

bool bit_equal(const KvPayload& a, const KvPayload& b) {
  if (a.num_tokens != b.num_tokens || a.num_layers != b.num_layers || a.num_kv_heads != b.num_kv_heads ||
      a.head_dim != b.head_dim || a.layers.size() != b.layers.size())
    return false;
  for (size_t l = 0; l < a.layers.size(); ++l) {
    const auto same = [](const std::vector<float>& x, const std::vector<float>& y) {
      return x.size() == y.size() && std::memcmp(x.data(), y.data(), x.size() * sizeof(float)) == 0;
    };
    if (!same(a.layers[l].key, b.layers[l].key) || !same(a.layers[l].value, b.layers[l].value)) return false;
  }
  return true;
}

LocalTieredConfig config(uint64_t hot_pages, uint64_t max_pages, uint64_t page_tokens = 4, double cost = 1.5) {
  LocalTieredConfig c;
  c.page_tokens = page_tokens;
  c.hot_pages = hot_pages;
  c.max_pages = max_pages;
  c.spilled_page_cost = cost;
  c.size_limit = 1 << 20;
  return c;
}

struct Store {
  std::unique_ptr<LocalTiered> store;
  ConnectorRuntime rt;

  explicit Store(LocalTieredConfig c) {
    auto s = LocalTiered::create(std::move(c));
    EXPECT_TRUE(s) << s.error().to_string();
    store = std::move(*s);
  }
  ConnectorResult<void> put(KvChunk chunk) { return rt.block_on(store->store(std::move(chunk))); }
  ChunkLocation where(uint64_t hash, uint32_t tokens = 4) {
    auto r = rt.block_on(store->lookup_batch(std::vector<KvChunkKey>{key_of(hash, tokens)}));
    EXPECT_TRUE(r);
    return r ? r->at(0) : ChunkLocation(location::Miss{});
  }
  ConnectorResult<FetchedChunk> get(uint64_t hash, uint32_t promotion = 1, uint32_t tokens = 4) {
    return rt.block_on(store->fetch(key_of(hash, tokens), promotion, 0));
  }
  bool hot(uint64_t hash) { return std::holds_alternative<location::Hot>(where(hash)); }
};

TEST(LocalTiered, KeepsChunksAndReadsThemBackExactly) {
  Store s(config(16, 64, 16));
  ASSERT_TRUE(s.put(chunk_of(1, 40)));
  ASSERT_TRUE(s.put(chunk_of(2, 0)));
  ASSERT_TRUE(s.put(chunk_of(3, 16)));
  // Pages: ceil(tokens / 16), at least one.
  EXPECT_EQ(s.store->pages_of(key_of(1, 40))->size(), 3u);
  EXPECT_EQ(s.store->pages_of(key_of(2, 0))->size(), 1u);
  EXPECT_EQ(s.store->pages_of(key_of(3, 16))->size(), 1u);

  auto fetched = s.get(1, 1, 40);
  ASSERT_TRUE(fetched) << fetched.error().to_string();
  EXPECT_TRUE(bit_equal(fetched->payload, payload_of(40, 1.0f)));
  EXPECT_EQ(fetched->key, key_of(1, 40));
  EXPECT_EQ(fetched->pages, *s.store->pages_of(key_of(1, 40)));
  EXPECT_EQ(std::get<location::Hot>(s.where(1, 40)).pages, fetched->pages);

  // Keys differ in every field: none of these is stored.
  const KvChunkKey stored = key_of(3, 16);
  std::vector<KvChunkKey> others(6, stored);
  others[0].namespace_ = "other";
  others[1].model_tag = 1;
  others[2].layer_count = 3;
  others[3].prefix_hash ^= 1;
  others[4].chunk_index += 1;
  others[5].num_tokens = 15;
  others.push_back(stored);
  auto found = s.rt.block_on(s.store->lookup_batch(others));
  ASSERT_TRUE(found);
  ASSERT_EQ(found->size(), 7u);
  for (size_t i = 0; i < 6; ++i) EXPECT_TRUE(std::holds_alternative<location::Miss>((*found)[i])) << i;
  EXPECT_TRUE(std::holds_alternative<location::Hot>((*found)[6]));
  EXPECT_TRUE(std::holds_alternative<location::Hot>(s.rt.block_on(s.store->load(stored))));
  EXPECT_TRUE(std::holds_alternative<location::Miss>(s.rt.block_on(s.store->load(others[0]))));
}

TEST(LocalTiered, RefusesInconsistentPayloadsAndLeavesTheStoreAsItWas) {
  Store s(config(8, 64));
  ASSERT_TRUE(s.put(chunk_of(1, 4)));
  struct Case {
    const char* what;
    void (*edit)(KvChunk&);
  } cases[] = {
      {"value list one short", [](KvChunk& c) { c.payload.layers[1].value.pop_back(); }},
      {"layer missing", [](KvChunk& c) { c.payload.layers.pop_back(); }},
      {"declares more tokens than held", [](KvChunk& c) { c.payload.num_tokens = 5; }},
  };
  for (const Case& c : cases) {
    KvChunk chunk = chunk_of(2, 4);
    c.edit(chunk);
    auto r = s.put(std::move(chunk));
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().to_string(), "connector backend error: KV payload dimensions are inconsistent with its buffers")
        << c.what;
    EXPECT_TRUE(std::holds_alternative<location::Miss>(s.where(2))) << c.what;
    EXPECT_EQ(s.store->entry_count(), 1u) << c.what;
  }
  // The same key over a stored one is refused too, and the stored payload stays.
  KvChunk bad = chunk_of(1, 4);
  bad.payload.layers[0].key.clear();
  ASSERT_FALSE(s.put(std::move(bad)));
  EXPECT_TRUE(bit_equal(s.get(1)->payload, payload_of(4, 1.0f)));
}

TEST(LocalTiered, StoringAKeyAgainKeepsTheFirstPayloadAndRefreshesItsClass) {
  Store s(config(2, 64));
  ASSERT_TRUE(s.put(chunk_of(1, 4, 1)));
  const std::vector<PageId> pages = *s.store->pages_of(key_of(1));
  KvChunk again = chunk_of(1, 4, 0);
  for (auto& l : again.payload.layers) std::fill(l.key.begin(), l.key.end(), 9.0f);
  ASSERT_TRUE(s.put(std::move(again)));
  EXPECT_EQ(*s.store->pages_of(key_of(1)), pages);
  EXPECT_TRUE(bit_equal(s.get(1)->payload, payload_of(4, 1.0f)));
  EXPECT_EQ(s.store->entry_count(), 1u);

  // Its class is now 0: filling the tier with a class-1 chunk and storing a
  // class-0 one spills the class-1 page, not the refreshed chunk's.
  ASSERT_TRUE(s.put(chunk_of(2, 4, 1)));
  ASSERT_TRUE(s.put(chunk_of(3, 4, 0)));
  EXPECT_TRUE(s.hot(1));
  EXPECT_FALSE(s.hot(2));
  EXPECT_TRUE(s.hot(3));
}

TEST(LocalTiered, SpillsByClassThenLeastRecentUseAndPricesSpilledPages) {
  struct Case {
    const char* what;
    uint8_t incoming;     // class of the chunk stored into the full tier
    bool pin_oldest;
    uint64_t spilled;     // the chunk whose page goes
  } cases[] = {
      // The class rule picks the least recently used class-0 page.
      {"class 0, nothing pinned", 0, false, 1},
      {"class 0 skips the pinned oldest", 0, true, 2},
      // No page has class 1 or more: the page table's own rule spills its
      // least recently used page, pinned or not.
      {"class 1 falls back to the table's rule", 1, true, 1},
  };
  for (const Case& c : cases) {
    Store s(config(2, 64, 4, 2.5));
    ASSERT_TRUE(s.put(chunk_of(1, 4, 0)));
    ASSERT_TRUE(s.put(chunk_of(2, 4, 0)));
    if (c.pin_oldest) {
      ASSERT_TRUE(s.rt.block_on(s.store->pin(key_of(1))));
    }
    ASSERT_TRUE(s.put(chunk_of(3, 4, c.incoming)));
    for (uint64_t h : {1, 2, 3}) {
      EXPECT_EQ(s.hot(h), h != c.spilled) << c.what << " chunk " << h;
    }
    EXPECT_EQ(s.where(c.spilled), ChunkLocation(location::Spilled{2.5, bytes_of(4)})) << c.what;
  }

  // A higher class goes first even when it was used more recently.
  Store s(config(3, 64));
  ASSERT_TRUE(s.put(chunk_of(1, 4, 0)));
  ASSERT_TRUE(s.put(chunk_of(2, 4, 1)));
  ASSERT_TRUE(s.put(chunk_of(3, 4, 0)));
  ASSERT_TRUE(s.put(chunk_of(4, 4, 0)));
  EXPECT_FALSE(s.hot(2));
  EXPECT_TRUE(s.hot(1) && s.hot(3) && s.hot(4));
}

TEST(LocalTiered, FetchPromotesOnlyWhenAsked) {
  Store s(config(2, 64, 4, 1.0));
  ASSERT_TRUE(s.put(chunk_of(1, 8)));   // two pages: the whole tier
  ASSERT_TRUE(s.put(chunk_of(2, 4)));   // spills chunk 1's older page
  ASSERT_EQ(s.where(1, 8), ChunkLocation(location::Spilled{1.0, bytes_of(8)}));

  // Promotion word 1: a copy, residency untouched.
  auto copy = s.get(1, 1, 8);
  ASSERT_TRUE(copy);
  EXPECT_TRUE(bit_equal(copy->payload, payload_of(8, 1.0f)));
  EXPECT_FALSE(std::holds_alternative<location::Hot>(s.where(1, 8)));
  EXPECT_TRUE(s.hot(2));

  // Promotion word 0: chunk 1 comes back whole; chunk 2's page makes room.
  auto promoted = s.get(1, 0, 8);
  ASSERT_TRUE(promoted);
  EXPECT_TRUE(bit_equal(promoted->payload, payload_of(8, 1.0f)));
  EXPECT_TRUE(std::holds_alternative<location::Hot>(s.where(1, 8)));
  EXPECT_EQ(s.where(2), ChunkLocation(location::Spilled{1.0, bytes_of(4)}));

  // load_blocking promotes the same way when the store is free.
  s.store->load_blocking(key_of(2), 1);
  EXPECT_FALSE(s.hot(2));
  s.store->load_blocking(key_of(2), 0);
  EXPECT_TRUE(s.hot(2));
}

TEST(LocalTiered, PageBoundEvictsOldestUnpinnedEntries) {
  Store s(config(16, 3));
  ASSERT_TRUE(s.put(chunk_of(1, 4)));
  ASSERT_TRUE(s.put(chunk_of(2, 4)));
  ASSERT_TRUE(s.put(chunk_of(3, 4)));
  ASSERT_TRUE(s.put(chunk_of(4, 4)));  // four pages: the oldest goes
  EXPECT_TRUE(std::holds_alternative<location::Miss>(s.where(1)));
  EXPECT_EQ(s.store->entry_count(), 3u);

  ASSERT_TRUE(s.rt.block_on(s.store->pin(key_of(3))));
  // A chunk larger than the whole bound removes itself and every unpinned
  // entry; the pinned one stays.
  ASSERT_TRUE(s.put(chunk_of(5, 16)));
  EXPECT_EQ(s.store->entry_count(), 1u);
  EXPECT_TRUE(s.hot(3));
  for (uint64_t h : {2, 4}) {
    EXPECT_TRUE(std::holds_alternative<location::Miss>(s.where(h)));
  }
  EXPECT_TRUE(std::holds_alternative<location::Miss>(s.where(5, 16)));

  // Once unpinned it can go like any other.
  ASSERT_TRUE(s.rt.block_on(s.store->unpin(key_of(3))));
  ASSERT_TRUE(s.put(chunk_of(6, 16)));
  EXPECT_EQ(s.store->entry_count(), 0u);
}

TEST(LocalTiered, EvictFreesPagesForLaterChunks) {
  Store s(config(1, 64));
  ASSERT_TRUE(s.put(chunk_of(1, 4)));
  ASSERT_TRUE(s.rt.block_on(s.store->evict(key_of(1))));
  EXPECT_TRUE(std::holds_alternative<location::Miss>(s.where(1)));
  auto gone = s.get(1);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), ConnectorError::not_found());
  // The freed page is resident again for the next chunk.
  ASSERT_TRUE(s.put(chunk_of(2, 4)));
  EXPECT_TRUE(s.hot(2));
  // Storing the evicted key anew keeps the new payload.
  KvChunk fresh = chunk_of(1, 4);
  fresh.payload.layers[0].key.assign(32, 5.0f);
  ASSERT_TRUE(s.put(fresh));
  EXPECT_TRUE(bit_equal(s.get(1)->payload, fresh.payload));
}

TEST(LocalTiered, UnknownKeysAndAnEmptyHotTier) {
  Store s(config(0, 64));
  auto r = s.put(chunk_of(1, 4));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "connector backend error: hot-tier allocation failed");
  EXPECT_EQ(s.store->entry_count(), 0u);
  for (auto op : {&LocalTiered::pin, &LocalTiered::unpin, &LocalTiered::evict}) {
    auto e = s.rt.block_on((s.store.get()->*op)(key_of(1)));
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().to_string(), "KV not found for the requested key");
  }

  s.store->load_blocking(key_of(1), 0);  // nothing to do, nothing fails
}

TEST(LocalTiered, CompressionSettingsAndCapabilities) {
  struct Case {
    KvCompression compression;
    const char* refused;  // null: accepted
  } cases[] = {{KvCompression::None, nullptr},
               {KvCompression::Raw, nullptr},
               {KvCompression::CacheGen, "operation not supported by this connector: CacheGen compression"},
               {KvCompression::Zstd, "operation not supported by this connector: Zstd compression"}};
  for (const Case& c : cases) {
    LocalTieredConfig cfg = config(4, 4);
    cfg.compression = c.compression;
    auto s = LocalTiered::create(cfg);
    if (c.refused) {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().to_string(), c.refused);
      continue;
    }
    ASSERT_TRUE(s);
    EXPECT_EQ((*s)->capabilities(),
              (ConnectorCapabilities{{KvCompression::None, KvCompression::Raw}, 1 << 20, false, true, true}));
    // Raw stores chunks unchanged, like None.
    ConnectorRuntime rt;
    ASSERT_TRUE(rt.block_on((*s)->store(chunk_of(1, 4))));
    EXPECT_TRUE(bit_equal(rt.block_on((*s)->fetch(key_of(1), 1, 0))->payload, payload_of(4, 1.0f)));
  }
}

TEST(LocalTiered, HealthCheckRequiresAnExistingDiskTierDirectory) {
  const fs::path dir = fs::temp_directory_path() / ("sabrel_tier_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path file = dir / "a_file";
  std::ofstream(file) << "x";
  struct Case {
    std::optional<std::string> path;
    bool healthy;
  } cases[] = {{std::nullopt, true},
               {dir.string(), true},
               {(dir / "missing").string(), false},
               {file.string(), false},
               {"", false}};
  for (const Case& c : cases) {
    LocalTieredConfig cfg = config(4, 4);
    cfg.disk_path = c.path;
    Store s(cfg);
    auto report = s.rt.block_on(s.store->health_check());
    if (c.healthy) {
      EXPECT_EQ(report, std::nullopt) << c.path.value_or("none");
    } else {
      EXPECT_EQ(report, "disk tier configured at " + *c.path + " but unavailable");
    }
    // The store keeps nothing on disk: storing leaves the directory as it was.
    ASSERT_TRUE(s.put(chunk_of(1, 4)));
  }
  size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++files;
  EXPECT_EQ(files, 1u);
  fs::remove_all(dir);
}

TEST(LocalTiered, APoisonedLockIsReportedNotTrusted) {
  Store s(config(4, 64));
  ASSERT_TRUE(s.put(chunk_of(1, 4)));
  s.store->poison_for_testing();
  const std::string poisoned = "connector backend error: connector mutex poisoned";
  EXPECT_EQ(s.put(chunk_of(2, 4)).error().to_string(), poisoned);
  EXPECT_EQ(s.get(1).error().to_string(), poisoned);
  EXPECT_EQ(s.rt.block_on(s.store->lookup_batch(std::vector<KvChunkKey>{key_of(1)})).error().to_string(), poisoned);
  EXPECT_EQ(s.rt.block_on(s.store->pin(key_of(1))).error().to_string(), poisoned);
  EXPECT_TRUE(std::holds_alternative<location::Miss>(s.rt.block_on(s.store->load(key_of(1)))));
  s.store->load_blocking(key_of(1), 0);
  EXPECT_EQ(s.rt.block_on(s.store->health_check()), std::nullopt);
}

// Threads storing and reading their own chunks through one shared store:
// every read gives back exactly what its thread stored.
TEST(LocalTiered, ConcurrentStoresAndFetchesStayExact) {
  std::shared_ptr<LocalTiered> store = std::move(*LocalTiered::create(config(8, 1 << 20, 4)));
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      ConnectorRuntime rt;
      for (uint64_t i = 0; i < 50; ++i) {
        const uint64_t hash = 1000 * uint64_t(t) + i;
        if (!rt.block_on(store->store(chunk_of(hash, 4, uint8_t(i % 2))))) ++wrong;
        auto f = rt.block_on(store->fetch(key_of(hash), uint32_t(i % 2), 0));
        if (!f || !bit_equal(f->payload, payload_of(4, float(hash)))) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(store->entry_count(), 200u);
}

}  // namespace
