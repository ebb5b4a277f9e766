// The engine's external KV store: the bridge built at load, and prompts
// whose KV chunks one engine stored served to another engine from the store.
#include "sabrel-engine/kv/engine_connector.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "sabrel-engine/engine.h"
#include "sabrel-engine/tests/engine_packages.h"
#include "sabrel-kv/local_tiered.h"

namespace sabrel::engine {
namespace {

using testing::fixture_package;
using testing::greedy_request;
using testing::load_package;
using testing::reference;
using testing::token_list;

// The namespace is the last real path component; trailing slashes and "." are skipped. When no
// name remains, as with root, an empty path, "." or a path ending in "..", the result is
// "sabrel-model". A byte that is not UTF-8 is replaced by a three-byte sequence, and the rest of
// the component is kept.
TEST(ConnectorNamespace, FinalComponentOfTheModelDirectory) {
  struct Case {
    const char* dir;
    const char* ns;
  } cases[] = {
      {"/models/small-chat", "small-chat"},
      {"/models/small-chat/", "small-chat"},
      {"models/small-chat/.", "small-chat"},
      {"small-chat", "small-chat"},
      {"/", "sabrel-model"},
      {"", "sabrel-model"},
      {".", "sabrel-model"},
      {"models/..", "sabrel-model"},
      {"/models/\xff-chat", "\xef\xbf\xbd-chat"},
  };
  // The directory is streamed after the assertion, so a failure names the input that caused it.
  for (const Case& c : cases) EXPECT_EQ(connector_namespace_of(c.dir), c.ns) << c.dir;
}

// Only num_layers is set; every other field of the layout keeps its default.
PresentKvLayout layout_of(size_t layers) {
  PresentKvLayout l;
  l.num_layers = layers;
  return l;
}

// With no connector configured, the bridge is disabled: the configured namespace is ignored, the
// chunk size is 256 and the chunk class is 1.
TEST(BuildConnectorBridge, SettingsFromTheConfiguration) {
  EngineConfig none;
  none.connector_namespace = "ignored";
  const ConnectorBridge disabled = *build_connector_bridge(none, "/models/small-chat", layout_of(2));
  EXPECT_FALSE(disabled.enabled());
  EXPECT_EQ(disabled.chunk_size(), 256u);
  EXPECT_EQ(disabled.chunk_class(), 1);

  EngineConfig store;
  store.connector = LocalTieredConfig{};
  // Zero chunk tokens falls back to 256 and a negative cost per token becomes 0.0, while chunk
  // class 0 is kept as given.
  store.connector_chunk_tokens = 0;
  store.connector_cost_per_token = -1.0;
  store.connector_chunk_class = 0;
  struct Case {
    const char* what;
    std::optional<std::string> ns;
    std::optional<PresentKvLayout> layout;
    std::string want_ns;
    uint64_t want_layers;
  } cases[] = {
      {"namespace from the directory", std::nullopt, layout_of(2), "small-chat", 2},
      {"configured namespace", "shared", layout_of(2), "shared", 2},
      {"no present KV", std::nullopt, std::nullopt, "small-chat", 1},
      {"a layout without layers", std::nullopt, layout_of(0), "small-chat", 1},
  };
  for (const Case& c : cases) {
    EngineConfig config = store;
    config.connector_namespace = c.ns;
    auto bridge = build_connector_bridge(config, "/models/small-chat", c.layout);
    ASSERT_TRUE(bridge) << c.what;
    EXPECT_TRUE(bridge->enabled()) << c.what;
    EXPECT_EQ(bridge->namespace_name(), c.want_ns) << c.what;
    EXPECT_EQ(bridge->layer_count(), c.want_layers) << c.what;
    EXPECT_EQ(bridge->chunk_size(), 256u) << c.what;
    EXPECT_EQ(bridge->cost_per_token(), 0.0) << c.what;
    EXPECT_EQ(bridge->model_tag(), 0u) << c.what;
    EXPECT_EQ(bridge->chunk_class(), 0) << c.what;
  }

  // Both CacheGen and Zstd compression are refused when the bridge is built, and an engine load
  // with the same configuration fails with the identical error text.
  for (auto [compression, name] : {std::pair{KvCompression::CacheGen, "CacheGen"}, {KvCompression::Zstd, "Zstd"}}) {
    EngineConfig refused = store;
    refused.connector->compression = compression;
    auto bridge = build_connector_bridge(refused, "/m", std::nullopt);
    ASSERT_FALSE(bridge);
    EXPECT_EQ(bridge.error().to_string(), std::string("operation not supported by this connector: ") + name +
                                              " compression");
    // The load stops with the same error.
    auto engine = Engine::load_with_session_config(fixture_package("engine_yaml"), refused,
                                                   ort::SessionConfig::make_default());
    ASSERT_FALSE(engine);
    EXPECT_EQ(engine.error().to_string(), bridge.error().to_string());
  }
}

// ORT decode backend plus a local tiered store without compression, with the chunk size under
// test.
EngineConfig with_store(uint64_t chunk_tokens) {
  EngineConfig config;
  config.decode_backend = EngineDecodeBackend::Ort;
  config.connector = LocalTieredConfig{std::nullopt, 1 << 30, 4, 256, 1 << 16, 0, 1.0, KvCompression::None};
  config.connector_chunk_tokens = chunk_tokens;
  return config;
}

// Loads the fixture package with the given store shared in, so two engines can read and write the
// same chunks. The process aborts if the load fails, because the callers cannot go on without an
// engine; the EXPECT first records the error.
Engine load_sharing(std::shared_ptr<kv::KvConnector> store, EngineConfig config) {
  auto engine = Engine::load_with_session_config(fixture_package("engine_yaml"), std::move(config),
                                                 ort::SessionConfig::make_default(), std::move(store));
  EXPECT_TRUE(engine) << engine.error().to_string();
  if (!engine) std::abort();
  return std::move(*engine);
}

// Twelve greedy tokens; a failure is recorded and returns an empty vector, so any comparison that
// follows fails rather than crashing.
std::vector<TokenId> generate(Engine& engine, const std::vector<TokenId>& prompt) {
  auto out = engine.generate(greedy_request(prompt, 12));
  EXPECT_TRUE(out) << out.error().to_string();
  return out ? out->tokens : std::vector<TokenId>{};
}

// A store in front of another that hands out its chunks with every value
// zeroed: a wrong KV that is well formed.
class ZeroingStore final : public kv::KvConnector {
 public:
  explicit ZeroingStore(std::shared_ptr<kv::KvConnector> inner) : inner_(std::move(inner)) {}
  kv::ConnectorFuture<kv::ChunkLocation> load(const kv::KvChunkKey& k) override { return inner_->load(k); }
  kv::ConnectorFuture<kv::ConnectorResult<std::vector<kv::ChunkLocation>>> lookup_batch(
      std::span<const kv::KvChunkKey> keys) override {
    return inner_->lookup_batch(keys);
  }
  kv::ConnectorFuture<kv::ConnectorResult<void>> store(kv::KvChunk c) override { return inner_->store(std::move(c)); }
  // Blocks on the inner fetch with a runtime of its own, zeroes every key and value float in each
  // layer, and returns an already-ready future. Errors from the inner store pass through
  // unchanged.
  kv::ConnectorFuture<kv::ConnectorResult<kv::FetchedChunk>> fetch(const kv::KvChunkKey& k, uint32_t p,
                                                                   uint32_t h) override {
    kv::ConnectorRuntime rt;
    auto fetched = rt.block_on(inner_->fetch(k, p, h));
    if (fetched)
      for (auto& layer : fetched->payload.layers) {
        std::fill(layer.key.begin(), layer.key.end(), 0.0f);
        std::fill(layer.value.begin(), layer.value.end(), 0.0f);
      }
    return kv::ConnectorFuture<kv::ConnectorResult<kv::FetchedChunk>>::ready(std::move(fetched));
  }
  void load_blocking(const kv::KvChunkKey& k, uint32_t p) override { inner_->load_blocking(k, p); }
  kv::ConnectorFuture<kv::ConnectorResult<void>> pin(const kv::KvChunkKey& k) override { return inner_->pin(k); }
  kv::ConnectorFuture<kv::ConnectorResult<void>> unpin(const kv::KvChunkKey& k) override { return inner_->unpin(k); }
  kv::ConnectorFuture<kv::ConnectorResult<void>> evict(const kv::KvChunkKey& k) override { return inner_->evict(k); }
  kv::ConnectorFuture<std::optional<std::string>> health_check() override { return inner_->health_check(); }
  kv::ConnectorCapabilities capabilities() const override { return inner_->capabilities(); }

 private:
  std::shared_ptr<kv::KvConnector> inner_;
};

TEST(EngineConnector, ASecondEngineIsServedFromTheStoreWithTheSameGreedyOutput) {
  const json::JsonValue expected = reference("engine_yaml");
  const auto& cases = expected.as_object().find("cases")->as_array();
  const std::vector<TokenId> prompt = token_list(*cases[3].as_object().find("prompt"));
  const std::vector<TokenId> reference_greedy = token_list(*cases[3].as_object().find("greedy"));
  // The prompt has 9 tokens, and the table below depends on that count.
  ASSERT_EQ(prompt.size(), 9u);

  Engine plain = load_package("engine_yaml");
  const std::vector<TokenId> recomputed = generate(plain, prompt);
  ASSERT_FALSE(recomputed.empty());
  ASSERT_TRUE(std::equal(recomputed.begin(), recomputed.end(), reference_greedy.begin()));

  struct Case {
    uint64_t chunk_tokens;
    uint64_t loaded;  // the last prompt token is always computed
  } table[] = {{1, 8}, {4, 8}, {8, 8}, {9, 0}, {16, 0}};
  for (const Case& c : table) {
    Engine writer = load_package("engine_yaml", with_store(c.chunk_tokens));
    EXPECT_EQ(generate(writer, prompt), recomputed) << c.chunk_tokens;
    // The writer finds nothing in its new store, computes the prompt and stores its chunks.
    EXPECT_EQ(writer.connector_bridge().stats().loaded_tokens, 0u);
    EXPECT_GT(writer.connector_bridge().stats().stored_chunks, 0u) << c.chunk_tokens;

    // The reader is a separate engine sharing only the writer's store, so any reuse must come
    // through the connector.
    Engine reader = load_sharing(writer.connector_bridge().connector(), with_store(c.chunk_tokens));
    auto out = reader.generate(greedy_request(prompt, 12));
    ASSERT_TRUE(out) << out.error().to_string();
    EXPECT_EQ(out->tokens, recomputed) << c.chunk_tokens;
    EXPECT_EQ(reader.connector_bridge().stats().loaded_tokens, c.loaded) << c.chunk_tokens;
    // The tokens the engine reports as reused match what the bridge loaded.
    EXPECT_EQ(out->reused_prefix_tokens, c.loaded) << c.chunk_tokens;

    // Once the reader finished the prompt itself, it reuses by its own
    // record and only probes the store.
    auto again = reader.generate(greedy_request(prompt, 12));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->tokens, recomputed);
    // Stats read after the second request show 0 loaded tokens, even though the first request
    // loaded some.
    EXPECT_EQ(reader.connector_bridge().stats().loaded_tokens, 0u);
  }
}

TEST(EngineConnector, PromptsSharingOnlyTheirFirstChunkLoadOnlyThat) {
  const std::vector<TokenId> first = {259, 264, 270, 261, 262, 263, 265, 259, 266};
  std::vector<TokenId> second = first;
  // Changing index 5 leaves chunk 0 (tokens 0 to 3) the same but gives chunk 1 (tokens 4 to 7)
  // another prefix hash.
  second[5] = 268;
  Engine plain = load_package("engine_yaml");
  const std::vector<TokenId> recomputed = generate(plain, second);

  Engine writer = load_package("engine_yaml", with_store(4));
  generate(writer, first);
  Engine reader = load_sharing(writer.connector_bridge().connector(), with_store(4));
  EXPECT_EQ(generate(reader, second), recomputed);
  // Only the shared first chunk of 4 tokens is loaded, and the stats count 2 lookups for this
  // prompt.
  EXPECT_EQ(reader.connector_bridge().stats().loaded_tokens, 4u);
  EXPECT_EQ(reader.connector_bridge().stats().lookups, 2u);
}

// The output above is equal because the loaded KV is right, not because it
// is ignored: the same chunks zeroed give another continuation.
TEST(EngineConnector, LoadedKvDecidesTheOutput) {
  const json::JsonValue expected = reference("engine_yaml");
  const std::vector<TokenId> prompt = token_list(*expected.as_object().find("cases")->as_array()[3].as_object().find("prompt"));
  Engine writer = load_package("engine_yaml", with_store(4));
  // The writer computes everything, so its own output is the reference.
  const std::vector<TokenId> recomputed = generate(writer, prompt);
  auto zeroing = std::make_shared<ZeroingStore>(writer.connector_bridge().connector());
  Engine reader = load_sharing(zeroing, with_store(4));
  EXPECT_NE(generate(reader, prompt), recomputed);
  // All 8 tokens were loaded, so the different output comes only from the zeroed values.
  EXPECT_EQ(reader.connector_bridge().stats().loaded_tokens, 8u);
}

// Chunks of a model with another KV geometry under the same namespace and
// layer count are never loaded as this model's KV.
TEST(EngineConnector, ChunksOfAnotherGeometryAreNotLoaded) {
  const std::vector<TokenId> prompt = {259, 264, 270, 261, 262, 263, 265, 259, 266};
  // The store is created directly from the test configuration, so chunks can be written into it
  // without an engine.
  auto store = std::shared_ptr<kv::LocalTiered>(std::move(*kv::LocalTiered::create(*with_store(4).connector)));
  Engine plain = load_package("engine_yaml");
  const std::vector<TokenId> recomputed = generate(plain, prompt);
  Engine reader = load_sharing(store, with_store(4));
  const ConnectorBridge& bridge = reader.connector_bridge();
  // Store the prompt's chunks as if another model (one head of twice the width) had.
  auto spans = kv::chunk_keys(prompt, 4);
  const PresentKvLayout& layout = *reader.present_kv_layout();
  kv::ConnectorRuntime rt;
  for (size_t i = 0; i < 2; ++i) {
    kv::KvPayload p{{}, 4, layout.num_layers, 1, layout.num_kv_heads * layout.head_dim};
    // Each layer holds key and value buffers of 4 tokens times the payload's head_dim, all set to
    // 0.5.
    p.layers.assign(layout.num_layers, {std::vector<float>(4 * p.head_dim, 0.5f), std::vector<float>(4 * p.head_dim, 0.5f)});
    // The key reuses the reader's namespace, its layer count and the prompt's prefix hash, so only
    // the payload geometry differs from what the reader would look up.
    kv::KvChunkKey key{bridge.namespace_name(), 0, bridge.layer_count(), (*spans)[i].prefix_hash, uint32_t(i), 4};
    ASSERT_TRUE(rt.block_on(store->store(kv::KvChunk{key, std::move(p), 1})));
  }
  auto out = reader.generate(greedy_request(prompt, 12));
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_EQ(out->tokens, recomputed);
  // Nothing was reused and the output equals full recomputation, so the wrongly shaped chunks were
  // skipped rather than loaded.
  EXPECT_EQ(out->reused_prefix_tokens, 0u);
}

}  // namespace
}  // namespace sabrel::engine
