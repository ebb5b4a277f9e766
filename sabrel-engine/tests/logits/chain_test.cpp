/*
 * Tests the logits processor chain. It checks that build_logits_processors adds a processor only
 * for settings that change the row, in a fixed order. It checks that penalties, stop conditions
 * and sampling filters rewrite a row as each table case expects. It also checks that the filters
 * match brute-force references on long random rows. The helpers run a processor on a copy of a
 * row, and rows compare with NaN equal to NaN, because == alone would fail any row holding NaN.
 */
#include "sabrel-engine/logits/chain.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <random>

#include "sabrel-engine/tests/fake_tokenizer.h"

namespace sabrel::engine {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
const float kNaN = std::nanf("");

using Row = std::vector<float>;

// Rows compare element by element with NaN equal to NaN.
::testing::AssertionResult same_row(const Row& got, const Row& want) {
  bool same = got.size() == want.size();
  for (size_t i = 0; same && i < got.size(); ++i) {
    // NaN never equals itself under ==, so two NaNs are accepted explicitly; -0 and 0 also compare
    // equal here.
    same = (std::isnan(got[i]) && std::isnan(want[i])) || got[i] == want[i];
  }
  if (same) return ::testing::AssertionSuccess();
  auto show = [](const Row& r) {
    std::string s = "[";
    for (float v : r) s += std::to_string(v) + " ";
    return s + "]";
  };
  return ::testing::AssertionFailure() << "got " << show(got) << " want " << show(want);
}

// The row is taken by value, so each case's input stays unchanged and can be run twice; the
// context defaults to empty.
Row run(LogitsProcessor& p, Row row, const ProcessingContext& ctx = {}) {
  p.process(row, ctx);
  return row;
}

// Inputs must sum to 1, so the softmax of the returned row gives back the same probabilities, e.g.
// {0.5, 0.3, 0.2}.
Row logs(std::initializer_list<float> probs) {
  Row r;
  for (float p : probs) r.push_back(std::log(p));
  return r;
}

// Names come out in chain order, so comparing against a list checks order as well as membership.
std::vector<std::string> names(const ProcessorChain& chain) {
  std::vector<std::string> out;
  for (const auto& p : chain) out.emplace_back(p->name());
  return out;
}

TEST(BuildLogitsProcessors, OrderAndConditions) {
  testing::FakeTokenizer tok({"a", "b"});
  struct Case {
    const char* what;
    std::function<void(GenerateOptions&)> set;
    std::vector<std::string> chain;
  } cases[] = {
      {"defaults", [](auto&) {}, {}},
      {"temperature alone", [](auto& o) { o.temperature = 0.7f; }, {"temperature"}},
      {"temperature 0 adds nothing", [](auto& o) { o.temperature = 0.0f; }, {}},
      {"top_p with temperature 1", [](auto& o) { o.top_p = 0.9f; }, {"top_p"}},
      {"top_p 1 and min_p 0 are off",
       [](auto& o) {
         o.top_p = 1.0f;
         o.min_p = 0.0f;
       },
       {}},
      {"negative zero penalties are off",
       [](auto& o) {
         // -0.0f == 0 holds, so negative zero counts as no penalty.
         o.frequency_penalty = -0.0f;
         o.presence_penalty = -0.0f;
       },
       {}},
      {"everything",
       [](auto& o) {
         o.min_p = 0.1f;
         o.top_p = 0.5f;
         o.top_k = 4;
         o.temperature = 0.5f;
         o.constraint = ConstraintSpec::json();
         o.stop = {StopText{"x"}};
         o.presence_penalty = 1;
         o.frequency_penalty = 1;
         // The expected chain runs penalties, stop, constraint, temperature, then top_k, top_p,
         // min_p, whatever order the fields are set in.
         o.repetition_penalty = 1.1f;
       },
       {"repetition_penalty", "frequency_penalty", "presence_penalty", "stop_sequence", "json_constraint",
        "temperature", "top_k", "top_p", "min_p"}},
  };
  for (const auto& c : cases) {
    GenerateOptions o;
    // Each case starts from default options, which by the first case build an empty chain.
    c.set(o);
    auto chain = build_logits_processors(o, &tok);
    ASSERT_TRUE(chain.has_value()) << c.what;
    EXPECT_EQ(names(*chain), c.chain) << c.what;
  }
}

TEST(BuildLogitsProcessors, ConstraintErrors) {
  GenerateOptions o;
  o.constraint = ConstraintSpec::json();
  // Asking for a constraint without a tokenizer returns an error instead of a chain.
  auto no_tokenizer = build_logits_processors(o, nullptr);
  ASSERT_FALSE(no_tokenizer.has_value());
  EXPECT_EQ(no_tokenizer.error().to_string(), "constrained decoding requires a tokenizer");
}

TEST(Penalties, RepetitionFrequencyAndPresence) {
  std::vector<TokenId> context, generated;
  ProcessingContext ctx;
  auto with = [&](std::vector<TokenId> c, std::vector<TokenId> g) {
    context = std::move(c);
    generated = std::move(g);
    // The context is built from vectors in the enclosing test, not from the lambda's temporaries.
    ctx = {context, generated, "", 0};
    return ctx;
  };
  // First case, penalty 2: ids 0 and 1 were seen, so {4,-4,0,1} becomes {2,-8,0,1}; id 0 occurs
  // four times but is penalised once. Window 3 over the joined 5,6,7,8,8 sees 7,8,8, so only ids 7
  // and 8 halve from 4 to 2. Frequency 0.5 with generated {3,3,4} gives id 3: 1-2*0.5=0 and id 4:
  // 0.5. Presence skips id 77 because it lies beyond the row.
  struct Case {
    const char* what;
    std::function<std::unique_ptr<LogitsProcessor>()> make;
    std::vector<TokenId> context, generated;
    Row in, out;
  } cases[] = {
      {"repetition divides positives, multiplies the rest, once per id",
       [] { return std::make_unique<RepetitionPenaltyProcessor>(std::nullopt, 2.0f); },
       {0, 1, 0, 0},
       {0},
       {4, -4, 0, 1},
       {2, -8, 0, 1}},
      {"repetition leaves zero at zero", [] { return std::make_unique<RepetitionPenaltyProcessor>(std::nullopt, 2.0f); },
       {2},
       {},
       {1, 1, 0},
       {1, 1, 0}},
      {"repetition window counts the joined sequence",
       [] { return std::make_unique<RepetitionPenaltyProcessor>(3, 2.0f); },
       {5, 6, 7, 8},
       {8},
       {1, 1, 1, 1, 1, 4, 4, 4, 4},
       {1, 1, 1, 1, 1, 4, 4, 2, 2}},
      {"repetition window reaching into generated only",
       [] { return std::make_unique<RepetitionPenaltyProcessor>(1, 2.0f); },
       {1, 2},
       {2},
       {4, 4, 4},
       {4, 4, 2}},
      {"repetition ignores ids beyond the row",
       [] { return std::make_unique<RepetitionPenaltyProcessor>(std::nullopt, 2.0f); },
       {1, 99},
       {},
       {4, 4},
       {4, 2}},
      {"frequency subtracts count times penalty", [] { return std::make_unique<FrequencyPenaltyProcessor>(0.5f); },
       {9},
       {3, 3, 4},
       {0, 0, 0, 1, 1},
       {0, 0, 0, 0, 0.5f}},
      {"frequency reads generated only", [] { return std::make_unique<FrequencyPenaltyProcessor>(1.0f); },
       {0, 0},
       {},
       {1},
       {1}},
      {"frequency NaN penalty does nothing", [] { return std::make_unique<FrequencyPenaltyProcessor>(kNaN); },
       {},
       {0},
       {1},
       {1}},
      {"presence subtracts once per distinct id", [] { return std::make_unique<PresencePenaltyProcessor>(0.5f); },
       {},
       {3, 3, 4, 77},
       {0, 0, 0, 1, 1},
       {0, 0, 0, 0.5f, 0.5f}},
      {"presence infinite penalty does nothing", [] { return std::make_unique<PresencePenaltyProcessor>(kInf); },
       {},
       {0},
       {1},
       {1}},
  };
  for (const auto& c : cases) {
    auto p = c.make();
    // Two identical runs on one processor must agree.
    EXPECT_TRUE(same_row(run(*p, c.in, with(c.context, c.generated)), c.out)) << c.what;
    // Scratch state must not leak into the next call.
    EXPECT_TRUE(same_row(run(*p, c.in, with(c.context, c.generated)), c.out)) << c.what << " (second call)";
  }
}

TEST(StopSequences, FirstMatchAtATokenBoundary) {
  // should_stop returns the index of the matching condition in this list; the empty text and empty
  // token list are present only to check that they never match.
  StopSequenceProcessor stop({StopText{"ab"}, StopTokens{{9}}, StopText{""}, StopTokens{{}}});
  struct Case {
    std::vector<TokenId> generated;
    std::string text;
    std::optional<size_t> index;
  } cases[] = {
      {{1, 2}, "xab", 0},
      {{1, 9}, "xyz", 1},
      {{9}, "ab", 0},  // both match: the first in list order
      {{1}, "abc", std::nullopt},
      {{}, "", std::nullopt},  // empty conditions never match
      {{9, 1}, "b", std::nullopt},
  };
  for (const auto& c : cases) {
    // Context and generated are the same ids here; only the generated suffix and the text matter
    // to these cases.
    ProcessingContext ctx{c.generated, c.generated, c.text, 0};
    EXPECT_EQ(stop.should_stop(ctx), c.index) << c.text;
  }
  Row row{1, 2};
  // The stop processor leaves logits untouched.
  EXPECT_TRUE(same_row(run(stop, row), row));
}

TEST(Filters, TemperatureTopKTopPMinP) {
  struct Case {
    const char* what;
    std::function<std::unique_ptr<LogitsProcessor>()> make;
    // Top-k 2 on {1,3,3,2}: the second largest is 3, so both 3s stay and 2 goes. Top-p 0 on
    // {1,2,2} keeps only the first of the tied maxima. Top-p 0.7 on 0.5/0.3: 0.8 reaches 0.7, so
    // two stay. Min-p 0.5 with maximum 0.5 sets the bar at 0.25, masking 0.2. Top-k 3 over numbers
    // {1,-inf} keeps both numbers and masks the NaNs.
    Row in, out;
  } cases[] = {
      {"temperature divides", [] { return std::make_unique<TemperatureProcessor>(0.5f); }, {1, -2, 0}, {2, -4, 0}},
      {"temperature 1 does nothing", [] { return std::make_unique<TemperatureProcessor>(1.0f); }, {3}, {3}},
      {"temperature NaN does nothing", [] { return std::make_unique<TemperatureProcessor>(kNaN); }, {3}, {3}},
      {"top-k keeps ties", [] { return std::make_unique<TopKProcessor>(2); }, {1, 3, 3, 2}, {-kInf, 3, 3, -kInf}},
      {"top-k at the row length does nothing", [] { return std::make_unique<TopKProcessor>(4); }, {1, kNaN, 3, 2},
       {1, kNaN, 3, 2}},
      {"top-k masks NaN", [] { return std::make_unique<TopKProcessor>(1); }, {1, kNaN, 3}, {-kInf, -kInf, 3}},
      {"top-k with fewer numbers than k", [] { return std::make_unique<TopKProcessor>(3); }, {kNaN, 1, kNaN, -kInf},
       {-kInf, 1, -kInf, -kInf}},
      {"top-k of only NaN does nothing", [] { return std::make_unique<TopKProcessor>(1); }, {kNaN, kNaN},
       {kNaN, kNaN}},
      {"top-p 0 keeps the lowest most likely id", [] { return std::make_unique<TopPProcessor>(0.0f); }, {1, 2, 2},
       {-kInf, 2, -kInf}},
      {"top-p negative behaves as 0", [] { return std::make_unique<TopPProcessor>(-3.0f); }, {5, 1}, {5, -kInf}},
      {"top-p 0.5 keeps the first of 0.5/0.3/0.2", [] { return std::make_unique<TopPProcessor>(0.5f); },
       logs({0.5f, 0.3f, 0.2f}), Row{std::log(0.5f), -kInf, -kInf}},
      {"top-p 0.7 keeps two", [] { return std::make_unique<TopPProcessor>(0.7f); }, logs({0.2f, 0.5f, 0.3f}),
       Row{-kInf, std::log(0.5f), std::log(0.3f)}},
      {"top-p 1 does nothing", [] { return std::make_unique<TopPProcessor>(1.0f); }, {1, kNaN}, {1, kNaN}},
      {"top-p over all -inf does nothing", [] { return std::make_unique<TopPProcessor>(0.5f); }, {-kInf, -kInf},
       {-kInf, -kInf}},
      {"top-p with +inf does nothing", [] { return std::make_unique<TopPProcessor>(0.5f); }, {kInf, 1}, {kInf, 1}},
      {"min-p 0.5 keeps 0.5 and 0.3", [] { return std::make_unique<MinPProcessor>(0.5f); }, logs({0.5f, 0.3f, 0.2f}),
       Row{std::log(0.5f), std::log(0.3f), -kInf}},
      {"min-p 1 keeps the ties of the maximum", [] { return std::make_unique<MinPProcessor>(1.0f); }, {2, 1, 2, kNaN},
       {2, -kInf, 2, -kInf}},
      {"min-p over all -inf does nothing", [] { return std::make_unique<MinPProcessor>(0.5f); }, {-kInf, -kInf},
       {-kInf, -kInf}},
  };
  for (const auto& c : cases) {
    auto p = c.make();
    EXPECT_TRUE(same_row(run(*p, c.in), c.out)) << c.what;
  }
}

// The filters sort only as far as they need; on long rows with many ties they
// must keep exactly what sorting the whole row would.
TEST(Filters, LongRowsMatchAFullSort) {
  // A fixed seed keeps every trial reproducible.
  std::mt19937 gen(7);
  for (int trial = 0; trial < 80; ++trial) {
    // Row lengths run from 50 to 3049.
    const size_t n = 50 + gen() % 3000;
    Row row(n);
    std::normal_distribution<float> normal(0.0f, 1.0f + static_cast<float>(trial % 4));
    for (auto& v : row) {
      // One branch draws normals; the other draws quarter steps from 0 to 9.75, so only 40 values
      // occur and ties are frequent.
      v = trial % 2 ? normal(gen) : static_cast<float>(static_cast<int>(gen() % 40)) / 4.0f;  // odd: many ties
    }
    // Some trials plant one NaN or one -inf, possibly in the same slot.
    if (trial % 3 == 0) row[gen() % n] = kNaN;
    if (trial % 5 == 0) row[gen() % n] = -kInf;
    const float near_one[] = {0.999f, 0.9995f, 0.99999f};
    // Some trials use p just below 1 to exercise a running sum that nears the total; the others
    // use p from 0 to 0.999 in steps of 0.001.
    const float p = trial % 7 == 0 ? near_one[trial % 3] : static_cast<float>(gen() % 1000) / 1000.0f;
    // k ranges over 1..n, so k == n, which masks nothing, is included.
    const size_t k = 1 + gen() % n;

    // Top-p reference: probabilities, stable sort descending, shortest prefix.
    float m = -kInf;
    // NaN > m is false, so m is the largest number.
    for (float v : row)
      if (v > m) m = v;
    std::vector<float> prob(n);
    float s = 0;
    // Shifting by m makes the largest weight exp(0)=1 and avoids overflow; NaN and -inf get weight
    // 0.
    for (size_t i = 0; i < n; ++i) s += prob[i] = std::isnan(row[i]) ? 0.0f : std::exp(row[i] - m);
    std::vector<size_t> order(n);
    std::iota(order.begin(), order.end(), 0);
    // A stable sort keeps the lower id first among equal probabilities, matching the processor's
    // tie order.
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return prob[a] / s > prob[b] / s; });
    Row want_p = row;
    float run_sum = 0;
    size_t kept = n;
    // The shortest prefix whose running sum reaches p is kept; if rounding never reaches p, kept
    // stays n and nothing is masked.
    for (size_t i = 0; i < n; ++i) {
      run_sum += prob[order[i]] / s;
      if (run_sum >= p) {
        kept = i + 1;
        break;
      }
    }
    for (size_t i = kept; i < n; ++i) want_p[order[i]] = -kInf;
    TopPProcessor top_p(p);
    EXPECT_TRUE(same_row(run(top_p, row), want_p)) << "top-p trial " << trial;

    // Top-k reference: full descending sort of the numbers.
    Row numbers;
    for (float v : row)
      if (!std::isnan(v)) numbers.push_back(v);
    std::sort(numbers.begin(), numbers.end(), std::greater<float>());
    Row want_k = row;
    // k >= n leaves the row as is.
    if (k < n) {
      // The threshold is the k-th largest number, or the smallest if fewer numbers exist; entries
      // equal to it survive and NaN is always masked.
      float threshold = numbers[std::min(k, numbers.size()) - 1];
      for (float& v : want_k)
        if (std::isnan(v) || v < threshold) v = -kInf;
    }
    TopKProcessor top_k(k);
    EXPECT_TRUE(same_row(run(top_k, row), want_k)) << "top-k trial " << trial;

    // Min-p reference: every id whose probability is below the scaled maximum.
    Row want_min = row;
    // The same p doubles as the min-p fraction; 0 masks nothing.
    const float min_p = p;
    if (min_p > 0) {
      // The largest weight is 1, so 1/s is the maximum normalised probability; e.g. s=2 and min_p
      // 0.5 give a threshold of 0.25.
      const float threshold = (1.0f / s) * min_p;
      for (size_t i = 0; i < n; ++i)
        if (prob[i] / s < threshold) want_min[i] = -kInf;
    }
    MinPProcessor min_p_proc(min_p);
    EXPECT_TRUE(same_row(run(min_p_proc, row), want_min)) << "min-p trial " << trial;
  }
}

}  // namespace
}  // namespace sabrel::engine
