#include "sabrel-kv/connector.h"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <thread>
#include <vector>

namespace {

using namespace sabrel::kv;
using Tokens = std::vector<uint32_t>;

std::vector<ChunkSpan> spans_of(const Tokens& tokens, uint64_t size) {
  auto spans = chunk_keys(tokens, size);
  EXPECT_TRUE(spans) << spans.error().to_string();
  return spans ? *spans : std::vector<ChunkSpan>{};
}

// Reference values computed outside this code base (Python, bytes of each
// token least significant first), so a change of byte order, basis or prime
// shows up even when both sides of a comparison would change together.
TEST(ChunkKeys, CutsTokensIntoChainedPrefixHashes) {
  const Tokens tokens{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  const std::vector<ChunkSpan> spans = spans_of(tokens, 4);
  ASSERT_EQ(spans.size(), 3u);
  EXPECT_EQ(spans[0], (ChunkSpan{{1, 2, 3, 4}, 0x84c39a079fc08121ULL, 0}));
  EXPECT_EQ(spans[1], (ChunkSpan{{5, 6, 7, 8}, 0x6489bd86fccf7badULL, 1}));
  EXPECT_EQ(spans[2], (ChunkSpan{{9, 10}, 0x5fcb211ac4b1b5ceULL, 2}));

  // The second chunk's hash covers all eight first tokens fed in one go.
  EXPECT_EQ(spans_of(Tokens(tokens.begin(), tokens.begin() + 8), 8)[0].prefix_hash, spans[1].prefix_hash);
  EXPECT_EQ(spans_of({0xdeadbeef}, 1)[0].prefix_hash, 0xa44e2de07150f42bULL);
  // Stable from one call to the next, and independent of how later tokens are cut.
  EXPECT_EQ(spans_of(tokens, 4), spans);
  EXPECT_EQ(spans_of(tokens, 10)[0].prefix_hash, spans[2].prefix_hash);
}

TEST(ChunkKeys, SequencesShareHashesExactlyAsFarAsTheyAgree) {
  const std::vector<ChunkSpan> a = spans_of({1, 2, 3, 4, 5, 6, 7, 8}, 4);
  const std::vector<ChunkSpan> last_differs = spans_of({1, 2, 3, 4, 5, 6, 7, 9}, 4);
  const std::vector<ChunkSpan> first_differs = spans_of({0, 2, 3, 4, 5, 6, 7, 8}, 4);
  // Same tokens in another order, and a token whose bytes are the same set.
  const std::vector<ChunkSpan> swapped = spans_of({2, 1, 3, 4, 5, 6, 7, 8}, 4);
  const std::vector<ChunkSpan> bytes_moved = spans_of({256, 2, 3, 4, 5, 6, 7, 8}, 4);
  EXPECT_EQ(a[0].prefix_hash, last_differs[0].prefix_hash);
  EXPECT_NE(a[1].prefix_hash, last_differs[1].prefix_hash);
  for (const auto* other : {&first_differs, &swapped, &bytes_moved}) {
    EXPECT_NE(a[0].prefix_hash, (*other)[0].prefix_hash);
    // A difference early on changes every later chunk's hash, though the chunk's own tokens agree.
    EXPECT_EQ(a[1].tokens, (*other)[1].tokens);
    EXPECT_NE(a[1].prefix_hash, (*other)[1].prefix_hash);
  }
}

TEST(ChunkKeys, EmptyListAndZeroSize) {
  EXPECT_TRUE(spans_of({}, 4).empty());
  auto zero = chunk_keys(Tokens{1, 2}, 0);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().to_string(), "chunk_size must be greater than zero");
  EXPECT_EQ(spans_of({7}, std::numeric_limits<uint64_t>::max()).size(), 1u);
}

TEST(KvPayload, ConsistencyRequiresEveryLayerAndExactListLengths) {
  auto payload = [] {
    KvPayload p;
    p.num_tokens = 2;
    p.num_layers = 2;
    p.num_kv_heads = 3;
    p.head_dim = 4;
    p.layers.assign(2, KvLayerPayload{std::vector<float>(24, 1.0f), std::vector<float>(24, 2.0f)});
    return p;
  };
  struct Case {
    const char* what;
    void (*edit)(KvPayload&);
    bool consistent;
  } cases[] = {
      {"as built", [](KvPayload&) {}, true},
      {"one layer fewer", [](KvPayload& p) { p.layers.pop_back(); }, false},
      {"one layer more", [](KvPayload& p) { p.layers.push_back(p.layers[0]); }, false},
      {"value list one short", [](KvPayload& p) { p.layers[1].value.pop_back(); }, false},
      {"key list one long", [](KvPayload& p) { p.layers[0].key.push_back(0.0f); }, false},
      {"declares more tokens", [](KvPayload& p) { p.num_tokens = 3; }, false},
      {"no layers declared, none held", [](KvPayload& p) { p.layers.clear(); p.num_layers = 0; }, true},
      // Dimensions whose product wraps 64 bits must not match a short list.
      {"wrapping product", [](KvPayload& p) { p.num_tokens = 1ULL << 62; p.num_kv_heads = 4; p.head_dim = 6; }, false},
  };
  for (const Case& c : cases) {
    KvPayload p = payload();
    c.edit(p);
    EXPECT_EQ(p.is_consistent(), c.consistent) << c.what;
  }
  EXPECT_EQ(payload().value_count(), 96u);
}

TEST(ConnectorError, DisplayTexts) {
  EXPECT_EQ(ConnectorError::not_found().to_string(), "KV not found for the requested key");
  EXPECT_EQ(ConnectorError::backend("disk full").to_string(), "connector backend error: disk full");
  EXPECT_EQ(ConnectorError::unsupported("Zstd compression").to_string(),
            "operation not supported by this connector: Zstd compression");
  // It travels up as a general error with the same text.
  base::Error general = ConnectorError::not_found();
  EXPECT_EQ(general.to_string(), "KV not found for the requested key");
}

TEST(NullConnector, FindsNothingAndKeepsNothing) {
  NullConnector null;
  ConnectorRuntime rt;
  const KvChunkKey key{"m", 0, 2, 42, 0, 4};
  const std::vector<KvChunkKey> keys(3, key);

  auto found = rt.block_on(null.lookup_batch(keys));
  ASSERT_TRUE(found);
  ASSERT_EQ(found->size(), 3u);
  for (const ChunkLocation& l : *found) EXPECT_TRUE(std::holds_alternative<location::Miss>(l));
  EXPECT_TRUE(std::holds_alternative<location::Miss>(rt.block_on(null.load(key))));

  KvChunk chunk{key, KvPayload{}, 1};
  EXPECT_TRUE(rt.block_on(null.store(chunk)));
  auto fetched = rt.block_on(null.fetch(key, 0, 0));
  ASSERT_FALSE(fetched);
  EXPECT_EQ(fetched.error().to_string(), "KV not found for the requested key");
  null.load_blocking(key, 0);
  EXPECT_TRUE(rt.block_on(null.pin(key)));
  EXPECT_TRUE(rt.block_on(null.unpin(key)));
  EXPECT_TRUE(rt.block_on(null.evict(key)));
  EXPECT_EQ(rt.block_on(null.health_check()), std::nullopt);
  EXPECT_EQ(null.capabilities(),
            (ConnectorCapabilities{{KvCompression::None}, std::numeric_limits<size_t>::max(), false, false, false}));
}

TEST(LocationCost, HotIsFreeAndMissHasNone) {
  EXPECT_EQ(location_cost(location::Hot{{1, 2}}), 0.0);
  EXPECT_EQ(location_cost(location::Spilled{3.0, 64}), 3.0);
  EXPECT_EQ(location_cost(location::Cold{1.5}), 1.5);
  EXPECT_EQ(location_cost(location::Elsewhere{"peer", 2.5}), 2.5);
  EXPECT_EQ(location_cost(location::Miss{}), std::nullopt);
}

// A result that completes on another thread: the runtime parks until woken
// instead of spinning, and returns the value the other thread produced.
TEST(ConnectorRuntime, ParksUntilAPendingResultIsWoken) {
  std::atomic<int> value{0};
  std::atomic<int> polls{0};
  std::thread producer;
  ConnectorFuture<int> pending([&](Waker& waker) -> std::optional<int> {
    ++polls;
    if (value.load() != 0) return value.load();
    if (!producer.joinable())
      producer = std::thread([&value, &waker] {
        value = 7;
        waker.wake();
      });
    return std::nullopt;
  });
  ConnectorRuntime rt;
  EXPECT_EQ(rt.block_on(std::move(pending)), 7);
  producer.join();
  EXPECT_LE(polls.load(), 3);
  EXPECT_EQ(rt.block_on(ConnectorFuture<int>::ready(3)), 3);
}

}  // namespace
