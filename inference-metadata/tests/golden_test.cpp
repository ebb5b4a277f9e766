// One document that touches every record reads into the expected values, in
// the object form and in the array form.
#include <gtest/gtest.h>

#include <string>

#include "inference-metadata/inference_metadata.h"
#include "inference-metadata/tests/golden_document.h"
#include "lib/json/reader.h"
#include "lib/json/writer.h"

namespace sabrel::metadata {
namespace {

using json::JsonValue;
using golden::expected_document;
using golden::golden_text;
using golden::to_array_form;

// The document as written, in object form. The sections are compared one by one before the whole
// document, so a failure names the section that differs.
TEST(GoldenDocument, ReadsInObjectForm) {
  auto m = InferenceMetadata::deserialize_from_json(golden_text());
  ASSERT_TRUE(m) << m.error().to_string();
  const InferenceMetadata expected = expected_document();
  // Section by section first, so that a difference points at its section.
  EXPECT_EQ(m->model, expected.model);
  EXPECT_EQ(m->kv_cache, expected.kv_cache);
  EXPECT_EQ(m->quantization, expected.quantization);
  EXPECT_EQ(m->pipeline, expected.pipeline);
  EXPECT_EQ(m->strategy, expected.strategy);
  EXPECT_EQ(m->speculator_config, expected.speculator_config);
  EXPECT_EQ(m->preprocessing, expected.preprocessing);
  EXPECT_EQ(*m, expected);
  // Maps iterate in key order, not document order.
  EXPECT_EQ(m->pipeline->models.begin()->first, "decoder");
  // `audio` comes first although the golden document is read into `pixel_values` first in
  // `expected_decoder_io`.
  EXPECT_EQ(m->model->io->optional_inputs.begin()->first, "audio");
}

// Parses the golden text, rewrites every record as an array using the schema's type description,
// writes it back out and reads it again. Equality with the same expected values shows that both
// forms read into one result.
TEST(GoldenDocument, ReadsInArrayForm) {
  auto tree = json::parse(golden_text());
  ASSERT_TRUE(tree);
  const JsonValue arrays = to_array_form(*tree, json::schema::type_of<InferenceMetadata>());
  ASSERT_TRUE(arrays.is_array());
  const std::string text = json::write(arrays);
  auto m = InferenceMetadata::deserialize_from_json(text);
  ASSERT_TRUE(m) << m.error().to_string() << "\n" << text;
  EXPECT_EQ(*m, expected_document());
}

// From a config.json only `speculator_config` is read. Other keys, even `speculative` holding a
// method-shaped object, are ignored. An array document or a null section yields no speculator.
TEST(GoldenDocument, HuggingFaceConfigReadsOnlyItsSpeculator) {
  const std::string config = R"({"architectures": ["Qwen2ForCausalLM"], "hidden_size": 3584,
    "rope_scaling": {"type": "mrope", "mrope_section": [16, 24, 24]}, "speculative": 5,
    "speculator_config": {"method": "mtp"}})";
  auto c = HuggingFaceModelConfig::deserialize_from_json(config);
  ASSERT_TRUE(c) << c.error().to_string();
  SpeculatorConfig expected;
  expected.proposal_type = ProposalMethod{ProposalMethod::Kind::Mtp, {}};
  EXPECT_EQ(c->speculator_config, expected);
  for (std::string_view text : {"{}", "[]", R"({"speculator_config": null})", R"({"speculative": {"method": "mtp"}})"}) {
    auto none = HuggingFaceModelConfig::deserialize_from_json(text);
    ASSERT_TRUE(none) << text;
    EXPECT_FALSE(none->speculator_config) << text;
  }
  // A repeated key is refused even when its first value is null.
  auto twice = HuggingFaceModelConfig::deserialize_from_json(
      R"({"speculator_config": null, "speculator_config": {"method": "mtp"}})");
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message, "duplicate field `speculator_config`");
}

}  // namespace
}  // namespace sabrel::metadata
