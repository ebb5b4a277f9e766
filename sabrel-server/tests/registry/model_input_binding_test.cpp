// Binding image program outputs and the audio feature input to the inputs of
// a pipeline's component graphs.
#include "sabrel-server/registry/model_input_binding.h"

#include <gtest/gtest.h>

namespace sabrel::server {
namespace {

using ort::ElementType;

// Three components keyed by name. "shared" is an input of both vision and embed, so a bare lookup
// of it is ambiguous. embed also has a Float16 input whose own name contains a dot
// ("vision.pixel_values"), which lets the tests tell a component prefix from a dotted input name.
// -1 marks a dynamic dimension.
ComponentInputs graph() {
  return {
      {"vision", {{"pixel_values", {-1, 3, 336, 336}, ElementType::Float32}, {"grid", {-1, 3}, ElementType::Int64},
                  {"shared", {1}, ElementType::Float32}}},
      {"embed", {{"shared", {1}, ElementType::Float32}, {"vision.pixel_values", {2}, ElementType::Float16}}},
      {"decoder", {{"input_ids", {1, -1}, ElementType::Int64}}},
  };
}

// optional is assigned only when requested, so otherwise the struct's default stays in place.
metadata::ImageOutputBinding output(std::string name, std::string content, std::string dtype, bool optional = false) {
  metadata::ImageOutputBinding b;
  b.name = std::move(name);
  b.content = std::move(content);
  b.dtype = std::move(dtype);
  if (optional) b.optional = true;
  return b;
}

// Decode, resize and tile to 336 pixels, with the given outputs.
metadata::ImagePreprocessingProgram program(std::vector<metadata::ImageOutputBinding> outputs) {
  // Each transform sets only the fields its op uses. The program aggregate takes the transform
  // list first and the outputs second.
  metadata::ImageTransform decode, resize, tile;
  decode.op = "decode";
  resize.op = "resize";
  resize.size = metadata::ImageSizeSpec{336u};
  resize.mode = "stretch";
  tile.op = "tile";
  tile.tile_size = 336;
  tile.mode = "dynamic_anyres";
  tile.max_tiles = 4;
  return {{decode, resize, tile}, std::move(outputs)};
}

// Passing this section, instead of nullopt, is what lets binding proceed past the
// placeholder-contract check shown in the "no vision section" failure.
metadata::PipelineVisionConfig vision() {
  metadata::PipelineVisionConfig v;
  v.image_placeholder_token_id = 5;
  v.tokens_per_tile = 4;
  return v;
}

// A prefixed name ("vision.pixel_values") and a bare name found in exactly one component
// ("pixel_values") both resolve to the same endpoint. The dtype spellings "fp32" and "float32"
// both map to Float32. The bound endpoint takes its shape and element type from the graph input.
TEST(BindImageOutputs, QualifiedAndBareNames) {
  struct Case {
    std::vector<metadata::ImageOutputBinding> outputs;
    std::string endpoint;
  } cases[] = {
      {{output("vision.pixel_values", "pixels", "fp32"), output("vision.missing", "extra", "fp32", true)},
       "vision.pixel_values"},
      {{output("pixel_values", "pixels", "float32")}, "vision.pixel_values"},
  };
  for (const Case& c : cases) {
    auto bound = bind_image_outputs(graph(), program(c.outputs), vision());
    ASSERT_TRUE(bound) << bound.error().to_string();
    ASSERT_EQ(bound->endpoints().size(), 1u);  // the optional output that matched nothing is skipped
    const preprocess::ImageEndpointBinding& e = bound->endpoints()[0];
    // output_name keeps the metadata spelling, while endpoint is always the resolved
    // component.input form.
    EXPECT_EQ(e.output_name, c.outputs[0].name);
    EXPECT_EQ(e.endpoint, c.endpoint);
    EXPECT_EQ(e.content, "pixels");
    EXPECT_EQ(e.declared_shape, (std::vector<int64_t>{-1, 3, 336, 336}));
    EXPECT_EQ(e.element_type, ElementType::Float32);
  }
}

// Dtype names are matched case-sensitively: "FP32" is rejected while "fp32" binds. In "twice" a
// qualified spelling and a bare spelling resolve to one input, which counts as a duplicate. In "no
// pixels" the only pixels output is optional and matches nothing, so it is dropped and no pixels
// endpoint remains.
TEST(BindImageOutputs, Failures) {
  // The message used by the qualified-miss case.
  const std::string missing =
      "What: image processor endpoint 'vision.input_ids' is missing. Why: preprocessing.image.outputs declares "
      "content 'pixels' dtype 'fp32' but no ONNX component input matches that metadata endpoint. How: name the exact "
      "component.input endpoint or add the missing graph input operation.";
  struct Case {
    const char* name;
    std::vector<metadata::ImageOutputBinding> outputs;
    bool vision;
    std::string message;
  } cases[] = {
      {"no vision section", {output("pixel_values", "pixels", "fp32")}, false,
       "What: typed image processor binding discovery failed. Why: preprocessing.image is declared, but "
       "pipeline.vision has no placeholder expansion contract. How: add typed pipeline.vision metadata before "
       "serving image chat requests."},
      // The prefix names a component that lacks the input: no search elsewhere.
      {"qualified miss", {output("vision.input_ids", "pixels", "fp32")}, true, missing},
      {"ambiguous", {output("shared", "pixels", "fp32")}, true,
       "What: image processor endpoint 'shared' is ambiguous. Why: 2 ONNX component inputs share that unqualified "
       "name. How: use an exact component.input name in preprocessing.image.outputs."},
      {"capitals", {output("pixel_values", "pixels", "FP32")}, true,
       "What: image output dtype metadata is unsupported. Why: 'FP32' has no typed tensor mapping. How: declare "
       "float32, float16, bfloat16, int64, int32, int8, uint8, or bool."},
      {"dtype", {output("pixel_values", "pixels", "bf16")}, true,
       "What: image processor endpoint 'vision.pixel_values' has an incompatible dtype. Why: typed metadata declares "
       "BFloat16, but the ONNX input expects Float32 shape [-1, 3, 336, 336]. How: correct "
       "preprocessing.image.outputs 'pixel_values' dtype or the graph input type."},
      // "half" is Float16, and the prefix "embed" binds the input named with a dot.
      {"half", {output("embed.vision.pixel_values", "pixels", "half"), output("embed.shared", "x", "half")}, true,
       "What: image processor endpoint 'embed.shared' has an incompatible dtype. Why: typed metadata declares "
       "Float16, but the ONNX input expects Float32 shape [1]. How: correct preprocessing.image.outputs "
       "'embed.shared' dtype or the graph input type."},
      {"twice", {output("vision.pixel_values", "pixels", "fp32"), output("pixel_values", "pixels", "float32")}, true,
       "What: image processor endpoint 'vision.pixel_values' is bound more than once. Why: multiple "
       "preprocessing.image.outputs resolve to the same ONNX input. How: give every typed output a unique "
       "component.input endpoint."},
      {"no pixels", {output("grid", "grid", "int64"), output("vision.absent", "pixels", "fp32", true)}, true,
       "What: image processor initialization failed. Why: preprocessing.image.outputs has no resolved "
       "content='pixels' endpoint with an expected dtype/shape. How: declare a pixels output bound to the "
       "pipeline's primary image tensor input."},
  };
  // v stays nullopt unless the case asks for a vision section.
  for (const Case& c : cases) {
    std::optional<metadata::PipelineVisionConfig> v;
    if (c.vision) v = vision();
    auto r = bind_image_outputs(graph(), program(c.outputs), v);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().to_string(), c.message) << c.name;
  }
}

// Each child strategy is wrapped in a Box as a stage named s0, s1 and so on, so tests can nest
// strategies to any depth. stages is taken by value because its elements are moved out.
metadata::PipelineStrategy strategy(std::optional<uint64_t> max_tokens,
                                    std::vector<metadata::PipelineStrategy> stages = {}) {
  metadata::PipelineStrategy s{};
  s.max_tokens = max_tokens;
  for (size_t i = 0; i < stages.size(); ++i) {
    metadata::PipelineStrategyStage stage;
    stage.name = "s" + std::to_string(i);
    stage.strategy = base::Box<metadata::PipelineStrategy>(std::move(stages[i]));
    s.stages.push_back(std::move(stage));
  }
  return s;
}

// strategy_max_tokens returns the first max_tokens met in a pre-order walk: a node's own value
// comes before its stages, and an earlier stage's whole subtree comes before a later stage. Trace
// of the third case: the root is empty, s0 is empty, and s0's child holds 5, which is reached
// before s1's 448, so the result is 5. With no value anywhere the result is nullopt.
TEST(StrategyMaxTokens, DepthFirstFirstFound) {
  EXPECT_EQ(strategy_max_tokens(strategy(7, {strategy(9)})), 7u);
  EXPECT_EQ(strategy_max_tokens(strategy(std::nullopt, {strategy(std::nullopt), strategy(448)})), 448u);
  EXPECT_EQ(strategy_max_tokens(strategy(std::nullopt, {strategy(std::nullopt, {strategy(5)}), strategy(448)})), 5u);
  EXPECT_EQ(strategy_max_tokens(strategy(std::nullopt, {strategy(std::nullopt)})), std::nullopt);
}

// The feature input is the one named input_features, and its name is reported as component.input.
// mels comes from dimension 1 and frames from dimension 2, where a dynamic -1 becomes 3000.
// token_limit is the strategy's max_tokens found by the same depth-first walk.
TEST(FindAudioInput, ChecksTheFeatureInput) {
  auto with = [](std::vector<int64_t> shape, ElementType type = ElementType::Float32) {
    return ComponentInputs{{"encoder", {{"input_features", std::move(shape), type}}}, {"decoder", {}}};
  };
  struct Found {
    std::vector<int64_t> shape;
    std::optional<uint64_t> max_tokens;
    uint32_t mels;
    size_t frames;
  } found_cases[] = {{{1, 128, -1}, 448, 128, 3000}, {{-1, 80, 3000}, std::nullopt, 80, 3000}, {{1, 80, 1500}, 7, 80, 1500}};
  for (const Found& c : found_cases) {
    // 448 is placed one stage deep to check that the limit is found through the tree; the other
    // values sit on the root.
    auto st = c.max_tokens == 448 ? strategy(std::nullopt, {strategy(448)}) : strategy(c.max_tokens);
    auto found = find_audio_input(with(c.shape), st);
    // The result is an expected holding an optional. The outer test is success, and the inner test
    // is that an input was found.
    ASSERT_TRUE(found && *found) << (found ? "none" : found.error().to_string());
    EXPECT_EQ((*found)->name, "encoder.input_features");
    EXPECT_EQ((*found)->n_mels, c.mels);
    EXPECT_EQ((*found)->frames, c.frames);
    EXPECT_EQ((*found)->token_limit, c.max_tokens);
  }
  // A graph with no input_features succeeds with an empty optional rather than an error.
  EXPECT_FALSE(*find_audio_input(graph(), strategy(1)));

  // The checks are a batch of 1 or dynamic, rank 3, Float32, and 80 or 128 mel bins. The last
  // case's two inputs also have the wrong rank and type, yet the error reported is their
  // multiplicity.
  struct Case {
    ComponentInputs inputs;
    std::string message;
  } cases[] = {
      {with({2, 80, 3000}), "audio input 'encoder.input_features' must have batch dimension 1 or dynamic"},
      {with({80, 3000}), "audio input 'encoder.input_features' must have rank 3 [batch, mel, frames], got [80, 3000]"},
      {with({1, 80, 3000}, ElementType::Float16),
       "audio input 'encoder.input_features' must be Float32, but the model declares Float16"},
      {with({1, -1, 3000}), "audio input 'encoder.input_features' must declare 80 or 128 mel bins, got -1"},
      {ComponentInputs{{"a", {{"input_features", {2}, ElementType::Float16}}},
                       {"b", {{"input_features", {2}, ElementType::Float16}}}},
       "pipeline declares multiple input_features inputs"},
  };
  for (const Case& c : cases) {
    auto r = find_audio_input(c.inputs, strategy(std::nullopt));
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().to_string(), c.message);
  }
}

}  // namespace
}  // namespace sabrel::server
