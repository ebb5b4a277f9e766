// Masked diffusion against a Python transcription of its seeded draws, and
// its refusals and edge cases.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sabrel-pipeline/schedulers/masked_diffusion.h"
#include "sabrel-pipeline/tests/schedulers/references.h"

namespace sabrel::pipeline {
namespace {

using namespace testing;

// Builds a scheduler from the given fields appended after the kind. Parse and build failures are
// recorded as test failures, and the result is cast to MaskedDiffusion so its accessors can be
// reached.
std::shared_ptr<const MaskedDiffusion> masked(const std::string& json_fields) {
  auto spec = json::from_text<metadata::SchedulerSpec>(R"({"kind": "masked_diffusion", )" + json_fields + "}");
  EXPECT_TRUE(spec);
  auto s = MaskedDiffusion::from_spec(*spec);
  EXPECT_TRUE(s) << s.error().to_string();
  return std::dynamic_pointer_cast<const MaskedDiffusion>(*s);
}

// Unwraps a step result into token ids; on failure it reports the error and returns an empty
// vector, so the caller's comparison fails on its own.
std::vector<int64_t> tokens_of(const base::Result<ort::OrtTensor>& t) {
  EXPECT_TRUE(t) << t.error().to_string();
  return t ? *t->to_i64_vec() : std::vector<int64_t>{};
}

TEST(MaskedDiffusion, RunsMatchTheTranscribedDraws) {
  // Each reference run gives a spec, a token shape, a vocabulary size, a step count and starting
  // tokens. It also holds the expected unconditional sample and, for each step, logits with the
  // tokens expected after them.
  for (const json::JsonValue& run : at(references(), "masked").as_array()) {
    const metadata::SchedulerSpec spec = spec_of(at(run, "spec"));
    auto made = MaskedDiffusion::from_spec(spec);
    ASSERT_TRUE(made) << made.error().to_string();
    const DiffusionScheduler& s = **made;
    const std::string what = json::write(at(run, "spec"));
    std::vector<int64_t> shape = ints(at(run, "shape"));
    const int64_t vocab = static_cast<int64_t>(at(run, "vocab").as_number().u64());
    const uint64_t steps = at(run, "num_steps").as_number().u64();
    std::vector<int64_t> tokens = ints(at(run, "tokens"));

    // reset clears the generation starts fixed by an earlier run, which would otherwise carry over
    // into this one.
    s.reset();
    // Both the result and the optional tensor inside it must be present.
    auto uncond = s.unconditional_sample(i64_tensor(tokens, shape));
    ASSERT_TRUE(uncond && *uncond) << what;
    EXPECT_EQ(*(**uncond).to_i64_vec(), ints(at(run, "unconditional"))) << what;

    // Logits are the token shape plus a trailing vocabulary axis; for example, tokens [1, 8] with
    // vocab 10 give logits [1, 8, 10].
    std::vector<int64_t> logits_shape = shape;
    logits_shape.push_back(vocab);
    uint64_t i = 0;
    for (const json::JsonValue& step : at(run, "steps").as_array()) {
      const ort::OrtTensor logits = f32_tensor(floats(at(step, "logits")), logits_shape);
      // Each step's output tokens are the next step's input, so a single mismatch carries into
      // every later step.
      tokens = tokens_of(s.step(i, steps, i64_tensor(tokens, shape), logits));
      EXPECT_EQ(tokens, ints(at(step, "tokens"))) << what << " step " << i;
      ++i;
    }
  }
}

TEST(MaskedDiffusion, ConstructionRefusals) {
  struct Case {
    const char* fields;
    const char* message;
  };
  // Most cases pair a broken rule with one that is checked later, so the messages fix the order of
  // the checks: mask_token_id, then temperature, then block_length, then remasking.
  const Case cases[] = {
      {R"("temperature": -1)", "masked_diffusion scheduler requires 'mask_token_id'"},
      {R"("mask_token_id": 3, "temperature": -0.5, "block_length": 0)", "masked_diffusion temperature must be >= 0"},
      {R"("mask_token_id": 3, "block_length": 0, "remasking": "x")", "masked_diffusion block_length must be >= 1"},
      {R"("mask_token_id": 3, "remasking": "top_k")",
       "masked_diffusion remasking must be 'low_confidence' or 'random', got 'top_k'"},
  };
  for (const Case& c : cases) {
    auto spec = json::from_text<metadata::SchedulerSpec>(std::string(R"({"kind": "masked_diffusion", )") + c.fields + "}");
    ASSERT_TRUE(spec) << c.fields;
    auto s = MaskedDiffusion::from_spec(*spec);
    ASSERT_FALSE(s) << c.fields;
    EXPECT_EQ(s.error().to_string(), c.message) << c.fields;
  }
  // Only mask_token_id is required; the defaults of the other fields are checked below.
  auto defaults = masked(R"("mask_token_id": 7)");
  EXPECT_EQ(defaults->temperature(), 0.0f);
  EXPECT_EQ(defaults->block_length(), std::nullopt);
  EXPECT_EQ(defaults->remasking(), Remasking::LowConfidence);
  // describe prints the temperature as 0.0 and unset options as None; generation_start stays None
  // until a step fixes it.
  EXPECT_EQ(describe(*defaults),
            "MaskedDiffusion { mask_token_id: 7, temperature: 0.0, block_length: None, remasking: LowConfidence, "
            "generation_start: None }");
}

// Row [prompt..., mask x generation] of length `len` with logits favouring
// token 1 everywhere, more strongly at later columns.
struct Row {
  std::vector<int64_t> tokens;
  std::vector<float> logits;
};
// Prompt columns hold token 2 and the rest hold the mask. Token 1's logit is 1 + column and every
// other logit is 0, so column 0 scores 1 and column 11 scores 12.
Row row(int64_t mask, uint64_t prompt, uint64_t len, int64_t vocab) {
  Row r;
  for (uint64_t c = 0; c < len; ++c) {
    r.tokens.push_back(c < prompt ? 2 : mask);
    for (int64_t k = 0; k < vocab; ++k) r.logits.push_back(k == 1 ? 1.0f + static_cast<float>(c) : 0.0f);
  }
  return r;
}

TEST(MaskedDiffusion, BlocksAndStepsShareTheGeneration) {
  const int64_t mask = 4;
  auto s = masked(R"("mask_token_id": 4, "block_length": 5)");
  // Twelve columns with no prompt make the whole row generation. Mask id 4 is itself a vocabulary
  // entry here, but token 1 always has the highest logit.
  Row r = row(mask, 0, 12, 5);
  const std::vector<int64_t> shape = {1, 12};
  const ort::OrtTensor logits = f32_tensor(r.logits, {1, 12, 5});
  // 12 divided by 5 leaves a remainder, so the block length does not split the generation exactly.
  EXPECT_EQ(s->step(0, 6, i64_tensor(r.tokens, shape), logits).error().to_string(),
            "masked_diffusion: generation length 12 is not divisible by block_length 5");
  // Block length 4 gives 3 blocks, and 4 steps cannot be shared evenly among them.
  s = masked(R"("mask_token_id": 4, "block_length": 4)");
  EXPECT_EQ(s->step(0, 4, i64_tensor(r.tokens, shape), logits).error().to_string(),
            "masked_diffusion: num_steps 4 is not divisible by num_blocks 3 (generation_length 12 / block_length 4)");
  // 6 steps over 3 blocks, 2 per block: steps 0 and 1 fill the first block
  // (the 2 most confident positions, then the other 2), 2 and 3 the second,
  // and an index past the end works on the last block with 1 step left.
  s->reset();
  // In block 0, columns 2 and 3 score 3 and 4, against 1 and 2 for columns 0 and 1, so step 0
  // fills columns 2 and 3. Each later block repeats this pattern four columns on.
  const std::vector<std::pair<uint64_t, std::vector<int64_t>>> steps = {
      {0, {4, 4, 1, 1, 4, 4, 4, 4, 4, 4, 4, 4}}, {1, {1, 1, 1, 1, 4, 4, 4, 4, 4, 4, 4, 4}},
      {2, {1, 1, 1, 1, 4, 4, 1, 1, 4, 4, 4, 4}}, {3, {1, 1, 1, 1, 1, 1, 1, 1, 4, 4, 4, 4}},
      {9, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}}};
  // Each step receives the previous step's output, as a sampling loop would pass it.
  std::vector<int64_t> t = r.tokens;
  for (const auto& [index, expected] : steps) {
    t = tokens_of(s->step(index, 6, i64_tensor(t, shape), logits));
    EXPECT_EQ(t, expected) << "step " << index;
  }
}

TEST(MaskedDiffusion, LowConfidenceFillsTheShareOfTheStepsLeft) {
  auto s = masked(R"("mask_token_id": 4)");
  Row r = row(4, 2, 9, 5);  // 7 masked positions, one block
  const std::vector<int64_t> shape = {9};
  // The tokens have rank 1, so the logits are [9, 5], with the vocabulary on the second axis.
  const ort::OrtTensor logits = f32_tensor(r.logits, {9, 5});
  // 3 steps left: ceil(7 / 3) = 3 positions, the most confident (latest) ones.
  auto first = tokens_of(s->step(0, 3, i64_tensor(r.tokens, shape), logits));
  // Columns 6, 7 and 8 score 7, 8 and 9, the highest among the masked columns 2 to 8, so they
  // become token 1.
  EXPECT_EQ(first, (std::vector<int64_t>{2, 2, 4, 4, 4, 4, 1, 1, 1}));
  // 1 step left: everything.
  s->reset();
  // Index 2 of 3 is the last step, so all seven masks are filled.
  EXPECT_EQ(tokens_of(s->step(2, 3, i64_tensor(r.tokens, shape), logits)),
            (std::vector<int64_t>{2, 2, 1, 1, 1, 1, 1, 1, 1}));
  // Equal confidences favour the earlier position.
  std::vector<float> flat(9 * 5, 0.0f);
  s->reset();
  // With every logit at 0, token 0 wins each column's argmax and every masked column ties. Seven
  // steps give ceil(7 / 7) = 1 position, which is the earliest masked column, column 2.
  EXPECT_EQ(tokens_of(s->step(0, 7, i64_tensor(r.tokens, shape), f32_tensor(flat, {9, 5}))),
            (std::vector<int64_t>{2, 2, 0, 4, 4, 4, 4, 4, 4}));
  // The same call gives the same answer.
  EXPECT_EQ(tokens_of(s->step(0, 3, i64_tensor(r.tokens, shape), logits)), first);
}

TEST(MaskedDiffusion, RandomFillsEverythingOnTheLastStepWithoutMaskTokens) {
  auto s = masked(R"("mask_token_id": 1, "remasking": "random")");
  Row r = row(1, 1, 6, 3);  // token 1 is the mask and the best logit
  // Index 3 of 4 is the last step. Every column's best logit is token 1, the mask itself, yet the
  // filled columns get 0, so the mask id is kept out of the fill.
  auto out = tokens_of(s->step(3, 4, i64_tensor(r.tokens, {6}), f32_tensor(r.logits, {6, 3})));
  EXPECT_EQ(out, (std::vector<int64_t>{2, 0, 0, 0, 0, 0}));
}

TEST(MaskedDiffusion, RowsWithoutMasksAndTheUnconditionalSample) {
  auto s = masked(R"("mask_token_id": 9)");
  // Row 1, {3, 3, 3}, has no mask; row 2, {5, 9, 9}, is a one-token prompt followed by two masks.
  const std::vector<int64_t> tokens = {3, 3, 3, 5, 9, 9};
  const std::vector<int64_t> shape = {2, 3};
  std::vector<float> logits(6 * 10, 0.0f);
  // A single step is also the last step, so row 2's masks become token 0, the first of the tied
  // zero logits, and row 1 passes through unchanged.
  auto out = tokens_of(s->step(0, 1, i64_tensor(tokens, shape), f32_tensor(logits, {2, 3, 10})));
  EXPECT_EQ(out, (std::vector<int64_t>{3, 3, 3, 5, 0, 0}));
  // The first step fixes each row's start at its first mask, or at the row length when the row has
  // none: 3 for row 1 and 1 for row 2.
  EXPECT_NE(describe(*s).find("generation_start: Some([3, 1])"), std::string::npos) << describe(*s);
  // The starts stay fixed until reset: the prompt of row 2 is still 1 long.
  auto uncond = s->unconditional_sample(i64_tensor(std::vector<int64_t>{3, 3, 3, 5, 7, 7}, shape));
  ASSERT_TRUE(uncond && *uncond);
  // The unconditional sample masks the columns before each row's fixed start and keeps the rest:
  // row 1's three columns and row 2's first column become 9, and row 2's 7s stay.
  EXPECT_EQ(*(**uncond).to_i64_vec(), (std::vector<int64_t>{9, 9, 9, 9, 7, 7}));
  // Another number of rows than the run was fixed for is refused.
  EXPECT_EQ(s->step(0, 1, i64_tensor(std::vector<int64_t>{9, 9, 9}, {1, 3}), f32_tensor(logits, {1, 3, 20}))
                .error()
                .to_string(),
            "masked_diffusion: token tensor has 1 rows, but this run's generation starts were fixed for 2; reset the "
            "scheduler between runs");
  s->reset();
  // Rows of length 0 give an empty optional instead of a tensor.
  auto empty_rows = s->unconditional_sample(i64_tensor(std::vector<int64_t>{}, {2, 0}));
  ASSERT_TRUE(empty_rows);
  EXPECT_FALSE(*empty_rows);
  // No elements but a row length: nothing to mask, nothing read.
  auto no_rows = s->unconditional_sample(i64_tensor(std::vector<int64_t>{}, {0, 4}));
  // Zero rows of length 4 still yield a tensor, of shape [0, 4].
  ASSERT_TRUE(no_rows && *no_rows);
  EXPECT_EQ((**no_rows).shape(), (ort::Shape{0, 4}));
}

TEST(MaskedDiffusion, StepRefusals) {
  // With mask id 0, the tokens {1, 0, 0} are a one-token prompt followed by two masks.
  auto s = masked(R"("mask_token_id": 0)");
  const ort::OrtTensor tokens = i64_tensor(std::vector<int64_t>{1, 0, 0}, {3});
  const std::vector<float> six(6, 0.5f);
  // Logits of rank 0 have no vocabulary axis.
  EXPECT_EQ(s->step(0, 2, tokens, f32_tensor(std::vector<float>{1.0f}, {})).error().to_string(),
            "masked_diffusion logits must be rank >= 1");
  // Logits must be the token shape plus one vocabulary axis: [3, 2] fits tokens [3], but [3, 2, 1]
  // does not.
  EXPECT_EQ(s->step(0, 2, tokens, f32_tensor(six, {3, 2, 1})).error().to_string(),
            "masked_diffusion shape mismatch: tokens [3], logits [3, 2, 1]");
  // Logits of the same rank as the tokens are refused even when there are no tokens at all.
  EXPECT_EQ(s->step(0, 2, i64_tensor(std::vector<int64_t>{}, {0}), f32_tensor(six, {6})).error().to_string(),
            "masked_diffusion shape mismatch: tokens [0], logits [6]");
  // Float32 tokens fail when they are read as i64; they are not converted.
  EXPECT_EQ(s->step(0, 2, f32_flat(std::vector<float>{1, 0, 0}), f32_tensor(six, {3, 2})).error().to_string(),
            "Invalid argument: requested i64 data from Float32 tensor");
  // The logits are read as f32 without widening, so Float16 logits fail.
  auto half = ort::OrtTensor::from_f32_as(six, std::vector<int64_t>{3, 2}, ort::ElementType::Float16);
  EXPECT_EQ(s->step(0, 2, tokens, *half).error().to_string(),
            "Invalid argument: requested f32 data from Float16 tensor");
  // Steps are divided among blocks: none is refused rather than divided by.
  EXPECT_EQ(s->step(0, 0, tokens, f32_tensor(six, {3, 2})).error().to_string(),
            "masked_diffusion num_steps must be >= 1");
}

}  // namespace
}  // namespace sabrel::pipeline
