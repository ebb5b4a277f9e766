/*
 * Tests how GenerateOptions::validate reports the first rule that a set of options breaks, and how
 * add_stop_condition builds a stop list. validate returns a result that is either a value or an
 * error, and validation_message flattens it to one string per case. Every table-driven case starts
 * from default options and changes only the fields under test, so a test's expected message can
 * belong to just one check. The ordering test then breaks two checks at once to pin down which
 * error validate reports first.
 */
#include "sabrel-engine/generation/request.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

namespace sabrel::engine {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
const float kNaN = std::nanf("");

// An empty string means validate succeeded. Otherwise the string is the error's to_string text, so
// a table can compare passing and failing cases with one EXPECT_EQ.
std::string validation_message(const GenerateOptions& o) {
  auto r = o.validate();
  return r ? std::string() : r.error().to_string();
}

// These values are what every caller gets without setting a field, so changing a default changes
// behaviour for all of them.
TEST(GenerateOptions, DefaultsAreTheDocumentedOnesAndValidate) {
  GenerateOptions o;
  EXPECT_EQ(o.max_new_tokens, 128u);
  EXPECT_EQ(o.top_k, 0u);
  EXPECT_EQ(o.temperature, 1.0f);
  EXPECT_EQ(o.top_p, 1.0f);
  EXPECT_EQ(o.min_p, 0.0f);
  EXPECT_EQ(o.repetition_penalty, 1.0f);
  EXPECT_EQ(o.frequency_penalty, 0.0f);
  EXPECT_EQ(o.presence_penalty, 0.0f);
  EXPECT_TRUE(o.greedy);
  EXPECT_TRUE(o.stop_on_eos);
  // Each of these fields converts to false while unset, so a single OR checks that none of them is
  // set by default.
  EXPECT_FALSE(o.seed || o.max_context || o.logprobs || o.constraint || o.speculation || o.eos_token_id ||
               o.repetition_window || o.num_speculative_tokens);
  EXPECT_TRUE(o.stop.empty());
  // The defaults must pass validation on their own, because the tables below rely on a default
  // object being valid before one field is changed.
  EXPECT_TRUE(o.validate().has_value());
}

// The cases mark each check's boundaries. -0.0f is accepted for temperature and top_p because it
// compares equal to zero and is not below it, while the smallest negative float, -1e-45f, is
// refused. top_p has no upper bound, so 5 passes. min_p accepts 1 but refuses 1.0000001f, so its
// upper bound is inclusive. repetition_penalty refuses both 0 and -0 because it must be strictly
// greater than zero. The frequency and presence penalties only need to be finite, so -2 passes.
TEST(GenerateOptions, EachCheckReportsItsMessage) {
  struct Case {
    const char* what;
    std::function<void(GenerateOptions&)> set;
    const char* message;  // "" = passes
  } cases[] = {
      {"max_new_tokens 0", [](auto& o) { o.max_new_tokens = 0; }, "max_new_tokens must be greater than zero"},
      {"temperature -0", [](auto& o) { o.temperature = -0.0f; }, ""},
      {"temperature 0", [](auto& o) { o.temperature = 0.0f; }, ""},
      {"temperature -tiny", [](auto& o) { o.temperature = -1e-45f; }, "temperature must be finite and non-negative"},
      {"temperature NaN", [](auto& o) { o.temperature = kNaN; }, "temperature must be finite and non-negative"},
      {"temperature inf", [](auto& o) { o.temperature = kInf; }, "temperature must be finite and non-negative"},
      {"top_p 5", [](auto& o) { o.top_p = 5.0f; }, ""},
      {"top_p -0", [](auto& o) { o.top_p = -0.0f; }, ""},
      {"top_p negative", [](auto& o) { o.top_p = -0.1f; }, "top_p must be finite and non-negative"},
      {"top_p NaN", [](auto& o) { o.top_p = kNaN; }, "top_p must be finite and non-negative"},
      {"min_p 1", [](auto& o) { o.min_p = 1.0f; }, ""},
      {"min_p above 1", [](auto& o) { o.min_p = 1.0000001f; }, "min_p must be finite and between 0 and 1"},
      {"min_p negative", [](auto& o) { o.min_p = -0.5f; }, "min_p must be finite and between 0 and 1"},
      {"min_p NaN", [](auto& o) { o.min_p = kNaN; }, "min_p must be finite and between 0 and 1"},
      {"repetition -0", [](auto& o) { o.repetition_penalty = -0.0f; },
       "repetition_penalty must be finite and greater than zero"},
      {"repetition 0", [](auto& o) { o.repetition_penalty = 0.0f; },
       "repetition_penalty must be finite and greater than zero"},
      {"repetition inf", [](auto& o) { o.repetition_penalty = kInf; },
       "repetition_penalty must be finite and greater than zero"},
      {"repetition 0.5", [](auto& o) { o.repetition_penalty = 0.5f; }, ""},
      {"frequency -2", [](auto& o) { o.frequency_penalty = -2.0f; }, ""},
      {"frequency NaN", [](auto& o) { o.frequency_penalty = kNaN; }, "frequency_penalty must be finite"},
      {"presence -inf", [](auto& o) { o.presence_penalty = -kInf; }, "presence_penalty must be finite"},
      {"max_context 0", [](auto& o) { o.max_context = 0; }, "max_context must be greater than zero when provided"},
      {"max_context 1", [](auto& o) { o.max_context = 1; }, ""},
      {"num_speculative_tokens 0", [](auto& o) { o.num_speculative_tokens = 0; },
       "num_speculative_tokens must be greater than zero when provided"},
      {"speculation disabled", [](auto& o) { o.speculation = speculation::Disabled{}; }, ""},
      {"speculation draft", [](auto& o) { o.speculation = speculation::DraftModel{}; }, ""},
      {"prompt lookup both 0", [](auto& o) { o.speculation = speculation::PromptLookup{0, 0}; },
       "prompt-lookup ngram must be greater than zero"},
      {"prompt lookup max_tokens 0", [](auto& o) { o.speculation = speculation::PromptLookup{3, 0}; },
       "prompt-lookup max_tokens must be greater than zero"},
      {"eagle3 empty name and zero sizes",
       [](auto& o) { o.speculation = Eagle3ProposerSpec{"h", {"a", "", "c"}, "e", 0, 0, 0, false}; },
       "EAGLE-3 target_hidden_outputs must contain exactly three non-empty low/middle/high output names"},
      {"eagle3 two names", [](auto& o) { o.speculation = Eagle3ProposerSpec{"h", {"a", "b"}, "e", 8, 8, 2, false}; },
       "EAGLE-3 target_hidden_outputs must contain exactly three non-empty low/middle/high output names"},
      {"eagle3 zero vocab", [](auto& o) { o.speculation = Eagle3ProposerSpec{"h", {"a", "b", "c"}, "e", 0, 8, 2}; },
       "EAGLE-3 vocab_size and hidden_size must be greater than zero"},
      {"eagle3 zero drafts", [](auto& o) { o.speculation = Eagle3ProposerSpec{"h", {"a", "b", "c"}, "e", 8, 8, 0}; },
       "EAGLE-3 num_speculative_tokens must be greater than zero"},
      {"mtp empty head", [](auto& o) { o.speculation = MtpSpeculation{"", "t", "e", "l", 1, 1, 1}; },
       "MTP head_model must not be empty"},
      {"mtp missing lm head", [](auto& o) { o.speculation = MtpSpeculation{"h", "t", "e", "", 1, 1, 1}; },
       "MTP embedding_weights and lm_head_weights must not be empty"},
      {"mtp zero drafts", [](auto& o) { o.speculation = MtpSpeculation{"h", "t", "e", "l", 1, 1, 0}; },
       "MTP num_speculative_tokens must be greater than zero"},
      {"shared kv groups checked in order, name before layers",
       [](auto& o) {
         // The spec starts with no shared_kv groups, and the two groups are pushed afterwards.
         SharedKvProposerSpec s{"m", "t", "e", {}, 8, 8, 2};
         // The first group has a name but an empty target-layer list.
         s.shared_kv.push_back(SharedKvGroup{"g0", {}, "k", "v", "tk", "tv"});
         // The second group has an empty name but does list a layer. The expected message names
         // 'g0', so groups are checked in list order and the first group's fault is reported.
         s.shared_kv.push_back(SharedKvGroup{"", {1}, "k", "v", "tk", "tv"});
         o.speculation = s;
       },
       "shared-KV proposer shared_kv group 'g0' must list at least one target layer"},
      {"shared kv without groups", [](auto& o) { o.speculation = SharedKvProposerSpec{"m", "t", "e", {}, 8, 8, 2}; },
       "shared-KV proposer requires at least one shared_kv binding group"},
  };
  // Each case gets a fresh default object, so no setting leaks from one case into the next. The
  // case label is streamed so that a failure shows which case it was.
  for (const auto& c : cases) {
    GenerateOptions o;
    c.set(o);
    EXPECT_EQ(validation_message(o), c.message) << c.what;
  }
}

// Each case breaks two or more checks, and the expected message is the earlier one. Together the
// cases fix the order as max_new_tokens, temperature, top_p, min_p, repetition_penalty,
// frequency_penalty, presence_penalty, max_context, num_speculative_tokens, and then the
// speculation variant.
TEST(GenerateOptions, TheFirstFailingCheckWins) {
  struct Case {
    const char* what;
    std::function<void(GenerateOptions&)> set;
    const char* message;
  } cases[] = {
      {"max_new_tokens before the floats",
       [](auto& o) {
         o.max_new_tokens = 0;
         o.temperature = kNaN;
         o.top_p = -1;
       },
       "max_new_tokens must be greater than zero"},
      {"temperature before top_p",
       [](auto& o) {
         o.temperature = -1;
         o.top_p = -1;
       },
       "temperature must be finite and non-negative"},
      {"top_p before min_p",
       [](auto& o) {
         o.top_p = kInf;
         o.min_p = 2;
       },
       "top_p must be finite and non-negative"},
      {"min_p before repetition",
       [](auto& o) {
         o.min_p = 2;
         o.repetition_penalty = 0;
       },
       "min_p must be finite and between 0 and 1"},
      {"repetition before frequency",
       [](auto& o) {
         o.repetition_penalty = -1;
         o.frequency_penalty = kNaN;
       },
       "repetition_penalty must be finite and greater than zero"},
      {"frequency before presence",
       [](auto& o) {
         o.frequency_penalty = kInf;
         o.presence_penalty = kInf;
       },
       "frequency_penalty must be finite"},
      {"presence before max_context",
       [](auto& o) {
         o.presence_penalty = kNaN;
         o.max_context = 0;
       },
       "presence_penalty must be finite"},
      {"max_context before num_speculative_tokens",
       [](auto& o) {
         o.max_context = 0;
         o.num_speculative_tokens = 0;
       },
       "max_context must be greater than zero when provided"},
      {"num_speculative_tokens before speculation, even when disabled",
       [](auto& o) {
         // This PromptLookup{0, 0} would fail on its own, but the zero num_speculative_tokens is
         // reported instead.
         o.num_speculative_tokens = 0;
         o.speculation = speculation::PromptLookup{0, 0};
       },
       "num_speculative_tokens must be greater than zero when provided"},
  };
  for (const auto& c : cases) {
    GenerateOptions o;
    c.set(o);
    EXPECT_EQ(validation_message(o), c.message) << c.what;
  }
}

// A condition is dropped only when an equal one is already in the list, and equality needs both
// the same alternative and the same contents.
TEST(AddStopCondition, DropsOnlyExactDuplicates) {
  std::vector<StopCondition> stop{StopText{"\n"}};
  // An identical StopText is not appended a second time.
  add_stop_condition(stop, StopText{"\n"});
  ASSERT_EQ(stop.size(), 1u);
  add_stop_condition(stop, StopTokens{{13}});  // the same newline as a token: a different condition
  ASSERT_EQ(stop.size(), 2u);
  // An identical StopTokens is dropped as well.
  add_stop_condition(stop, StopTokens{{13}});
  // "\n\n" differs from "\n", and {13, 13} differs from {13}, so conditions that share a prefix
  // are both kept.
  add_stop_condition(stop, StopText{"\n\n"});
  add_stop_condition(stop, StopTokens{{13, 13}});
  // The surviving conditions stay in insertion order.
  std::vector<StopCondition> expected{StopText{"\n"}, StopTokens{{13}}, StopText{"\n\n"}, StopTokens{{13, 13}}};
  EXPECT_EQ(stop, expected);
}

}  // namespace
}  // namespace sabrel::engine
