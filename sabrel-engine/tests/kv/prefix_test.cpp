#include "sabrel-engine/kv/prefix.h"

#include <gtest/gtest.h>

#include <cmath>

#include "sabrel-engine/tests/decode_fixtures.h"

namespace sabrel::engine {
namespace {

using testing::argmax_of;
using testing::fixture;
using testing::ok;
using testing::small_decoder_cases;

TEST(ExportedSequences, KeepsEachSequenceOnceWithinItsBound) {
  ExportedSequences seen(2);
  const std::vector<TokenId> a = {1, 2, 3, 4};
  seen.record(a, 3);
  seen.record(a, 3);
  seen.record(a, 0);
  EXPECT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen.longest_common_prefix(std::vector<TokenId>{1, 2, 9}), 2u);
  EXPECT_EQ(seen.longest_common_prefix(std::vector<TokenId>{1, 2, 3, 4}), 3u);
  seen.record(a, 4);
  seen.record(std::vector<TokenId>{7}, 1);  // the oldest ([1, 2, 3]) goes
  EXPECT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen.longest_common_prefix(std::vector<TokenId>{1, 2, 3, 4}), 4u);
  EXPECT_EQ(seen.longest_common_prefix(std::vector<TokenId>{7, 7}), 1u);
}

// Sessions on the general decoder step, whose KV lives in pages: what the
// engine does for every session whose state has no runner.
struct LegacyEngine {
  std::shared_ptr<const ort::OnnxSession> session = fixture("decoder_small.onnx");
  PresentKvLayout layout = *ok(PresentKvLayout::analyze(*session, 4, kv::KvCacheDtype::F32));
  kv::PagedKvCache cache = ok(kv::PagedKvCache::with_layer_configs(4, kv::KvCacheDtype::F32, layout.layer_shapes(), 64));
  kv::PrefixCache prefix{32};
  ExportedSequences exported;
  PrefixStats stats;

  // Caches of its own that never hold anything: sequences computed in full.
  ExportedSequences none;
  kv::PrefixCache empty{32};
  PrefixStats unused;

  PrefixStore store() { return PrefixStore{*session, &layout, cache, prefix, exported, stats}; }
  PrefixStore cold_store() { return PrefixStore{*session, &layout, cache, empty, none, unused}; }
  std::pair<kv::SequenceId, EngineSession> open() {
    auto state = ok(DecodeState::create(*session, nullptr, nullptr, DecodeState::kNoBudget));
    EXPECT_FALSE(state.has_runner());
    return {cache.create_sequence(), EngineSession{std::move(state), std::nullopt, {}, 0, false}};
  }
  // The token loop's greedy path on the host: logits, argmax, commit.
  std::vector<TokenId> greedy(kv::SequenceId id, EngineSession& s, size_t n, std::vector<float>* first_logits = nullptr) {
    std::vector<TokenId> out;
    for (size_t i = 0; i < n; ++i) {
      auto logits = ok(s.state.next_logits(*session, &layout, cache, id, s.tokens, s.cursor));
      if (i == 0 && first_logits) *first_logits = logits;
      out.push_back(argmax_of(logits));
      s.tokens.push_back(out.back());
    }
    return out;
  }
};

TEST(PrefixReuse, PagesOfACachedPromptAreRestoredOnTheGeneralStep) {
  const auto& c = small_decoder_cases()[2];  // a 12-token prompt with its reference
  ASSERT_EQ(c.prompt.size(), 12u);
  LegacyEngine e;
  PrefixStore store = e.store();

  auto [a, first] = e.open();
  EXPECT_EQ(*reuse_prefix(store, a, first, c.prompt), 0u);
  EXPECT_EQ(e.greedy(a, first, 6), std::vector<TokenId>(c.greedy.begin(), c.greedy.begin() + 6));
  ok(flush_pending_tokens(store, a, first));
  EXPECT_EQ(first.cursor, 18u);
  ok(export_finished_kv(store, a, first, c.prompt.size()));
  EXPECT_EQ(e.stats.cached_prefixes, 2u);  // the prompt, and the whole history

  // The same prompt: 11 tokens come from pages, the last is computed for its logits.
  auto [b, second] = e.open();
  EXPECT_EQ(*reuse_prefix(store, b, second, c.prompt), 12u);
  EXPECT_EQ(second.cursor, 11u);
  EXPECT_EQ(second.tokens, c.prompt);
  std::vector<float> logits;
  EXPECT_EQ(e.greedy(b, second, 16, &logits), c.greedy);
  ASSERT_EQ(logits.size(), c.last_logits.size());
  for (size_t i = 0; i < logits.size(); ++i) EXPECT_NEAR(logits[i], c.last_logits[i], 1e-4f);

  // A longer prompt starting with the cached history restores all of it.
  std::vector<TokenId> longer = c.prompt;
  longer.insert(longer.end(), c.greedy.begin(), c.greedy.begin() + 6);
  longer.push_back(5);
  auto [d, third] = e.open();
  EXPECT_EQ(*reuse_prefix(store, d, third, longer), 18u);
  EXPECT_EQ(third.cursor, 18u);
  auto [cold_id, cold] = e.open();
  cold.state = ok(DecodeState::create(*e.session, nullptr, nullptr, DecodeState::kNoBudget));
  PrefixStore cold_store = e.cold_store();
  EXPECT_EQ(*reuse_prefix(cold_store, cold_id, cold, longer), 0u);
  EXPECT_EQ(e.greedy(d, third, 8), e.greedy(cold_id, cold, 8));

  EXPECT_EQ(e.stats.hits, 2u);
  EXPECT_EQ(e.stats.restored_tokens, 11u + 18u);
  EXPECT_EQ(e.stats.matched_tokens, 12u + 18u);

  // A continuing session reuses nothing; its prompt is appended.
  const size_t before = second.tokens.size();
  EXPECT_EQ(*reuse_prefix(store, b, second, std::vector<TokenId>{1, 2}), second.cursor);
  EXPECT_EQ(second.tokens.size(), before + 2);

  // Every sequence released, the cached pages are held by the prefix cache alone.
  for (kv::SequenceId id : {a, b, d, cold_id}) ASSERT_TRUE(e.cache.free_sequence(id));
  EXPECT_EQ(e.cache.table().resident_in_use(), e.prefix.cached_pages());
}

// A finished request leaves its last token unfed, and its readers feed it:
// a prompt that extends the cached history computes it with the rest of the
// prompt, to the same result as without a cache, and the session's next turn
// feeds it before anything else.
TEST(PrefixReuse, AnUnfedLastTokenIsFedByItsReaders) {
  const auto& c = small_decoder_cases()[2];
  LegacyEngine e;
  PrefixStore store = e.store();
  auto [a, first] = e.open();
  ok(reuse_prefix(store, a, first, c.prompt));
  e.greedy(a, first, 6);
  EXPECT_EQ(first.cursor, 17u);
  ok(export_finished_kv(store, a, first, c.prompt.size()));
  EXPECT_EQ(e.stats.cached_prefixes, 2u);  // the prompt, and the 17 tokens whose KV is held

  std::vector<TokenId> longer = first.tokens;
  longer.push_back(5);
  auto [b, second] = e.open();
  EXPECT_EQ(*reuse_prefix(store, b, second, longer), 17u);
  EXPECT_EQ(second.cursor, 17u);
  auto [cold_id, cold] = e.open();
  PrefixStore cold_store = e.cold_store();
  ok(reuse_prefix(cold_store, cold_id, cold, longer));
  const std::vector<TokenId> reference = e.greedy(cold_id, cold, 8);
  EXPECT_EQ(e.greedy(b, second, 8), reference);

  EXPECT_EQ(*reuse_prefix(store, a, first, std::vector<TokenId>{5}), 18u);
  EXPECT_EQ(first.cursor, 18u);
  EXPECT_EQ(first.tokens, longer);
  EXPECT_EQ(e.greedy(a, first, 8), reference);
}

TEST(PrefixReuse, OneTokenPromptCachedInFullRestoresNothing) {
  LegacyEngine e;
  PrefixStore store = e.store();
  const std::vector<TokenId> prompt = {7};
  auto [a, first] = e.open();
  ok(reuse_prefix(store, a, first, prompt));
  e.greedy(a, first, 1);
  ok(flush_pending_tokens(store, a, first));
  ok(export_finished_kv(store, a, first, 1));
  auto [b, second] = e.open();
  EXPECT_EQ(*reuse_prefix(store, b, second, prompt), 1u);
  EXPECT_EQ(second.cursor, 0u);
  EXPECT_EQ(e.cache.table().sequence(b)->pages.size(), 0u);
}

}  // namespace
}  // namespace sabrel::engine
