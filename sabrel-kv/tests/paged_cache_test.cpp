/*
 * Tests the paged KV cache end to end: sequences are created, tokens are appended or written at
 * positions, and whole sequences are gathered back layer by layer. Each token's rows encode its
 * number, layer and element, so held_tokens can tell which token sits in each gathered slot while
 * checking every element of every layer. Gathered layers are laid out per head as
 * [head][slot][element] over the held slot count, sink slots first and window slots after. The
 * tests follow page counts, fill counts and refcounts through the table for overwrite,
 * copy-on-write of shared pages, sliding windows with sinks, rewind, advance and pool exhaustion,
 * in F32 and the quantized dtypes.
 */
#include "sabrel-kv/paged_cache.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

using namespace sabrel::kv;

// One token of a model with the given layers: key values encode (token,
// layer, element) so that any misplaced row is visible; values are negated.
struct Token {
  // keys and values hold one flat num_kv_heads * head_dim vector per layer, and rows pairs them up
  // for the cache calls.
  std::vector<std::vector<float>> keys, values;
  std::vector<LayerRows> rows;
  Token(const std::vector<LayerShape>& layers, float token) {
    for (size_t l = 0; l < layers.size(); ++l) {
      const size_t n = layers[l].num_kv_heads * layers[l].head_dim;
      std::vector<float> k(n), v(n);
      for (size_t i = 0; i < n; ++i) {
        // Token 3, layer 1, element 2 gives key 312 and value -312. With these layers, l * 10 + i
        // stays below 13, so the hundreds always hold the token number.
        k[i] = token * 100.0f + static_cast<float>(l * 10 + i);
        v[i] = -k[i];
      }
      keys.push_back(std::move(k));
      values.push_back(std::move(v));
    }
    for (size_t l = 0; l < layers.size(); ++l) rows.push_back({keys[l], values[l]});
  }
};

// Layer 0 has 2 heads of size 2, and layer 1 has 1 head of size 3.
const std::vector<LayerShape> kLayers = {{2, 2}, {1, 3}};

PagedKvCache make_cache(uint64_t page_size, uint64_t pages, KvCacheDtype dtype = KvCacheDtype::F32) {
  auto c = PagedKvCache::with_layer_configs(page_size, dtype, kLayers, pages);
  EXPECT_TRUE(c.has_value());
  return std::move(*c);
}

// Appends tokens numbered from to to - 1 at the sequence's next positions. The ASSERT only leaves
// this helper, so a failure is recorded but the test goes on.
void append_tokens(PagedKvCache& c, SequenceId s, int from, int to) {
  for (int t = from; t < to; ++t) {
    Token tok(kLayers, static_cast<float>(t));
    auto pos = c.append(s, tok.rows);
    ASSERT_TRUE(pos.has_value()) << pos.error().to_string();
  }
}

// The held slots of a gathered sequence, as token numbers (from key element 0
// of layer 0, head 0), checking every element of every layer on the way.
std::vector<int> held_tokens(const GatheredKv& g) {
  std::vector<int> tokens;
  for (uint64_t s = 0; s < g.held; ++s) {
    // Head 0, element 0 of layer 0 is exactly token * 100, so dividing by 100 recovers the token.
    const float base = g.layers[0].key[s * g.layers[0].head_dim];
    const int token = static_cast<int>(base / 100.0f);
    const Token expect(kLayers, static_cast<float>(token));
    for (size_t l = 0; l < g.layers.size(); ++l) {
      const LayerKv& layer = g.layers[l];
      for (size_t h = 0; h < layer.num_kv_heads; ++h) {
        for (size_t i = 0; i < layer.head_dim; ++i) {
          // Each head's slots are contiguous and run g.held slots long.
          const size_t at = (h * g.held + s) * layer.head_dim + i;
          EXPECT_EQ(layer.key[at], expect.keys[l][h * layer.head_dim + i]) << "slot " << s;
          EXPECT_EQ(layer.value[at], expect.values[l][h * layer.head_dim + i]) << "slot " << s;
        }
      }
    }
    tokens.push_back(token);
  }
  return tokens;
}

std::vector<int> range(int from, int to) {
  std::vector<int> r;
  for (int i = from; i < to; ++i) r.push_back(i);
  return r;
}

// Page size 4, 9 tokens over 3 pages. After a rewind to 5, the second gather shrinks the existing
// arrays, which keeps their storage, so the key buffer keeps its address. It then holds 2 heads *
// 5 slots * 2 elements = 20 keys.
TEST(PagedKvCache, GatherIntoReusesItsArrays) {
  PagedKvCache c = make_cache(4, 8);
  const SequenceId s = c.create_sequence();
  append_tokens(c, s, 0, 9);
  GatheredKv out;
  ASSERT_TRUE(c.gather_sequence_into(s, out));
  EXPECT_EQ(held_tokens(out), range(0, 9));
  const float* key = out.layers[0].key.data();
  ASSERT_TRUE(c.rewind(s, 5));
  ASSERT_TRUE(c.gather_sequence_into(s, out));  // shrinks in place
  EXPECT_EQ(held_tokens(out), range(0, 5));
  EXPECT_EQ(out.layers[0].key.data(), key);
  EXPECT_EQ(out.layers[0].key.size(), 2u * 5 * 2);
  EXPECT_EQ(c.gather_sequence_into(99, out).error(), KvError::sequence_not_found(99));
}

// With page size 16, 8 pages and no layer configs, the cache refuses data writes and gathers but
// still tracks lengths and pages.
TEST(PagedKvCache, WithoutStorageTracksLengthsOnly) {
  PagedKvCache c(16, 8);
  const SequenceId s = c.create_sequence();
  EXPECT_EQ(c.create_sequence(), s + 1);
  Token tok(kLayers, 1);
  EXPECT_EQ(c.write_token(s, 0, tok.rows).error(), KvError::storage_not_configured());
  EXPECT_EQ(c.append(s, tok.rows).error(), KvError::storage_not_configured());
  EXPECT_EQ(c.gather_sequence(s).error(), KvError::storage_not_configured());
  // 40 positions need 3 pages of 16, and the last page holds 8.
  ASSERT_TRUE(c.advance(s, 40));
  EXPECT_EQ(c.table().sequence(s)->length, 40u);
  EXPECT_EQ(c.table().sequence(s)->pages.size(), 3u);
  EXPECT_EQ(c.table().page(c.table().sequence(s)->pages[2])->filled, 8u);
  // A window of 8 puts the target start at 40 - 8 = 32, so the two full pages before it are
  // released. The rewind to 35 stays after that start.
  EXPECT_EQ(c.apply_sliding_window(s, 8, 0), 2u);
  ASSERT_TRUE(c.rewind(s, 35));
  EXPECT_EQ(c.table().sequence(s)->length, 35u);
  ASSERT_TRUE(c.free_sequence(s));
  // Freeing the sequence returns its last page, so all 8 pages are free, including the two the
  // window released.
  EXPECT_EQ(c.table().free_page_count(PageLocation::resident(0)), 8u);
  EXPECT_TRUE(c.free_sequence(s));  // unknown ids are a no-op
}

TEST(PagedKvCache, AppendOverwriteAndPositionChecks) {
  PagedKvCache c = make_cache(16, 8);
  const SequenceId s = c.create_sequence();
  append_tokens(c, s, 0, 16);
  EXPECT_EQ(c.table().sequence(s)->pages.size(), 1u);
  // 16 tokens fill the first page exactly, and the 17th opens a second.
  append_tokens(c, s, 16, 20);
  EXPECT_EQ(c.table().sequence(s)->pages.size(), 2u);

  Token over(kLayers, 77);
  // Writing at an existing position overwrites token 5 in place and leaves the length at 20.
  // Position 21 lies past the end and is rejected.
  ASSERT_TRUE(c.write_token(s, 5, over.rows));
  EXPECT_EQ(c.table().sequence(s)->length, 20u);
  EXPECT_EQ(c.write_token(s, 21, over.rows).error(), KvError::invalid_position(21, 20));
  EXPECT_EQ(c.write_token(s, 21, over.rows).error().to_string(), "Invalid position 21 for sequence length 20");

  auto g = c.gather_sequence(s);
  ASSERT_TRUE(g);
  std::vector<int> want = range(0, 20);
  want[5] = 77;
  EXPECT_EQ(held_tokens(*g), want);
  EXPECT_EQ(g->held, 20u);
}

TEST(PagedKvCache, WriteChecksComeInOrder) {
  PagedKvCache c = make_cache(4, 4);
  Token tok(kLayers, 1);
  std::vector<LayerRows> one_layer = {tok.rows[0]};
  std::vector<LayerRows> short_row = tok.rows;
  // Layer 1 expects 1 * 3 values, so cutting its value row to 2 gives the wrong length.
  short_row[1].value = short_row[1].value.first(2);
  const SequenceId missing = 42;
  // shape problems are reported before the missing sequence
  EXPECT_EQ(c.write_token(missing, 0, one_layer).error().to_string(),
            "Invalid KV tensor shape: wrong number of layers");
  EXPECT_EQ(c.write_token(missing, 0, short_row).error().to_string(),
            "Invalid KV tensor shape: layer key/value length must be num_kv_heads * head_dim");
  EXPECT_EQ(c.write_token(missing, 0, tok.rows).error(), KvError::sequence_not_found(42));
  EXPECT_EQ(c.append(missing, tok.rows).error().to_string(), "Sequence 42 not found");
  EXPECT_EQ(c.advance(missing, 1).error(), KvError::sequence_not_found(42));
  EXPECT_EQ(c.rewind(missing, 0).error(), KvError::sequence_not_found(42));
  EXPECT_EQ(c.apply_sliding_window(missing, 4, 0).error(), KvError::sequence_not_found(42));
  // A zero window is rejected by its own check, even for a sequence that does not exist.
  EXPECT_EQ(c.apply_sliding_window(missing, 0, 0).error().to_string(),
            "Sliding-window size must be greater than zero");
}

TEST(PagedKvCache, WritingASharedPageCopiesItFirst) {
  // Int8 with page size 4: six tokens fill page 0 and two slots of page 1.
  PagedKvCache c = make_cache(4, 8, KvCacheDtype::Int8);
  const SequenceId a = c.create_sequence();
  append_tokens(c, a, 0, 6);
  // b shares a's two pages, as prefix reuse attaches them.
  const SequenceId b = c.create_sequence();
  for (PageId p : c.table().sequence(a)->pages) {
    ASSERT_TRUE(c.table().retain_page(p));
    c.table().sequence_mut(b)->pages.push_back(p);
  }
  c.table().sequence_mut(b)->length = 6;
  const auto before = *c.gather_sequence(a);

  Token tok(kLayers, 9);
  ASSERT_TRUE(c.write_token(b, 6, tok.rows));  // lands in the shared second page
  const auto& pa = c.table().sequence(a)->pages;
  const auto& pb = c.table().sequence(b)->pages;
  // Position 6 is block 1, slot 2, so only the second page is copied and the first stays shared.
  // a's second page drops back to refcount 1, and b's copy holds 3 slots.
  EXPECT_EQ(pa[0], pb[0]);
  EXPECT_NE(pa[1], pb[1]);
  EXPECT_EQ(c.table().page(pa[1])->refcount, 1u);
  EXPECT_EQ(c.table().page(pb[1])->filled, 3u);

  const auto after = *c.gather_sequence(a);
  for (size_t l = 0; l < kLayers.size(); ++l) {
    EXPECT_EQ(after.layers[l].key, before.layers[l].key);
    EXPECT_EQ(after.layers[l].value, before.layers[l].value);
  }
  const auto gb = *c.gather_sequence(b);
  EXPECT_EQ(gb.held, 7u);
  // b's copy carries a's tokens 4 and 5 beside its own token 6.
  for (size_t l = 0; l < kLayers.size(); ++l) {
    const size_t D = kLayers[l].head_dim;
    for (size_t h = 0; h < kLayers[l].num_kv_heads; ++h) {
      for (size_t s = 0; s < 6; ++s) {
        for (size_t i = 0; i < D; ++i) {
          // Each side indexes by its own held count, 7 for b and 6 for a. Exact equality shows
          // that the copied quantized data reads back unchanged.
          EXPECT_EQ(gb.layers[l].key[(h * 7 + s) * D + i], before.layers[l].key[(h * 6 + s) * D + i]);
        }
      }
    }
  }
}

TEST(PagedKvCache, SlidingWindowWithoutSinks) {
  // Page size 16 and 80 tokens give 5 pages. A window of 32 targets start 80 - 32 = 48, which is a
  // page boundary, so the three pages covering positions 0 to 47 are freed.
  PagedKvCache c = make_cache(16, 8);
  const SequenceId s = c.create_sequence();
  append_tokens(c, s, 0, 80);
  EXPECT_EQ(c.table().sequence(s)->pages.size(), 5u);
  const auto dropped_pages = std::vector<PageId>(c.table().sequence(s)->pages.begin(),
                                                 c.table().sequence(s)->pages.begin() + 3);
  EXPECT_EQ(c.apply_sliding_window(s, 32, 0), 3u);
  EXPECT_EQ(c.table().sequence(s)->window_start, 48u);
  EXPECT_EQ(c.table().sequence(s)->pages.size(), 2u);
  for (PageId p : dropped_pages) EXPECT_EQ(c.table().page(p)->refcount, 0u);
  EXPECT_EQ(c.apply_sliding_window(s, 32, 0), 0u);  // less than a page to drop now

  Token tok(kLayers, 1);
  // A write before window_start is refused as evicted, and a rewind cannot go below it either.
  auto evicted = c.write_token(s, 40, tok.rows);
  EXPECT_EQ(evicted.error().to_string(), "Position 40 was evicted; first retained position is 48");
  EXPECT_EQ(c.rewind(s, 47).error(), KvError::position_evicted(47, 48));
  EXPECT_EQ(held_tokens(*c.gather_sequence(s)), range(48, 80));
  append_tokens(c, s, 80, 82);
  EXPECT_EQ(held_tokens(*c.gather_sequence(s)), range(48, 82));
}

TEST(PagedKvCache, SlidingWindowKeepsSinkPages) {
  PagedKvCache c = make_cache(16, 16);
  const SequenceId s = c.create_sequence();
  append_tokens(c, s, 0, 100);
  ASSERT_EQ(c.table().sequence(s)->pages.size(), 7u);
  // Four sink tokens round up to one whole page, giving sink_len 16. The target 100 - 32 = 68
  // rounds down to the page start 64, so the three pages from 16 to 63 are dropped. That leaves 16
  // sink slots plus 36 window slots, 52 in all.
  EXPECT_EQ(c.apply_sliding_window(s, 32, 4), 3u);
  const SequenceTable* seq = c.table().sequence(s);
  EXPECT_EQ(seq->sink_len, 16u);
  EXPECT_EQ(seq->window_start, 64u);
  EXPECT_EQ(seq->pages.size(), 4u);
  auto g = c.gather_sequence(s);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->held, 52u);
  EXPECT_EQ(g->sink_len, 16u);
  EXPECT_EQ(g->window_start, 64u);
  std::vector<int> want = range(0, 16);
  for (int t : range(64, 100)) want.push_back(t);
  EXPECT_EQ(held_tokens(*g), want);

  // Later applications continue from the recorded window start.
  append_tokens(c, s, 100, 120);
  // Now 120 - 32 = 88 rounds down to 80, so only the page from 64 to 79 is dropped.
  EXPECT_EQ(c.apply_sliding_window(s, 32, 4), 1u);
  EXPECT_EQ(c.table().sequence(s)->window_start, 80u);
  want = range(0, 16);
  for (int t : range(80, 120)) want.push_back(t);
  EXPECT_EQ(held_tokens(*c.gather_sequence(s)), want);
  // Nothing happens while the sink covers everything before the target.
  const SequenceId short_seq = c.create_sequence();
  append_tokens(c, short_seq, 0, 20);
  // 20 - 8 = 12 rounds down to 0, while the sink page would reach 16, so nothing outside the sink
  // can be dropped and no sink is recorded.
  EXPECT_EQ(c.apply_sliding_window(short_seq, 8, 4), 0u);
  EXPECT_EQ(c.table().sequence(short_seq)->sink_len, 0u);
}

TEST(PagedKvCache, RewindReleasesTrailingPages) {
  PagedKvCache c = make_cache(4, 16);
  const SequenceId s = c.create_sequence();
  // Page size 4 and 10 tokens: the pages hold 4, 4 and 2.
  append_tokens(c, s, 0, 10);
  ASSERT_EQ(c.table().sequence(s)->pages.size(), 3u);
  const PageId third = c.table().sequence(s)->pages[2];

  ASSERT_TRUE(c.rewind(s, 10));  // to the length: nothing released
  EXPECT_EQ(c.table().sequence(s)->pages.size(), 3u);
  EXPECT_EQ(c.table().page(third)->filled, 2u);

  // Six positions need ceil(6 / 4) = 2 pages, so the third is released and the second now holds 2.
  ASSERT_TRUE(c.rewind(s, 6));
  EXPECT_EQ(c.table().sequence(s)->pages.size(), 2u);
  EXPECT_EQ(c.table().page(third)->refcount, 0u);
  EXPECT_EQ(c.table().page(c.table().sequence(s)->pages[1])->filled, 2u);
  // A rewind may shorten a sequence but not lengthen it: 7 > 6.
  EXPECT_EQ(c.rewind(s, 7).error(), KvError::invalid_position(7, 6));
  // New tokens continue from position 6, in the second page's free slots.
  append_tokens(c, s, 60, 62);
  std::vector<int> want = range(0, 6);
  want.push_back(60);
  want.push_back(61);
  EXPECT_EQ(held_tokens(*c.gather_sequence(s)), want);

  ASSERT_TRUE(c.rewind(s, 0));
  EXPECT_TRUE(c.table().sequence(s)->pages.empty());
  EXPECT_EQ(c.table().free_page_count(PageLocation::resident(0)), 16u);
}

TEST(PagedKvCache, RewindIntoTheSinkRegionDropsTheWindow) {
  PagedKvCache c = make_cache(4, 32);
  const SequenceId s = c.create_sequence();
  append_tokens(c, s, 0, 30);
  // Page size 4 and 30 tokens. The 2 sinks round up to sink_len 4, and the target 30 - 8 = 22
  // rounds down to 20, so the pages from 4 to 19 are dropped.
  ASSERT_GT(*c.apply_sliding_window(s, 8, 2), 0u);
  ASSERT_EQ(c.table().sequence(s)->sink_len, 4u);
  // Rewinding below sink_len 4 leaves only sink positions, so the window is discarded and the
  // sequence is plain again, with one page.
  ASSERT_TRUE(c.rewind(s, 3));
  const SequenceTable* seq = c.table().sequence(s);
  EXPECT_EQ(seq->sink_len, 0u);
  EXPECT_EQ(seq->window_start, 0u);
  EXPECT_EQ(seq->length, 3u);
  EXPECT_EQ(seq->pages.size(), 1u);
  // Position 3 finishes page 0, and position 4 opens a new page.
  append_tokens(c, s, 50, 52);
  EXPECT_EQ(held_tokens(*c.gather_sequence(s)), (std::vector<int>{0, 1, 2, 50, 51}));
}

TEST(PagedKvCache, AdvanceReservesZeroSlots) {
  PagedKvCache c = make_cache(4, 8);
  const SequenceId s = c.create_sequence();
  // Tokens 1 and 2 fill slots 0 and 1. Advancing by 5 reserves slots 2 to 6 across a second page
  // (fill 3) without writing them, so they gather as zeros.
  append_tokens(c, s, 1, 3);
  ASSERT_TRUE(c.advance(s, 5));
  EXPECT_EQ(c.table().sequence(s)->length, 7u);
  EXPECT_EQ(c.table().sequence(s)->pages.size(), 2u);
  EXPECT_EQ(c.table().page(c.table().sequence(s)->pages[1])->filled, 3u);
  auto g = c.gather_sequence(s);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->held, 7u);
  for (uint64_t slot = 2; slot < 7; ++slot) {
    // Layer 1 has one head of size 3, so slot s starts at s * 3. Layer 0's value index picks head
    // 1, element 1 of each slot.
    EXPECT_EQ(g->layers[1].key[slot * 3], 0.0f);
    EXPECT_EQ(g->layers[0].value[(g->held + slot) * 2 + 1], 0.0f);
  }
  // Advancing by 0 changes nothing.
  ASSERT_TRUE(c.advance(s, 0));
  EXPECT_EQ(c.table().sequence(s)->length, 7u);
}

TEST(PagedKvCache, ExhaustedPoolIsOutOfMemoryAndKeepsTheLength) {
  PagedKvCache c(4, 0);
  const SequenceId s = c.create_sequence();
  // With no pages at all, the advance fails needing one page, and the length stays at 0.
  auto r = c.advance(s, 3);
  EXPECT_EQ(r.error().to_string(), "Out of memory: need 1 pages, have 0");
  EXPECT_EQ(c.table().sequence(s)->length, 0u);
}

TEST(PagedKvCache, QuantizedPagesGatherWithinTheirStep) {
  for (KvCacheDtype dtype : {KvCacheDtype::Int8, KvCacheDtype::Fp8E4m3, KvCacheDtype::Fp8E5m2}) {
    PagedKvCache c = make_cache(4, 8, dtype);
    const SequenceId s = c.create_sequence();
    std::vector<Token> tokens;
    for (int t = 0; t < 6; ++t) {
      // Keys are based on token + 0.5, so they do not all fall on the coarse grids. Each read must
      // land within half a quantization step.
      tokens.emplace_back(kLayers, static_cast<float>(t) + 0.5f);
      ASSERT_TRUE(c.append(s, tokens.back().rows));
    }
    auto g = c.gather_sequence(s);
    ASSERT_TRUE(g);
    // Relative step: 1/127 of the row maximum for int8, 2^-3 of the value for
    // e4m3, 2^-2 for e5m2 (half of each after rounding).
    const float rel = dtype == KvCacheDtype::Int8 ? 0.5f / 127 : dtype == KvCacheDtype::Fp8E4m3 ? 0.0625f : 0.125f;
    for (size_t l = 0; l < kLayers.size(); ++l) {
      const size_t D = kLayers[l].head_dim;
      for (size_t h = 0; h < kLayers[l].num_kv_heads; ++h) {
        for (size_t t = 0; t < 6; ++t) {
          float rowmax = 0;
          for (size_t i = 0; i < D; ++i) rowmax = std::max(rowmax, std::fabs(tokens[t].keys[l][h * D + i]));
          for (size_t i = 0; i < D; ++i) {
            const float want = tokens[t].keys[l][h * D + i];
            const float got = g->layers[l].key[(h * 6 + t) * D + i];
            // Int8 error scales with the row's largest magnitude, while fp8 error scales with the
            // value itself. The factor 1.001 allows for float rounding in the bound.
            const float bound = dtype == KvCacheDtype::Int8 ? rel * rowmax * 1.001f : rel * std::fabs(want) * 1.001f;
            EXPECT_NEAR(got, want, bound) << static_cast<int>(dtype) << " l" << l << " t" << t;
            // Quantization is symmetric, so the negated value row reads back as exactly the
            // negated key.
            EXPECT_EQ(g->layers[l].value[(h * 6 + t) * D + i], -got);
          }
        }
      }
    }
  }
}

}  // namespace
