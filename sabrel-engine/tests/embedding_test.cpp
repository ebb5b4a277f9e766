/*
 * Tests the embedding helpers. select_hidden_state_output picks the graph output that holds
 * per-token hidden states. read_hidden_state_matrix turns that output into an f32 matrix with one
 * row per input token. pool_embedding reduces the rows to one vector by mean or last token, with
 * optional L2 normalization. Each test is a table of cases, and errors are compared by their full
 * display text.
 */
#include "sabrel-engine/embedding.h"

#include <gtest/gtest.h>

#include <vector>

#include <fmt/format.h>

#include "lib/base/display.h"

namespace sabrel::engine {
namespace {

using ort::ElementType;

// Defaults to a Float32 port of shape [1, -1, 8], a per-token hidden state of symbolic length.
ort::IoTensorInfo out(std::string name, ElementType t = ElementType::Float32, ort::Shape dims = {1, -1, 8}) {
  return {std::move(name), t, std::move(dims)};
}

// As the cases show, the automatic order is: last_hidden_state by name in any case, then
// hidden_states in any case, then the highest numbered hidden_states.N, taking the later output on
// equal numbers. Otherwise a single usable candidate wins, and two candidates, or none usable, are
// errors.
TEST(HiddenStateSelection, AutomaticChoice) {
  struct Case {
    const char* what;
    std::vector<ort::IoTensorInfo> outputs;
    std::string chosen;  // or the error
    bool ok;
  } cases[] = {
      {"last_hidden_state beats others", {out("logits"), out("hidden_states"), out("last_hidden_state")},
       "last_hidden_state", true},
      {"case of last_hidden_state ignored", {out("logits"), out("Last_Hidden_State")}, "Last_Hidden_State", true},
      {"hidden_states next", {out("hidden_states.3"), out("HIDDEN_STATES")}, "HIDDEN_STATES", true},
      {"highest layer", {out("hidden_states.3"), out("hidden_states.12"), out("hidden_states.7")}, "hidden_states.12",
       true},
      {"plus sign and equal numbers: the later", {out("hidden_states.+12"), out("hidden_states.12"), out("hidden_states.2")},
       "hidden_states.12", true},
      {"layer suffix must be a number", {out("hidden_states.1a"), out("hidden_states.")},
       "model exposes multiple hidden-state outputs [\"hidden_states.1a\", \"hidden_states.\"]; set "
       "EmbeddingOptions::hidden_state_output explicitly",
       false},
      {"single candidate", {out("logits"), out("my_hidden", ElementType::Float16, {-1, 4})}, "my_hidden", true},
      {"two candidates", {out("encoder_hidden_state"), out("decoder_hidden_state")},
       "model exposes multiple hidden-state outputs [\"encoder_hidden_state\", \"decoder_hidden_state\"]; set "
       "EmbeddingOptions::hidden_state_output explicitly",
       false},
      {"unusable types and ranks are left out",
       {out("logits"), out("hidden", ElementType::Int64), out("hidden_bf", ElementType::BFloat16),
        out("hidden4", ElementType::Float32, {1, 1, 1, 8}), out("hidden0", ElementType::Float32, {})},
       "model does not expose a usable per-token hidden-state output; available outputs: [\"logits\", \"hidden\", "
       "\"hidden_bf\", \"hidden4\", \"hidden0\"]",
       false},
  };
  // chosen holds the expected name when ok is true and the full error text otherwise.
  for (const Case& c : cases) {
    auto r = select_hidden_state_output(c.outputs, std::nullopt);
    if (c.ok) {
      ASSERT_TRUE(r) << c.what << ": " << r.error().to_string();
      EXPECT_EQ(*r, c.chosen) << c.what;
    } else {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error().to_string(), c.chosen) << c.what;
    }
  }
}

// A requested name skips the name rules, so even logits is accepted. The requested output must
// still be Float32 or Float16 of rank 1 to 3, and an unknown name lists every output.
TEST(HiddenStateSelection, RequestedName) {
  std::vector<ort::IoTensorInfo> outputs = {out("logits"), out("hidden", ElementType::Int64),
                                            out("h4", ElementType::Float16, {1, 2, 3, 4}), out("h1", ElementType::Float16, {8})};
  EXPECT_EQ(*select_hidden_state_output(outputs, "h1"), "h1");
  EXPECT_EQ(*select_hidden_state_output(outputs, "logits"), "logits");
  struct Case {
    const char* name;
    const char* error;
  } cases[] = {
      {"nope", "model does not expose requested hidden-state output 'nope'; available outputs: [\"logits\", \"hidden\", "
               "\"h4\", \"h1\"]"},
      {"hidden", "hidden-state output 'hidden' must be Float32 or Float16, got Int64"},
      {"h4", "hidden-state output 'h4' must have rank 1, 2, or 3, got shape [1, 2, 3, 4]"},
  };
  for (const Case& c : cases) {
    auto r = select_hidden_state_output(outputs, std::string(c.name));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().to_string(), c.error);
  }
}

// Unwraps without a check because every value list here matches its shape.
ort::OrtTensor f32(std::vector<float> v, ort::Shape shape) { return std::move(*ort::OrtTensor::from_f32_vec(std::move(v), shape)); }

// With input length 2, [1, 2, 3] gives 2 rows of 3 columns and [2, 2] gives 2 columns. [3] with
// length 1 is a single row, and a Float16 output is widened to f32.
TEST(HiddenStateMatrix, RowsPerInputToken) {
  const std::vector<std::string> names = {"logits", "h"};
  auto read = [&](ort::OrtTensor t, size_t len) {
    std::vector<ort::OrtTensor> outs;
    outs.push_back(f32({0}, {1}));
    outs.push_back(std::move(t));
    return read_hidden_state_matrix(names, outs, "h", len);
  };
  auto r3 = read(f32({1, 2, 3, 4, 5, 6}, {1, 2, 3}), 2);
  ASSERT_TRUE(r3) << r3.error().to_string();
  EXPECT_EQ(r3->rows, 2u);
  EXPECT_EQ(r3->cols, 3u);
  EXPECT_EQ(r3->values, (std::vector<float>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(read(f32({1, 2, 3, 4}, {2, 2}), 2)->cols, 2u);
  EXPECT_EQ(read(f32({1, 2, 3}, {3}), 1)->rows, 1u);
  auto f16 = ort::OrtTensor::from_f16_bits({0x3c00, 0x4000}, std::vector<int64_t>{1, 1, 2});
  auto widened = read(std::move(*f16), 1);
  ASSERT_TRUE(widened);
  EXPECT_EQ(widened->values, (std::vector<float>{1.0f, 2.0f}));

  struct Case {
    ort::Shape shape;
    size_t len;
  } refused[] = {{{3}, 2}, {{2, 2, 3}, 2}, {{1, 3, 2}, 2}, {{2, 0}, 2}, {{1, 1, 1, 2}, 1}};
  for (const Case& c : refused) {
    uint64_t n = 1;
    // The element count is the product of the dimensions, so [2, 0] builds an empty tensor.
    for (int64_t d : c.shape) n *= static_cast<uint64_t>(d);
    auto r = read(f32(std::vector<float>(n, 1.0f), c.shape), c.len);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(),
              fmt::format("hidden-state output 'h' must contain one row per input token; input length is {}, output "
                          "shape is {}",
                          c.len, base::int_list(c.shape)));
  }
  std::vector<ort::OrtTensor> one;
  one.push_back(f32({0}, {1}));
  // With only one output, "h" maps to index 1 and is out of range, while "x" is absent from names
  // and is reported as not returned.
  EXPECT_EQ(read_hidden_state_matrix(names, one, "h", 1).error().to_string(), "hidden-state output index was out of range");
  EXPECT_EQ(read_hidden_state_matrix(names, one, "x", 1).error().to_string(), "model did not return hidden-state output 'x'");
  std::vector<ort::OrtTensor> ints;
  ints.push_back(f32({0}, {1}));
  ints.push_back(std::move(*ort::OrtTensor::from_i64_vec({1, 2}, std::vector<int64_t>{1, 2})));
  EXPECT_EQ(read_hidden_state_matrix(names, ints, "h", 1).error().to_string(),
            "failed to read hidden-state output: Invalid argument: cannot widen Int64 tensor to f32");
}

TEST(PoolEmbedding, MeanLastAndNormalize) {
  const std::vector<float> rows = {1, 3, 3, 5};
  // The rows are {1, 3} and {3, 5}, so the mean is {2, 4} and the last token is {3, 5}. The
  // normalized mean divides by √20, giving about 0.447 and 0.894. An all-zero vector stays zero
  // instead of being divided by zero.
  EXPECT_EQ(*pool_embedding(rows, 2, 2, EmbeddingPooling::Mean, false), (std::vector<float>{2, 4}));
  EXPECT_EQ(*pool_embedding(rows, 2, 2, EmbeddingPooling::LastToken, false), (std::vector<float>{3, 5}));
  auto n = *pool_embedding(rows, 2, 2, EmbeddingPooling::Mean, true);
  EXPECT_NEAR(n[0], 0.4472136f, 1e-7);
  EXPECT_NEAR(n[1], 0.8944272f, 1e-7);
  const std::vector<float> zeros = {0, 0, 0};
  EXPECT_EQ(*pool_embedding(zeros, 1, 3, EmbeddingPooling::Mean, true), zeros);

  // The mean multiplies by one f32 reciprocal: 1/3 rounded once, not a division per element.
  const std::vector<float> three = {1.0f, 1.0f, 1.0f};
  const float scale = 1.0f / 3.0f;
  EXPECT_EQ((*pool_embedding(three, 3, 1, EmbeddingPooling::Mean, false))[0], 3.0f * scale);

  struct Case {
    size_t values, rows, cols;
  } bad[] = {{0, 0, 2}, {4, 2, 0}, {3, 2, 2}};
  for (const Case& c : bad) {
    std::vector<float> v(c.values, 1.0f);
    auto r = pool_embedding(v, c.rows, c.cols, EmbeddingPooling::Mean, false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "invalid hidden-state matrix: " + std::to_string(c.values) + " values for " +
                                         std::to_string(c.rows) + " positions and hidden size " + std::to_string(c.cols));
  }
}

}  // namespace
}  // namespace sabrel::engine
