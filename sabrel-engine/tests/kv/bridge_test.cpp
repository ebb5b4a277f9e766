/*
 * Tests the bridge between an ONNX decoder's past/present KV tensors and the paged KV cache.
 * PresentKvLayout::analyze pairs each present output with its past input and records per-layer
 * geometry. read_token_rows and extract_chunk_kv slice tensors by position. mirror_present_kv
 * copies present KV into pages, while materialize_paged_kv and load_fetched_kv_into_past rebuild
 * past tensors from pages or fetched chunks. The Mirrored fixture ties a session, layout, cache,
 * sequence and DecodeState together, and the rewind tests check that the state and the pages stay
 * in step.
 */
#include "sabrel-engine/kv/bridge.h"

#include <gtest/gtest.h>

#include "sabrel-engine/decode/general_step.h"
#include "sabrel-engine/kv/bridge_paged.h"
#include "sabrel-engine/tests/decode_fixtures.h"

namespace sabrel::engine {
namespace {

using namespace testing;
using ort::ElementType;
using Ports = std::vector<ort::IoTensorInfo>;

// Layers are ordered by their numeric index, so layer 2 comes before layer 10 even though "10"
// sorts first as a string. A dynamic batch dimension and a Float16 value output in one layer are
// still accepted.
TEST(PresentKvLayout, PairsLayersInNumberOrder) {
  const Ports inputs = {i64("input_ids", {1, -1}), f32("past_key_values.10.key", {1, 8, -1, 64}),
                        f32("past_key_values.10.value", {1, 8, -1, 64}), f32("past_key_values.2.key", {1, 8, -1, 64}),
                        f32("past_key_values.2.value", {1, 8, -1, 64})};
  const Ports outputs = {f32("logits", {1, -1, 16}), f32("present.10.key", {1, 8, -1, 64}),
                         f32("present.10.value", {1, 8, -1, 64}), f32("present.2.key", {-1, 8, -1, 64}),
                         port("present.2.value", ElementType::Float16, {1, 8, -1, 64})};
  // The page size and KV dtype passed in are stored in the layout unchanged. Each geometry entry
  // is taken as heads from axis 1 and head_dim from the last axis.
  auto layout = ok(PresentKvLayout::analyze(DecoderPorts{inputs, outputs}, 16, kv::KvCacheDtype::Int8));
  ASSERT_TRUE(layout);
  EXPECT_EQ(layout->num_layers, 2u);
  EXPECT_EQ(layout->layers[0],
            (KvLayerNames{"present.2.key", "present.2.value", "past_key_values.2.key", "past_key_values.2.value"}));
  EXPECT_EQ(layout->layers[1].past_value, "past_key_values.10.value");
  EXPECT_EQ(layout->geometry, (std::vector<KvGeometry>{{8, 64}, {8, 64}}));
  EXPECT_EQ(layout->page_size, 16u);
  EXPECT_EQ(layout->kv_dtype, kv::KvCacheDtype::Int8);

  // A model without present outputs gives no layout.
  const Ports no_kv = {f32("logits", {1, -1, 16})};
  EXPECT_FALSE(ok(PresentKvLayout::analyze(DecoderPorts{inputs, no_kv}, 16, kv::KvCacheDtype::F32)));
}

// past holds only layer 0's key and value plus layer 1's key. The last case therefore fails on
// present.1.value, which shows that layer 1's key found its past input first.
TEST(PresentKvLayout, Refusals) {
  const Ports past = {f32("past.0.key", {1, 8, -1, 64}), f32("past.0.value", {1, 8, -1, 64}),
                      f32("past.1.key", {1, 8, -1, 64})};
  struct Case {
    Ports outputs;
    std::string error;
  };
  // The cases show which fault each message belongs to. A count mismatch is reported before any
  // single port is looked at. A dynamic heads axis and a dynamic head_dim axis fail separately. A
  // bad key dtype is reported with its full shape, while a bad value dtype gets a shorter message.
  const std::vector<Case> cases = {
      {{f32("present.0.key", {1, 8, -1, 64}), f32("present.1.key", {1, 8, -1, 64}), f32("present.2.key", {1, 8, -1, 64}),
        f32("present.0.value", {1, 8, -1, 64}), f32("present.1.value", {1, 8, -1, 64})},
       "model exposes mismatched present key/value outputs: 3 keys, 2 values"},
      {{f32("present.0.key", {1, -1, -1, 64}), f32("present.0.value", {1, 8, -1, 64})},
       "cannot infer KV heads from 'present.0.key'"},
      {{f32("present.0.key", {1, 8, -1, -1}), f32("present.0.value", {1, 8, -1, 64})},
       "cannot infer KV head_dim from 'present.0.key'"},
      {{port("present.0.key", ElementType::Int8, {1, 8, -1, 64}), f32("present.0.value", {1, 8, -1, 64})},
       "present KV output 'present.0.key' must be Float32, Float16, or BFloat16 rank >= 3, got Int8 [1, 8, -1, 64]"},
      {{f32("present.0.key", {1, 8, -1, 64}), port("present.0.value", ElementType::Int32, {1, 8, -1, 64})},
       "KV present outputs must be Float32, Float16, or BFloat16"},
      {{f32("present.1.key", {1, 8, -1, 64}), f32("present.1.value", {1, 8, -1, 64})},
       "missing past input for present output 'present.1.value'"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_text(PresentKvLayout::analyze(DecoderPorts{past, c.outputs}, 16, kv::KvCacheDtype::F32)), c.error);
  }
}

// data holds 0..23. The call takes the shape, a {heads, head_dim} pair and a position. With shape
// {1, 2, 3, 4}, the axis of extent 2 is the heads axis, the one of extent 4 is head_dim, and the
// one of extent 3 is the sequence axis. Position 1 therefore reads offsets 4..7 in head 0 and 12 +
// 4..12 + 7 = 16..19 in head 1.
TEST(ReadTokenRows, FindsHeadDimAndSequenceAxesByExtent) {
  const std::vector<float> data = iota(24);
  EXPECT_EQ(ok(read_token_rows(data, std::vector<int64_t>{1, 2, 3, 4}, {2, 4}, 1)),
            (std::vector<float>{4, 5, 6, 7, 16, 17, 18, 19}));
  // [1, S, H, D] layouts are read by extent too.
  EXPECT_EQ(ok(read_token_rows(data, std::vector<int64_t>{1, 3, 2, 4}, {2, 4}, 2)),
            (std::vector<float>{16, 17, 18, 19, 20, 21, 22, 23}));
  // Position 3 equals the sequence extent of 3. It is reported as the sequence axis not being
  // found, not as an index error.
  EXPECT_EQ(error_text(read_token_rows(data, std::vector<int64_t>{1, 2, 3, 4}, {2, 4}, 3)),
            "KV tensor sequence axis not found");
  EXPECT_EQ(error_text(read_token_rows(data, std::vector<int64_t>{1, 2, 3, 4}, {5, 4}, 0)),
            "KV tensor head axis not found");
  EXPECT_EQ(error_text(read_token_rows(data, std::vector<int64_t>{1, 2, 3, 4}, {2, 8}, 0)),
            "KV tensor head_dim axis not found");
  // The shape claims 24 values but only 8 are given, so the bounds check on the data fails.
  EXPECT_EQ(error_text(read_token_rows(iota(8), std::vector<int64_t>{1, 2, 3, 4}, {2, 4}, 1)),
            "present KV tensor index out of bounds");
}

// A decoder_small state stepped through a prompt with its present KV mirrored into F32 pages.
struct Mirrored {
  // The members are built in declaration order, and each one needs the one before it. The layout
  // comes from the session, the cache's layer shapes come from the layout, and the sequence comes
  // from the cache. Its page size of 4 matches the 4 passed to analyze.
  std::shared_ptr<const ort::OnnxSession> session = fixture("decoder_small.onnx");
  PresentKvLayout layout = *ok(PresentKvLayout::analyze(*session, 4, kv::KvCacheDtype::F32));
  kv::PagedKvCache cache = ok(kv::PagedKvCache::with_layer_configs(4, kv::KvCacheDtype::F32, layout.layer_shapes(), 64));
  kv::SequenceId seq = cache.create_sequence();
  DecodeState state = ok(DecodeState::create(*session, nullptr, nullptr, DecodeState::kNoBudget));
};

// Three greedy steps are run with the layout passed in, so each step also writes its present KV
// into the sequence's pages. The gathered pages must then equal, layer by layer, the DecodeState's
// own past tensors widened to F32.
TEST(MirrorPresentKv, PagesGatheredBackEqualThePresentKv) {
  Mirrored m;
  const GreedyCase& c = small_decoder_cases()[2];
  std::vector<TokenId> history = c.prompt;
  uint64_t fed = 0;
  for (int i = 0; i < 3; ++i) {
    history.push_back(argmax_of(ok(m.state.next_logits(*m.session, &m.layout, m.cache, m.seq, history, fed))));
  }
  kv::GatheredKv pages = ok(m.cache.gather_sequence(m.seq));
  // held counts the positions fed through the model, not the length of history.
  ASSERT_EQ(pages.held, fed);
  ASSERT_EQ(pages.layers.size(), 2u);
  for (size_t l = 0; l < 2; ++l) {
    EXPECT_EQ(pages.layers[l].key, m.state.kv_cache.at(m.layout.layers[l].past_key).to_f32_vec().value());
    EXPECT_EQ(pages.layers[l].value, m.state.kv_cache.at(m.layout.layers[l].past_value).to_f32_vec().value());
  }
  // Counting zero positions appends nothing; a missing output is named.
  const std::vector<std::string> names = {"logits"};
  std::vector<ort::OrtTensor> outputs;
  // A count of zero positions succeeds even though the outputs contain no present tensors. A count
  // of one needs present.0.key and names it when it is missing.
  ok(mirror_present_kv(names, outputs, m.layout, m.cache, m.seq, 0, 0));
  EXPECT_EQ(error_text(mirror_present_kv(names, outputs, m.layout, m.cache, m.seq, 0, 1)),
            "missing output 'present.0.key'");
  // The failed mirror leaves the sequence length where the decode steps put it.
  EXPECT_EQ(m.cache.table().sequence(m.seq)->length, fed);
}

// The past tensors take the element type declared by the inputs, and their shape is [1, heads,
// held, head_dim]. The Float16 value input gets a half tensor, while the key stays float.
TEST(MaterializePagedKv, PastTensorsOfTheDeclaredShapeAndType) {
  const Ports inputs = {f32("past.0.key", {-1, 8, -1, 64}), port("past.0.value", ElementType::Float16, {-1, 8, -1, 64}),
                        f32("past.1.key", {-1, 8})};
  PresentKvLayout layout;
  layout.layers = {{"present.0.key", "present.0.value", "past.0.key", "past.0.value"}};
  layout.geometry = {{8, 64}};
  layout.num_layers = 1;
  layout.num_kv_heads = 8;
  layout.head_dim = 64;
  kv::GatheredKv gathered;
  gathered.held = 5;
  // The key data counts up from 0 and the value data from 0.5, so the value's element 1 is 1.5.
  // That value is exact in half precision, which is why the widened check below is exact.
  gathered.layers.push_back({iota(8 * 5 * 64), iota(8 * 5 * 64, 0.5f), 8, 64});
  DecodeState state;
  ok(materialize_paged_kv(DecoderPorts{inputs, {}}, layout, state, gathered));
  const ort::OrtTensor& key = state.kv_cache.at("past.0.key");
  const ort::OrtTensor& value = state.kv_cache.at("past.0.value");
  EXPECT_EQ(key.shape(), (ort::Shape{1, 8, 5, 64}));
  EXPECT_EQ(key.to_f32_vec().value(), gathered.layers[0].key);
  EXPECT_EQ(value.element_type(), ElementType::Float16);
  EXPECT_EQ(value.widen_to_f32().value()[1], 1.5f);
  // kv_len is set to the number of positions held.
  EXPECT_EQ(state.kv_len, 5u);

  // A gathered window that does not start at position 0 cannot be laid into a contiguous past
  // tensor, so it is refused.
  kv::GatheredKv moved = gathered;
  moved.window_start = 32;
  moved.sink_len = 4;
  EXPECT_EQ(error_text(materialize_paged_kv(DecoderPorts{inputs, {}}, layout, state, moved)),
            "cannot load paged KV starting at absolute position 32 (sink_len 4) into a contiguous past/present graph; "
            "discontinuous attention-sink positions require explicit position_ids support");
  // past.1.key is declared with rank 2, so the rank check fails.
  layout.layers[0].past_key = "past.1.key";
  EXPECT_EQ(error_text(materialize_paged_kv(DecoderPorts{inputs, {}}, layout, state, gathered)),
            "KV past shape rank must be >= 3, got 2");
  // A past name that is not among the inputs has no declared shape to follow.
  layout.layers[0].past_key = "past.9.key";
  EXPECT_EQ(error_text(materialize_paged_kv(DecoderPorts{inputs, {}}, layout, state, gathered)),
            "missing key past input shape");
}

// Each chunk gives a token count, a start position and per-layer key and value data, head-major as
// [heads][tokens][head_dim], which is 2 × 4 × 3 = 24 values. The result is a (name, tensor) pair
// for the key and then one for the value.
TEST(FetchedChunks, FillTheirRangeAndRefuseShortOrOverlongChunks) {
  const Ports inputs = {f32("past.0.key", {-1, 2, -1, 3}), f32("past.0.value", {-1, 2, -1, 3})};
  PresentKvLayout layout;
  layout.layers = {{"present.0.key", "present.0.value", "past.0.key", "past.0.value"}};
  layout.geometry = {{2, 3}};
  layout.num_layers = 1;
  layout.num_kv_heads = 2;
  layout.head_dim = 3;
  // Two chunks of 4 tokens fill positions 0..7 in order; position 8 stays zero.
  const std::vector<std::vector<float>> a = {iota(24, 100)}, b = {iota(24, 200)};
  const std::vector<FetchedKvChunk> chunks = {{4, 0, a, a}, {4, 4, b, b}};
  auto past = ok(load_fetched_kv_into_past(DecoderPorts{inputs, {}}, layout, chunks, 9));
  ASSERT_EQ(past.size(), 2u);
  EXPECT_EQ(past[0].first, "past.0.key");
  EXPECT_EQ(past[1].first, "past.0.value");
  EXPECT_EQ(past[0].second.shape(), (ort::Shape{1, 2, 9, 3}));
  std::vector<float> head0 = iota(12, 100);
  for (float v : iota(12, 200)) head0.push_back(v);
  head0.insert(head0.end(), {0, 0, 0});
  std::vector<float> values = past[0].second.to_f32_vec().value();
  EXPECT_EQ(std::vector<float>(values.begin(), values.begin() + 27), head0);
  // Each head row of the [1, 2, 9, 3] past tensor is 27 values long: chunk a's head 0 (100..111),
  // chunk b's head 0 (200..211), then three zeros. Index 27 therefore starts head 1, whose first
  // value is a's 112.
  EXPECT_EQ(values[27], 112.0f);  // head 1 of the first chunk

  const std::vector<std::vector<float>> short_layer = {iota(23)};
  // The key data has 23 values where 2 heads × 4 tokens × 3 head_dim = 24 are needed.
  const std::vector<FetchedKvChunk> too_short = {{4, 0, short_layer, a}};
  EXPECT_EQ(error_text(load_fetched_kv_into_past(DecoderPorts{inputs, {}}, layout, too_short, 9)),
            "fetched KV chunk at position 0 holds 23 key and 24 value values for layer 0, expected 24 (2 heads x 4 "
            "tokens x 3 head_dim)");
  // A start of 6 plus 4 tokens reaches position 10, past the 9 positions being loaded.
  const std::vector<FetchedKvChunk> too_far = {{4, 6, a, a}};
  EXPECT_EQ(error_text(load_fetched_kv_into_past(DecoderPorts{inputs, {}}, layout, too_far, 9)),
            "fetched KV chunk [6..10) runs past the 9 positions being loaded");
  const std::vector<std::vector<float>> none;
  // A chunk with no per-layer data at all is refused before any sizes are checked.
  const std::vector<FetchedKvChunk> no_layer = {{4, 0, none, none}};
  EXPECT_EQ(error_text(load_fetched_kv_into_past(DecoderPorts{inputs, {}}, layout, no_layer, 9)),
            "fetched payload missing a layer");
}

// Exported tensors are matched to layers by their past names, so their order in the list does not
// matter. Here the value comes first.
TEST(ExportedKv, LayersAndChunksForStoring) {
  PresentKvLayout layout;
  layout.layers = {{"present.0.key", "present.0.value", "past.0.key", "past.0.value"}};
  std::vector<NamedTensor> exported;
  exported.emplace_back("past.0.value", f32_tensor(iota(12, 50), {1, 2, 3, 2}));
  exported.emplace_back("past.0.key", f32_tensor(iota(12), {1, 2, 3, 2}));
  std::vector<ExportedKvLayer> layers = ok(collect_exported_kv_layers(layout, exported));
  ASSERT_EQ(layers.size(), 1u);
  EXPECT_EQ(layers[0].key_dims, (ort::Shape{1, 2, 3, 2}));
  // Positions 1 and 2 of both heads: head-major [heads][2][head_dim].
  std::vector<ChunkLayerKv> chunk = ok(extract_chunk_kv(layers, {2, 2}, 1, 2));
  EXPECT_EQ(chunk[0].key, (std::vector<float>{2, 3, 4, 5, 8, 9, 10, 11}));
  EXPECT_EQ(chunk[0].value, (std::vector<float>{52, 53, 54, 55, 58, 59, 60, 61}));
  // Positions 2..3 would run past the sequence extent of 3, and this gives the same message as
  // read_token_rows.
  EXPECT_EQ(error_text(extract_chunk_kv(layers, {2, 2}, 2, 2)), "KV tensor sequence axis not found");
  // Dropping the last entry removes past.0.key.
  exported.pop_back();
  EXPECT_EQ(error_text(collect_exported_kv_layers(layout, exported)), "exported KV missing 'past.0.key'");
}

// With 16-token pages, 40 tokens take three pages. Asking for 33 tokens rounds up to 3 pages, 16
// tokens gives exactly 1, and 100 tokens is capped at the 3 pages held.
TEST(PrefixPages, TakeAndAttach) {
  kv::PagedKvCache cache(16, 16);
  const kv::SequenceId seq = cache.create_sequence();
  ok(cache.advance(seq, 40));  // 3 pages
  EXPECT_EQ(ok(sequence_prefix_pages(cache, seq, 33)).size(), 3u);
  EXPECT_EQ(ok(sequence_prefix_pages(cache, seq, 16)).size(), 1u);
  EXPECT_EQ(ok(sequence_prefix_pages(cache, seq, 100)).size(), 3u);
  EXPECT_EQ(error_text(sequence_prefix_pages(cache, 99, 1)), "sequence 99 not found");

  // 32 tokens give the first two pages. Each page is retained before being shared, because the
  // second sequence will also reference it.
  const std::vector<kv::PageId> pages = ok(sequence_prefix_pages(cache, seq, 32));
  for (kv::PageId p : pages) ASSERT_TRUE(cache.table().retain_page(p));
  const kv::SequenceId reuse = cache.create_sequence();
  // The attached length, 30, is kept as given. It is not rounded up to the page boundary at 32.
  ok(attach_prefix_pages(cache, reuse, pages, 30));
  EXPECT_EQ(cache.table().sequence(reuse)->pages, pages);
  EXPECT_EQ(cache.table().sequence(reuse)->length, 30u);
  // Attaching again fails because the sequence is no longer empty.
  EXPECT_EQ(error_text(attach_prefix_pages(cache, reuse, pages, 30)),
            "cannot attach prefix pages to a non-empty sequence");
  EXPECT_EQ(error_text(attach_prefix_pages(cache, 99, pages, 30)), "sequence not found");
}

// Decodes `steps` greedy tokens after `history`, appending them.
void decode(Mirrored& m, std::vector<TokenId>& history, uint64_t& cursor, size_t steps) {
  // cursor advances by however many positions each step feeds, so it trails history by the one
  // newest token.
  for (size_t i = 0; i < steps; ++i) {
    history.push_back(argmax_of(ok(m.state.next_logits(*m.session, &m.layout, m.cache, m.seq, history, cursor))));
  }
}

// The test decodes 8 tokens, rewinds the cursor and the pages by back positions (clamped at 0),
// and decodes again. The finished output must equal the uninterrupted greedy run.
TEST(RewindKv, StateAndPagesTogetherContinueIdentically) {
  const GreedyCase& c = small_decoder_cases()[0];
  for (uint64_t back : {3u, 9u, 12u}) {  // into the generated part, into the prompt, to nothing
    Mirrored m;
    std::vector<TokenId> history = c.prompt;
    uint64_t cursor = 0;
    decode(m, history, cursor, 8);
    // When back is larger than the cursor, the rewind clamps to position 0.
    const uint64_t target = cursor >= back ? cursor - back : 0;
    ok(rewind_kv(*m.session, &m.layout, m.cache, m.seq, m.state, cursor, target));
    EXPECT_EQ(cursor, target);
    EXPECT_EQ(m.cache.table().sequence(m.seq)->length, target);
    // The tokens after the kept KV are fed again; the generated ones after them are dropped.
    history.resize(std::max<size_t>(target + 1, c.prompt.size()));
    const size_t generated = history.size() - c.prompt.size();
    // This decodes only as many tokens as are still missing from the greedy sequence.
    decode(m, history, cursor, c.greedy.size() - generated);
    EXPECT_EQ(std::vector<TokenId>(history.begin() + static_cast<ptrdiff_t>(c.prompt.size()), history.end()),
              c.greedy)
        << "back " << back;
  }
}

// These are the rewind paths that run without a layout, plus the error path for an unknown
// sequence.
TEST(RewindKv, PathsWithoutMaterialization) {
  auto session = fixture("decoder_small.onnx");
  kv::PagedKvCache cache(4, 64);
  const kv::SequenceId seq = cache.create_sequence();
  ok(cache.advance(seq, 6));
  uint64_t cursor = 6;
  DecodeState legacy = ok(DecodeState::create(*session, nullptr, nullptr, DecodeState::kNoBudget));
  // A DecodeState created from the session holds past tensors. Without a layout it cannot rebuild
  // them at an earlier position, so rewinding is refused.
  EXPECT_EQ(error_text(rewind_kv(*session, nullptr, cache, seq, legacy, cursor, 2)),
            "cannot rewind ORT KV tensors without paged KV materialization");
  // Rewinding to the current cursor succeeds and changes nothing.
  ok(rewind_kv(*session, nullptr, cache, seq, legacy, cursor, 6));  // already there
  EXPECT_EQ(cursor, 6u);

  DecodeState stateless;
  // A default DecodeState holds no past tensors. Rewinding it resets cursor to 0 rather than to
  // the target of 3, and leaves the page length at 6.
  ok(rewind_kv(*session, nullptr, cache, seq, stateless, cursor, 3));
  EXPECT_EQ(cursor, 0u);
  EXPECT_EQ(cache.table().sequence(seq)->length, 6u);

  cursor = 6;
  const PresentKvLayout layout = *ok(PresentKvLayout::analyze(*session, 4, kv::KvCacheDtype::F32));
  // With a layout, the cache's own error is wrapped with the sequence and the target, and cursor
  // is left unchanged.
  EXPECT_EQ(error_text(rewind_kv(*session, &layout, cache, 99, legacy, cursor, 0)),
            "Failed to rewind KV sequence 99 to 0: Sequence 99 not found");
  EXPECT_EQ(cursor, 6u);
}

}  // namespace
}  // namespace sabrel::engine
