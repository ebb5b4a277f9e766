// The bindings of the decoder's extra inputs and of the every-step
// components, the failures of one step, and position ids routed to the
// decoder.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/json/record_reader.h"
#include "sabrel-engine/decode/extract.h"
#include "sabrel-engine/decode/general_step.h"
#include "sabrel-pipeline/runtime/decoder_step.h"
#include "sabrel-pipeline/tests/runtime/pipeline_fixtures.h"

namespace sabrel::pipeline {
namespace {

using namespace testing;
using engine::TokenId;

// dec: input_ids Int64 [1, s], feats Float32 [1, n, 4], extra Float32 [1, 2];
// logits Float32 [1, s, 4].
std::string decoder_graph() {
  return model_text({{"input_ids", 7, {"1", "s"}}, {"feats", 1, {"1", "n", "4"}}, {"extra", 1, {"1", "2"}}},
                    {{"logits", 1, {"1", "1", "4"}}});
}

// A producer of feats, and an every-step component of token ids and feats.
std::string producer_graph() {
  return model_text({{"x", 1, {"1", "n", "4"}}}, {{"feats", 1, {"1", "n", "4"}}}, {node("Identity", {"x"}, "feats")});
}
std::string step_graph() {
  return model_text({{"input_ids", 7, {"1", "s"}}, {"feats", 1, {"1", "n", "4"}}}, {{"feats_out", 1, {"1", "n", "4"}}},
                    {node("Identity", {"feats"}, "feats_out")});
}

// Builds the shared test pipeline from a JSON spec: `step_io` becomes the io block of the
// every-step component "step", `dataflow` is placed inside the dataflow array, and `with_step` =
// false leaves "step" declared in the spec but without a loaded session.
Pipeline binding_pipeline(const std::string& dataflow, const std::string& step_io = R"({"token_input": "input_ids"})",
                          bool with_step = true) {
  // The doubled braces are literal JSON braces for fmt::format, and the two `{}` are filled in
  // order by step_io and dataflow, so an empty dataflow gives "dataflow": []. The decoder's
  // "extra" and "feats" fall back to zero tensors when their presence keys "extra" and "vision"
  // are absent, and "gated" runs only when presence key "g" is given.
  const std::string spec = fmt::format(R"({{
    "models": {{"dec": {{"filename": "d", "type": "decoder", "io": {{"optional_inputs": {{
                   "extra": {{"presence": "extra", "absent": {{"kind": "zeros", "shape": [1, 2]}}}},
                   "feats": {{"presence": "vision", "absent": {{"kind": "zeros", "shape": [1, 1, 4]}}}}}}}}}},
               "vis": {{"filename": "v", "type": "encoder"}},
               "gated": {{"filename": "g", "type": "encoder"}},
               "step": {{"filename": "s", "type": "embedding", "io": {}}}}},
    "dataflow": [{}], "strategy": {{"kind": "autoregressive", "decoder": "dec"}},
    "phases": {{"gated": {{"run_on": "prompt_only", "when_present": "g"}},
                "step": {{"run_on": "every_step"}}}}}})",
                                       step_io, dataflow);
  // Sessions are keyed by the model names of the spec; "vis" and "gated" share the producer graph,
  // so both expose an output named feats.
  std::map<std::string, std::shared_ptr<const ort::OnnxSession>> sessions = {
      {"dec", text_session(decoder_graph())},
      {"vis", text_session(producer_graph())},
      {"gated", text_session(producer_graph())}};
  // Without this session the spec still names "step" as an every_step phase, which is what makes
  // binding report the component as not loaded.
  if (with_step) sessions.emplace("step", text_session(step_graph()));
  return assemble(spec, std::move(sessions));
}

// Each key gets a zero Float32 tensor of shape [1, 1, 4]; only which keys exist matters to the
// binding cases, not the values.
RoutedTensors with_keys(std::initializer_list<const char*> keys) {
  RoutedTensors routed;
  for (const char* key : keys) routed.emplace(key, f32_tensor({0, 0, 0, 0}, {1, 1, 4}));
  return routed;
}

TEST(DecoderBindings, EdgesIntoTheDecoderAndOptionalInputs) {
  // One binding case: the dataflow edge, the request's routed tensors and presence keys, and the
  // expected list of {routed tensor key, decoder input name} pairs.
  struct Case {
    const char* name;
    std::string dataflow;
    RoutedTensors routed;
    PresenceKeys presence;
    std::vector<DecoderInputBinding> expected;
  };
  std::vector<Case> cases;
  cases.push_back({"the producer's output", R"({"from": "vis.feats", "to": "dec.feats"})", {}, {},
                   {{"vis.feats", "feats"}}});
  // Both keys are routed, yet the tensor stored under the destination "dec.feats" is bound instead
  // of the edge's source.
  cases.push_back({"a request tensor under the destination wins", R"({"from": "vis.feats", "to": "dec.feats"})",
                   with_keys({"dec.feats", "vis.feats"}), {}, {{"dec.feats", "feats"}}});
  // Without presence key "g" the prompt_only "gated" producer does not run, so its edge is skipped
  // and the routed "dec.feats" is used.
  cases.push_back({"a gated-off producer gives way to the fallback", R"({"from": "gated.feats", "to": "dec.feats"})",
                   with_keys({"dec.feats"}), {}, {{"dec.feats", "feats"}}});
  // With the producer gated off and nothing routed, "feats" gets no binding at all.
  cases.push_back({"a gated-off producer, nothing else", R"({"from": "gated.feats", "to": "dec.feats"})", {}, {}, {}});
  // Presence key "g" switches the gated producer on, so its edge is bound like an ungated one.
  cases.push_back({"a presented producer", R"({"from": "gated.feats", "to": "dec.feats"})", {}, {"g"},
                   {{"gated.feats", "feats"}}});
  cases.push_back({"the decoder never feeds itself", R"({"from": "dec.logits", "to": "dec.feats"})", {}, {}, {}});
  // A destination with no input name after the model name matches no decoder input and is dropped.
  cases.push_back({"an edge into no endpoint", R"({"from": "vis.feats", "to": "dec"})", {}, {}, {}});
  // The edge into input_ids comes first; the two routed optional inputs then follow sorted by
  // name, "extra" before "feats".
  cases.push_back({"optional inputs in name order after the edges", R"({"from": "vis.feats", "to": "dec.input_ids"})",
                   with_keys({"dec.extra", "dec.feats"}), {},
                   {{"vis.feats", "input_ids"}, {"dec.extra", "extra"}, {"dec.feats", "feats"}}});
  for (const Case& c : cases) {
    // A fresh pipeline per case, since each case has its own dataflow.
    Pipeline p = binding_pipeline(c.dataflow);
    EXPECT_EQ(ok(bind_decoder_inputs(p, "dec", c.presence, c.routed)), c.expected) << c.name;
  }
}

TEST(StepBindings, InputsTokenInputAndSessions) {
  // Two edges feed step.feats: the gated one is listed first but is skipped because no presence
  // keys are passed, so the source falls to vis.feats.
  Pipeline p = binding_pipeline(R"({"from": "gated.feats", "to": "step.feats"}, {"from": "vis.feats", "to": "step.feats"})");
  const std::vector<std::string> step = {"step"};
  std::vector<StepComponent> bound = ok(bind_step_components(p, step, {}));
  ASSERT_EQ(bound.size(), 1u);
  EXPECT_EQ(bound[0].token_input, "input_ids");
  EXPECT_EQ(bound[0].session, p.components().session("step"));
  ASSERT_EQ(bound[0].inputs.size(), 1u);
  const StepInputBinding& feats = bound[0].inputs[0];
  EXPECT_EQ(feats.input, "feats");
  EXPECT_EQ(feats.destination, "step.feats");
  EXPECT_EQ(feats.source, "vis.feats");  // the gated-off producer's edge is passed over
  // The message is stored in the binding so that a step can report it later when step.feats has no
  // routed tensor; FailuresOfOneStep checks this.
  EXPECT_EQ(feats.missing_message, "missing required pipeline input 'step.feats'");
  // The element type is taken from the step graph's declared feats input.
  EXPECT_EQ(feats.element_type, ort::ElementType::Float32);

  // Gated out: skipped without error.
  Pipeline gated = binding_pipeline("");
  // "gated" is not an every-step phase and its presence key is absent, so it yields no binding
  // rather than an error.
  const std::vector<std::string> gated_step = {"gated"};
  EXPECT_TRUE(ok(bind_step_components(gated, gated_step, {})).empty());

  // The spec names "step" but no session was loaded for it.
  EXPECT_EQ(error_text(bind_step_components(binding_pipeline("", "{}", false), step, {})),
            "pipeline every_step component 'step' was not loaded");
  // The error lists the graph inputs in the graph's declared order, so a misspelled token_input
  // can be compared against them.
  EXPECT_EQ(error_text(bind_step_components(binding_pipeline("", R"({"token_input": "ids"})"), step, {})),
            "every_step component 'step' declares io.token_input 'ids' but the graph does not expose it; graph "
            "inputs: [\"input_ids\", \"feats\"]");
}

// A step over a context built by hand: the decoder of `decoder_graph`.
struct HandContext {
  // Members are initialized in declaration order, so the pipeline exists before `state` takes its
  // decoder session, and `context` is built last from both.
  Pipeline pipeline = binding_pipeline(R"({"from": "vis.feats", "to": "dec.feats"})");
  RoutedTensors routed;
  engine::DecodeState state = ok(engine::DecodeState::create(*pipeline.components().session("dec"), nullptr, nullptr,
                                                            engine::DecodeState::kNoBudget));
  // The context describes a first step: both prompt tokens, with prompt_len 2 and nothing
  // generated yet.
  PipelineStepContext context{.step_components = {},
                              .decoder_inputs = {},
                              .tokens = {1, 2},
                              .decoder_session = *pipeline.components().session("dec"),
                              .decoder_state = state,
                              .routed_tensors = routed,
                              .prompt_len = 2,
                              .generated = 0};
};

TEST(PipelineDecodeStep, FailuresOfOneStep) {
  {
    HandContext h;
    // With no presence and nothing routed, the binding points feats at the edge source vis.feats,
    // as in the first binding case; the step then fails because routed holds no vis.feats.
    h.context.decoder_inputs = ok(bind_decoder_inputs(h.pipeline, "dec", {}, h.routed));
    EXPECT_EQ(error_text(Pipeline::decode_step(h.context)),
              "missing routed pipeline tensor 'vis.feats' for decoder input 'feats'");
  }
  {
    HandContext h;
    const std::vector<std::string> step = {"step"};
    // No edge reaches step.feats in this pipeline, so the step fails with the binding's stored
    // missing message.
    h.context.step_components = ok(bind_step_components(h.pipeline, step, {}));
    EXPECT_EQ(error_text(Pipeline::decode_step(h.context)), "missing required pipeline input 'step.feats'");
    // The step reads routed tensors through the context, so this Int64 tensor under step.feats is
    // picked up. It gets past the binding's lookup and fails only inside the session run, and the
    // error is prefixed with the component name.
    h.routed.emplace("step.feats", i64_tensor({1}, {1, 1, 1}));  // the wrong type reaches the session
    const std::string failed = error_text(Pipeline::decode_step(h.context));
    EXPECT_TRUE(failed.starts_with("ORT every_step component 'step' failed: ")) << failed;
  }
}

// decoder_small.onnx (2 layers, past/present KV) with an explicit io block.
constexpr const char* kSmallIo = R"({"token_input": "input_ids", "attention_mask_input": "attention_mask",
  "position_ids_input": "position_ids",
  "kv_inputs": ["past_key_values.0.key", "past_key_values.0.value", "past_key_values.1.key", "past_key_values.1.value"],
  "kv_outputs": ["present.0.key", "present.0.value", "present.1.key", "present.1.value"]})";

// grid: position ids 10, 11, ... for the tokens it is given.
std::string grid_graph() {
  // input_ids × 0 + 1 gives a row of ones, CumSum along axis 1 turns that row into 1..s, and
  // adding 9 gives 10..9+s. For a three-token prompt that is 10, 11, 12.
  return model_text({{"input_ids", 7, {"1", "s"}}}, {{"position_ids", 7, {"1", "s"}}},
                    {node("Mul", {"input_ids", "zero"}, "zeros"), node("Add", {"zeros", "one"}, "ones"),
                     node("CumSum", {"ones", "axis"}, "counts"), node("Add", {"counts", "nine"}, "position_ids")},
                    {"name: \"zero\" data_type: 7 int64_data: 0", "name: \"one\" data_type: 7 int64_data: 1",
                     "name: \"axis\" data_type: 7 int64_data: 1", "name: \"nine\" data_type: 7 int64_data: 9"});
}

// With "from_grid" continuation, the prompt's position ids come from the grid, and each later
// token continues from the last of them.
TEST(PipelineDecodeStep, PromptPositionsRoutedFromTheGridContinueFromTheDecoderState) {
  const std::string spec = fmt::format(R"({{
    "models": {{"dec": {{"filename": "d", "type": "decoder", "io": {}}},
               "grid": {{"filename": "g", "type": "positions", "io": {{"token_input": "input_ids"}}}}}},
    "dataflow": [{{"from": "grid.position_ids", "to": "dec.position_ids"}}],
    "strategy": {{"kind": "autoregressive", "decoder": "dec"}},
    "positions": {{"input": "position_ids", "rank": 1, "continuation": "from_grid"}}}})",
                                       kSmallIo);
  const auto decoder = file_session(kFixtures / "decoder_small.onnx");
  Pipeline p = assemble(spec, {{"dec", decoder}, {"grid", text_session(grid_graph())}},
                        kFixtures / "pipeline_vlm" / "tokenizer.json");
  const std::vector<TokenId> prompt = {5, 17, 23};
  const size_t steps = 4;
  auto out = ok(p.generate(PipelineRequest(greedy_request(engine::PromptTokens{prompt}, steps)), {}));

  // The same decoder stepped by hand: positions 10, 11, 12 for the prompt,
  // then 13, 14, ... one per token.
  const metadata::ModelIoSpec io = ok(json::from_text<metadata::ModelIoSpec>(kSmallIo));
  engine::DecodeState state = ok(engine::DecodeState::create(*decoder, &io, nullptr, engine::DecodeState::kNoBudget));
  std::vector<TokenId> fed = prompt;
  std::vector<TokenId> expected;
  // Starts where the grid starts, at 9 + the first cumulative count of 1.
  int64_t position = 10;
  for (size_t i = 0; i < steps; ++i) {
    // Every fed token takes the next position: 10, 11, 12 for the three prompt tokens on the first
    // step, then 13, 14, 15 for one token per step.
    std::vector<int64_t> ids(fed.size());
    for (int64_t& v : ids) v = position++;
    std::vector<engine::NamedTensor> extra;
    extra.emplace_back("position_ids", i64_tensor(ids, {1, static_cast<int64_t>(ids.size())}));
    // Counts the tokens already in the KV cache. The first step has none. On step i ≥ 1 the cache
    // holds the prompt and all but the newest generated token: on step 1, 3 + 1 − 1 = 3.
    const uint64_t past = expected.empty() ? 0 : prompt.size() + expected.size() - 1;
    auto outputs = ok(engine::decode_step(*decoder, state, fed, past, extra));
    auto logits = ok(engine::last_logits_row(decoder->output_names(), std::move(outputs), std::nullopt));
    // Greedy choice: the index of the largest logit, and std::max_element returns the first index
    // when several logits tie.
    const auto best = static_cast<TokenId>(std::max_element(logits.begin(), logits.end()) - logits.begin());
    expected.push_back(best);
    // The KV decoder only needs the newest token after the prompt step.
    fed = {best};
  }
  EXPECT_EQ(out.tokens, expected);
}

}  // namespace
}  // namespace sabrel::pipeline
