// The patch-grid vision-language package loaded from its metadata file and
// from genai_config.json alone (tests/fixtures/gen_pipeline_genai_packages.py):
// both load into the same pipeline, and a request with an image runs the
// same way in both up to the decoder's first step.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sabrel-pipeline/tests/runtime/pipeline_fixtures.h"
#include "sabrel-preprocess/image.h"
#include "sabrel-preprocess/image_packed.h"

namespace sabrel::pipeline {
namespace {

using namespace testing;
using engine::PromptTokens;
using engine::TokenId;

const fs::path kNative = kFixtures / "pipeline_vlm_grid";
const fs::path kGenAi = kFixtures / "pipeline_vlm_grid_genai";

TEST(CompatibilityPipeline, LoadsLikeTheSamePackageWithItsMetadataFile) {
  const Pipeline native = load_package(kNative);
  const Pipeline genai = load_package(kGenAi);
  EXPECT_TRUE(genai.spec() == native.spec());
  EXPECT_TRUE(genai.components().package.preprocessing == native.components().package.preprocessing);
  EXPECT_EQ(native.components().package.metadata_path, kNative / "inference_metadata.yaml");
  EXPECT_FALSE(genai.components().package.metadata_path);
  EXPECT_EQ(genai.components().package.component_paths.at("vision_encoder"), kGenAi / "vision.onnx");
  for (const Pipeline* p : {&native, &genai}) {
    EXPECT_EQ(p->primary_component(), "decoder");
    const auto* ar = p->plan().as<AutoregressivePlan>();
    ASSERT_NE(ar, nullptr);
    EXPECT_EQ(ar->prologue, std::vector<std::string>{"vision_encoder"});
    EXPECT_EQ(ar->step_components, std::vector<std::string>{"embedding"});
    ASSERT_TRUE(p->decode_state());
    EXPECT_EQ(p->decode_state()->io.position_input, "position_ids");
    EXPECT_EQ(p->decode_state()->positions, p->spec().positions);
  }
}

// An 8x8 image through the package's program gives 16 patches in a 1x4x4
// grid, which merge into 4 image features: one per placeholder.
PipelineRequest image_request(const Pipeline& pipeline) {
  media::Image image{.width = 8, .height = 8, .format = media::PixelFormat::Rgb, .bit_depth = 8, .bytes = {}, .words = {}};
  for (uint32_t i = 0; i < 8 * 8 * 3; ++i) image.bytes.push_back(static_cast<uint8_t>((i * 37) % 256));
  const auto& program = *pipeline.components().package.preprocessing->image;
  const auto preprocessor = ok(preprocess::ImagePreprocessor::create(std::vector<int64_t>{-1, 24}, program));
  const auto batch = ok(preprocessor.prepare_batch(std::span<const media::Image>(&image, 1)));
  const preprocess::ImageOutputTensor* pixels = batch.output("pixel_values");
  const preprocess::ImageOutputTensor* grid = batch.output("image_grid_thw");
  EXPECT_TRUE(pixels && grid);
  EXPECT_EQ(pixels->shape, (std::vector<int64_t>{16, 24}));
  EXPECT_EQ(std::get<std::vector<int64_t>>(grid->data), (std::vector<int64_t>{1, 4, 4}));

  const TokenId image_id = 301;
  PipelineRequest r(greedy_request(PromptTokens{{0, image_id, image_id, image_id, image_id, 2}}, 4));
  r.named_inputs.emplace("vision_encoder.pixel_values",
                         f32_tensor(std::get<std::vector<float>>(pixels->data), pixels->shape));
  r.named_inputs.emplace("vision_encoder.image_grid_thw",
                         i64_tensor(std::get<std::vector<int64_t>>(grid->data), grid->shape));
  return r;
}

// Positions that continue "from_grid" need the prompt's grid-derived
// positions routed to the decoder; neither description routes them, so both
// stop at the decoder's first step with the same refusal, after the vision
// encoder has run.
TEST(CompatibilityPipeline, AnImageRequestReachesTheDecoderAlikeInBoth) {
  std::vector<std::string> outcomes;
  for (const fs::path& dir : {kNative, kGenAi}) {
    Pipeline pipeline = load_package(dir);
    auto run = pipeline.generate_autoregressive(image_request(pipeline), {});
    outcomes.push_back(error_text(run));
  }
  EXPECT_EQ(outcomes[0], outcomes[1]);
  EXPECT_NE(outcomes[0].find("pipeline.positions continuation 'from_grid' requires the prefill position tensor "
                             "'position_ids' to be supplied by a pipeline dataflow edge"),
            std::string::npos)
      << outcomes[0];
}

}  // namespace
}  // namespace sabrel::pipeline
