// Static-cache layout discovery, cache buffers, and StaticCacheDecoder on the
// fixture decoders (in place and in the handle-swap form).
#include "sabrel-ort/decode/static.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "sabrel-ort/tests/decode_fixtures.h"
#include "sabrel-ort/tests/test_util.h"

namespace sabrel::ort {
namespace {

using testing::equal_length_rows;
using testing::error_text;
using testing::load_fixture;
using testing::ok;
using testing::positions;
using testing::small_decoder_cases;

// The parser accepts only the exact lowercase "key_cache." prefix followed by at most one plus
// sign and decimal digits. Leading zeros still read as the number, so "01" gives 1. An empty
// number, a minus sign, trailing letters, a doubled sign, the wrong case or another prefix all
// give nullopt rather than an error, and so does a value too large for size_t.
TEST(ParseKeyCacheLayer, UnsignedDecimalAfterThePrefix) {
  struct Case {
    const char* name;
    std::optional<size_t> layer;
  };
  const Case cases[] = {
      {"key_cache.0", 0},        {"key_cache.12", 12},       {"key_cache.+1", 1},         {"key_cache.01", 1},
      {"key_cache.", std::nullopt}, {"key_cache.+", std::nullopt}, {"key_cache.-1", std::nullopt},
      {"key_cache.1a", std::nullopt}, {"key_cache.++1", std::nullopt}, {"Key_cache.1", std::nullopt},
      {"value_cache.1", std::nullopt}, {"key_cache.99999999999999999999999", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_key_cache_layer(c.name), c.layer) << c.name;
}

// In the Shape values these helpers take, -1 marks a dynamic dimension, as every cache and id port
// below uses.
IoTensorInfo f32(std::string name, Shape dims) { return IoTensorInfo{std::move(name), ElementType::Float32, dims}; }
IoTensorInfo i64(std::string name, Shape dims) { return IoTensorInfo{std::move(name), ElementType::Int64, dims}; }

// Ports of a static-cache graph with the given layers of caches [-1, len, dim].
struct Ports {
  // The default ports hold only the three int64 inputs and the logits output, with no cache
  // layers. Discovery treats that as not a static-cache graph, and each layer() call adds what
  // makes one.
  std::vector<IoTensorInfo> inputs{i64("input_ids", {-1, -1}), i64("write_indices", {-1}),
                                   i64("nonpad_kv_seqlen", {-1})};
  std::vector<std::string> outputs{"logits"};
  // Each call adds a key/value input pair of shape [-1, len, dim] and the two matching updated_*
  // outputs. It returns *this so calls chain. Layers may be added in any order, for example 5
  // before 2 as below.
  Ports& layer(size_t n, int64_t len = 16, int64_t dim = 8) {
    inputs.push_back(f32("key_cache." + std::to_string(n), {-1, len, dim}));
    inputs.push_back(f32("value_cache." + std::to_string(n), {-1, len, dim}));
    outputs.push_back("updated_key_cache." + std::to_string(n));
    outputs.push_back("updated_value_cache." + std::to_string(n));
    return *this;
  }
  // Every input with that name has its type and shape replaced in place, so port order is kept. An
  // unknown name changes nothing and leaves the ports as they were.
  Ports& set(const std::string& name, ElementType type, Shape dims) {
    for (IoTensorInfo& in : inputs) {
      if (in.name == name) in = IoTensorInfo{name, type, dims};
    }
    return *this;
  }
  // The name is removed from both lists, so one call can drop either a cache input or an updated_*
  // output.
  Ports& drop(const std::string& name) {
    std::erase_if(inputs, [&](const IoTensorInfo& p) { return p.name == name; });
    std::erase(outputs, name);
    return *this;
  }
  Ports& add_input(IoTensorInfo in) {
    inputs.push_back(std::move(in));
    return *this;
  }
};

// Layers 5 and 2 are added in that order, yet the layout lists them by ascending layer number. The
// info holds the layer count 2, the 16 and 8 taken from the cache shape, the dtype, and true for
// the extra position_ids input.
TEST(DiscoverStaticCache, RecognisesTheLayoutByName) {
  auto layout = ok(discover_static_cache_ports(Ports().layer(5).layer(2).add_input(i64("position_ids", {-1, -1})).inputs,
                                               Ports().layer(5).layer(2).outputs));
  ASSERT_TRUE(layout);
  EXPECT_EQ(layout->info, (StaticCacheInfo{2, 16, 8, ElementType::Float32, true}));
  ASSERT_EQ(layout->layers.size(), 2u);
  EXPECT_EQ(layout->layers[0].layer, 2u);
  EXPECT_EQ(layout->layers[0].key_input.name, "key_cache.2");
  EXPECT_EQ(layout->layers[0].value_input.name, "value_cache.2");
  EXPECT_EQ(layout->layers[0].updated_key_name, "updated_key_cache.2");
  EXPECT_EQ(layout->layers[1].updated_value_name, "updated_value_cache.5");

  // The same ports without position_ids give has_position_ids false, so that flag follows only
  // from the input's presence.
  Ports plain = Ports().layer(0);
  EXPECT_FALSE(ok(discover_static_cache_ports(plain.inputs, plain.outputs))->info.has_position_ids);
}

// A graph that lacks write_indices, nonpad_kv_seqlen or any key_cache input gives a successful
// empty optional, not an error. Empty port lists behave the same way.
TEST(DiscoverStaticCache, NotAStaticCacheGraph) {
  const Ports cases[] = {
      Ports().layer(0).drop("write_indices"),
      Ports().layer(0).drop("nonpad_kv_seqlen"),
      Ports(),
  };
  for (const Ports& p : cases) EXPECT_EQ(ok(discover_static_cache_ports(p.inputs, p.outputs)), std::nullopt);
  EXPECT_EQ(ok(discover_static_cache_ports({}, {})), std::nullopt);
}

// Once the graph looks like a static cache, each defect is an error. "key_cache.01" parses as
// layer 1, but the lookup then wants the exact name "key_cache.1". Dims 1 and 2 must be fixed and
// the rank must be 3. Key and value must match within a layer, and layers must agree on max
// length, KV dim and dtype.
TEST(DiscoverStaticCache, RejectsUnusableCaches) {
  const std::pair<Ports, const char*> cases[] = {
      {Ports().layer(0).drop("value_cache.0"), "missing input 'value_cache.0'"},
      {Ports().layer(0).drop("updated_key_cache.0"), "missing output 'updated_key_cache.0'"},
      {Ports().layer(0).drop("updated_value_cache.0"), "missing output 'updated_value_cache.0'"},
      {Ports().add_input(f32("key_cache.01", {-1, 16, 8})), "missing input 'key_cache.1'"},
      {Ports().layer(0).set("key_cache.0", ElementType::Int8, {-1, 16, 8}),
       "static-cache tensor 'key_cache.0' must be Float32, Float16, or BFloat16, got Int8"},
      {Ports().layer(0).set("key_cache.0", ElementType::Float32, {1, -1, 128}),
       "static-cache tensor 'key_cache.0' must have shape [B, MAX_LEN, KV_DIM], got [1, -1, 128]"},
      {Ports().layer(0).set("value_cache.0", ElementType::Float32, {-1, 16}),
       "static-cache tensor 'value_cache.0' must have shape [B, MAX_LEN, KV_DIM], got [-1, 16]"},
      {Ports().layer(0).set("value_cache.0", ElementType::Float32, {-1, 16, 4}),
       "key/value cache shape mismatch for layer 0: [-1, 16, 8] vs [-1, 16, 4]"},
      {Ports().layer(0).set("value_cache.0", ElementType::Float16, {-1, 16, 8}),
       "key/value cache dtype mismatch for layer 0: Float32 vs Float16"},
      {Ports().layer(0).layer(1, 32, 4), "static-cache layers have inconsistent max lengths"},
      {Ports().layer(0).layer(1, 16, 4), "static-cache layers have inconsistent KV dims"},
      {Ports().layer(0).layer(1).set("key_cache.1", ElementType::Float16, {-1, 16, 8})
           .set("value_cache.1", ElementType::Float16, {-1, 16, 8}),
       "static-cache layers have inconsistent dtypes"},
  };
  for (const auto& [ports, message] : cases) {
    // error_text renders the error kind as the "Invalid argument: " prefix before the message.
    EXPECT_EQ(error_text(discover_static_cache_ports(ports.inputs, ports.outputs)),
              std::string("Invalid argument: ") + message);
  }
  // Dimension 0 is the row count and may be anything.
  Ports any_rows = Ports().layer(0).set("key_cache.0", ElementType::Float32, {7, 16, 8});
  // A fixed batch dimension of 7 passes, so only the last two dims are checked for being fixed.
  EXPECT_TRUE(ok(discover_static_cache_ports(any_rows.inputs, any_rows.outputs)));
}

// Allocation zero-fills the tensor: a [2, 3, 4] Float16 tensor reads back as 24 zero bit patterns.
// The dynamic-shape check runs before the dtype check, since Int8 with a -1 dim reports the shape.
// A fixed Int8 shape reports the dtype. 2^30 cubed is 2^90 elements, which the size check rejects.
TEST(StaticCacheTensors, AllocationAndBuffers) {
  auto f16 = ok(allocate_static_cache_tensor(Shape{2, 3, 4}, ElementType::Float16));
  EXPECT_EQ(f16.shape(), (Shape{2, 3, 4}));
  EXPECT_EQ(ok(f16.to_f16_bits()), std::vector<uint16_t>(24, 0));
  EXPECT_EQ(error_text(allocate_static_cache_tensor(Shape{1, -1, 4}, ElementType::Float32)),
            "Invalid argument: cannot allocate tensor with dynamic shape [1, -1, 4]");
  EXPECT_EQ(error_text(allocate_static_cache_tensor(Shape{1 << 30, 1 << 30, 1 << 30}, ElementType::Float32)),
            "Invalid argument: tensor shape too large: [1073741824, 1073741824, 1073741824]");
  EXPECT_EQ(error_text(allocate_static_cache_tensor(Shape{1, -1, 1 << 30}, ElementType::Int8)),
            "Invalid argument: cannot allocate tensor with dynamic shape [1, -1, 1073741824]");
  EXPECT_EQ(error_text(allocate_static_cache_tensor(Shape{1, 2, 2}, ElementType::Int8)),
            "Invalid argument: cannot allocate static-cache tensor with dtype Int8");

  // There is one buffer per cache tensor, with key before value, so a single layer 3 gives two
  // entries. The dynamic batch dim becomes the requested batch 2, giving [2, 16, 8]. The alternate
  // tensor stays null after building.
  Ports p = Ports().layer(3, 16, 8);
  auto layout = ok(discover_static_cache_ports(p.inputs, p.outputs));
  auto buffers = ok(build_static_cache_buffers(2, layout->layers));
  ASSERT_EQ(buffers.size(), 2u);
  EXPECT_EQ(buffers[0].input_name, "key_cache.3");
  EXPECT_EQ(buffers[0].output_name, "updated_key_cache.3");
  EXPECT_EQ(buffers[1].input_name, "value_cache.3");
  EXPECT_EQ(buffers[1].tensor->shape(), (Shape{2, 16, 8}));
  EXPECT_EQ(buffers[1].alternate, nullptr);
  EXPECT_EQ(error_text(build_static_cache_buffers(0, layout->layers)),
            "Invalid argument: batch_size must be positive, got 0");
}

// The values 0..23 are laid out as [2, 3, 4]. Row 1, seq 2 starts at flat index (1*3 + 2)*4 = 20,
// giving 20..23. Row 2 or seq 3 falls outside the shape. A tensor that is not Float32 or not rank
// 3 fails with the same wording.
TEST(LogitsRowF32, OneRowOfAFloat32Tensor) {
  std::vector<float> values(2 * 3 * 4);
  for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i);
  auto logits = ok(OrtTensor::from_f32_vec(values, Shape{2, 3, 4}));
  EXPECT_EQ(ok(logits_row_f32(logits, 1, 2)), (std::vector<float>{20, 21, 22, 23}));
  EXPECT_EQ(ok(logits_row_f32(logits, 0, 0)), (std::vector<float>{0, 1, 2, 3}));
  EXPECT_EQ(error_text(logits_row_f32(logits, 2, 0)),
            "Invalid argument: logits row/seq (2, 0) out of range for shape [2, 3, 4]");
  EXPECT_EQ(error_text(logits_row_f32(logits, 0, 3)),
            "Invalid argument: logits row/seq (0, 3) out of range for shape [2, 3, 4]");
  auto half = ok(OrtTensor::from_f16_bits(std::vector<uint16_t>(32000, 0), Shape{1, 1, 32000}));
  EXPECT_EQ(error_text(logits_row_f32(half, 0, 0)),
            "Invalid argument: expected Float32 logits [B, S, V], got Float16 [1, 1, 32000]");
  auto flat = ok(OrtTensor::from_f32_vec(std::vector<float>(4), Shape{4}));
  EXPECT_EQ(error_text(logits_row_f32(flat, 0, 0)), "Invalid argument: expected Float32 logits [B, S, V], got Float32 [4]");
}

// Greedy decoding of every row of `rows` together; returns the tokens per row.
std::vector<std::vector<uint32_t>> decode_rows(StaticCacheDecoder& d, const std::vector<testing::GreedyCase>& rows,
                                               size_t steps) {
  // All rows must share rows[0]'s prompt length s. Ids are flattened row by row into [b, s], and
  // each row gets positions 0..s-1.
  const size_t b = rows.size();
  const size_t s = rows[0].prompt.size();
  std::vector<int64_t> ids;
  for (const auto& r : rows) ids.insert(ids.end(), r.prompt.begin(), r.prompt.end());
  std::vector<int64_t> pos;
  for (size_t r = 0; r < b; ++r) {
    auto p = positions(0, s);
    pos.insert(pos.end(), p.begin(), p.end());
  }
  std::vector<std::vector<uint32_t>> out(b);
  OrtTensor logits = ok(d.prefill(ids, pos));
  for (size_t step = 0; step < steps; ++step) {
    // The last sequence index is read: a prefill of s tokens gives logits [b, s, V] and index s-1,
    // while a step gives [b, 1, V] and index 0.
    const size_t seq = static_cast<size_t>(logits.shape()[1]) - 1;
    std::vector<int64_t> next;
    for (size_t r = 0; r < b; ++r) {
      auto row = ok(logits_row_f32(logits, r, seq));
      // max_element returns the first maximum, so ties pick the lowest token id.
      uint32_t t = static_cast<uint32_t>(std::max_element(row.begin(), row.end()) - row.begin());
      out[r].push_back(t);
      next.push_back(t);
    }
    // The loop stops before stepping on the last token, so only steps-1 tokens are written after
    // the prompt. That is why the position ends at prompt + steps - 1.
    if (step + 1 == steps) break;
    // Every row gets the decoder's current position, because all rows share one write offset.
    logits = ok(d.step(next, std::vector<int64_t>(b, static_cast<int64_t>(d.position()))));
  }
  return out;
}

// One fixture has a position_ids input and one does not, and the expected layout flag differs only
// in that. The decoder is reused across cases, and each check of the position shows that a new
// prefill starts again from 0. In-place runs succeed here, so no handle swap happens.
TEST(StaticCacheDecoder, GreedyDecodingMatchesTheUncachedReference) {
  for (const char* file : {"decoder_small_static.onnx", "decoder_small_static_nopos.onnx"}) {
    auto session = load_fixture(file);
    auto decoder = ok(StaticCacheDecoder::create(*session, 1));
    EXPECT_EQ(decoder.layout(), (StaticCacheInfo{2, 64, 16, ElementType::Float32,
                                                 std::string(file) == "decoder_small_static.onnx"}));
    for (const auto& c : small_decoder_cases()) {
      auto got = decode_rows(decoder, {c}, c.greedy.size());
      EXPECT_EQ(got[0], c.greedy) << file;
      EXPECT_EQ(decoder.position(), c.prompt.size() + c.greedy.size() - 1);
      EXPECT_FALSE(decoder.handle_swap());
    }
  }
}

// Rows of equal prompt length decoded in one batch must each give the tokens of their single-row
// reference.
TEST(StaticCacheDecoder, RowsOfOneBatchDecodeIndependently) {
  auto session = load_fixture("decoder_small_static.onnx");
  const auto& rows = equal_length_rows();
  auto decoder = ok(StaticCacheDecoder::create(*session, static_cast<int64_t>(rows.size())));
  auto got = decode_rows(decoder, rows, rows[0].greedy.size());
  for (size_t r = 0; r < rows.size(); ++r) EXPECT_EQ(got[r], rows[r].greedy) << "row " << r;
}

TEST(StaticCacheDecoder, RewindThenDecodeAgainRepeatsTheTokens) {
  auto session = load_fixture("decoder_small_static.onnx");
  auto decoder = ok(StaticCacheDecoder::create(*session, 1));
  const auto& c = small_decoder_cases()[0];
  // Twelve tokens mean a prefill plus 11 steps, so the cache holds the prompt and greedy[0..10].
  auto first = decode_rows(decoder, {c}, 12)[0];
  ASSERT_EQ(first, std::vector<uint32_t>(c.greedy.begin(), c.greedy.begin() + 12));
  // The cache holds the prompt and 11 tokens; keep the prompt and 4 of them.
  const size_t keep = c.prompt.size() + 4;
  // Rewinding to a larger length fails. Rewinding to the current length succeeds and changes
  // nothing.
  EXPECT_EQ(error_text(decoder.rewind(decoder.position() + 1)),
            fmt::format("Invalid argument: cannot rewind static cache from {} to larger length {}",
                        decoder.position(), decoder.position() + 1));
  ASSERT_TRUE(decoder.rewind(decoder.position()));
  // Keeping prompt + 4 leaves greedy[0..3] cached, so greedy[4] is fed next at position keep.
  ASSERT_TRUE(decoder.rewind(keep));
  EXPECT_EQ(decoder.position(), keep);
  int64_t token = c.greedy[4];
  // Feeding greedy[i-1] at the current position must predict greedy[i], starting with i = 5.
  for (size_t i = 5; i < c.greedy.size(); ++i) {
    auto logits = ok(decoder.step(std::vector<int64_t>{token}, positions(decoder.position(), 1)));
    auto row = ok(logits_row_f32(logits, 0, 0));
    token = std::max_element(row.begin(), row.end()) - row.begin();
    EXPECT_EQ(static_cast<uint32_t>(token), c.greedy[i]) << "step " << i;
  }
}

// This fixture's capacity is 64. A step needs exactly one id per batch row. Prefill rejects 65 ids
// and empty input. A prefill of exactly 64 fills the cache. The next step's write 64..65 fails and
// leaves the position at 64.
TEST(StaticCacheDecoder, ArgumentsAndCapacity) {
  auto session = load_fixture("decoder_small_static.onnx");
  auto decoder = ok(StaticCacheDecoder::create(*session, 1));
  EXPECT_EQ(error_text(decoder.step(std::vector<int64_t>{1, 2}, positions(0, 2))),
            "Invalid argument: static-cache step expects 1 token ids, got 2");
  EXPECT_EQ(error_text(decoder.prefill(std::vector<int64_t>(65, 1), positions(0, 65))),
            "Invalid argument: static-cache write 0..65 exceeds capacity 64");
  EXPECT_EQ(error_text(decoder.prefill({}, {})),
            "Invalid argument: input_ids length 0 is not a non-empty multiple of batch 1");
  ASSERT_TRUE(decoder.prefill(std::vector<int64_t>(64, 3), positions(0, 64)));
  EXPECT_EQ(decoder.position(), 64u);
  EXPECT_EQ(error_text(decoder.step(std::vector<int64_t>{1}, positions(64, 1))),
            "Invalid argument: static-cache write 64..65 exceeds capacity 64");
  EXPECT_EQ(decoder.position(), 64u);

  // With batch 4, the 8 ids split into 2 tokens per row. The logits are [4, 2, 64], and the
  // position counts tokens per row, giving 2 rather than 8.
  auto four = ok(StaticCacheDecoder::create(*session, 4));
  EXPECT_EQ(error_text(four.prefill(std::vector<int64_t>(6, 1), positions(0, 6))),
            "Invalid argument: input_ids length 6 is not a non-empty multiple of batch 4");
  auto logits = ok(four.prefill(std::vector<int64_t>(8, 1), std::vector<int64_t>{0, 1, 0, 1, 0, 1, 0, 1}));
  EXPECT_EQ(logits.shape(), (Shape{4, 2, 64}));
  EXPECT_EQ(four.position(), 2u);
}

// A position count that differs from the id count is refused before any run. The position stays 3
// and no switch to handle swap is triggered.
TEST(StaticCacheDecoder, AWrongPositionCountIsRefusedBeforeAnyRun) {
  auto session = load_fixture("decoder_small_static.onnx");
  auto decoder = ok(StaticCacheDecoder::create(*session, 1));
  ASSERT_TRUE(decoder.prefill(std::vector<int64_t>{1, 2, 3}, positions(0, 3)));
  EXPECT_EQ(error_text(decoder.step(std::vector<int64_t>{4}, {})),
            "Invalid argument: position_ids length must match input_ids length");
  EXPECT_EQ(error_text(decoder.prefill(std::vector<int64_t>{1, 2}, positions(0, 3))),
            "Invalid argument: position_ids length must match input_ids length");
  EXPECT_FALSE(decoder.handle_swap());
  EXPECT_EQ(decoder.position(), 3u);

  // A graph without positions ignores them, whatever their count.
  auto nopos_session = load_fixture("decoder_small_static_nopos.onnx");
  auto nopos = ok(StaticCacheDecoder::create(*nopos_session, 1));
  EXPECT_TRUE(nopos.prefill(std::vector<int64_t>{1, 2, 3}, {}));
  EXPECT_TRUE(nopos.step(std::vector<int64_t>{4}, positions(0, 7)));
}

// In-place runs fail on this fixture, so the decoder switches to handle swap and stays there
// across cases. Its tokens still match the reference.
TEST(StaticCacheDecoder, FallsBackToHandleSwapWhenInPlaceRunsFail) {
  auto session = load_fixture("decoder_small_static_noalias.onnx");
  auto decoder = ok(StaticCacheDecoder::create(*session, 1));
  for (const auto& c : small_decoder_cases()) {
    EXPECT_EQ(decode_rows(decoder, {c}, c.greedy.size())[0], c.greedy);
    EXPECT_TRUE(decoder.handle_swap());
  }
  // Rewinding works on the swapped buffers too.
  const auto& c = small_decoder_cases()[0];
  decode_rows(decoder, {c}, 6);
  // After rewinding to prompt + 2, feeding greedy[2] must predict greedy[3], which shows the
  // swapped buffers keep their contents.
  ASSERT_TRUE(decoder.rewind(c.prompt.size() + 2));
  auto logits = ok(decoder.step(std::vector<int64_t>{c.greedy[2]}, positions(decoder.position(), 1)));
  auto row = ok(logits_row_f32(logits, 0, 0));
  EXPECT_EQ(static_cast<uint32_t>(std::max_element(row.begin(), row.end()) - row.begin()), c.greedy[3]);

  // Once swapped, a failing run reports only its own failure.
  auto bad = decoder.step(std::vector<int64_t>{1000}, positions(decoder.position(), 1));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), OrtError::Kind::Runtime);
  EXPECT_EQ(bad.error().to_string().find("in-place alias run failed"), std::string::npos);
}

// When both forms fail, one error carries both messages in order. The decoder is still left in
// handle-swap mode, and the failed prefill adds nothing to the position.
TEST(StaticCacheDecoder, FailuresOfBothFormsAreReportedTogether) {
  auto session = load_fixture("static_toy_extra_input.onnx");
  auto decoder = ok(StaticCacheDecoder::create(*session, 1));
  EXPECT_EQ(error_text(decoder.prefill(std::vector<int64_t>{1}, {})),
            "Invalid argument: static-cache in-place alias run failed (Invalid argument: unsupported static-cache "
            "input 'attention_mask'); handle-swap fallback also failed (Invalid argument: unsupported static-cache "
            "input 'attention_mask')");
  EXPECT_TRUE(decoder.handle_swap());
  EXPECT_EQ(decoder.position(), 0u);
  // Later runs go straight to handle swap and report only that form's error.
  EXPECT_EQ(error_text(decoder.step(std::vector<int64_t>{1}, {})),
            "Invalid argument: unsupported static-cache input 'attention_mask'");
}

// The position advances before the logits are looked for: 2 after the two-token prefill and 3
// after the step, even though both calls fail. A missing logits output does not trigger the
// handle-swap fallback.
TEST(StaticCacheDecoder, MissingLogitsFailAfterTheStepCounted) {
  auto session = load_fixture("static_toy_no_logits.onnx");
  auto decoder = ok(StaticCacheDecoder::create(*session, 1));
  EXPECT_EQ(error_text(decoder.prefill(std::vector<int64_t>{1, 2}, {})), "Invalid argument: model did not produce logits");
  EXPECT_EQ(decoder.position(), 2u);
  EXPECT_EQ(error_text(decoder.step(std::vector<int64_t>{3}, {})), "Invalid argument: model did not produce logits");
  EXPECT_EQ(decoder.position(), 3u);
  EXPECT_FALSE(decoder.handle_swap());
}

TEST(StaticCacheDecoder, RefusesGraphsWithoutTheLayout) {
  // For graphs without the layout, probing returns a successful empty optional, while create turns
  // that into an error.
  for (const char* file : {"decoder_small.onnx", "matmul.onnx"}) {
    auto session = load_fixture(file);
    EXPECT_EQ(ok(probe_static_cache_layout(*session)), std::nullopt) << file;
    EXPECT_EQ(error_text(StaticCacheDecoder::create(*session, 1)),
              "Invalid argument: model does not expose static-cache key_cache/write_indices inputs");
  }
  auto session = load_fixture("decoder_small_static.onnx");
  // The static fixture probes as 2 layers, max length 64, KV dim 16, Float32, with position_ids. A
  // batch size of 0 is refused at creation.
  EXPECT_EQ(ok(probe_static_cache_layout(*session)), (StaticCacheInfo{2, 64, 16, ElementType::Float32, true}));
  EXPECT_EQ(error_text(StaticCacheDecoder::create(*session, 0)), "Invalid argument: batch_size must be positive, got 0");
}

}  // namespace
}  // namespace sabrel::ort
