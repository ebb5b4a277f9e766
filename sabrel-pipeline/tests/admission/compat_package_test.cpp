// The vision-language package over patch grids, in its two descriptions
// (tests/fixtures/gen_pipeline_genai_packages.py): the metadata file and the
// description synthesized from genai_config.json are admitted against the
// same graphs and give the same plan, and the graphs run in ONNX Runtime with
// the tensors that description routes between them.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "inference-metadata/loader.h"
#include "sabrel-genai-config/compat_pipeline.h"
#include "sabrel-ort/binding/env.h"
#include "sabrel-ort/binding/session.h"
#include "sabrel-pipeline/admission/admission.h"
#include "sabrel-pipeline/plan/plan.h"

namespace sabrel::pipeline {
namespace {

namespace fs = std::filesystem;

// Root of the generated packages, fixed at build time by the SABREL_FIXTURE_DIR macro; both
// descriptions and all graph files below are read from subdirectories of it.
const fs::path kFixtures = SABREL_FIXTURE_DIR;

// Puts the pipeline section and the optional preprocessing section in one shape, so the metadata
// file and the genai_config-based description can go through the same admission and planning
// calls.
struct Description {
  metadata::PipelineSpec spec;
  std::optional<metadata::PreprocessingSpec> preprocessing;
};

// Reads the grid package's metadata file; if loading fails or the file has no pipeline section, it
// records a test failure and returns an empty description instead of dereferencing an empty
// result.
Description native_description() {
  auto m = metadata::load_inference_metadata(kFixtures / "pipeline_vlm_grid" / "inference_metadata.yaml");
  // The streamed text names the case that failed: a missing pipeline section when loading
  // succeeded, otherwise the loader's own error; short-circuiting keeps m->pipeline from being
  // read on a failed load.
  EXPECT_TRUE(m && m->pipeline) << (m ? "no pipeline" : m.error().to_string());
  return m && m->pipeline ? Description{*m->pipeline, m->preprocessing} : Description{};
}

// Builds the same description from the genai package directory; on failure it records the error
// and returns an empty description, as the native reader does.
Description synthesized_description() {
  auto d = genai::load_compatibility_pipeline_metadata(kFixtures / "pipeline_vlm_grid_genai");
  EXPECT_TRUE(d) << d.error().to_string();
  return d ? Description{std::move(d->pipeline), std::move(d->preprocessing)} : Description{};
}

// Both packages go through the same assertions in one loop, so any difference between the plans
// the two descriptions give fails with the package name attached.
TEST(CompatibilityPackage, BothDescriptionsAreAdmittedAndPlannedAlike) {
  // Each pair binds a directory name to the description read from it; both descriptions are built
  // before the first iteration starts.
  for (const auto& [package, description] : {std::pair{"pipeline_vlm_grid", native_description()},
                                             std::pair{"pipeline_vlm_grid_genai", synthesized_description()}}) {
    const fs::path dir = kFixtures / package;
    // Component paths are resolved against each package's own directory, so each description is
    // checked against the graph files beside it.
    auto paths = resolve_component_paths(dir, description.spec);
    ASSERT_TRUE(paths) << package << ": " << paths.error().to_string();
    // Admission is an EXPECT rather than an ASSERT, so a refused package still reaches planning
    // and its plan is still compared.
    auto admitted = admit_pipeline_package(description.spec, description.preprocessing, *paths);
    EXPECT_TRUE(admitted) << package << ": " << admitted.error().to_string();
    // The plan is built from the spec alone with the built-in schedulers; preprocessing and the
    // resolved paths take no part in it.
    auto plan = PipelinePlan::build(description.spec, SchedulerRegistry::with_builtins());
    ASSERT_TRUE(plan) << package << ": " << plan.error().to_string();
    // The composite's decode stage makes it an autoregressive plan.
    const auto* ar = plan->as<AutoregressivePlan>();
    ASSERT_NE(ar, nullptr) << package;
    EXPECT_EQ(ar->decoder, "decoder");
    // Both descriptions must give the same component names in the same roles: the vision encoder
    // alone in the prologue and the embedding alone among the step components.
    EXPECT_EQ(ar->prologue, std::vector<std::string>{"vision_encoder"}) << package;
    EXPECT_EQ(ar->step_components, std::vector<std::string>{"embedding"}) << package;
  }
}

// Test fixture that holds one ONNX Runtime environment; SetUp must succeed before load can use
// env_.
class Graphs : public ::testing::Test {
 protected:
  void SetUp() override {
    // If acquiring fails, the ASSERT ends SetUp with env_ still empty, and gtest does not run the
    // test body after a fatal failure in SetUp.
    auto env = ort::OrtEnvironment::acquire("sabrel-pipeline-test");
    ASSERT_TRUE(env) << env.error().to_string();
    env_.emplace(std::move(*env));
  }

  // Loads a graph from the genai package with the CPU execution provider only; a failed load is
  // recorded and gives nullptr, which the test checks before it runs anything.
  std::shared_ptr<const ort::OnnxSession> load(std::string_view file) {
    ort::RuntimeConfig settings;
    settings.execution_providers = {runtime_config::NamedProviderRequest{"cpu", {}}};
    auto session = ort::OnnxSession::load(*env_, kFixtures / "pipeline_vlm_grid_genai" / file,
                                          ort::SessionConfig::make_default(settings), settings);
    EXPECT_TRUE(session) << file << ": " << session.error().to_string();
    return session ? std::move(*session) : nullptr;
  }

  // Optional because the environment is acquired in SetUp, not when the fixture is constructed.
  std::optional<ort::OrtEnvironment> env_;
};

// Build a float or int64 tensor from values and a shape; callers pass as many values as the shape
// holds, for example 16 * 24 floats for {16, 24}.
ort::OrtTensor f32(std::vector<float> values, ort::Shape shape) {
  return *ort::OrtTensor::from_f32_vec(std::move(values), shape);
}
ort::OrtTensor i64(std::vector<int64_t> values, ort::Shape shape) {
  return *ort::OrtTensor::from_i64_vec(std::move(values), shape);
}

// One image of 8x8 pixels is 16 patches of 2x2 in 2 frames (24 values each);
// blocks of 2x2 patches merge into 4 features, which take the places of the 4
// placeholders; the decoder reads them with three-axis positions.
TEST_F(Graphs, AnImageFlowsFromPatchesToLogits) {
  auto vision = load("vision.onnx");
  auto embedder = load("embedder.onnx");
  auto decoder = load("decoder.onnx");
  ASSERT_TRUE(vision && embedder && decoder);

  // 16 patches times 24 values gives 384 floats; i % 7 / 7 - 0.5 repeats a ramp from -0.5 to about
  // 0.357, so the input is not constant.
  std::vector<float> pixels(16 * 24);
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<float>(i % 7) / 7.0f - 0.5f;
  const ort::OrtTensor patches = f32(pixels, {16, 24});
  // The grid row {1, 4, 4} multiplies to 16, the number of patch rows passed as pixel_values.
  const ort::OrtTensor grid = i64({1, 4, 4}, {1, 3});
  auto features = vision->run(std::vector<ort::NamedInput>{{"pixel_values", &patches}, {"image_grid_thw", &grid}});
  ASSERT_TRUE(features) << features.error().to_string();
  // The 16 patches merged in 2x2 blocks give 4 features of width 16, in a batch of 1.
  EXPECT_EQ((*features)[0].shape(), (ort::Shape{1, 4, 16}));

  // Token id used for the placeholders; four copies, one per feature, sit between the text tokens
  // 5 and 7.
  const int64_t image = 301;
  const ort::OrtTensor ids = i64({5, image, image, image, image, 7}, {1, 6});
  auto embeds = embedder->run(std::vector<ort::NamedInput>{{"input_ids", &ids}, {"image_features", &(*features)[0]}});
  ASSERT_TRUE(embeds) << embeds.error().to_string();
  // The embedder keeps the sequence length of 6 and gives every position a vector of width 16, the
  // feature width.
  EXPECT_EQ((*embeds)[0].shape(), (ort::Shape{1, 6, 16}));

  // All six positions are attended.
  const ort::OrtTensor mask = i64(std::vector<int64_t>(6, 1), {1, 6});
  // Text positions advance on all three axes; the image's 2x2 features spread over height and width.
  const ort::OrtTensor positions = i64({0, 1, 1, 1, 1, 3,  //
                                        0, 1, 1, 2, 2, 3,  //
                                        0, 1, 2, 1, 2, 3},
                                       {3, 1, 6});
  // An empty past for two layers, a key and a value each; the shape {1, 2, 0, 8} holds no
  // elements, so an empty vector fits it.
  std::vector<ort::OrtTensor> past;
  for (int i = 0; i < 4; ++i) past.push_back(f32({}, {1, 2, 0, 8}));
  std::vector<ort::NamedInput> inputs = {
      {"inputs_embeds", &(*embeds)[0]}, {"attention_mask", &mask}, {"position_ids", &positions}};
  const char* past_names[] = {"past_key_values.0.key", "past_key_values.0.value", "past_key_values.1.key",
                              "past_key_values.1.value"};
  // Names and tensors are paired by index; inputs keeps pointers into past, which is not changed
  // after this point.
  for (int i = 0; i < 4; ++i) inputs.push_back({past_names[i], &past[static_cast<size_t>(i)]});
  auto outputs = decoder->run(inputs);
  ASSERT_TRUE(outputs) << outputs.error().to_string();
  // Logits over 302 ids at each of the 6 positions, a range that covers the placeholder id 301.
  EXPECT_EQ((*outputs)[0].shape(), (ort::Shape{1, 6, 302}));
  // The second output has the past layout with its third axis grown from 0 to the 6 positions just
  // run.
  EXPECT_EQ((*outputs)[1].shape(), (ort::Shape{1, 2, 6, 8}));
}

}  // namespace
}  // namespace sabrel::pipeline
