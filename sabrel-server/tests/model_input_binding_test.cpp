// Binding image program outputs and the audio feature input to the inputs of
// a pipeline's component graphs.
#include "sabrel-server/model_input_binding.h"

#include <gtest/gtest.h>

namespace sabrel::server {
namespace {

using ort::ElementType;

// "shared" appears in two components, so its bare name is ambiguous. The embed component also has
// an input literally named "vision.pixel_values", which a qualified "vision." lookup must not pick
// over the vision component's own pixel_values.
ComponentInputs graph() {
  return {
      {"vision", {{"pixel_values", {-1, 3, 224, 224}, ElementType::Float32}, {"grid", {-1, 3}, ElementType::Int64},
                  {"shared", {1}, ElementType::Float32}}},
      {"embed", {{"shared", {1}, ElementType::Float32}, {"vision.pixel_values", {2}, ElementType::Float16}}},
      {"decoder", {{"input_ids", {1, -1}, ElementType::Int64}}},
  };
}

metadata::ImageOutputBinding output(std::string name, std::string content, std::string dtype, bool optional = false) {
  metadata::ImageOutputBinding b;
  b.name = std::move(name);
  b.content = std::move(content);
  b.dtype = std::move(dtype);
  // optional is set only when requested, so other bindings keep the struct's default.
  if (optional) b.optional = true;
  return b;
}

// "grid" has a single bare match and resolves to "vision.grid". Both optional outputs name inputs
// that do not exist, so they are left out. "fp32" and "half" map to Float32 and Float16.
TEST(ResolveImageOutputs, BindsQualifiedAndBareNames) {
  std::vector<metadata::ImageOutputBinding> outputs = {
      output("vision.pixel_values", "pixels", "fp32"),
      output("grid", "grid", "int64"),
      output("vision.missing", "extra", "fp32", true),  // optional: skipped
      output("vision.grid_thw", "extra", "int64", true),
      output("embed.vision.pixel_values", "pixels", "half"),  // a second pixels output keeps the first shape
  };
  auto r = resolve_image_outputs(graph(), outputs, metadata::PipelineVisionConfig{});
  ASSERT_TRUE(r) << r.error().to_string();
  // Each entry holds the declared name, the resolved component.input endpoint, the content, the
  // graph's shape and the element type.
  std::vector<ResolvedImageOutput> want = {
      {"vision.pixel_values", "vision.pixel_values", "pixels", {-1, 3, 224, 224}, ElementType::Float32},
      {"grid", "vision.grid", "grid", {-1, 3}, ElementType::Int64},
      {"embed.vision.pixel_values", "embed.vision.pixel_values", "pixels", {2}, ElementType::Float16},
  };
  EXPECT_EQ(r->outputs, want);
  // The pixel shape comes from the first pixels output, not from the later Float16 one with shape
  // {2}.
  EXPECT_EQ(r->pixel_shape, (std::vector<int64_t>{-1, 3, 224, 224}));
}

TEST(ResolveImageOutputs, Failures) {
  // The message names the one endpoint that is missing: "vision.input_ids" from the qualified-miss
  // case.
  const std::string missing_grid =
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
      {"qualified miss", {output("vision.input_ids", "pixels", "fp32")}, true, missing_grid},
      {"ambiguous", {output("shared", "pixels", "fp32")}, true,
       "What: image processor endpoint 'shared' is ambiguous. Why: 2 ONNX component inputs share that unqualified "
       "name. How: use an exact component.input name in preprocessing.image.outputs."},
      {"capitals", {output("pixel_values", "pixels", "FP32")}, true,
       "What: image output dtype metadata is unsupported. Why: 'FP32' has no typed tensor mapping. How: declare "
       "float32, float16, bfloat16, int64, int32, int8, uint8, or bool."},
      {"dtype", {output("pixel_values", "pixels", "bf16")}, true,
       "What: image processor endpoint 'vision.pixel_values' has an incompatible dtype. Why: typed metadata declares "
       "BFloat16, but the ONNX input expects Float32 shape [-1, 3, 224, 224]. How: correct "
       "preprocessing.image.outputs 'pixel_values' dtype or the graph input type."},
      {"twice", {output("vision.pixel_values", "pixels", "fp32"), output("pixel_values", "pixels", "float32")}, true,
       "What: image processor endpoint 'vision.pixel_values' is bound more than once. Why: multiple "
       "preprocessing.image.outputs resolve to the same ONNX input. How: give every typed output a unique "
       "component.input endpoint."},
      {"no pixels", {output("grid", "grid", "int64"), output("vision.absent", "pixels", "fp32", true)}, true,
       "What: image processor initialization failed. Why: preprocessing.image.outputs has no resolved "
       "content='pixels' endpoint with an expected dtype/shape. How: declare a pixels output bound to the "
       "pipeline's primary image tensor input."},
  };
  for (const Case& c : cases) {
    std::optional<metadata::PipelineVisionConfig> vision;
    // An empty vision config is enough to pass the check. Only its absence fails it.
    if (c.vision) vision.emplace();
    auto r = resolve_image_outputs(graph(), c.outputs, vision);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().to_string(), c.message) << c.name;
  }
}

metadata::PipelineStrategy strategy(std::optional<uint64_t> max_tokens,
                                    std::vector<metadata::PipelineStrategy> stages = {}) {
  metadata::PipelineStrategy s{};
  s.max_tokens = max_tokens;
  for (size_t i = 0; i < stages.size(); ++i) {
    metadata::PipelineStrategyStage stage;
    stage.name = "s" + std::to_string(i);
    // Stages are named s0, s1 and so on, with each nested strategy boxed inside its stage.
    stage.strategy = base::Box<metadata::PipelineStrategy>(std::move(stages[i]));
    s.stages.push_back(std::move(stage));
  }
  return s;
}

TEST(StrategyMaxTokens, DepthFirstFirstFound) {
  // A strategy's own value wins over its stages: 7, not 9. Otherwise stages are searched in order,
  // going down into a stage's children before its next sibling, so 5 is found before 448.
  EXPECT_EQ(strategy_max_tokens(strategy(7, {strategy(9)})), 7u);
  EXPECT_EQ(strategy_max_tokens(strategy(std::nullopt, {strategy(std::nullopt), strategy(448)})), 448u);
  EXPECT_EQ(strategy_max_tokens(strategy(std::nullopt, {strategy(std::nullopt, {strategy(5)}), strategy(448)})), 5u);
  EXPECT_EQ(strategy_max_tokens(strategy(std::nullopt, {strategy(std::nullopt)})), std::nullopt);
}

TEST(FindAudioInput, ChecksTheFeatureInput) {
  auto with = [](std::vector<int64_t> shape, ElementType type = ElementType::Float32) {
    // The encoder has only input_features, and the decoder has no inputs at all.
    return ComponentInputs{{"encoder", {{"input_features", std::move(shape), type}}}, {"decoder", {}}};
  };
  auto found = find_audio_input(with({1, 128, -1}), strategy(std::nullopt, {strategy(448)}));
  ASSERT_TRUE(found && *found) << (found ? "none" : found.error().to_string());
  // A dynamic frame count falls back to 3000. The mel count 128 comes from the shape, and 448 is
  // the first max_tokens found in the strategy.
  EXPECT_EQ(**found, (AudioInputSpec{448, "encoder.input_features", 128, 3000}));
  found = find_audio_input(with({-1, 80, 3000}), strategy(std::nullopt));
  ASSERT_TRUE(found && *found);
  EXPECT_EQ(**found, (AudioInputSpec{std::nullopt, "encoder.input_features", 80, 3000}));
  // A graph with no input_features is a success with no spec, not an error.
  EXPECT_EQ(*find_audio_input(graph(), strategy(1)), std::nullopt);

  // Rank is checked before batch, so {80, 3000} reports rank. The Float16 case has a valid shape,
  // so type is checked after shape.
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
