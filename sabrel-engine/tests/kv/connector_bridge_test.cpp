/*
 * Tests ConnectorBridge, which connects the engine to an external KV connector. store_chunks
 * writes each full chunk of exported KV under a key built from the namespace and the tokens.
 * extend_prefix looks up a prompt's chunk keys in one batch and fetches consecutive usable chunks
 * within a token budget and a cost bound. probe_prefix answers the same question without fetching.
 * The tests run against both a real LocalTiered store and a ScriptedConnector that returns set
 * answers and counts calls. kv_value encodes every coordinate into the data, so a payload compares
 * equal only when the rows are in the right place.
 */
#include "sabrel-engine/kv/connector_bridge.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <numeric>
#include <set>

#include "lib/base/log.h"
#include "sabrel-kv/local_tiered.h"

namespace sabrel::engine {
namespace {

using kv::ChunkLocation;
namespace location = kv::location;

constexpr size_t kHeads = 2;
constexpr size_t kDim = 3;
constexpr size_t kLayers = 2;

// These names follow the present.N and past.N pattern for the kLayers layers the bridges are
// created with.
PresentKvLayout layout() {
  PresentKvLayout l;
  for (size_t i = 0; i < kLayers; ++i) {
    l.geometry.push_back({kHeads, kDim});
    const std::string n = std::to_string(i);
    l.layers.push_back({"present." + n + ".key", "present." + n + ".value", "past." + n + ".key", "past." + n + ".value"});
  }
  l.num_layers = kLayers;
  l.num_kv_heads = kHeads;
  l.head_dim = kDim;
  l.page_size = 16;
  return l;
}

// The value a runner holds for (layer, key or value, head, position, dim):
// distinct everywhere, so a misplaced row shows.
float kv_value(size_t layer, bool value, size_t head, size_t pos, size_t dim) {
  // For example, layer 1, value, head 1, position 3, dim 2 gives 100000 + 50000 + 10000 + 30 + 2 =
  // 160032.
  return float(layer * 100000 + (value ? 50000 : 0) + head * 10000 + pos * 10 + dim);
}

// Exported KV of `n` positions laid out [1, heads, n, head_dim].
std::vector<ExportedKvLayer> exported(size_t n) {
  std::vector<ExportedKvLayer> out;
  for (size_t l = 0; l < kLayers; ++l) {
    ExportedKvLayer e;
    const ort::Shape dims{1, int64_t(kHeads), int64_t(n), int64_t(kDim)};
    e.key_dims = dims;
    e.value_dims = dims;
    for (size_t h = 0; h < kHeads; ++h)
      for (size_t p = 0; p < n; ++p)
        for (size_t d = 0; d < kDim; ++d) {
          e.key.push_back(kv_value(l, false, h, p, d));
          e.value.push_back(kv_value(l, true, h, p, d));
        }
    out.push_back(std::move(e));
  }
  return out;
}

// The payload a chunk of positions [start, start + n) must carry.
kv::KvPayload expected_payload(size_t start, size_t n) {
  kv::KvPayload p{{}, n, kLayers, kHeads, kDim};
  for (size_t l = 0; l < kLayers; ++l) {
    kv::KvLayerPayload layer;
    for (size_t h = 0; h < kHeads; ++h)
      for (size_t t = 0; t < n; ++t)
        for (size_t d = 0; d < kDim; ++d) {
          layer.key.push_back(kv_value(l, false, h, start + t, d));
          layer.value.push_back(kv_value(l, true, h, start + t, d));
        }
    p.layers.push_back(std::move(layer));
  }
  return p;
}

// The default first value of 1 gives token ids 1..n, all different, so chunk keys differ from
// chunk to chunk.
std::vector<TokenId> tokens(size_t n, TokenId first = 1) {
  std::vector<TokenId> t(n);
  std::iota(t.begin(), t.end(), first);
  return t;
}

// A connector whose answers the test scripts; it counts what it is asked.
class ScriptedConnector final : public kv::KvConnector {
 public:
  // Any chunk index not in the map gets a Miss.
  std::map<uint32_t, ChunkLocation> located;  // by chunk index; others miss
  // This overrides the fetched payload's length so a test can hand back a chunk of the wrong size.
  std::map<uint32_t, uint64_t> payload_tokens;  // fetched payload's token count, when not the key's
  bool fail_lookup = false;
  bool fail_store = false;
  std::set<uint32_t> fail_fetch;  // chunk indices whose fetch reports NotFound
  // lookups counts lookup_batch calls, not keys. fetches and stores count calls whether or not
  // they fail.
  int lookups = 0, fetches = 0, stores = 0;
  std::vector<uint32_t> promotions;

  kv::ConnectorFuture<ChunkLocation> load(const kv::KvChunkKey&) override {
    return kv::ConnectorFuture<ChunkLocation>::ready(location::Miss{});
  }
  // When lookup is not set to fail, this returns one location per key, in key order.
  kv::ConnectorFuture<kv::ConnectorResult<std::vector<ChunkLocation>>> lookup_batch(
      std::span<const kv::KvChunkKey> keys) override {
    ++lookups;
    using R = kv::ConnectorResult<std::vector<ChunkLocation>>;
    if (fail_lookup) return kv::ConnectorFuture<R>::ready(std::unexpected(kv::ConnectorError::backend("offline")));
    std::vector<ChunkLocation> out;
    for (const auto& k : keys) out.push_back(located.contains(k.chunk_index) ? located[k.chunk_index] : location::Miss{});
    return kv::ConnectorFuture<R>::ready(std::move(out));
  }
  kv::ConnectorFuture<kv::ConnectorResult<void>> store(kv::KvChunk) override {
    ++stores;
    if (fail_store)
      return kv::ConnectorFuture<kv::ConnectorResult<void>>::ready(std::unexpected(kv::ConnectorError::backend("full")));
    return kv::ConnectorFuture<kv::ConnectorResult<void>>::ready({});
  }
  // Each fetch records its promotion argument. The payload it builds starts at chunk_index ×
  // num_tokens, which assumes equal-sized chunks from position 0, as the bridge's keys have.
  kv::ConnectorFuture<kv::ConnectorResult<kv::FetchedChunk>> fetch(const kv::KvChunkKey& key, uint32_t promotion,
                                                                   uint32_t) override {
    ++fetches;
    promotions.push_back(promotion);
    if (fail_fetch.contains(key.chunk_index))
      return kv::ConnectorFuture<kv::ConnectorResult<kv::FetchedChunk>>::ready(
          std::unexpected(kv::ConnectorError::not_found()));
    const uint64_t n = payload_tokens.contains(key.chunk_index) ? payload_tokens[key.chunk_index] : key.num_tokens;
    return kv::ConnectorFuture<kv::ConnectorResult<kv::FetchedChunk>>::ready(
        kv::FetchedChunk{key, {}, expected_payload(key.chunk_index * key.num_tokens, n), {}});
  }
  // The remaining operations succeed at once and record nothing.
  void load_blocking(const kv::KvChunkKey&, uint32_t) override {}
  kv::ConnectorFuture<kv::ConnectorResult<void>> pin(const kv::KvChunkKey&) override { return done(); }
  kv::ConnectorFuture<kv::ConnectorResult<void>> unpin(const kv::KvChunkKey&) override { return done(); }
  kv::ConnectorFuture<kv::ConnectorResult<void>> evict(const kv::KvChunkKey&) override { return done(); }
  kv::ConnectorFuture<std::optional<std::string>> health_check() override {
    return kv::ConnectorFuture<std::optional<std::string>>::ready(std::nullopt);
  }
  kv::ConnectorCapabilities capabilities() const override { return {}; }

 private:
  static kv::ConnectorFuture<kv::ConnectorResult<void>> done() {
    return kv::ConnectorFuture<kv::ConnectorResult<void>>::ready({});
  }
};

// The bridge is created with namespace "small-chat", model tag 0, kLayers layers and chunk class
// 1. With the default cost of 0, only Hot chunks are usable.
ConnectorBridge bridge_over(std::shared_ptr<kv::KvConnector> c, uint64_t chunk = 256, double cost = 0.0) {
  auto b = ConnectorBridge::create(std::move(c), "small-chat", chunk, 0, cost, kLayers, 1);
  EXPECT_TRUE(b);
  return std::move(*b);
}

// page_tokens is 16, so each 256-token chunk spans 16 pages. hot_pages limits how many stay hot.
std::shared_ptr<kv::LocalTiered> tiered(uint64_t hot_pages = 64) {
  kv::LocalTieredConfig c;
  c.page_tokens = 16;
  c.hot_pages = hot_pages;
  c.max_pages = 1 << 20;
  c.spilled_page_cost = 1.0;
  return std::shared_ptr<kv::LocalTiered>(std::move(*kv::LocalTiered::create(c)));
}

// A chunk size of 0 becomes 1, and a negative or NaN cost becomes 0, while valid values are kept.
// The create arguments after the cost are the layer count (3) and the chunk class (0). Stats start
// at zero.
TEST(ConnectorBridge, ConstructionNormalisesItsSettings) {
  struct Case {
    uint64_t chunk;
    double cost;
    uint64_t want_chunk;
    double want_cost;
  } cases[] = {{0, 0.05, 1, 0.05}, {256, -1.0, 256, 0.0}, {4, std::nan(""), 4, 0.0}, {4, 0.0, 4, 0.0}};
  for (const Case& c : cases) {
    auto b = ConnectorBridge::create(std::make_shared<kv::NullConnector>(), "ns", c.chunk, 7, c.cost, 3, 0);
    ASSERT_TRUE(b);
    EXPECT_TRUE(b->enabled());
    EXPECT_EQ(b->chunk_size(), c.want_chunk);
    EXPECT_EQ(b->cost_per_token(), c.want_cost);
    EXPECT_EQ(b->model_tag(), 7u);
    EXPECT_EQ(b->layer_count(), 3u);
    EXPECT_EQ(b->chunk_class(), 0);
    EXPECT_EQ(b->stats(), ConnectorStats{});
  }
  // A disabled bridge still reports a chunk size of 256 and class 1.
  const ConnectorBridge off = ConnectorBridge::disabled();
  EXPECT_FALSE(off.enabled());
  EXPECT_EQ(off.chunk_size(), 256u);
  EXPECT_EQ(off.chunk_class(), 1);
}

// Every entry point of a disabled bridge returns empty results and leaves the stats at zero.
TEST(ConnectorBridge, ADisabledBridgeDoesNothing) {
  ConnectorBridge off = ConnectorBridge::disabled();
  const auto t = tokens(600);
  off.store_chunks(t, 600, 600, exported(600), layout());
  const PrefixExtension e = off.extend_prefix(t, 600, 0, 599, 1, 0);
  EXPECT_TRUE(e.chunks.empty());
  EXPECT_EQ(e.token_count, 0u);
  EXPECT_EQ(off.probe_prefix(t, 600, 0), std::make_pair(uint64_t(0), uint64_t(0)));
  EXPECT_EQ(off.stats(), ConnectorStats{});
}

// Stored chunks come back through a real store exactly as the runner held
// their positions, and only full chunks are stored.
TEST(ConnectorBridge, StoresFullChunksAndLoadsThemBackExactly) {
  auto store = tiered();
  ConnectorBridge bridge = bridge_over(store);
  const auto t = tokens(600);
  // 255 processed positions do not make a full 256-token chunk, so nothing is stored.
  bridge.store_chunks(t, 600, 255, exported(600), layout());
  EXPECT_EQ(store->entry_count(), 0u);
  // 600 processed positions give two full chunks, 0..255 and 256..511. The last 88 positions are
  // not stored.
  bridge.store_chunks(t, 600, 600, exported(600), layout());
  EXPECT_EQ(bridge.stats().stored_chunks, 2u);
  EXPECT_EQ(store->entry_count(), 2u);

  // A second engine's bridge over the same store (cost bound 0: hot chunks only).
  ConnectorBridge reader = bridge_over(store);
  // The budget of 599 allows chunks ending at 256 and 512. The fifth argument, 1, reaches fetch as
  // the promotion value.
  const PrefixExtension e = reader.extend_prefix(t, 600, 0, 599, 1, 0);
  ASSERT_EQ(e.chunks.size(), 2u);
  EXPECT_EQ(e.chunk_count, 2u);
  EXPECT_EQ(e.token_count, 512u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(e.chunks[i].chunk_start, 256 * i);
    EXPECT_EQ(e.chunks[i].num_tokens, 256u);
    EXPECT_EQ(e.chunks[i].payload, expected_payload(256 * i, 256)) << "chunk " << i;
  }
  EXPECT_EQ(reader.stats(), (ConnectorStats{2, 2, 512, 512, 0}));

  // Another prompt that agrees on the first chunk only.
  auto other = t;
  // Changing token 300 alters chunk 1's key, so only chunk 0 still matches.
  other[300] = 9999;
  EXPECT_EQ(reader.extend_prefix(other, 600, 0, 599, 1, 0).token_count, 256u);
  // Another namespace finds nothing.
  auto stranger = ConnectorBridge::create(store, "other-model", 256, 0, 0.0, kLayers, 1);
  EXPECT_EQ(stranger->extend_prefix(t, 600, 0, 599, 1, 0).token_count, 0u);
  EXPECT_EQ(stranger->probe_prefix(t, 600, 0), std::make_pair(uint64_t(0), uint64_t(0)));
}

TEST(ConnectorBridge, ExtensionStopsAtTheFirstUnusableChunk) {
  const auto t = tokens(1024);
  const ChunkLocation hot = location::Hot{{}};
  const ChunkLocation spilled = location::Spilled{3.0, 0};
  struct Case {
    const char* what;
    std::map<uint32_t, ChunkLocation> located;
    double cost;
    uint64_t budget;
    uint64_t reused;
    uint64_t want_tokens;
    int want_lookups;  // lookup_batch calls
  } cases[] = {
      {"chunks 0 and 2 but not 1", {{0, hot}, {2, hot}}, 0.0, 1023, 0, 256, 1},
      {"all stored, budget 511", {{0, hot}, {1, hot}, {2, hot}, {3, hot}}, 0.0, 511, 0, 256, 1},
      {"all stored, budget 1023 leaves the last", {{0, hot}, {1, hot}, {2, hot}, {3, hot}}, 0.0, 1023, 0, 768, 1},
      {"spilled refused at cost bound 0", {{0, spilled}}, 0.0, 1023, 0, 0, 1},
      {"spilled just too costly", {{0, spilled}}, 2.99 / 256, 1023, 0, 0, 1},
      {"spilled accepted at 3/256", {{0, spilled}, {1, hot}}, 3.0 / 256, 1023, 0, 512, 1},
      {"cold and elsewhere by cost", {{0, location::Cold{1.0}}, {1, location::Elsewhere{"peer", 100.0}}}, 0.01, 1023,
       0, 256, 1},
      {"reused 100 is not a chunk boundary", {{0, hot}}, 0.0, 1023, 100, 0, 0},
      {"reused covers the prompt", {{0, hot}}, 0.0, 1023, 1024, 0, 0},
      {"extends after a reused chunk", {{1, hot}, {2, hot}}, 0.0, 1023, 256, 512, 1},
  };
  for (const Case& c : cases) {
    auto scripted = std::make_shared<ScriptedConnector>();
    scripted->located = c.located;
    ConnectorBridge bridge = bridge_over(scripted, 256, c.cost);
    // The extension starts at reused and stops at the first chunk that misses, costs too much or
    // overruns the budget, so chunk 2 is never used without chunk 1.
    const PrefixExtension e = bridge.extend_prefix(t, 1024, c.reused, c.budget, 1, 0);
    EXPECT_EQ(e.token_count, c.want_tokens) << c.what;
    EXPECT_EQ(e.chunk_count * 256, c.want_tokens) << c.what;
    EXPECT_EQ(scripted->lookups, c.want_lookups) << c.what;
    for (size_t i = 0; i < e.chunks.size(); ++i) {
      EXPECT_EQ(e.chunks[i].chunk_start, c.reused + 256 * i) << c.what;
      EXPECT_EQ(e.chunks[i].payload, expected_payload(c.reused + 256 * i, 256)) << c.what;
    }
    for (uint32_t p : scripted->promotions) {
      EXPECT_EQ(p, 1u) << c.what;
    }

    // The probe agrees on what could be used, without a budget and without fetching.
    auto probe_connector = std::make_shared<ScriptedConnector>();
    probe_connector->located = c.located;
    ConnectorBridge prober = bridge_over(probe_connector, 256, c.cost);
    // The probe returns the number of usable chunks and the tokens they would load. It is not
    // limited by the budget, so at a budget of 1023 it can only meet or exceed the extension.
    const auto [hits, would] = prober.probe_prefix(t, 1024, c.reused);
    EXPECT_EQ(probe_connector->fetches, 0) << c.what;
    EXPECT_EQ(hits * 256, would) << c.what;
    if (c.budget == 1023) {
      EXPECT_GE(would, c.want_tokens) << c.what;
    }
  }
}

TEST(ConnectorBridge, FailuresAreLoggedAndDegradeGracefully) {
  // Captured records build up across the blocks below, so later counts include messages logged by
  // earlier blocks.
  base::log::CaptureLog log;
  const auto t = tokens(1024);
  {
    auto scripted = std::make_shared<ScriptedConnector>();
    scripted->located = {{0, location::Hot{{}}}, {1, location::Hot{{}}}};
    // Chunk 1's fetched payload holds 255 tokens instead of 256, so the bridge stops after chunk
    // 0.
    scripted->payload_tokens = {{1, 255}};
    ConnectorBridge bridge = bridge_over(scripted);
    const PrefixExtension e = bridge.extend_prefix(t, 1024, 0, 1023, 1, 0);
    EXPECT_EQ(e.token_count, 256u);
    EXPECT_EQ(log.matching("KV connector fetch returned mismatched payload; ending prefix extension").size(), 1u);
  }
  {
    auto scripted = std::make_shared<ScriptedConnector>();
    // Both calls fail at lookup. extend_prefix logs "not extending prefix" and probe_prefix logs
    // "recomputing prefix".
    scripted->fail_lookup = true;
    ConnectorBridge bridge = bridge_over(scripted);
    EXPECT_EQ(bridge.extend_prefix(t, 1024, 0, 1023, 1, 0).token_count, 0u);
    EXPECT_EQ(bridge.probe_prefix(t, 1024, 0), std::make_pair(uint64_t(0), uint64_t(0)));
    // The keys still count as looked up; nothing counts as a hit.
    EXPECT_EQ(bridge.stats(), (ConnectorStats{8, 0, 0, 0, 0}));
    auto failed = log.matching("KV connector lookup_batch failed; not extending prefix");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].level, base::log::Level::Debug);
    EXPECT_EQ(failed[0].target, "sabrel_engine::connector_bridge");
    EXPECT_EQ(failed[0].field("error")->value, "connector backend error: offline");
    EXPECT_EQ(log.matching("KV connector lookup_batch failed; recomputing prefix").size(), 1u);
  }
  {
    // A fetch that fails ends the extension with what was loaded.
    auto scripted = std::make_shared<ScriptedConnector>();
    scripted->located = {{0, location::Hot{{}}}, {1, location::Hot{{}}}, {2, location::Hot{{}}}};
    // Chunk 1's fetch fails, so chunk 2 is never fetched. That makes two fetches in total and
    // leaves only chunk 0 loaded.
    scripted->fail_fetch = {1};
    ConnectorBridge bridge = bridge_over(scripted);
    EXPECT_EQ(bridge.extend_prefix(t, 1024, 0, 1023, 1, 0).token_count, 256u);
    EXPECT_EQ(scripted->fetches, 2);
    auto failed = log.matching("KV connector fetch failed; ending prefix extension");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].field("error")->value, "KV not found for the requested key");
  }
  {
    // A store whose lock was left poisoned is not trusted: nothing is loaded.
    auto store = tiered();
    ConnectorBridge writer = bridge_over(store);
    writer.store_chunks(t, 1024, 1024, exported(1024), layout());
    ASSERT_EQ(store->entry_count(), 4u);
    // After poisoning, the store's lookup fails. Together with the lookup failure logged in the
    // second block, that makes two "not extending prefix" records.
    store->poison_for_testing();
    ConnectorBridge reader = bridge_over(store);
    EXPECT_EQ(reader.extend_prefix(t, 1024, 0, 1023, 1, 0).token_count, 0u);
    EXPECT_EQ(log.matching("KV connector lookup_batch failed; not extending prefix").size(), 2u);
  }
  {
    auto scripted = std::make_shared<ScriptedConnector>();
    // All four full chunks are attempted and each failure is logged, but none is counted as
    // stored.
    scripted->fail_store = true;
    ConnectorBridge bridge = bridge_over(scripted);
    bridge.store_chunks(t, 1024, 1024, exported(1024), layout());
    EXPECT_EQ(scripted->stores, 4);
    EXPECT_EQ(bridge.stats().stored_chunks, 0u);
    EXPECT_EQ(log.matching("KV connector store failed; chunk not cached externally").size(), 4u);
  }
  {
    // Exported KV shorter than the processed count: the chunks it covers are
    // stored, the one it does not is skipped with its position logged.
    auto scripted = std::make_shared<ScriptedConnector>();
    ConnectorBridge bridge = bridge_over(scripted);
    // Only 600 positions were exported against 1024 processed. Chunks at 0 and 256 fit, while
    // chunks at 512 and 768 need positions up to 767 and 1023, so extracting them fails.
    bridge.store_chunks(t, 1024, 1024, exported(600), layout());
    EXPECT_EQ(bridge.stats().stored_chunks, 2u);
    auto skipped = log.matching("KV connector extract failed; chunk not cached externally");
    ASSERT_EQ(skipped.size(), 2u);
    EXPECT_EQ(skipped[0].field("chunk_start")->value, "512");
    EXPECT_EQ(skipped[1].field("chunk_start")->value, "768");
    EXPECT_EQ(skipped[0].field("num_tokens")->value, "256");
  }
}

}  // namespace
}  // namespace sabrel::engine
