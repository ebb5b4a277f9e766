/*
 * Checks evaluate_position_program, which builds the position tensor for one decode step and the
 * per-axis list carried into the next step. Each call takes the graph's position input, an
 * optional program, the carried list, a start position, the token count and any routed tensors. A
 * routed tensor named like the input replaces generation. Otherwise values come from the start or
 * from the carried list, depending on the continuation.
 */
#include "sabrel-engine/decode/positions.h"

#include <gtest/gtest.h>

#include <limits>

#include "sabrel-engine/tests/decode_fixtures.h"

namespace sabrel::engine {
namespace {

using namespace testing;

// The program is bound to 'position_ids'. In the cases below, a nullopt continuation behaves like
// linear_increment.
metadata::PositionProgram program(uint64_t rank, std::optional<std::string> continuation) {
  metadata::PositionProgram p;
  p.input = "position_ids";
  p.rank = rank;
  p.continuation = std::move(continuation);
  return p;
}

// Wraps an int64 tensor under the position input's name, so it is picked up as the routed position
// tensor.
NamedTensor routed(std::vector<int64_t> values, ort::Shape shape) {
  return {"position_ids", i64_tensor(std::move(values), std::move(shape))};
}

TEST(EvaluatePositionProgram, GeneratedValuesAndContinuations) {
  // Carrying kMax - 1 for one token emits kMax - 1 and carries exactly kMax, the largest value
  // that still fits.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // plain is a rank-1 [1, sequence] input, and axes3 is a rank-3 [3, 1, sequence] one.
  const auto plain = i64("position_ids", {1, -1});
  const auto axes3 = i64("position_ids", {3, 1, -1});
  struct Case {
    const char* what;
    ort::IoTensorInfo input;
    std::optional<metadata::PositionProgram> program;
    std::optional<std::vector<int64_t>> carried;
    uint64_t start, n;
    ort::Shape shape;
    std::vector<int64_t> values;
    std::vector<int64_t> next;
  };
  // Without a program, start 7 and n 3 give [[7, 8, 9]] and carry {10}. With carry_max and a
  // carried list the start is ignored: {5, 10, 10} is emitted for one token and each axis then
  // advances by one. from_grid with {2, 3, 4} and n 2 emits 2,3 / 3,4 / 4,5 and carries {4, 5, 6}.
  const std::vector<Case> cases = {
      {"no program", plain, std::nullopt, std::nullopt, 7, 3, {1, 3}, {7, 8, 9}, {10}},
      {"linear over three axes", axes3, program(3, "linear_increment"), std::nullopt, 5, 2, {3, 1, 2},
       {5, 6, 5, 6, 5, 6}, {7, 7, 7}},
      {"linear ignores a carried list", axes3, program(3, std::nullopt), std::vector<int64_t>{1, 2}, 4, 1, {3, 1, 1},
       {4, 4, 4}, {5, 5, 5}},
      {"carry_max continues from the carried list", axes3, program(3, "carry_max"), std::vector<int64_t>{5, 10, 10},
       40, 1, {3, 1, 1}, {5, 10, 10}, {6, 11, 11}},
      {"carry_max without a carried list counts from p", axes3, program(3, "carry_max"), std::nullopt, 4, 2,
       {3, 1, 2}, {4, 5, 4, 5, 4, 5}, {6, 6, 6}},
      {"from_grid continues from the carried list", axes3, program(3, "from_grid"), std::vector<int64_t>{2, 3, 4},
       9, 2, {3, 1, 2}, {2, 3, 3, 4, 4, 5}, {4, 5, 6}},
      {"rank 1 program", plain, program(1, "carry_max"), std::vector<int64_t>{kMax - 1}, 0, 1, {1, 1}, {kMax - 1},
       {kMax}},
  };
  for (const Case& c : cases) {
    // The last argument holds the routed tensors. It is empty here, so every value is generated.
    auto step = evaluate_position_program(c.input, c.program ? &*c.program : nullptr, c.carried, c.start, c.n, {});
    // ASSERT ends the test at the first failing case and prints that case's error text.
    ASSERT_TRUE(step) << c.what << ": " << step.error().to_string();
    EXPECT_EQ(step->tensor.shape(), c.shape) << c.what;
    EXPECT_EQ(step->tensor.to_i64_vec().value(), c.values) << c.what;
    EXPECT_EQ(step->carried, c.next) << c.what;
  }
}

// A routed tensor is used verbatim, and one past each axis's maximum becomes the carried list.
TEST(EvaluatePositionProgram, RoutedTensorsReplaceGeneration) {
  const auto axes3 = i64("position_ids", {3, 1, -1});
  const auto carry = program(3, "carry_max");
  // A routed prefill whose axes reach 4, 9 and 9 carries 5, 10, 10 into the next step.
  std::vector<NamedTensor> inputs;
  // An unrelated routed tensor is skipped; only the one named like the input counts.
  inputs.push_back({"other", i64_tensor({0}, {1})});
  inputs.push_back(routed({0, 1, 2, 4, 0, 9, 3, 1, 0, 5, 9, 2}, {3, 1, 4}));
  // Start 100 plays no part once the values are routed.
  auto prefill = ok(evaluate_position_program(axes3, &carry, std::nullopt, 100, 4, inputs));
  EXPECT_EQ(prefill.carried, (std::vector<int64_t>{5, 10, 10}));
  EXPECT_EQ(prefill.tensor.to_i64_vec().value(), (std::vector<int64_t>{0, 1, 2, 4, 0, 9, 3, 1, 0, 5, 9, 2}));
  // The next step has nothing routed, so it emits the carried list for its single token.
  auto next = ok(evaluate_position_program(axes3, &carry, prefill.carried, 100, 1, {}));
  EXPECT_EQ(next.tensor.to_i64_vec().value(), (std::vector<int64_t>{5, 10, 10}));

  std::vector<NamedTensor> wrong_shape;
  // The value count matches, but the shape must be exactly [3, 1, 4] for rank 3 and sequence
  // length 4.
  wrong_shape.push_back(routed(std::vector<int64_t>(12, 0), {1, 3, 4}));
  EXPECT_EQ(error_text(evaluate_position_program(axes3, &carry, std::nullopt, 0, 4, wrong_shape)),
            "routed position input 'position_ids' has shape [1, 3, 4], expected [3, 1, 4] from pipeline.positions "
            "rank 3 and decode sequence length 4");
  std::vector<NamedTensor> wrong_type;
  wrong_type.push_back({"position_ids", f32_tensor(std::vector<float>(12), {3, 1, 4})});
  EXPECT_EQ(error_text(evaluate_position_program(axes3, &carry, std::nullopt, 0, 4, wrong_type)),
            "routed position input 'position_ids' must be Int64, got Float32");
  std::vector<NamedTensor> at_max;
  // Without a program the routed [1, 1] tensor still sets the next position, and max + 1
  // overflows.
  at_max.push_back(routed({std::numeric_limits<int64_t>::max()}, {1, 1}));
  EXPECT_EQ(error_text(evaluate_position_program(i64("position_ids", {1, -1}), nullptr, std::nullopt, 0, 1, at_max)),
            "next position id overflow");
}

// The three overflow messages separate a start that cannot become an int64, generated values that
// overflow, and a next position that overflows.
TEST(EvaluatePositionProgram, Refusals) {
  // 2^63, one above the largest int64.
  constexpr uint64_t kTooFar = uint64_t(1) << 63;
  const auto plain = i64("position_ids", {1, -1});
  const auto axes3 = i64("position_ids", {3, 1, -1});
  struct Case {
    const char* what;
    ort::IoTensorInfo input;
    std::optional<metadata::PositionProgram> program;
    std::optional<std::vector<int64_t>> carried;
    uint64_t start, n;
    std::string error;
  };
  // In 'values beyond i64', axis 1 starts at max - 1, so three tokens would need max + 1. In 'next
  // start beyond i64', the single value max fits but the next position does not.
  const std::vector<Case> cases = {
      {"type", f32("position_ids", {1, -1}), std::nullopt, std::nullopt, 0, 1,
       "input 'position_ids' must be Int64, got Float32"},
      {"multi-axis input without a program", axes3, std::nullopt, std::nullopt, 0, 1,
       "position input 'position_ids' has shape [3, 1, -1]; multi-axis position inputs require pipeline.positions "
       "metadata with an explicit rank"},
      {"shape against the program's rank", i64("position_ids", {2, 1, -1}), program(3, std::nullopt), std::nullopt,
       0, 1, "position input 'position_ids' has leading axis dimension 2, but pipeline.positions.rank is 3"},
      {"from_grid without a routed prefill", axes3, program(3, "from_grid"), std::nullopt, 0, 1,
       "pipeline.positions continuation 'from_grid' requires the prefill position tensor 'position_ids' to be "
       "supplied by a pipeline dataflow edge; route the processor-derived coordinates to that decoder input"},
      {"carried list of another rank", axes3, program(3, "carry_max"), std::vector<int64_t>{1, 2}, 0, 1,
       "position continuation for 'position_ids' retained 2 axes, but metadata declares rank 3"},
      {"start beyond i64", plain, std::nullopt, std::nullopt, kTooFar, 1, "position id exceeds i64 range"},
      {"values beyond i64", axes3, program(3, "carry_max"),
       std::vector<int64_t>{0, std::numeric_limits<int64_t>::max() - 1, 0}, 0, 3, "position id overflow"},
      {"next start beyond i64", plain, std::nullopt, std::nullopt, uint64_t(std::numeric_limits<int64_t>::max()), 1,
       "next position id overflow"},
  };
  for (const Case& c : cases) {
    auto step = evaluate_position_program(c.input, c.program ? &*c.program : nullptr, c.carried, c.start, c.n, {});
    EXPECT_EQ(error_text(step), c.error) << c.what;
  }
}

}  // namespace
}  // namespace sabrel::engine
