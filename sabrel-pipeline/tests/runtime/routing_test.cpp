// Component runs over the routed tensor map: where each input is found,
// gating, conversion, the missing-input messages and prompt seeding.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sabrel-pipeline/runtime/routing.h"
#include "sabrel-pipeline/tests/runtime/pipeline_fixtures.h"

namespace sabrel::pipeline {
namespace {

using namespace testing;

// y = x, Float32 [1, n].
std::string identity(int elem_type = 1) {
  // Input and output share elem_type and the symbolic second dimension, so a [1, n] tensor of any
  // length comes back unchanged under y.
  return model_text({{"x", elem_type, {"1", "n"}}}, {{"y", elem_type, {"1", "n"}}}, {node("Identity", {"x"}, "y")});
}

// Components audio (gated by "audio"), vision and text, each y = x; the
// edges are the case's. A composite plan keeps edges that no loop could
// order, such as one from a text that is no endpoint.
Pipeline routing_pipeline(const std::string& dataflow, const std::string& text_io = "") {
  // Doubled braces are literal braces for fmt::format; the first {} receives an io clause for the
  // text model only when text_io is non-empty, and the second the dataflow edges, so an empty
  // dataflow gives an edge-free list. Audio is the only component with a phase, so it is the only
  // one that runs or skips depending on the presented "audio" key.
  const std::string spec = fmt::format(R"({{
    "models": {{"audio": {{"filename": "a", "type": "encoder"}}, "vision": {{"filename": "v", "type": "encoder"}},
               "text": {{"filename": "t", "type": "embedding"{}}}}},
    "dataflow": [{}], "strategy": {{"kind": "composite", "stages": [{{"name": "s", "strategy": {{"kind": "single_pass", "model": "text"}}}}]}},
    "phases": {{"audio": {{"run_on": "prompt_only", "when_present": "audio"}}}}}})",
                                       text_io.empty() ? "" : ", \"io\": " + text_io, dataflow);
  // The three names given here are the same three models the spec declares, and each gets its own
  // identity session.
  return assemble(spec, {{"audio", text_session(identity())},
                         {"vision", text_session(identity())},
                         {"text", text_session(identity())}});
}

// Reads a routed tensor widened to f32; a missing key records a failure that names it and yields
// an empty vector rather than reading the absent entry.
std::vector<float> values_of(const RoutedTensors& routed, const std::string& key) {
  EXPECT_TRUE(routed.contains(key)) << key;
  return routed.contains(key) ? ok(routed.at(key).widen_to_f32()) : std::vector<float>{};
}

// Builds a routed map from key and value lists, each stored as Float32 of shape [1, size]; for
// example {"text.x", {7}} becomes a [1, 1] tensor. The entries are taken by value because their
// values are moved into the tensors.
RoutedTensors routed_with(std::vector<std::pair<std::string, std::vector<float>>> entries) {
  RoutedTensors routed;
  for (auto& [key, values] : entries) {
    const auto n = static_cast<int64_t>(values.size());
    routed.emplace(key, f32_tensor(std::move(values), {1, n}));
  }
  return routed;
}

// The producer is listed before its consumer, so audio.y can already be in the map when text looks
// up text.x.
const std::vector<std::string> kAudioThenText = {"audio", "text"};

TEST(ComponentRuns, AGatedProducerIsSkippedAndItsConsumerFindsNothing) {
  Pipeline p = routing_pipeline(R"({"from": "audio.y", "to": "text.x"})");
  // Only the producer's own input is present, so text.x can arrive only through the edge from
  // audio.y.
  RoutedTensors routed = routed_with({{"audio.x", {1, 2}}});
  // The empty presence-key list leaves audio gated off, so audio.y is never produced and the
  // lookup for text.x fails.
  EXPECT_EQ(error_text(run_components(p, kAudioThenText, routed, {})), "missing required pipeline input 'text.x'");
  // The skipped producer writes nothing into the map.
  EXPECT_FALSE(routed.contains("audio.y"));

  // With the key presented the producer runs and feeds the consumer.
  ok(run_components(p, kAudioThenText, routed, {"audio"}));
  // The identity chain carries audio.x's {1, 2} through audio.y to text.y.
  EXPECT_EQ(values_of(routed, "text.y"), (std::vector<float>{1, 2}));

  // Without it, a tensor under the consumer's own endpoint still serves.
  RoutedTensors direct = routed_with({{"audio.x", {1, 2}}, {"text.x", {7}}});
  // Audio is gated off again, so text reads its own endpoint key text.x and yields {7}.
  ok(run_components(p, kAudioThenText, direct, {}));
  EXPECT_EQ(values_of(direct, "text.y"), (std::vector<float>{7}));
}

TEST(ComponentRuns, InputsAreFoundUnderTheirEndpointThenTheFirstActiveEdge) {
  const std::vector<std::string> text = {"text"};
  struct Case {
    const char* name;
    std::string dataflow;
    std::vector<std::pair<std::string, std::vector<float>>> routed;
    std::vector<float> seen;  // empty: refused
  };
  // In the second case audio is gated off because no keys are presented, so its edge is passed
  // over although audio.y holds {3}. In the third case the active vision edge comes first and
  // vision.y is absent, so the input is refused. In the fourth, "nowhere" names no component and
  // so is never gated.
  const std::vector<Case> cases = {
      {"the destination wins over an edge", R"({"from": "vision.y", "to": "text.x"})",
       {{"text.x", {1}}, {"vision.y", {9}}}, {1}},
      {"a gated-off producer's edge is passed over",
       R"({"from": "audio.y", "to": "text.x"}, {"from": "vision.y", "to": "text.x"})",
       {{"audio.y", {3}}, {"vision.y", {4}}}, {4}},
      {"only the first active edge is consulted",
       R"({"from": "vision.y", "to": "text.x"}, {"from": "audio.y", "to": "text.x"})", {{"audio.y", {5}}}, {}},
      {"an edge whose source is no endpoint counts as active", R"({"from": "nowhere", "to": "text.x"})",
       {{"nowhere", {6}}}, {6}},
  };
  // Each case gets a fresh pipeline and map, and only text runs, so every producer output comes
  // from the case's own routed entries.
  for (const Case& c : cases) {
    Pipeline p = routing_pipeline(c.dataflow);
    RoutedTensors routed = routed_with(c.routed);
    auto ran = run_components(p, text, routed, {});
    if (c.seen.empty()) {
      EXPECT_EQ(error_text(ran), "missing required pipeline input 'text.x'") << c.name;
    } else {
      // An ASSERT inside the loop ends the whole test on a failed run, so the cases after it are
      // not checked.
      ASSERT_TRUE(ran) << c.name << ": " << error_text(ran);
      EXPECT_EQ(values_of(routed, "text.y"), c.seen) << c.name;
    }
  }
}

TEST(ComponentRuns, ASecondRunReplacesTheFirstRunsOutputs) {
  // With no dataflow edges, text can read only text.x.
  Pipeline p = routing_pipeline("");
  RoutedTensors routed = routed_with({{"text.x", {1, 2}}});
  const std::vector<std::string> text = {"text"};
  ok(run_components(p, text, routed, {}));
  // The input is replaced by a [1, 3] tensor, so the second run's text.y can be told apart from
  // the first run's {1, 2}.
  routed.insert_or_assign("text.x", f32_tensor({3, 4, 5}, {1, 3}));
  ok(run_components(p, text, routed, {}));
  // text.y holds the second run's three values, not the first run's two.
  EXPECT_EQ(values_of(routed, "text.y"), (std::vector<float>{3, 4, 5}));
}

TEST(ComponentRuns, RunFailuresNameTheComponent) {
  Pipeline p = routing_pipeline("");
  RoutedTensors routed;
  routed.emplace("text.x", i64_tensor({1}, {1, 1}));  // reaches the session unconverted
  const std::vector<std::string> text = {"text"};
  // The session's own error text follows the prefix, so only the prefix is compared.
  const std::string failed = error_text(run_components(p, text, routed, {}));
  EXPECT_TRUE(failed.starts_with("ORT pipeline component 'text' failed: ")) << failed;

  // The map holds text.x but no ghost.x, yet the error concerns loading, so an unknown component
  // fails before any input lookup.
  const std::vector<std::string> ghost = {"ghost"};
  EXPECT_EQ(error_text(run_components(p, ghost, routed, {})), "pipeline component 'ghost' was not loaded");
}

TEST(ComponentRuns, TensorsAreConvertedOnlyBetweenTheFloatTypes) {
  // 0.5, -2 and 3.25 are exact in both Float16 and BFloat16, so round trips can be compared with
  // EXPECT_EQ.
  const ort::OrtTensor half = f16_tensor({0.5f, -2.0f, 3.25f}, {1, 3});
  auto widened = ok(coerce_tensor(half, ort::ElementType::Float32));
  EXPECT_EQ(widened.element_type(), ort::ElementType::Float32);
  EXPECT_EQ(widened.shape(), (ort::Shape{1, 3}));
  EXPECT_EQ(ok(widened.to_f32_vec()), (std::vector<float>{0.5f, -2.0f, 3.25f}));

  // Narrowing from Float32 to BFloat16 is allowed too, and widen_to_f32 reads the values back.
  auto narrowed = ok(coerce_tensor(widened, ort::ElementType::BFloat16));
  EXPECT_EQ(narrowed.element_type(), ort::ElementType::BFloat16);
  EXPECT_EQ(ok(narrowed.widen_to_f32()), (std::vector<float>{0.5f, -2.0f, 3.25f}));

  // When the type already matches, the values come back as they were.
  const ort::OrtTensor same = f32_tensor({1.5f}, {1});
  EXPECT_EQ(ok(ok(coerce_tensor(same, ort::ElementType::Float32)).to_f32_vec()), std::vector<float>{1.5f});

  // A non-float tensor asked for Float32 comes back unchanged as Int64 instead of being refused.
  const ort::OrtTensor ids = i64_tensor({4, 5}, {2});
  auto kept = ok(coerce_tensor(ids, ort::ElementType::Float32));
  EXPECT_EQ(kept.element_type(), ort::ElementType::Int64);
  EXPECT_EQ(ok(kept.to_i64_vec()), (std::vector<int64_t>{4, 5}));

  // Uint8 is refused even when the target is also Uint8, so a matching type alone does not let a
  // tensor through.
  const ort::OrtTensor bytes = ok(ort::OrtTensor::allocate_cpu(std::vector<int64_t>{2}, ort::ElementType::Uint8));
  EXPECT_EQ(error_text(coerce_tensor(bytes, ort::ElementType::Uint8)), "unsupported cached ORT value dtype: Uint8");
}

TEST(ComponentRuns, MissingInputsAreExplainedByTheirContract) {
  // Text's io declares x as optional, tied to the presence key "extra", with a zeros fallback of
  // shape [1, 2].
  Pipeline p = routing_pipeline(
      "", R"({"optional_inputs": {"x": {"presence": "extra", "absent": {"kind": "zeros", "shape": [1, 2]}}}})");
  // With the key presented, the input was expected to arrive, so the message reports it as
  // optional but present.
  EXPECT_EQ(missing_input_error(p, "text", "x", {"extra"}).to_string(),
            "missing optional-but-present pipeline input 'text.x' for presence key 'extra'");
  // Without the key the fallback should have stood in, so the message blames the fallback and
  // names the key.
  EXPECT_EQ(missing_input_error(p, "text", "x", {}).to_string(),
            "missing or invalid fallback for absent optional pipeline input 'text.x' (presence key 'extra')");
  // A name that is not in optional_inputs is treated as required, whatever keys are presented.
  EXPECT_EQ(missing_input_error(p, "text", "other", {"extra"}).to_string(),
            "missing required pipeline input 'text.other'");
  // The contract belongs to one component: vision has no io, so its x is required.
  EXPECT_EQ(missing_input_error(p, "vision", "x", {}).to_string(), "missing required pipeline input 'vision.x'");
}

TEST(ComponentRuns, ThePromptIsSeededIntoUnfedTokenInputs) {
  // Vision is listed as well but has no token_input, so it receives nothing.
  const std::vector<std::string> text = {"text", "vision"};
  const std::vector<engine::TokenId> prompt = {1, 2, 3};
  {
    // Text's io names input_ids as its token input, and no edge feeds it.
    Pipeline p = routing_pipeline("", R"({"token_input": "input_ids"})");
    RoutedTensors routed;
    ok(seed_token_inputs(p, text, prompt, routed));
    // Exactly one entry is added: the prompt as an Int64 row of shape [1, 3].
    ASSERT_EQ(routed.size(), 1u);
    EXPECT_EQ(routed.at("text.input_ids").shape(), (ort::Shape{1, 3}));
    EXPECT_EQ(ok(routed.at("text.input_ids").to_i64_vec()), (std::vector<int64_t>{1, 2, 3}));
  }
  {
    // An edge into text.input_ids counts as feeding it, so no seed is written even though vision.y
    // is not in the map.
    Pipeline p = routing_pipeline(R"({"from": "vision.y", "to": "text.input_ids"})", R"({"token_input": "input_ids"})");
    RoutedTensors routed;
    ok(seed_token_inputs(p, text, prompt, routed));
    EXPECT_TRUE(routed.empty());
  }
  {
    Pipeline p = routing_pipeline("", R"({"token_input": "input_ids"})");
    RoutedTensors routed;
    // A tensor already under the key is kept; the prompt does not replace it.
    routed.emplace("text.input_ids", i64_tensor({7}, {1, 1}));
    ok(seed_token_inputs(p, text, prompt, routed));
    EXPECT_EQ(ok(routed.at("text.input_ids").to_i64_vec()), std::vector<int64_t>{7});
  }
}

}  // namespace
}  // namespace sabrel::pipeline
