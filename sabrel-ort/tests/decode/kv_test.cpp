// KV pair discovery by name, the logits name rule, shared-buffer buckets and
// CUDA graph ids.
#include "sabrel-ort/decode/kv.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <set>

#include "sabrel-ort/binding/env.h"
#include "sabrel-ort/binding/session.h"
#include "sabrel-ort/tests/test_util.h"

namespace sabrel::ort {
namespace {

using testing::error_text;
using testing::ok;

// Builds an IoTensorInfo from name, element type and dims, so the discovery cases below can list
// inputs on one line each.
IoTensorInfo port(std::string name, ElementType type, Shape dims) { return IoTensorInfo{std::move(name), type, dims}; }

// The cases show four prefixes ("past_key_values.", "present_key_values.", "past.", "present."),
// matched without regard to case and only at the start of the name; the key is the lower-cased
// remainder. So "PAST_KEY_VALUES.0.Key" gives "0.key", "past." gives an empty key, and names
// without the trailing dot or with a leading "model." give no key.
TEST(ClassifyKvName, KeysFollowTheFirstMatchingPrefix) {
  struct Case {
    const char* name;
    // std::nullopt means the name is not a KV name; an empty string is a different result, the key
    // of a bare prefix.
    std::optional<std::string> key;
  };
  const Case cases[] = {
      {"past_key_values.0.key", "0.key"},
      {"present_key_values.3.value", "3.value"},
      {"past.1.value", "1.value"},
      {"present.0.key", "0.key"},
      {"PAST_KEY_VALUES.0.Key", "0.key"},
      {"Present.0.KEY", "0.key"},
      {"past.", ""},
      {"present.", ""},
      {"past_key_values", std::nullopt},
      {"pastkey.0", std::nullopt},
      {"present_state", std::nullopt},
      {"model.past.0.key", std::nullopt},
  };
  // Streaming the name makes a failure report say which case broke.
  for (const Case& c : cases) EXPECT_EQ(classify_kv_name(c.name), c.key) << c.name;
}

// The rule is a case-insensitive substring search for "logits", so "lm_logits" and "LM_LOGITS"
// match while "logit" and "log_its" do not.
TEST(NameContainsLogits, AnyCaseAnywhere) {
  for (const char* yes : {"logits", "Logits", "lm_logits", "logits_0", "LM_LOGITS"}) {
    EXPECT_TRUE(name_contains_logits(yes)) << yes;
  }
  for (const char* no : {"logit", "scores", "hidden_states", "log_its"}) EXPECT_FALSE(name_contains_logits(no)) << no;
}

// One discovery scenario: the graph's inputs with types and shapes, the output names, and either
// the expected pairs or the expected error text.
struct DiscoveryCase {
  const char* what;
  std::vector<IoTensorInfo> inputs;
  std::vector<std::string> outputs;
  std::vector<KvIoPair> pairs;
  const char* error;  // nullptr: success
};

// Pairs come out in output order, each output joined to the past input with the same key. Dims and
// dtype are taken from the input, and the last field is the sequence axis: 2 for rank 4, 1 for
// rank 3. An output without an input is skipped, and one input may pair with several outputs. The
// dtype check runs before the rank check, and the first bad input ends discovery.
TEST(DiscoverKvPairs, PairsByKeyInOutputOrder) {
  const Shape kv = {-1, 2, -1, 8};
  const DiscoveryCase cases[] = {
      {"standard names, output order",
       {port("input_ids", ElementType::Int64, {-1, -1}), port("past_key_values.0.key", ElementType::Float32, kv),
        port("past_key_values.0.value", ElementType::Float32, kv)},
       {"logits", "present.0.value", "present.0.key"},
       {{"past_key_values.0.value", "present.0.value", "0.value", kv, ElementType::Float32, 2},
        {"past_key_values.0.key", "present.0.key", "0.key", kv, ElementType::Float32, 2}},
       nullptr},
      {"mixed case keeps the names as reported",
       {port("PAST_KEY_VALUES.0.Key", ElementType::Float16, {1, 4, -1, 16})},
       {"Present.0.KEY"},
       {{"PAST_KEY_VALUES.0.Key", "Present.0.KEY", "0.key", {1, 4, -1, 16}, ElementType::Float16, 2}},
       nullptr},
      {"an output without a past input is skipped",
       {port("past_key_values.1.key", ElementType::Float32, kv)},
       {"present.0.key", "present.1.key"},
       {{"past_key_values.1.key", "present.1.key", "1.key", kv, ElementType::Float32, 2}},
       nullptr},
      {"present_state is never a KV output",
       {port("past.state", ElementType::Int8, {1})},
       {"present_state", "present.state"},
       {},
       nullptr},
      {"prefix kinds need not agree; rank 3 has seq axis 1",
       {port("past.3.value", ElementType::BFloat16, {1, -1, 64})},
       {"present_key_values.3.value"},
       {{"past.3.value", "present_key_values.3.value", "3.value", {1, -1, 64}, ElementType::BFloat16, 1}},
       nullptr},
      {"two outputs with one key pair with the same input",
       {port("past.0.key", ElementType::Float32, kv)},
       {"present.0.key", "present_key_values.0.key"},
       {{"past.0.key", "present.0.key", "0.key", kv, ElementType::Float32, 2},
        {"past.0.key", "present_key_values.0.key", "0.key", kv, ElementType::Float32, 2}},
       nullptr},
      {"Int8 past input",
       {port("past_key_values.0.key", ElementType::Int8, kv)},
       {"present.0.key"},
       {},
       "Invalid argument: KV input 'past_key_values.0.key' must be Float32, Float16, or BFloat16, got Int8"},
      {"rank-2 past input",
       {port("past_key_values.0.key", ElementType::Float32, {1, -1})},
       {"present.0.key"},
       {},
       "Invalid argument: KV input 'past_key_values.0.key' has unsupported shape [1, -1]"},
      {"the element type is tested before the rank",
       {port("past_key_values.0.key", ElementType::Int8, {1, -1})},
       {"present.0.key"},
       {},
       "Invalid argument: KV input 'past_key_values.0.key' must be Float32, Float16, or BFloat16, got Int8"},
      {"the first failure ends discovery",
       {port("past.0.key", ElementType::Float32, kv), port("past.1.key", ElementType::Int64, kv)},
       {"present.0.key", "present.1.key"},
       {},
       "Invalid argument: KV input 'past.1.key' must be Float32, Float16, or BFloat16, got Int64"},
  };
  // Each case either checks the full error text or, when error is null, the whole pair list.
  for (const DiscoveryCase& c : cases) {
    auto pairs = discover_kv_pairs(c.inputs, c.outputs);
    if (c.error != nullptr) {
      EXPECT_EQ(error_text(pairs), c.error) << c.what;
    } else {
      // ASSERT stops this case before *pairs dereferences a failed result, and it prints the
      // error.
      ASSERT_TRUE(pairs) << c.what << ": " << pairs.error().to_string();
      EXPECT_EQ(*pairs, c.pairs) << c.what;
    }
  }
}

// Loads both fixture decoders and checks their four pairs, ordered 0.key, 0.value, 1.key, 1.value,
// with rank-4 dims and so sequence axis 2.
TEST(DiscoverKvInputs, FindsTheFixtureDecodersPairs) {
  auto env = ok(OrtEnvironment::acquire("sabrel-test"));
  // The two fixtures differ only in KV element type, Float32 or Float16.
  for (auto [file, dtype] : {std::pair{"decoder_small.onnx", ElementType::Float32},
                             std::pair{"decoder_small_f16kv.onnx", ElementType::Float16}}) {
    auto session = ok(OnnxSession::load(env, std::string(SABREL_FIXTURE_DIR) + "/" + file, SessionConfig{}));
    auto pairs = ok(discover_kv_inputs(*session));
    ASSERT_EQ(pairs.size(), 4u) << file;
    const char* names[] = {"0.key", "0.value", "1.key", "1.value"};
    for (size_t i = 0; i < 4; ++i) {
      EXPECT_EQ(pairs[i].key, names[i]);
      EXPECT_EQ(pairs[i].past_name, std::string("past_key_values.") + names[i]);
      EXPECT_EQ(pairs[i].present_name, std::string("present.") + names[i]);
      EXPECT_EQ(pairs[i].dims, (Shape{-1, 2, -1, 8}));
      EXPECT_EQ(pairs[i].dtype, dtype);
      EXPECT_EQ(pairs[i].seq_axis, 2u);
    }
  }
}

// Sets SABREL_KV_MIN_BUCKET (or unsets it with nullptr) for one scope.
class ScopedBucket {
 public:
  // The old value is copied into a string before it is overwritten, because setenv may reuse the
  // storage that getenv pointed to.
  explicit ScopedBucket(const char* value) {
    if (const char* old = std::getenv(kName)) saved_ = old;
    if (value != nullptr) {
      setenv(kName, value, 1);
    } else {
      unsetenv(kName);
    }
  }
  // Puts back the saved value, or unsets the variable if none was set, so later cases see the
  // process environment as it was.
  ~ScopedBucket() {
    if (saved_) {
      setenv(kName, saved_->c_str(), 1);
    } else {
      unsetenv(kName);
    }
  }

 private:
  static constexpr const char* kName = "SABREL_KV_MIN_BUCKET";
  // Empty when the variable was unset on entry.
  std::optional<std::string> saved_;
};

// Worked example: with the variable unset the floor is 256; needed 300 rounds up to the power of
// two 512, and max_len 400 then caps it to 400. With "1000", needed 512 gives the floor 1000, but
// 513 rounds to 1024 and passes it. Values that are not plain positive decimals fall back to 256.
TEST(KvBucketCapacity, PowerOfTwoAboveTheMinimumBucketCappedByMaxLen) {
  struct Case {
    const char* env;
    size_t needed, max_len, expected;
  };
  const Case cases[] = {
      {nullptr, 0, 4096, 256},    {nullptr, 1, 4096, 256},   {nullptr, 256, 4096, 256},
      {nullptr, 257, 4096, 512},  {nullptr, 300, 4096, 512}, {nullptr, 513, 4096, 1024},
      {nullptr, 300, 400, 400},   {nullptr, 5000, 4096, 4096}, {nullptr, 0, 100, 100},
      {"64", 0, 4096, 64},        {"64", 100, 4096, 128},    {"+64", 0, 4096, 64},
      // The bucket is a floor under the power of two, not a rounding unit.
      {"1000", 512, 4096, 1000},  {"1000", 513, 4096, 1024}, {"1000", 1001, 4096, 1024},
      // Anything but a positive decimal number means the default.
      {"0", 0, 4096, 256},        {"-64", 0, 4096, 256},     {" 64", 0, 4096, 256},
      {"64 ", 0, 4096, 256},      {"64k", 0, 4096, 256},     {"", 0, 4096, 256},
      {"+", 0, 4096, 256},        {"-", 0, 4096, 256},       {"++64", 0, 4096, 256},
      {"99999999999999999999999", 0, 4096, 256}, {"\xff", 0, 4096, 256},
  };
  // The ScopedBucket is rebuilt each iteration, so each case starts from its own setting and the
  // environment is restored afterwards.
  for (const Case& c : cases) {
    ScopedBucket bucket(c.env);
    EXPECT_EQ(kv_bucket_capacity(c.needed, c.max_len), c.expected)
        << (c.env ? c.env : "<unset>") << " needed " << c.needed << " max_len " << c.max_len;
  }
}

// Two scopes with different values give different results for the same arguments, so the value is
// not cached between calls.
TEST(KvBucketCapacity, ReadsTheEnvironmentOnEveryCall) {
  {
    ScopedBucket bucket("32");
    EXPECT_EQ(kv_bucket_capacity(3, 4096), 32u);
  }
  {
    ScopedBucket bucket("8");
    EXPECT_EQ(kv_bucket_capacity(3, 4096), 8u);
  }
}

// SIZE_MAX needed is capped at 4096. The second need is above the largest power of two a size_t
// holds, (SIZE_MAX >> 1) + 1, and still yields the cap SIZE_MAX rather than wrapping.
TEST(KvBucketCapacity, HugeNeedsAreCappedNotOverflowed) {
  ScopedBucket bucket(nullptr);
  EXPECT_EQ(kv_bucket_capacity(SIZE_MAX, 4096), 4096u);
  EXPECT_EQ(kv_bucket_capacity((SIZE_MAX >> 1) + 2, SIZE_MAX), SIZE_MAX);
}

// graph_id_from_counter keeps the low 31 bits and maps a result of zero to 2147483647, the largest
// 31-bit value. So 2147483648 and 0 both give 2147483647, and 2147483649 gives 1.
TEST(GraphIds, Low31BitsOfTheCounterNeverZero) {
  EXPECT_EQ(graph_id_from_counter(1), 1u);
  EXPECT_EQ(graph_id_from_counter(7), 7u);
  EXPECT_EQ(graph_id_from_counter(2147483647u), 2147483647u);
  EXPECT_EQ(graph_id_from_counter(2147483648u), 2147483647u);
  EXPECT_EQ(graph_id_from_counter(2147483649u), 1u);
  EXPECT_EQ(graph_id_from_counter(0), 2147483647u);

  // next_graph_id is then drawn 100 times; each id must be larger than the one before it and never
  // repeated.
  std::set<uint32_t> seen;
  uint32_t previous = 0;
  for (int i = 0; i < 100; ++i) {
    uint32_t id = next_graph_id();
    EXPECT_GT(id, previous);
    EXPECT_TRUE(seen.insert(id).second);
    previous = id;
  }
}

}  // namespace
}  // namespace sabrel::ort
