/*
 * Exercises host-side token selection: argmax over a logits row, the walk of the cumulative
 * softmax for a given uniform u, and the sample_token entry points. Those entry points run a
 * processor chain and then either pick greedily or draw from a ChaCha12 generator. Further tests
 * cover whether a chain can run on the device, and log-probabilities for a chosen token. Each test
 * is a table of cases fed through one call. The chain rewrites the row passed to sample_token in
 * place, so the seeded test copies the logits afresh before every step.
 */
#include "sabrel-engine/logits/sampling.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "sabrel-engine/logits/chain.h"

namespace sabrel::engine {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
const float kNaN = std::nanf("");

TEST(Argmax, LowestIndexAmongTiesIgnoringNaN) {
  struct Case {
    std::vector<float> row;
    TokenId want;
  } cases[] = {
      {{1, 3, 3}, 1},        {{kNaN, 2, 2}, 1},     {{-kInf, -kInf}, 0}, {{}, 0},
      {{kNaN, kNaN}, 0},     {{-kInf, kNaN, -5}, 2}, {{1, kInf, kInf}, 1}, {{-0.0f, 0.0f}, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(argmax(c.row), c.want);
}

TEST(SampleCategorical, WalksTheCumulativeDistribution) {
  struct Case {
    const char* what;
    std::vector<float> row;
    float u;
    TokenId want;
  } cases[] = {
      {"strict comparison at an exact boundary", {0, -kInf, 0}, 0.5f, 2},
      {"u = 0 takes the first token with probability", {0, -kInf, 0}, 0.0f, 0},
      {"u = 0 skips leading zero-probability tokens", {-kInf, kNaN, 0, 0}, 0.0f, 2},
      {"just below a boundary", {0, 0}, std::nextafter(0.5f, 0.0f), 0},
      {"u clamped above 1 ends on the last token", {0, 0, 0}, 7.0f, 2},
      {"u clamped below 0", {0, 0}, -1.0f, 0},
      {"positive infinity is taken without a draw", {1, kInf, 3, kInf}, 0.99f, 1},
      {"only -inf and NaN falls back to argmax", {-kInf, kNaN}, 0.3f, 0},
      {"empty row", {}, 0.3f, 0},
      {"dominant token", {0, 50, 0}, 0.999f, 1},
  };
  // The description string is streamed so that a failing case names itself.
  for (const auto& c : cases) EXPECT_EQ(sample_categorical(c.row, c.u), c.want) << c.what;
}

// The walk over a long, mostly masked row against the plain definition.
TEST(SampleCategorical, LongMaskedRowsMatchTheDefinition) {
  // A fixed seed makes the 60 random rows the same on every run; each row has between 100 and 5104
  // entries.
  std::mt19937 gen(3);
  std::normal_distribution<float> normal(0.0f, 3.0f);
  for (int trial = 0; trial < 60; ++trial) {
    std::vector<float> row(100 + gen() % 5000);
    for (auto& v : row) {
      // About six in ten entries are -inf, one in ten is NaN, and the rest are finite, normal with
      // standard deviation 3. The walk therefore has to cross long masked runs.
      unsigned r = gen() % 10;
      v = r < 6 ? -kInf : r == 6 ? kNaN : normal(gen);
    }
    // Reference softmax: NaN fails every comparison and is skipped, so m is the largest non-NaN
    // value. Subtracting it keeps exp from overflowing.
    float m = -kInf;
    for (float v : row)
      if (v > m) m = v;
    std::vector<float> p(row.size());
    float s = 0;
    // NaN entries get zero probability and -inf entries get exp(-inf) = 0, so only the finite
    // logits carry weight.
    for (size_t i = 0; i < row.size(); ++i) s += p[i] = std::isnan(row[i]) ? 0.0f : std::exp(row[i] - m);
    // The u values include the largest float below 1. They also include a random one built from
    // the top 24 bits of a 32-bit draw times 2^-24, which stays in [0, 1).
    for (float u : {0.0f, 0.25f, 0.5f, 0.999f, 1.0f - 0x1.0p-24f, static_cast<float>(gen() >> 8) * 0x1.0p-24f}) {
      // If float rounding leaves the running sum below u, the definition ends on the last token.
      TokenId want = static_cast<TokenId>(row.size() - 1);
      float c = 0;
      for (size_t i = 0; i < row.size(); ++i) {
        c += p[i] / s;
        // Strict comparison, as in the table's boundary case. ASSERT_EQ then requires the sampler
        // to reach the same index as this float accumulation.
        if (u < c) {
          want = static_cast<TokenId>(i);
          break;
        }
      }
      ASSERT_EQ(sample_categorical(row, u), want) << "trial " << trial << " u " << u;
    }
  }
}

// A call draws only when greedy is false and the temperature is positive; temperature 0 is treated
// as greedy.
TEST(SampleToken, GreedySelectionDrawsNothing) {
  ProcessorChain none;
  struct Case {
    bool greedy;
    float temperature;
    bool draws;
  } cases[] = {{true, 1.0f, false}, {true, 0.7f, false}, {false, 0.0f, false}, {false, 0.7f, true}};
  for (const auto& c : cases) {
    GenerateOptions o;
    o.greedy = c.greedy;
    o.temperature = c.temperature;
    auto rng = base::ChaCha12Rng::seed_from_u64(5);
    // Copying the generator keeps a second stream at the same position to compare against.
    auto reference = rng;
    std::vector<float> row{0, 1, 0.5f};
    TokenId t = sample_token_with_rng(row, {}, o, none, rng);
    if (!c.draws) {
      // {0, 1, 0.5} has its maximum at index 1.
      EXPECT_EQ(t, 1u);
    }
    // After the copy advances once, the next values agree only if the call consumed exactly one
    // 32-bit value. If the call drew nothing, rng yields the copy's first value, and the
    // comparison with the copy's second value fails.
    reference.next_u32();
    EXPECT_EQ(rng.next_u32() == reference.next_u32(), c.draws) << c.greedy << " " << c.temperature;
  }
}

// top_k = 1 keeps only index 1, the largest logit. The chain writes -inf over the other entries in
// the caller's row, and the last check reads that back.
TEST(SampleToken, AppliesTheChainBeforeSelecting) {
  GenerateOptions o;
  o.greedy = false;
  o.top_k = 1;
  auto chain = build_logits_processors(o, nullptr);
  ASSERT_TRUE(chain.has_value());
  std::vector<float> row{0, 1, 0.9f};
  // Any u picks the only token top-k leaves.
  EXPECT_EQ(sample_token(row, {}, o, *chain, 0.999f), 1u);
  EXPECT_EQ(row[0], -kInf);
}

// A fixed seed gives a fixed token sequence. The expected lists were worked
// independently from the generator's definition and the softmax walk in
// 32-bit floats.
TEST(SampleToken, SeededSamplingIsReproducible) {
  const std::vector<float> logits{1.0f, 2.0f, 0.5f, -1.0f, 3.0f, 0.0f, 2.5f, -0.5f};
  struct Case {
    uint64_t seed;
    float temperature;
    size_t top_k;
    std::vector<TokenId> tokens;
  } cases[] = {
      {42, 0.7f, 6, {1, 4, 4, 4, 6, 4, 6, 4, 6, 1, 4, 4, 4, 6, 4, 6, 4, 1, 4, 0, 6, 6, 4, 4}},
      {7, 1.0f, 0, {4, 0, 1, 4, 1, 1, 4, 4, 4, 4, 6, 6, 4, 1, 6, 3, 4, 1, 4, 6, 4, 4, 4, 0}},
  };
  for (const auto& c : cases) {
    GenerateOptions o;
    o.greedy = false;
    o.temperature = c.temperature;
    o.top_k = c.top_k;
    auto chain = build_logits_processors(o, nullptr);
    ASSERT_TRUE(chain.has_value());
    auto rng = base::ChaCha12Rng::seed_from_u64(c.seed);
    std::vector<TokenId> got;
    for (size_t i = 0; i < c.tokens.size(); ++i) {
      // A fresh copy is made each step, because the chain rewrites the row it is given.
      std::vector<float> row = logits;
      // The same generator carries over, so each step uses the draws that follow those of the
      // earlier steps.
      got.push_back(sample_token_with_rng(row, {}, o, *chain, rng));
    }
    EXPECT_EQ(got, c.tokens) << "seed " << c.seed;
  }
  auto rng = base::ChaCha12Rng::seed_from_u64(7);
  // Pins the first uniform value from seed 7 exactly. A change in how draws become floats then
  // fails here, and not only in the token lists.
  EXPECT_EQ(draw_uniform(rng), 0.41664094f);
}

// Default options give an eligible chain, and so do temperature, top-p, top-k and min-p. A
// repetition penalty, a stop text or a presence penalty each make the chain ineligible.
TEST(DeviceSampling, OnlyTheFourDeviceStagesQualify) {
  struct Case {
    std::function<void(GenerateOptions&)> set;
    bool eligible;
  } cases[] = {
      {[](auto&) {}, true},
      {[](auto& o) {
         o.temperature = 0.5f;
         o.top_p = 0.9f;
       },
       true},
      {[](auto& o) {
         o.top_k = 3;
         o.min_p = 0.1f;
       },
       true},
      {[](auto& o) { o.repetition_penalty = 1.2f; }, false},
      {[](auto& o) { o.stop = {StopText{"x"}}; }, false},
      {[](auto& o) { o.presence_penalty = 0.3f; }, false},
  };
  for (const auto& c : cases) {
    GenerateOptions o;
    // Each case edits default options through its lambda before the chain is built.
    c.set(o);
    auto chain = build_logits_processors(o, nullptr);
    ASSERT_TRUE(chain.has_value());
    EXPECT_EQ(device_sampling_eligible(*chain), c.eligible);
  }
}

TEST(ComputeLogprobs, TopAlternativesAndTheChosenToken) {
  using Alts = std::vector<std::pair<TokenId, float>>;
  // log(2 + e^-1) ≈ 0.862, so a 0 logit has log-probability -z and the -1 logit has -1 - z.
  const float z = std::log(1.0f + 1.0f + std::exp(-1.0f));  // normaliser of {0, 0, -1}
  {
    // Ties in ascending id order; the chosen token is among the top.
    TokenLogprobs lp = compute_logprobs(std::vector<float>{0, -1, 0}, 2, 2);
    // Token 2 ties with token 0 at the top. Both are listed, lower id first, and the chosen token
    // is not repeated.
    EXPECT_EQ(lp.token, 2u);
    EXPECT_FLOAT_EQ(lp.logprob, -z);
    ASSERT_EQ(lp.alternatives.size(), 2u);
    EXPECT_EQ(lp.alternatives[0].first, 0u);
    EXPECT_EQ(lp.alternatives[1].first, 2u);
  }
  {
    // N = 0: only the chosen token.
    TokenLogprobs lp = compute_logprobs(std::vector<float>{0, -1, 0}, 1, 0);
    // With N = 0 the list holds only the chosen token 1, with log-probability -1 - z.
    ASSERT_EQ(lp.alternatives.size(), 1u);
    EXPECT_EQ(lp.alternatives[0].first, 1u);
    EXPECT_FLOAT_EQ(lp.alternatives[0].second, -1.0f - z);
  }
  {
    // A masked chosen token comes last with negative infinity; masked tokens
    // are never alternatives.
    TokenLogprobs lp = compute_logprobs(std::vector<float>{0, -kInf, -1, kNaN}, 1, 5);
    Alts alts = lp.alternatives;
    // Ids 0 and 2 are the only finite entries. The -inf id 1 and the NaN id 3 are left out even
    // though N = 5 allows more, and the chosen id 1 is appended last.
    ASSERT_EQ(alts.size(), 3u);
    EXPECT_EQ(alts[0].first, 0u);
    EXPECT_EQ(alts[1].first, 2u);
    EXPECT_EQ(alts[2], (std::pair<TokenId, float>{1, -kInf}));
    EXPECT_EQ(lp.logprob, -kInf);
  }
  {
    // A chosen id beyond the row, and a row without finite values.
    TokenLogprobs beyond = compute_logprobs(std::vector<float>{0}, 9, 1);
    EXPECT_EQ(beyond.logprob, -kInf);
    // A one-entry row gives its token log-probability 0, and the out-of-range id 9 is appended
    // with -inf.
    EXPECT_EQ(beyond.alternatives, (Alts{{0, 0.0f}, {9, -kInf}}));
    TokenLogprobs dead = compute_logprobs(std::vector<float>{-kInf, -kInf}, 0, 3);
    // With no finite value, the list holds only the chosen id 0 at -inf.
    EXPECT_EQ(dead.alternatives, (Alts{{0, -kInf}}));
  }
  {
    // Probabilities of the alternatives add up to one over a full listing.
    std::vector<float> row{2.0f, -3.0f, 0.25f, 1.0f};
    // N equal to the row size lists every token by descending log-probability: id 0 (2.0) comes
    // first and id 1 (-3.0) comes last.
    TokenLogprobs lp = compute_logprobs(row, 0, 4);
    float total = 0;
    for (auto& [id, v] : lp.alternatives) total += std::exp(v);
    EXPECT_NEAR(total, 1.0f, 1e-6f);
    EXPECT_EQ(lp.alternatives.front().first, 0u);
    EXPECT_EQ(lp.alternatives.back().first, 1u);
  }
}

}  // namespace
}  // namespace sabrel::engine
