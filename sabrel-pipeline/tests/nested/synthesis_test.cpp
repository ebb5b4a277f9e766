// Nested autoregressive synthesis on the audio fixture package against its
// numpy reference, the refusals of synthesis and of its embedders, and the
// output readers.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "sabrel-pipeline/nested/embedders.h"
#include "sabrel-pipeline/nested/synthesis.h"
#include "sabrel-pipeline/tests/runtime/pipeline_fixtures.h"

namespace sabrel::pipeline {
namespace {

using namespace testing;
using engine::TokenId;

// Fixture package whose tokenizer and four component graphs back the tests below.
const fs::path kAudio = kFixtures / "pipeline_audio";

// Flattens the reference's "codes" frames into one list in frame order. The audio reference holds
// 24 codes, six frames of four, matching the [1, 6, 4] output read row by row.
std::vector<int64_t> reference_codes() {
  const json::JsonValue ref = reference("audio");
  std::vector<int64_t> codes;
  for (const json::JsonValue& frame : ref.as_object().find("codes")->as_array()) {
    for (int64_t c : i64_list(frame)) codes.push_back(c);
  }
  return codes;
}

// Prompt ids stored with the reference, so each run starts from the prompt the reference codes
// belong to.
std::vector<TokenId> reference_prompt() {
  const json::JsonValue ref = reference("audio");
  return u32_list(*ref.as_object().find("prompt_ids"));
}

TEST(NestedSynthesis, TheAudioPackageSynthesizesItsReferenceFrames) {
  Pipeline audio = load_package(kAudio);
  EXPECT_FALSE(audio.decode_state());
  EXPECT_EQ(audio.fixed_state_budget(), 0u);
  EXPECT_EQ(audio.primary_component(), "talker");

  const std::vector<int64_t> expected = reference_codes();
  ASSERT_EQ(expected.size(), 24u);
  // The chunk callback must stay uncalled, because the codes arrive only in the final output.
  bool called = false;
  auto out = ok(audio.generate(PipelineRequest(greedy_request(engine::PromptTokens{reference_prompt()}, 1)),
                               [&](engine::TokenChunk) -> base::Result<void> {
                                 called = true;
                                 return {};
                               }));
  EXPECT_FALSE(called);
  EXPECT_EQ(out.finish_reason, engine::FinishReason::max_new_tokens());
  EXPECT_TRUE(out.text.empty());
  EXPECT_FALSE(out.logprobs);
  std::vector<TokenId> tokens(expected.begin(), expected.end());
  EXPECT_EQ(out.tokens, tokens);

  // synthesize returns the generation result in first and every named tensor of the run in second.
  auto run = ok(audio.synthesize(PipelineRequest(greedy_request(engine::PromptTokens{reference_prompt()}, 1))));
  ASSERT_TRUE(run.second.contains("talker.output_codes"));
  const ort::OrtTensor& codes = run.second.at("talker.output_codes");
  EXPECT_EQ(codes.shape(), (ort::Shape{1, 6, 4}));
  EXPECT_EQ(ok(codes.to_i64_vec()), expected);
  EXPECT_TRUE(run.second.contains("text_prefill.prefill_embeds"));  // the prologue's outputs stay
  EXPECT_TRUE(run.second.contains("text_prefill.input_ids"));       // the prompt bound to the prefill embedder
}

TEST(NestedSynthesis, AFailedFrameCheckEndsTheRunBeforeItsNextFrame) {
  Pipeline audio = load_package(kAudio);
  int asked = 0;
  PipelineRequest request(greedy_request(engine::PromptTokens{reference_prompt()}, 1));
  // Passes the first two checks and fails the third. Frames 0 and 1 run, and generate returns the
  // check's error text unchanged.
  request.before_frame = [&asked]() -> base::Result<void> {
    if (++asked <= 2) return {};
    return base::fail("client gone");
  };
  EXPECT_EQ(error_text(audio.generate(std::move(request), {})), "client gone");
  EXPECT_EQ(asked, 3);  // asked before frames 0, 1 and 2; frame 2 never ran

  // A check that always passes leaves the frames as they were.
  PipelineRequest passing(greedy_request(engine::PromptTokens{reference_prompt()}, 1));
  // The counter keeps its value of 3, and each of this run's six frames adds one check.
  passing.before_frame = [&asked]() -> base::Result<void> {
    ++asked;
    return {};
  };
  auto out = ok(audio.generate(std::move(passing), {}));
  EXPECT_EQ(asked, 3 + 6);
  const std::vector<int64_t> expected = reference_codes();
  EXPECT_EQ(out.tokens, std::vector<TokenId>(expected.begin(), expected.end()));
}

// Names the codec_embedder ports that take a frame's codes and the text embedding row.
constexpr const char* kPreEmbedder = R"({"component": "codec_embedder", "frame_codes_input": "frame_codes",
                                         "text_embed_input": "text_embed"})";

// The audio package's pipeline section with another pre-embedder, phases,
// further edges and an io record for the inner decoder.
std::string audio_spec(const std::string& pre_embedder = kPreEmbedder, const std::string& phases = "",
                       const std::string& dataflow_extra = "", const std::string& inner_io = "") {
  // Placeholders fill in order: the inner io record inside code_predictor's model entry, then
  // extra edges appended after the two fixed edges (so they must start with a comma), then the
  // pre_embedder object, then the body of phases. The defaults give 4 code groups and 6 frames,
  // the shape of the reference.
  return fmt::format(R"({{
    "models": {{"talker": {{"filename": "t", "type": "decoder"}},
               "code_predictor": {{"filename": "c", "type": "decoder"{}}},
               "codec_embedder": {{"filename": "e", "type": "embedding"}},
               "text_prefill": {{"filename": "p", "type": "embedding"}}}},
    "dataflow": [{{"from": "talker.last_hidden_state", "to": "code_predictor.inputs_embeds"}},
                 {{"from": "codec_embedder.inputs_embeds", "to": "talker.inputs_embeds"}}{}],
    "strategy": {{"kind": "nested_autoregressive", "outer": "talker", "inner": "code_predictor",
                 "num_code_groups": 4, "max_tokens": 6,
                 "pre_embedder": {},
                 "prefill_embedder": {{"component": "text_prefill", "prompt_input": "input_ids",
                                      "prefill_output": "prefill_embeds", "trailing_output": "trailing_embeds"}}}},
    "phases": {{{}}}}})",
                     inner_io.empty() ? "" : ", \"io\": " + inner_io, dataflow_extra, pre_embedder, phases);
}

using Sessions = std::map<std::string, std::shared_ptr<const ort::OnnxSession>>;

// One session per component, each from the fixture's own graph file.
Sessions audio_sessions() {
  return {{"talker", file_session(kAudio / "talker.onnx")},
          {"code_predictor", file_session(kAudio / "code_predictor.onnx")},
          {"codec_embedder", file_session(kAudio / "codec_embedder.onnx")},
          {"text_prefill", file_session(kAudio / "text_prefill.onnx")}};
}

// Both helpers take the map by value, so each case edits its own copy.
Sessions without(Sessions s, const std::string& name) {
  s.erase(name);
  return s;
}

Sessions with(Sessions s, const std::string& name, const std::string& graph) {
  s.insert_or_assign(name, text_session(graph));
  return s;
}

// A prefill embedder whose outputs have the given shapes.
std::string prefill_graph(std::vector<std::string> prefill, std::vector<std::string> trailing) {
  return model_text({{"input_ids", 7, {"1", "n"}}},
                    {{"prefill_embeds", 1, std::move(prefill)}, {"trailing_embeds", 1, std::move(trailing)}});
}

// One synthesis expected to fail: the spec, the sessions, the prompt, whether the tokenizer is
// passed, and the exact error text.
struct Refusal {
  const char* name;
  std::string spec;
  Sessions sessions;
  std::vector<TokenId> prompt;
  bool tokenizer = true;
  std::string message;
};

TEST(NestedSynthesis, RefusalsNameWhatIsWrong) {
  const std::vector<TokenId> prompt = reference_prompt();
  // Each case departs from the working audio setup in one respect. The gating cases use presence
  // keys that are never supplied, so the gated component counts as inactive. The hidden-size case
  // routes into talker.embeds, whose last dim is not static. The width case pairs 16-wide prefill
  // rows with 8-wide trailing rows, and the empty-prefill case gives zero prefill rows.
  const std::vector<Refusal> cases = {
      {"outer gated off", audio_spec(kPreEmbedder, R"("talker": {"run_on": "prompt_only", "when_present": "speak"})"),
       audio_sessions(), prompt, true,
       "nested outer decoder 'talker' is gated by absent presence key 'speak' and cannot execute"},
      {"inner gated off", audio_spec(kPreEmbedder, R"("code_predictor": {"run_on": "prompt_only", "when_present": "codes"})"),
       audio_sessions(), prompt, true,
       "nested inner decoder 'code_predictor' is gated by absent presence key 'codes' and cannot execute"},
      {"no tokenizer, even for ids", audio_spec(), audio_sessions(), prompt, false,
       "no tokenizer available for 'talker'"},
      {"an empty prompt", audio_spec(), audio_sessions(), {}, true, "prompt must contain at least one token"},
      {"outer not loaded", audio_spec(), without(audio_sessions(), "talker"), prompt, true,
       "nested outer decoder 'talker' was not loaded"},
      {"inner not loaded", audio_spec(), without(audio_sessions(), "code_predictor"), prompt, true,
       "nested inner decoder 'code_predictor' was not loaded"},
      {"pre-embedder not loaded", audio_spec(), without(audio_sessions(), "codec_embedder"), prompt, true,
       "nested pre_embedder 'codec_embedder' was not loaded"},
      {"pre-embedder frame codes input",
       audio_spec(R"({"component": "codec_embedder", "frame_codes_input": "codes"})"),
       audio_sessions(), prompt, true, "nested pre_embedder 'codec_embedder' has no declared frame_codes input 'codes'"},
      {"pre-embedder text input",
       audio_spec(R"({"component": "codec_embedder", "frame_codes_input": "frame_codes", "text_embed_input": "text"})"),
       audio_sessions(), prompt, true, "nested pre_embedder 'codec_embedder' has no declared text_embed input 'text'"},
      {"pre-embedder output port",
       R"({"models": {"talker": {"filename": "t", "type": "decoder"}, "code_predictor": {"filename": "c", "type": "decoder"},
                      "codec_embedder": {"filename": "e", "type": "embedding"}},
           "dataflow": [{"from": "talker.last_hidden_state", "to": "code_predictor.inputs_embeds"},
                        {"from": "codec_embedder.embeds", "to": "talker.inputs_embeds"}],
           "strategy": {"kind": "nested_autoregressive", "outer": "talker", "inner": "code_predictor",
                        "num_code_groups": 4, "max_tokens": 2,
                        "pre_embedder": {"component": "codec_embedder", "frame_codes_input": "frame_codes"}}})",
       audio_sessions(), prompt, true, "nested pre_embedder 'codec_embedder' has no declared output port 'embeds'"},
      {"hidden size of the outer input",
       R"({"models": {"talker": {"filename": "t", "type": "decoder"}, "code_predictor": {"filename": "c", "type": "decoder"},
                      "codec_embedder": {"filename": "e", "type": "embedding"}},
           "dataflow": [{"from": "talker.last_hidden_state", "to": "code_predictor.inputs_embeds"},
                        {"from": "codec_embedder.inputs_embeds", "to": "talker.embeds"}],
           "strategy": {"kind": "nested_autoregressive", "outer": "talker", "inner": "code_predictor",
                        "num_code_groups": 4, "max_tokens": 2,
                        "pre_embedder": {"component": "codec_embedder", "frame_codes_input": "frame_codes"}}})",
       audio_sessions(), prompt, true,
       "could not determine hidden size for nested pre_embedder 'codec_embedder' (outer 'talker' input 'embeds' has "
       "no static last dim)"},
      {"prefill without an active pre-embedder",
       audio_spec(kPreEmbedder, R"("codec_embedder": {"run_on": "on_demand", "when_present": "codec"})"), audio_sessions(),
       prompt, true, "nested prefill_embedder 'text_prefill' requires a pre_embedder to be set"},
      {"prefill embedder not loaded", audio_spec(), without(audio_sessions(), "text_prefill"), prompt, true,
       "pipeline component 'text_prefill' was not loaded"},
      {"prefill embedder that did not run", audio_spec(kPreEmbedder, R"("text_prefill": {"run_on": "on_demand"})"),
       audio_sessions(), prompt, true,
       "nested prefill_embedder 'text_prefill' produced no pooled 'prefill_embeds' output (did it run in the prompt "
       "phase?)"},
      {"empty prefill", audio_spec(), with(audio_sessions(), "text_prefill", prefill_graph({"1", "0", "16"}, {"1", "2", "16"})),
       prompt, true, "nested prefill_embedder 'text_prefill' 'prefill_embeds' must be [1, prefill_len, hidden]; got [1, 0, 16]"},
      {"trailing rows of another width", audio_spec(),
       with(audio_sessions(), "text_prefill", prefill_graph({"1", "2", "16"}, {"1", "2", "8"})), prompt, true,
       "nested prefill_embedder 'text_prefill' 'trailing_embeds' must be [1, trailing_len, 16]; got [1, 2, 8]"},
      {"an inner decoder without a code embedding", audio_spec(),
       with(audio_sessions(), "code_predictor",
            model_text({{"inputs_embeds", 1, {"1", "s", "16"}}}, {{"logits", 1, {"1", "1", "32"}}})),
       prompt, true,
       "nested inner decoder 'code_predictor' must expose a per-code embedding output (a non-logits, non-KV output) "
       "to thread across inner steps"},
      {"an edge into the inner decoder with nothing routed", audio_spec(kPreEmbedder, "", R"(, {"from": "ghost.states", "to": "code_predictor.context"})"),
       audio_sessions(), prompt, true, "missing pipeline tensor 'code_predictor.context' and routed source 'ghost.states'"},
  };
  for (const Refusal& c : cases) {
    // Without the tokenizer even a prompt of ids is refused, as the third case shows.
    Pipeline p = assemble(c.spec, c.sessions,
                          c.tokenizer ? std::optional(kAudio / "tokenizer.json") : std::nullopt);
    auto out = p.synthesize(PipelineRequest(greedy_request(engine::PromptTokens{c.prompt}, 1)));
    // Messages compare in full, so rewording any refusal means updating its case here.
    EXPECT_EQ(error_text(out), c.message) << c.name;
  }

  // Only a nested plan synthesizes.
  Pipeline chain = assemble(R"({"models": {"d": {"filename": "d", "type": "decoder"}}, "dataflow": [],
                                "strategy": {"kind": "single_pass", "model": "d"}})",
                            {});
  // A single_pass plan is refused before its absent session matters.
  EXPECT_EQ(error_text(chain.synthesize(PipelineRequest(greedy_request(engine::PromptTokens{{1}}, 1)))),
            "synthesize()/generate() on a nested pipeline requires a nested_autoregressive plan");
}

TEST(NestedSynthesis, WithoutEmbeddersTheOuterDecoderIsFedItsOwnCodes) {
  // The talker reads embeddings, so the outer decoder here is the code
  // predictor's graph twice over: its input embedding is the inner seed.
  const std::string spec = R"({
    "models": {"outer": {"filename": "o", "type": "decoder"}, "inner": {"filename": "i", "type": "decoder"},
               "seed": {"filename": "s", "type": "embedding"}},
    "dataflow": [{"from": "outer.code_embeds", "to": "inner.inputs_embeds"},
                 {"from": "seed.feats", "to": "outer.inputs_embeds"}],
    "strategy": {"kind": "nested_autoregressive", "outer": "outer", "inner": "inner",
                 "num_code_groups": 2, "max_tokens": 3}})";
  // Identity makes the seed's feats equal its input x, which the request supplies.
  const std::string seed = model_text({{"x", 1, {"1", "1", "16"}}}, {{"feats", 1, {"1", "1", "16"}}},
                                      {node("Identity", {"x"}, "feats")});
  Pipeline p = assemble(spec,
                        {{"outer", file_session(kAudio / "code_predictor.onnx")},
                         {"inner", file_session(kAudio / "code_predictor.onnx")},
                         {"seed", text_session(seed)}},
                        kAudio / "tokenizer.json");
  PipelineRequest request(greedy_request(engine::PromptTokens{{3}}, 1));
  // seed.x is given by name because nothing in the dataflow feeds it: 16 values of 0.25 in shape
  // [1, 1, 16].
  request.named_inputs.emplace("seed.x", f32_tensor(std::vector<float>(16, 0.25f), {1, 1, 16}));
  auto run = ok(p.synthesize(std::move(request)));
  // Three frames of two code groups give six tokens, and output_codes has shape [1, 3, 2].
  EXPECT_EQ(run.first.tokens.size(), 6u);
  EXPECT_EQ(run.second.at("outer.output_codes").shape(), (ort::Shape{1, 3, 2}));
  // The seed's output stays among the run's named tensors.
  EXPECT_TRUE(run.second.contains("seed.feats"));
}

TEST(NestedInputs, FixedInputsOfADecoder) {
  // codec_embedder runs only under presence key "codec", and code_predictor gets two extra edges.
  // Its io record declares optional inputs level and bias, each with a zeros fallback of shape
  // [1].
  const std::string spec = audio_spec(kPreEmbedder, R"("codec_embedder": {"run_on": "prompt_only", "when_present": "codec"})",
                                      R"(, {"from": "code_predictor.logits", "to": "code_predictor.inputs_embeds"},
                                         {"from": "text_prefill.trailing_embeds", "to": "code_predictor.context"})",
                                      R"({"optional_inputs": {"level": {"presence": "level", "absent": {"kind": "zeros", "shape": [1]}},
                                                              "bias": {"presence": "bias", "absent": {"kind": "zeros", "shape": [1]}}}})");
  Pipeline p = assemble(spec, audio_sessions(), kAudio / "tokenizer.json");
  RoutedTensors routed;
  // Feeds the context edge, so only the optional inputs are left to fail.
  routed.emplace("text_prefill.trailing_embeds", f32_tensor({1, 2}, {1, 2}));
  routed.emplace("code_predictor.level", f16_tensor({0.5f}, {1}));
  // Optional inputs come after the edges: one without a tensor, then one
  // without a graph input of its name, is refused.
  auto fixed = collect_nested_decoder_inputs(p, "code_predictor", routed, "inputs_embeds", {});
  // No presence key is set: level has a routed tensor and bias has none, so bias draws this
  // refusal despite its declared fallback. The edge into inputs_embeds, the port passed as
  // threaded, draws no refusal.
  EXPECT_EQ(error_text(fixed), "missing or invalid fallback for absent optional pipeline input 'code_predictor.bias' "
                               "(presence key 'bias')");
  // With bias routed, the refusal moves on: the fixture code_predictor graph has no input named
  // bias.
  routed.emplace("code_predictor.bias", f32_tensor({0}, {1}));
  EXPECT_EQ(error_text(collect_nested_decoder_inputs(p, "code_predictor", routed, "inputs_embeds", {})),
            "optional pipeline input 'code_predictor.bias' is not exposed by its graph");

  // A decoder with an io record needs its session.
  Pipeline no_inner = assemble(spec, without(audio_sessions(), "code_predictor"), kAudio / "tokenizer.json");
  // The io record makes the session necessary, so its absence is what gets reported, not the bias
  // input.
  EXPECT_EQ(error_text(collect_nested_decoder_inputs(no_inner, "code_predictor", routed, "inputs_embeds", {})),
            "pipeline decoder 'code_predictor' was not loaded");

  // The talker's fixed inputs leave out the pre-embedder's port even when
  // the pre-embedder is gated off.
  auto outer = ok(collect_nested_decoder_inputs(p, "talker", routed, "inputs_embeds", {}));
  EXPECT_TRUE(outer.empty());
  // With an empty presence set the gated pre-embedder resolves to null; with {"codec"} it resolves
  // to its binding.
  EXPECT_EQ(active_under_presence(p.plan().as<NestedAutoregressivePlan>()->pre_embedder, p.plan(), {}), nullptr);
  EXPECT_NE(active_under_presence(p.plan().as<NestedAutoregressivePlan>()->pre_embedder, p.plan(), {"codec"}), nullptr);
}

TEST(NestedInputs, APresentOptionalInputIsCoercedToTheGraphType) {
  // This graph declares level as a float input, which the fixture code_predictor does not.
  const std::string inner = model_text({{"inputs_embeds", 1, {"1", "s", "16"}}, {"level", 1, {"1"}}},
                                       {{"logits", 1, {"1", "1", "4"}}, {"code_embeds", 1, {"1", "1", "16"}}});
  Pipeline p = assemble(audio_spec(kPreEmbedder, "", "", R"({"optional_inputs": {"level": {"presence": "level", "absent": {"kind": "zeros", "shape": [1]}}}})"),
                        with(audio_sessions(), "code_predictor", inner), kAudio / "tokenizer.json");
  RoutedTensors routed;
  routed.emplace("code_predictor.level", f16_tensor({0.5f}, {1}));
  // Presence {"level"} marks level present, so its routed f16 tensor is used and converted to the
  // graph's Float32. 0.5 survives the f16 step exactly. inputs_embeds, the threaded port, is not
  // among the fixed inputs.
  auto fixed = ok(collect_nested_decoder_inputs(p, "code_predictor", routed, "inputs_embeds", {"level"}));
  ASSERT_EQ(fixed.size(), 1u);
  EXPECT_EQ(fixed[0].first, "level");
  EXPECT_EQ(fixed[0].second.element_type(), ort::ElementType::Float32);
  EXPECT_EQ(ok(fixed[0].second.to_f32_vec()), std::vector<float>{0.5f});
}

TEST(NestedInputs, ThePrefillPromptIsBoundOnlyWhenNothingElseFeedsIt) {
  Pipeline p = assemble(audio_spec(), audio_sessions(), kAudio / "tokenizer.json");
  const auto& plan = *p.plan().as<NestedAutoregressivePlan>();
  const std::vector<TokenId> prompt = {4, 5};
  RoutedTensors routed;
  // With no edge into text_prefill.input_ids, the prompt [4, 5] is routed there as an int64
  // tensor.
  ok(bind_prefill_prompt(p.plan(), *plan.prefill_embedder, prompt, routed, {}));
  EXPECT_EQ(ok(routed.at("text_prefill.input_ids").to_i64_vec()), (std::vector<int64_t>{4, 5}));

  Pipeline fed = assemble(audio_spec(kPreEmbedder, "", R"(, {"from": "codec_embedder.inputs_embeds", "to": "text_prefill.input_ids"})"),
                          audio_sessions(), kAudio / "tokenizer.json");
  RoutedTensors untouched;
  ok(bind_prefill_prompt(fed.plan(), *fed.plan().as<NestedAutoregressivePlan>()->prefill_embedder, prompt, untouched,
                         {}));
  // An edge into input_ids takes precedence, so the routed map is left untouched.
  EXPECT_TRUE(untouched.empty());
}

TEST(NestedInputs, PrefillRowsAndThePreEmbedderFrame) {
  // Three prefill rows and zero trailing rows, each 16 wide.
  Pipeline p = assemble(audio_spec(), with(audio_sessions(), "text_prefill",
                                           prefill_graph({"1", "3", "16"}, {"1", "0", "16"})),
                        kAudio / "tokenizer.json");
  const auto& plan = *p.plan().as<NestedAutoregressivePlan>();
  // hidden comes from the static last dim, 16, of the talker input that the pre-embedder feeds.
  PreEmbedderBinding pre = ok(check_pre_embedder(p, *plan.pre_embedder, "talker"));
  EXPECT_EQ(pre.hidden, 16);
  RoutedTensors routed;
  // 48 = 1 × 3 × 16 values.
  routed.emplace("text_prefill.prefill_embeds", f32_tensor(std::vector<float>(48, 1.0f), {1, 3, 16}));
  // Zero trailing rows are accepted and yield an empty trailing list, whereas zero prefill rows
  // are refused among the synthesis refusals.
  routed.emplace("text_prefill.trailing_embeds", f32_tensor({}, {1, 0, 16}));
  PrefillData data = ok(check_prefill(p, *plan.prefill_embedder, &pre, routed));
  EXPECT_EQ(data.prefill_len, 3);
  EXPECT_EQ(data.trailing_len, 0);
  EXPECT_TRUE(data.trailing.empty());
  Pipeline unloaded = assemble(audio_spec(), without(audio_sessions(), "text_prefill"), kAudio / "tokenizer.json");
  // The plan comes from p, but the session lookup uses the pipeline passed in, which lacks
  // text_prefill.
  EXPECT_EQ(error_text(check_prefill(unloaded, *plan.prefill_embedder, &pre, routed)),
            "nested prefill_embedder 'text_prefill' was not loaded");
  // Rows are read by widening to f32, so an Int64 tensor is refused.
  routed.insert_or_assign("text_prefill.trailing_embeds", i64_tensor({}, {1, 0, 16}));
  EXPECT_EQ(error_text(check_prefill(p, *plan.prefill_embedder, &pre, routed)),
            "failed to read trailing_text_embeds tensor: Invalid argument: cannot widen Int64 tensor to f32");

  // A frame with no text row is embedded as with a row of zeros.
  const std::vector<int64_t> codes = {1, 2, 3, 4};
  // nullopt and an explicit zero row give equal output of shape [1, 1, 16].
  auto zeros_row = ok(run_pre_embedder(pre, codes, std::nullopt));
  const std::vector<float> zero(16, 0.0f);
  auto explicit_row = ok(run_pre_embedder(pre, codes, std::span<const float>(zero)));
  EXPECT_EQ(zeros_row.shape(), (ort::Shape{1, 1, 16}));
  EXPECT_EQ(ok(zeros_row.to_f32_vec()), ok(explicit_row.to_f32_vec()));
  const std::vector<float> ones(16, 1.0f);
  auto with_text = ok(run_pre_embedder(pre, codes, std::span<const float>(ones)));
  std::vector<float> shifted = ok(zeros_row.to_f32_vec());
  for (float& v : shifted) v += 1.0f;
  // For this fixture the text row is added elementwise: a row of ones raises every value by 1.
  EXPECT_EQ(ok(with_text.to_f32_vec()), shifted);

  // Without a text input the row is not used.
  PreEmbedderBinding codes_only = pre;
  // The fixture graph still declares its text input, so leaving it unbound fails inside the
  // session run and is reported with the ORT prefix.
  codes_only.text_embed_input.reset();
  EXPECT_TRUE(error_text(run_pre_embedder(codes_only, codes, std::span<const float>(ones)))
                  .starts_with("ORT pre-embedder run failed: "));
  PreEmbedderBinding wrong_port = pre;
  wrong_port.output = "embeds";
  // The output port is checked by name and refused with its own message.
  EXPECT_EQ(error_text(run_pre_embedder(wrong_port, codes, std::nullopt)),
            "pre-embedder has no declared output port 'embeds'");
  const std::vector<float> short_row(3, 0.0f);
  // A row of 3 floats against hidden 16 cannot form the text_embed tensor.
  EXPECT_TRUE(error_text(run_pre_embedder(pre, codes, std::span<const float>(short_row))).starts_with(
      "failed to build text_embed: "));
}

TEST(NestedOutputs, ReadersOfLogitsHiddenStatesAndOutputNames) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Logits {
    std::vector<float> values;
    std::vector<int64_t> shape;
    std::string result;  // the code, or the error
  };
  // The last row of the logits is read, and ties go to the lower index. [4] {1,3,3,2} gives 1, and
  // [2,3] reads {1,5,5} and gives 1. {nan,2,1} gives 0, and [1,2,2] reads {7,7} and gives 0. A
  // batch of 2, an empty vocabulary or zero rows is refused.
  const std::vector<Logits> logits = {
      {{1, 3, 3, 2}, {4}, "1"},
      {{9, 9, 0, 1, 5, 5}, {2, 3}, "1"},
      {{nan, 2, 1}, {1, 1, 3}, "0"},
      {{0, 1, 7, 7}, {1, 2, 2}, "0"},
      {{1, 2}, {2, 1, 1}, "unsupported logits tensor shape: [2, 1, 1]"},
      {{}, {1, 0}, "unsupported logits tensor shape: [1, 0]"},
      {{}, {0, 2}, "unsupported logits tensor shape: [0, 2]"},
  };
  for (const Logits& c : logits) {
    auto code = greedy_code_from_logits(f32_tensor(c.values, c.shape));
    EXPECT_EQ(code ? std::to_string(*code) : error_text(code), c.result) << c.result;
  }
  // Logits are widened to f32, which an Int64 tensor cannot be.
  EXPECT_EQ(error_text(greedy_code_from_logits(i64_tensor({1}, {1}))),
            "failed to read logits tensor: Invalid argument: cannot widen Int64 tensor to f32");

  // The seed is the last position's hidden row: [1, 2, 3] then [4, 5, 6] gives {4, 5, 6}, widened
  // from f16 to f32 in shape [1, 1, 3].
  auto seed = ok(seed_embedding_from_hidden(f16_tensor({1, 2, 3, 4, 5, 6}, {1, 2, 3})));
  EXPECT_EQ(seed.shape(), (ort::Shape{1, 1, 3}));
  EXPECT_EQ(ok(seed.to_f32_vec()), (std::vector<float>{4, 5, 6}));
  // A batch of 2 is refused here too.
  EXPECT_EQ(error_text(seed_embedding_from_hidden(f32_tensor({1, 2}, {2, 1, 1}))),
            "unsupported hidden-state tensor shape: [2, 1, 1]");

  std::vector<ort::OrtTensor> outputs;
  outputs.push_back(f32_tensor({1}, {1}));
  outputs.push_back(f32_tensor({2}, {1}));
  const std::vector<std::string> names = {"hidden", "Final_LOGITS", "present.0.key"};
  // An exact name needs no loose matching. With the flag set, "logits" finds "Final_LOGITS";
  // without it there is no match.
  EXPECT_EQ(ok(find_named_output(names, outputs, "hidden", false)), &outputs[0]);
  EXPECT_EQ(ok(find_named_output(names, outputs, "logits", true)), &outputs[1]);
  EXPECT_EQ(error_text(find_named_output(names, outputs, "logits", false)), "model did not expose output 'logits'");
  // A name listed past the end of outputs (three names, two tensors) is reported as out of range
  // rather than read.
  EXPECT_EQ(error_text(find_named_output(names, outputs, "present.0.key", false)),
            "output 'present.0.key' index was out of range");

  // Logits and present.* KV names are skipped and the first remaining name wins, so code_embeds
  // comes before x.
  EXPECT_EQ(select_code_embedding_output(std::vector<std::string>{"logits", "present.0.key", "code_embeds", "x"}),
            "code_embeds");
  // Matching ignores case, and present_value.1 also counts as a KV output, which leaves nothing to
  // choose.
  EXPECT_EQ(select_code_embedding_output(std::vector<std::string>{"Logits", "present_value.1"}), std::nullopt);
}

}  // namespace
}  // namespace sabrel::pipeline
