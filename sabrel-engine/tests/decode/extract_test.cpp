/*
 * Exercises the extraction helpers that read model outputs: which output index holds logits, how
 * the last logits row and all logits rows come out of each tensor shape, how the last position's
 * hidden-state row is read, and a decode step that returns logits together with hidden rows while
 * advancing the session cursor and the paged KV length. Most cases fill tensors with iota values,
 * so every expected number is a flat element index and shape handling can be read straight off the
 * results.
 */
#include "sabrel-engine/decode/extract.h"

#include <gtest/gtest.h>

#include "sabrel-engine/tests/decode_fixtures.h"

namespace sabrel::engine {
namespace {

using namespace testing;
using ort::ElementType;
using ort::OrtTensor;

// The cases fix the search order. A declared name must match exactly, even one that is not
// logits-like. Otherwise an output named exactly "logits" wins. Failing that, the first name
// containing "logits" in any letter case wins: "LM_Logits_0" at index 1 is chosen before
// "logits_1".
TEST(LogitsOutputIndex, DeclaredExactThenContained) {
  using Names = std::vector<std::string>;
  struct Case {
    Names names;
    std::optional<std::string> declared;
    std::string result;
  } cases[] = {
      {{"lm_logits", "present.0.key", "logits"}, std::nullopt, "2"},  // the exact name wins over an earlier match
      {{"hidden", "LM_Logits_0", "logits_1"}, std::nullopt, "1"},
      {{"hidden", "logits"}, "hidden", "0"},
      {{"hidden", "logits"}, "scores", "declared logits output 'scores' is not exposed by the graph"},
      {{"hidden", "present.0.key"}, std::nullopt, "model did not expose a logits output"},
  };
  for (const auto& c : cases) {
    // Both the index and the error are rendered as text, so a single expected column covers
    // successes and failures.
    auto index = logits_output_index(c.names, c.declared);
    EXPECT_EQ(index ? std::to_string(*index) : index.error().to_string(), c.result);
  }
}

TEST(LogitsRows, RowsByShapeFromBatchRowZero) {
  struct Case {
    ort::Shape shape;
    ElementType type;
    std::string last;   // the last row, or the error
    size_t rows;        // of tensor_logits_rows
  };
  // Rank 3 takes batch row 0 at its last position. Rank 2 takes the last row and rank 1 takes the
  // vector itself. Zero-sized dimensions and rank 4 are refused. For [2, 3, 4], iota 0..23 gives
  // batch 0, position 2, which is 8..11.
  const std::vector<Case> cases = {
      {{2, 3, 4}, ElementType::Float32, "8 9 10 11", 3},  // batch row 0, third position
      {{3, 4}, ElementType::Float16, "8 9 10 11", 3},
      {{4}, ElementType::BFloat16, "0 1 2 3", 1},
      {{0, 4}, ElementType::Float32, "unsupported logits tensor shape: [0, 4]", 0},
      {{1, 0, 4}, ElementType::Float32, "unsupported logits tensor shape: [1, 0, 4]", 0},
      {{1, 1, 1, 4}, ElementType::Float32, "unsupported logits tensor shape: [1, 1, 1, 4]", 0},
  };
  for (const Case& c : cases) {
    uint64_t count = 1;
    // The element count is the product of the dims, so iota fills each element with its own flat
    // index.
    for (int64_t d : c.shape) count *= static_cast<uint64_t>(d);
    std::vector<OrtTensor> outputs;
    outputs.push_back(ok(OrtTensor::from_f32_as(iota(count), c.shape, c.type)));
    const std::vector<std::string> names = {"logits"};
    auto last = last_logits_row(names, outputs, std::nullopt);
    std::string text;
    if (last) {
      for (float v : *last) text += (text.empty() ? "" : " ") + std::to_string(static_cast<int>(v));
    } else {
      text = last.error().to_string();
    }
    EXPECT_EQ(text, c.last);
    auto rows = tensor_logits_rows(outputs[0]);
    EXPECT_EQ(rows ? rows->size() : 0u, c.rows);
    // For a batched tensor only batch 0's rows are returned: the first is 0..3 and the last is
    // 8..11, never batch 1's 12..23.
    if (rows && c.shape.size() == 3) {
      EXPECT_EQ(rows->front(), (std::vector<float>{0, 1, 2, 3}));
      EXPECT_EQ(rows->back(), (std::vector<float>{8, 9, 10, 11}));
    }
  }
  std::vector<OrtTensor> ints;
  ints.push_back(i64_tensor({1, 2}, {1, 2}));
  const std::vector<std::string> names = {"logits"};
  EXPECT_EQ(error_text(last_logits_row(names, ints, std::nullopt)),
            "Failed to read logits tensor: Invalid argument: cannot widen Int64 tensor to f32");
  const std::vector<std::string> two_names = {"logits", "more"};
  // "more" is index 1 in the names, but only one tensor was passed, so the lookup succeeds and the
  // bounds check then fails.
  EXPECT_EQ(error_text(last_logits_row(two_names, ints, std::string("more"))), "logits output index was out of range");
  // The owning form selects the same output and hands back every row.
  std::vector<OrtTensor> outputs;
  outputs.push_back(f32_tensor({9, 9}, {1, 2}));
  // "more" selects this [1, 3, 2] tensor and skips the {9, 9} one. Iota 0..5 splits into three
  // rows of width 2.
  outputs.push_back(f32_tensor(iota(6), {1, 3, 2}));
  EXPECT_EQ(ok(logits_rows(two_names, std::move(outputs), std::string("more"))),
            (LogitsRows{{0, 1}, {2, 3}, {4, 5}}));
}

TEST(HiddenStateRow, LastPositionByShape) {
  struct Case {
    ort::Shape shape;
    std::string result;  // first and last value of the row and its width, or the error
  };
  // Rank 1 is the whole vector and rank 2 is the last row. Ranks 3 and 4 need batch 1. For [1, 2,
  // 4, 8], position 1 starts at flat index 32 and spans 4 x 8 = 32 values, which gives 32..63.
  const std::vector<Case> cases = {
      {{6}, "0..5 (6)"},
      {{3, 4}, "8..11 (4)"},
      {{1, 3, 4}, "8..11 (4)"},
      {{1, 2, 4, 8}, "32..63 (32)"},  // an HC state: the last position's A x B values
      {{2, 3, 4}, "unsupported target hidden-state tensor shape for 'h': [2, 3, 4]"},
      {{2, 2, 4, 8}, "unsupported target hidden-state tensor shape for 'h': [2, 2, 4, 8]"},
  };
  for (const Case& c : cases) {
    uint64_t count = 1;
    for (int64_t d : c.shape) count *= static_cast<uint64_t>(d);
    std::vector<OrtTensor> outputs;
    outputs.push_back(f32_tensor(iota(count), c.shape));
    const std::vector<std::string> names = {"h"};
    auto row = hidden_state_row(names, outputs, "h");
    const std::string text = row ? std::to_string(static_cast<int>(row->front())) + ".." +
                                       std::to_string(static_cast<int>(row->back())) + " (" +
                                       std::to_string(row->size()) + ")"
                                 : row.error().to_string();
    EXPECT_EQ(text, c.result);
  }
  std::vector<OrtTensor> none;
  const std::vector<std::string> names = {"h"};
  // A name missing from the names list fails first; a listed name without a matching tensor then
  // fails the bounds check.
  EXPECT_EQ(error_text(hidden_state_row(names, none, "x")), "target model did not expose hidden-state output 'x'");
  EXPECT_EQ(error_text(hidden_state_row(names, none, "h")), "hidden-state output index was out of range");
}

// Starting from cursor 0, all three tokens are fed. The logits row is 2 x 6 = 12. Each named
// output contributes its last-position row in name order: {6} from hidden_states and {12} from
// logits.
TEST(DecodeStepWithHiddenStates, LogitsHiddenRowsAndKvBookkeeping) {
  // kv_toy outputs: hidden_states = ids, logits = 2 x ids, both [1, seq, 1].
  auto session = fixture("kv_toy_h1.onnx");
  EngineSession owner;
  owner.state = ok(DecodeState::create(*session, nullptr, nullptr, DecodeState::kNoBudget));
  owner.tokens = {4, 5, 6};
  kv::PagedKvCache cache(4, 16);
  const kv::SequenceId seq = cache.create_sequence();
  const std::vector<std::string> names = {"hidden_states", "logits"};
  HiddenStateStep step = ok(decode_step_with_hidden_states(*session, nullptr, cache, seq, owner, names));
  EXPECT_EQ(step.logits, (std::vector<float>{12}));
  EXPECT_EQ(step.hidden, (std::vector<std::vector<float>>{{6}, {12}}));
  EXPECT_EQ(owner.cursor, 3u);
  EXPECT_EQ(cache.table().sequence(seq)->length, 3u);

  owner.tokens.push_back(9);
  // Only the one new token past cursor 3 is fed, so the hidden value is its id, 9, and the cursor
  // moves to 4.
  auto one = ok(target_hidden_state(*session, nullptr, cache, seq, owner, "hidden_states"));
  EXPECT_EQ(one.second, (std::vector<float>{9}));
  EXPECT_EQ(owner.cursor, 4u);

  EngineSession runner;
  runner.state = ok(DecodeState::with_plan(PastPresentPlan{}, *fixture("decoder_small.onnx"), nullptr, nullptr,
                                           DecodeState::kNoBudget));
  runner.tokens = {1};
  // The state built from a plan refuses before running, which is why the cursor is left at 0.
  EXPECT_EQ(error_text(decode_step_with_hidden_states(*session, nullptr, cache, seq, runner, names)),
            "speculative hidden-state outputs [\"hidden_states\", \"logits\"] are not exposed by the optimized decode "
            "runner; initialize the target with the legacy output-preserving decode path");
  EXPECT_EQ(runner.cursor, 0u);
}

}  // namespace
}  // namespace sabrel::engine
