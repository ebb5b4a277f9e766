#include "sabrel-pipeline/runtime/presence.h"

#include <gtest/gtest.h>

#include "sabrel-pipeline/tests/runtime/pipeline_fixtures.h"

namespace sabrel::pipeline {
namespace {

using namespace testing;

TEST(PresenceKeysForInputs, SupplyingAGatedComponentsInputOrAnOptionalInputPresentsItsKey) {
  const Pipeline vlm = load_package(kFixtures / "pipeline_vlm");
  const Pipeline speech = load_package(kFixtures / "pipeline_speech");
  auto keys = [](const Pipeline& p, std::initializer_list<const char*> endpoints) {
    RoutedTensors inputs;
    for (const char* e : endpoints) inputs.emplace(e, f32_tensor({0.0f}, {1}));
    std::string out;
    for (const std::string& k : presence_keys_for_inputs(p.plan(), p.spec(), inputs)) out += k + ";";
    return out;
  };
  EXPECT_EQ(keys(vlm, {"vision.pixel_values"}), "image;");        // the vision encoder is gated by "image"
  EXPECT_EQ(keys(vlm, {"embedder.image_features"}), "image;");    // an optional input of the embedder
  EXPECT_EQ(keys(vlm, {"embedder.input_ids", "decoder.x", "no_dot"}), "");
  EXPECT_EQ(keys(speech, {"encoder.input_features"}), "");         // nothing gated
}

TEST(NeededWithoutRequestInputs, OnlyAnUngatedRequiredInputThatNothingFeeds) {
  const Pipeline vlm = load_package(kFixtures / "pipeline_vlm");
  const Pipeline speech = load_package(kFixtures / "pipeline_speech");
  const Pipeline grid = load_package(kFixtures / "pipeline_vlm_grid");
  struct Case {
    const Pipeline* pipeline;
    const char* endpoint;
    bool needed;
  };
  const Case cases[] = {
      {&vlm, "vision.pixel_values", false},          // the vision encoder is gated by "image"
      {&vlm, "embedder.image_features", false},      // an optional input with a fallback
      {&vlm, "decoder.inputs_embeds", false},        // fed by the embedder's edge
      {&speech, "encoder.input_features", true},     // the encoder always runs
      {&speech, "decoder.encoder_hidden_states", false},
      {&grid, "vision_encoder.pixel_values", true},  // an ungated vision encoder
      {&grid, "no_dot", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(needed_without_request_inputs(c.pipeline->plan(), c.pipeline->spec(), c.endpoint), c.needed)
        << c.endpoint;
  }
}

}  // namespace
}  // namespace sabrel::pipeline
