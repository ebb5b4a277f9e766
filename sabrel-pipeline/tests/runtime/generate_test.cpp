// Autoregressive pipeline generation on the fixture packages against their
// numpy references, streaming, the run's routed tensors, and the refusals of
// generation and of the image placeholder expansion.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "lib/json/record_reader.h"
#include "lib/media/decode.h"
#include "sabrel-preprocess/image.h"
#include "sabrel-preprocess/image_packed.h"
#include "sabrel-pipeline/tests/runtime/pipeline_fixtures.h"

namespace sabrel::pipeline {
namespace {

using namespace testing;
using engine::FinishReason;
using engine::PromptText;
using engine::PromptTokens;
using engine::TokenId;

// What a streaming callback saw.
struct Stream {
  // Chunks are appended in arrival order, so `text` ends as the concatenation of all streamed
  // pieces.
  std::string text;
  std::vector<TokenId> tokens;
  // The lambda captures `this`, so the Stream must outlive the generation that calls it.
  engine::TokenCallback callback() {
    return [this](engine::TokenChunk chunk) -> base::Result<void> {
      text += chunk.text;
      tokens.push_back(chunk.token);
      return {};
    };
  }
};

// A run either ends on the EOS token or must have produced exactly max_new tokens; the EXPECT
// checks the second case before reporting max_new_tokens.
FinishReason finish_of(const std::vector<TokenId>& tokens, TokenId eos, size_t max_new) {
  if (!tokens.empty() && tokens.back() == eos) return FinishReason::eos_token();
  EXPECT_EQ(tokens.size(), max_new);
  return FinishReason::max_new_tokens();
}

// The reference image through the package's own preprocessing program.
ort::OrtTensor reference_pixels(const Pipeline& pipeline, const json::JsonValue& ref) {
  // The reference PNG is read whole as raw bytes and decoded before preprocessing.
  std::ifstream in(kFixtures / "pipeline_references" / "image.png", std::ios::binary);
  const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const media::Image image = ok(media::decode_image(bytes));
  const auto& program = pipeline.components().package.preprocessing->image;
  // The shape [-1, 3, 8, 8] matches the vision graph's pixel input, the shape the bad-shape
  // refusal quotes.
  const auto preprocessor = ok(preprocess::ImagePreprocessor::create(std::vector<int64_t>{-1, 3, 8, 8}, *program));
  const auto batch = ok(preprocessor.prepare_batch(std::span<const media::Image>(&image, 1)));
  // One image must give exactly one tile, matching num_image_tiles = 1 in the requests.
  EXPECT_EQ(batch.total_tiles, 1u);
  const preprocess::ImageOutputTensor* pixels = batch.output("vision.pixel_values");
  EXPECT_NE(pixels, nullptr);
  const auto& values = std::get<std::vector<float>>(pixels->data);
  const std::vector<float> expected = f32_list(*ref.as_object().find("pixels"));
  EXPECT_EQ(pixels->shape, i64_list(*ref.as_object().find("pixels_shape")));
  EXPECT_EQ(values.size(), expected.size());
  // The bound `i < expected.size()` keeps the loop in range even when the size check above has
  // failed.
  for (size_t i = 0; i < values.size() && i < expected.size(); ++i) EXPECT_NEAR(values[i], expected[i], 1e-6) << i;
  // Returns the pixels computed here rather than the reference values, so generation exercises the
  // real preprocessing output.
  return f32_tensor(values, pixels->shape);
}

struct VlmCase {
  // Each test builds its own VlmCase, so each starts from a freshly loaded package and reference.
  Pipeline pipeline = load_package(kFixtures / "pipeline_vlm");
  json::JsonValue ref = reference("vlm");
  const json::JsonValue& at(const char* key) const { return *ref.as_object().find(key); }
  // JSON numbers are read as f64 and then cast to the integer type the request needs.
  size_t max_new() const { return static_cast<size_t>(at("max_new_tokens").as_number().as_f64()); }
  TokenId eos() const { return static_cast<TokenId>(at("eos").as_number().as_f64()); }

  // A greedy text request with one image tile. The pixel tensor goes under the vision encoder's
  // input name, and the presence key "image" lets the gated vision encoder run.
  PipelineRequest with_image() {
    PipelineRequest r(greedy_request(PromptText{at("prompt_text").as_string()}, max_new()));
    r.num_image_tiles = 1;
    r.named_inputs.emplace("vision.pixel_values", reference_pixels(pipeline, ref));
    r.presence_keys.insert("image");
    return r;
  }
};

TEST(PipelineGenerate, VisionLanguageFollowsItsReferenceAndStreamsTheSameText) {
  VlmCase vlm;
  const std::vector<TokenId> prompt = u32_list(vlm.at("prompt_ids"));
  // The tokenizer must turn the prompt text into the reference ids, so the id prompt used without
  // the image is the same prompt.
  EXPECT_EQ(ok(ok(vlm.pipeline.primary_tokenizer())->encode(vlm.at("prompt_text").as_string())), prompt);

  const std::vector<TokenId> expected = u32_list(vlm.at("tokens"));
  Stream stream;
  // generate_autoregressive returns the result together with the tensors routed during the run.
  auto run = ok(vlm.pipeline.generate_autoregressive(vlm.with_image(), stream.callback()));
  EXPECT_EQ(run.first.tokens, expected);
  EXPECT_EQ(run.first.finish_reason, finish_of(expected, vlm.eos(), vlm.max_new()));
  EXPECT_EQ(stream.tokens, expected);
  EXPECT_EQ(stream.text, run.first.text);
  EXPECT_FALSE(run.first.text.empty());

  // The vision encoder ran once over the one tile; the embedder ran every
  // step, on the last step over the one token fed to the incremental decoder.
  const RoutedTensors& routed = run.second;
  ASSERT_TRUE(routed.contains("vision.image_features"));
  EXPECT_EQ(routed.at("vision.image_features").shape(), (ort::Shape{1, 4, 16}));
  ASSERT_TRUE(routed.contains("embedder.inputs_embeds"));
  EXPECT_EQ(routed.at("embedder.inputs_embeds").shape(), (ort::Shape{1, 1, 16}));
  EXPECT_FALSE(routed.contains("embedder.image_features"));  // the image's features were routed, no fallback

  // Without the image the embedder reads the zero fallback, and the output
  // differs: the tokens above depend on the routed features.
  PipelineRequest no_image(greedy_request(PromptTokens{prompt}, vlm.max_new()));
  no_image.num_image_tiles = 1;
  auto plain = ok(vlm.pipeline.generate_autoregressive(std::move(no_image), {}));
  EXPECT_EQ(plain.first.tokens, u32_list(vlm.at("tokens_without_image")));
  // The zero fallback is stored under the embedder's own input key, while the gated-off vision
  // encoder routes nothing.
  EXPECT_TRUE(plain.second.contains("embedder.image_features"));
  EXPECT_FALSE(plain.second.contains("vision.image_features"));  // gated off
}

TEST(PipelineGenerate, FirstStepFeedsTheWholePromptToEveryStepComponents) {
  VlmCase vlm;
  PipelineRequest one = vlm.with_image();
  // Only the prompt step runs, so the routed embedder output is the one from the full prompt: 10 −
  // 1 + 4 × 1 = 13 positions.
  one.request.options.max_new_tokens = 1;
  auto run = ok(vlm.pipeline.generate_autoregressive(std::move(one), {}));
  // 10 prompt tokens with the placeholder expanded to 4.
  EXPECT_EQ(run.second.at("embedder.inputs_embeds").shape(), (ort::Shape{1, 13, 16}));
  EXPECT_EQ(run.first.tokens, std::vector<TokenId>{u32_list(vlm.at("tokens")).front()});
}

TEST(PipelineGenerate, SpeechFollowsItsReference) {
  Pipeline speech = load_package(kFixtures / "pipeline_speech");
  const json::JsonValue ref = reference("speech");
  const auto at = [&](const char* key) -> const json::JsonValue& { return *ref.as_object().find(key); };
  const auto max_new = static_cast<size_t>(at("max_new_tokens").as_number().as_f64());
  const std::vector<TokenId> expected = u32_list(at("tokens"));
  // The ids prompt and the text prompt must give the same tokens, so the tokenizer's encoding of
  // the prompt text has to equal the reference ids.
  for (const bool text_prompt : {false, true}) {
    // Starts as the id prompt and is replaced by the text prompt on the second pass.
    engine::Prompt prompt = PromptTokens{u32_list(at("prompt_ids"))};
    if (text_prompt) prompt = PromptText{at("prompt_text").as_string()};
    PipelineRequest request(greedy_request(std::move(prompt), max_new));
    request.named_inputs.emplace("encoder.input_features",
                                 f32_tensor(f32_list(at("features")), i64_list(at("features_shape"))));
    Stream stream;
    auto out = ok(speech.generate(std::move(request), stream.callback()));
    EXPECT_EQ(out.tokens, expected) << "text prompt: " << text_prompt;
    EXPECT_EQ(out.finish_reason,
              finish_of(expected, static_cast<TokenId>(at("eos").as_number().as_f64()), max_new));
    EXPECT_EQ(stream.text, out.text);
  }
}

TEST(PipelineGenerate, AFailedRequestLeavesThePipelineReadyAndReleasesItsTensors) {
  VlmCase vlm;
  const std::vector<TokenId> expected = u32_list(vlm.at("tokens"));
  // The request's tensor is a view that keeps `owner` alive while anything
  // still holds it.
  auto owner = std::make_shared<ort::OrtTensor>(reference_pixels(vlm.pipeline, vlm.ref));
  const auto request_with = [&](ort::Shape shape) {
    PipelineRequest r = vlm.with_image();
    // insert_or_assign replaces the pixel tensor set by with_image with a view of `owner` in the
    // requested shape.
    r.named_inputs.insert_or_assign("vision.pixel_values", ok(ort::OrtTensor::alias(owner, shape)));
    return r;
  };

  // Misshapen pixels are refused before anything runs; a callback that
  // fails ends a generation midway.
  auto bad_shape = vlm.pipeline.generate(request_with({1, 3, 4, 4}), {});
  EXPECT_EQ(error_text(bad_shape),
            "pipeline input 'vision.pixel_values' has shape [1, 3, 4, 4], but graph input 'vision.pixel_values' "
            "expects [-1, 3, 8, 8] (-1: any size); supply a tensor of that shape");
  EXPECT_EQ(owner.use_count(), 1);
  size_t delivered = 0;
  // The callback fails on the second chunk, and generate passes its error text through unchanged.
  auto stopped = vlm.pipeline.generate(request_with({1, 3, 8, 8}), [&](engine::TokenChunk) -> base::Result<void> {
    if (++delivered == 2) return base::fail("client went away");
    return {};
  });
  EXPECT_EQ(error_text(stopped), "client went away");
  EXPECT_EQ(owner.use_count(), 1);

  // The next request starts from a fresh decoder state and matches.
  for (int i = 0; i < 2; ++i) {
    // Both runs after the two failures give the reference tokens, so neither failure left decoder
    // state behind.
    auto out = ok(vlm.pipeline.generate(request_with({1, 3, 8, 8}), {}));
    EXPECT_EQ(out.tokens, expected);
    EXPECT_EQ(owner.use_count(), 1);
  }
}

// A decoder that recomputes its whole input every step (no KV): token t
// makes t + 1 (mod 4) the most likely next token.
std::string chain_decoder() {
  // A 4×4 float table: row r holds 1 at column (r + 1) mod 4 and 0 elsewhere. For token 2, row 2
  // scores token 3 highest.
  std::string table = "name: \"table\" data_type: 1 dims: 4 dims: 4";
  for (int row = 0; row < 4; ++row)
    for (int col = 0; col < 4; ++col) table += fmt::format(" float_data: {}", col == (row + 1) % 4 ? 1 : 0);
  // Gather on axis 0 picks one table row per input id, giving logits [1, s, 4]. There are no KV
  // inputs or outputs, so every step has to see the whole sequence.
  return model_text({{"input_ids", 7, {"1", "s"}}}, {{"logits", 1, {"1", "s", "4"}}},
                    {node("Gather", {"table", "input_ids"}, "logits", "attribute { name: \"axis\" i: 0 type: INT }")},
                    {table});
}

// An every-step component that passes on the token ids it is fed.
std::string probe_component() {
  return model_text({{"input_ids", 7, {"1", "s"}}}, {{"seen", 7, {"1", "s"}}}, {node("Identity", {"input_ids"}, "seen")});
}

// There is no dataflow; the probe runs every step and is fed token ids through its token_input.
constexpr const char* kChainSpec = R"({
  "models": {"decoder": {"filename": "d", "type": "decoder"},
             "probe": {"filename": "p", "type": "embedding", "io": {"token_input": "input_ids"}}},
  "dataflow": [], "strategy": {"kind": "autoregressive", "decoder": "decoder"},
  "phases": {"probe": {"run_on": "every_step"}}})";

TEST(PipelineGenerate, ANonIncrementalDecoderIsFedTheWholeSequenceEveryStep) {
  Pipeline chain = assemble(kChainSpec, {{"decoder", text_session(chain_decoder())}, {"probe", text_session(probe_component())}},
                            kFixtures / "pipeline_vlm" / "tokenizer.json");
  // From the prompt's last token 2 the chain gives 3, 0, 1, 2, 3, five tokens.
  auto run = ok(chain.generate_autoregressive(PipelineRequest(greedy_request(PromptTokens{{0, 2}}, 5)), {}));
  EXPECT_EQ(run.first.tokens, (std::vector<TokenId>{3, 0, 1, 2, 3}));
  // The last step fed the prompt and the four tokens before the last one.
  EXPECT_EQ(ok(run.second.at("probe.seen").to_i64_vec()), (std::vector<int64_t>{0, 2, 3, 0, 1, 2}));
}

TEST(PipelineGenerate, MaxContextDoesNotEndAPipelineGeneration) {
  Pipeline chain = assemble(kChainSpec, {{"decoder", text_session(chain_decoder())}, {"probe", text_session(probe_component())}},
                            kFixtures / "pipeline_vlm" / "tokenizer.json");
  engine::GenerateRequest request = greedy_request(PromptTokens{{1}}, 6);
  // A prompt of 1 token plus 6 new ones is 7 tokens, past the max_context of 3, yet generation
  // still stops only at max_new_tokens.
  request.options.max_context = 3;
  auto out = ok(chain.generate(PipelineRequest(std::move(request)), {}));
  EXPECT_EQ(out.tokens.size(), 6u);
  EXPECT_EQ(out.finish_reason, FinishReason::max_new_tokens());
}

struct Refusal {
  // One refusal case: its spec, an edit to the default request, whether a tokenizer is loaded, and
  // the exact error expected.
  const char* name;
  std::string spec;
  std::function<void(PipelineRequest&)> edit;
  bool tokenizer = true;
  std::string message;
};

TEST(PipelineGenerate, RefusalsNameWhatIsWrong) {
  const std::string chain = chain_decoder();
  const std::string single = R"({"models": {"decoder": {"filename": "d", "type": "decoder"}}, "dataflow": [],
      "strategy": {"kind": "single_pass", "model": "decoder"}})";
  const std::string iterative = R"({"models": {"decoder": {"filename": "d", "type": "decoder"}}, "dataflow": [],
      "strategy": {"kind": "iterative", "denoiser": "decoder", "num_steps": 2}})";
  const std::string composite = R"({"models": {"decoder": {"filename": "d", "type": "decoder"}}, "dataflow": [],
      "strategy": {"kind": "composite", "stages": [{"name": "s", "strategy": {"kind": "single_pass", "model": "decoder"}}]}})";
  const std::string gated = R"({"models": {"decoder": {"filename": "d", "type": "decoder"}}, "dataflow": [],
      "strategy": {"kind": "autoregressive", "decoder": "decoder"},
      "phases": {"decoder": {"run_on": "prompt_only", "when_present": "speech"}}})";
  const std::string plain = R"({"models": {"decoder": {"filename": "d", "type": "decoder"}}, "dataflow": [],
      "strategy": {"kind": "autoregressive", "decoder": "decoder"}})";
  const std::string vision = R"({"models": {"decoder": {"filename": "d", "type": "decoder"}}, "dataflow": [],
      "strategy": {"kind": "autoregressive", "decoder": "decoder"},
      "vision": {"image_placeholder_token_id": 2, "tokens_per_tile": 3}})";
  const std::string not_autoregressive =
      "generate() requires an autoregressive pipeline; use run_pipeline() for single-pass or iterative (diffusion) "
      "pipelines: pipeline strategy is not autoregressive";
  // Cases that need the default request unchanged use this no-op edit.
  const auto none = [](PipelineRequest&) {};
  const std::vector<Refusal> cases = {
      {"single pass", single, none, true, not_autoregressive},
      {"iterative", iterative, none, true, not_autoregressive},
      {"composite", composite, none, true, not_autoregressive},
      {"gated decoder", gated, none, true,
       "autoregressive decoder 'decoder' is gated by absent presence key 'speech' and cannot execute"},
      {"invalid options", plain, [](PipelineRequest& r) { r.request.options.max_new_tokens = 0; }, true,
       "max_new_tokens must be greater than zero"},
      {"no tokenizer, even for ids and an end token", plain,
       [](PipelineRequest& r) { r.request.options.eos_token_id = 1; }, false, "no tokenizer available for 'decoder'"},
      {"empty token prompt", plain, [](PipelineRequest& r) { r.request.prompt = PromptTokens{}; }, true,
       "prompt must contain at least one token"},
      {"text that encodes to nothing", plain, [](PipelineRequest& r) { r.request.prompt = PromptText{""}; }, true,
       "prompt must contain at least one token"},
      {"tile count without a placeholder", vision, [](PipelineRequest& r) { r.num_image_tiles = 2; }, true,
       "num_image_tiles supplied but prompt contains no image placeholder token (id=2); the prompt must contain "
       "exactly one placeholder"},
      {"empty presence key", plain, [](PipelineRequest& r) { r.presence_keys.insert(""); }, true,
       "pipeline request presence keys must be non-empty"},
  };
  for (const Refusal& c : cases) {
    // Every case uses the chain decoder under the name "decoder"; `tokenizer` = false loads the
    // pipeline with no tokenizer path.
    Pipeline p = assemble(c.spec, {{"decoder", text_session(chain)}},
                          c.tokenizer ? std::optional(kFixtures / "pipeline_vlm" / "tokenizer.json") : std::nullopt);
    // A valid token request {1, 3} with 4 new tokens, so each refusal comes only from its spec or
    // its edit.
    PipelineRequest request(greedy_request(PromptTokens{{1, 3}}, 4));
    c.edit(request);
    bool called = false;
    auto out = p.generate(std::move(request), [&](engine::TokenChunk) -> base::Result<void> {
      called = true;
      return {};
    });
    EXPECT_EQ(error_text(out), c.message) << c.name;
    // Every refusal happens before any token is streamed.
    EXPECT_FALSE(called) << c.name;
  }
}

TEST(ImageTokens, ExpandsTheOnePlaceholderOrRefuses) {
  // An empty string leaves `vision` unset, so the spec has no vision section.
  const auto spec_with = [](std::string vision) {
    metadata::PipelineSpec spec;
    if (!vision.empty()) spec.vision = ok(json::from_text<metadata::PipelineVisionConfig>(vision));
    return spec;
  };
  const metadata::PipelineSpec good = spec_with(R"({"image_placeholder_token_id": 9, "tokens_per_tile": 4})");
  // The one placeholder becomes 4 tokens_per_tile × 2 tiles = 8 copies, giving a length of 3 − 1 +
  // 8 = 10.
  EXPECT_EQ(ok(expand_image_tokens(good, {5, 9, 7}, 2)), (std::vector<TokenId>{5, 9, 9, 9, 9, 9, 9, 9, 9, 7}));
  EXPECT_EQ(ok(expand_image_tokens(good, {9}, 1)), (std::vector<TokenId>{9, 9, 9, 9}));
  const metadata::PipelineSpec top = spec_with(R"({"image_placeholder_token_id": 4294967295, "tokens_per_tile": 1})");
  // The largest u32 id is accepted as a placeholder: 1 × 2 tiles gives two copies.
  EXPECT_EQ(ok(expand_image_tokens(top, {1, 4294967295u}, 2)), (std::vector<TokenId>{1, 4294967295u, 4294967295u}));

  struct Case {
    std::string vision;
    std::vector<TokenId> prompt;
    uint64_t tiles;
    std::string message;
  };
  // Checked in this order: the tile count, the vision section, the id's range, the placeholder
  // count, then overflow of the product, of the length, and of the allocation.
  const std::vector<Case> cases = {
      {"", {9}, 0, "image tile count must be greater than zero"},
      {"", {9}, 1,
       "image tile count supplied but pipeline metadata declares no vision section; add pipeline.vision with "
       "image_placeholder_token_id and tokens_per_tile"},
      {R"({"image_placeholder_token_id": 9})", {9}, 1,
       "image tile count supplied but pipeline metadata vision contract is incomplete: both "
       "image_placeholder_token_id and tokens_per_tile must be set"},
      {R"({"image_placeholder_token_id": 9, "tokens_per_tile": 0})", {9}, 1,
       "pipeline metadata tokens_per_tile is 0; must be at least 1"},
      {R"({"image_placeholder_token_id": -1, "tokens_per_tile": 1})", {9}, 1,
       "image_placeholder_token_id -1 is out of range for token ID (u32): out of range integral type conversion "
       "attempted"},
      {R"({"image_placeholder_token_id": 4294967296, "tokens_per_tile": 1})", {9}, 1,
       "image_placeholder_token_id 4294967296 is out of range for token ID (u32): out of range integral type "
       "conversion attempted"},
      {R"({"image_placeholder_token_id": 9, "tokens_per_tile": 1})", {9, 1, 9}, 1,
       "multi-image count-based expansion is not supported: found 2 image placeholders (id=9) but only an aggregate "
       "tile count is available; supply a single image or thread per-image tile counts"},
      {R"({"image_placeholder_token_id": 9, "tokens_per_tile": 4611686018427387904})", {9}, 4,
       "image token expansion overflow: tokens_per_tile * num_image_tiles is too large"},
      {R"({"image_placeholder_token_id": 9, "tokens_per_tile": 1})", {1, 9}, 18446744073709551615u,
       "expanded prompt token sequence length overflows"},
      {R"({"image_placeholder_token_id": 9, "tokens_per_tile": 1})", {9, 1}, uint64_t{1} << 62,
       "failed to allocate expanded prompt token sequence: capacity overflow"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_text(expand_image_tokens(spec_with(c.vision), c.prompt, c.tiles)), c.message) << c.vision;
  }
}

}  // namespace
}  // namespace sabrel::pipeline
