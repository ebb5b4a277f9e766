// The MTP head configuration's checks, and the proposers a model package
// declares: an MTP sidecar in the inference metadata, a shared-KV proposer in
// the speculator description.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "inference-metadata/tests/temp_dir.h"
#include "sabrel-engine/speculative/default_mode.h"
#include "sabrel-engine/tests/decode_fixtures.h"

namespace sabrel::engine {
namespace {

using testing::error_text;
using testing::f32;
using testing::ok;

// A baseline that passes validate(); each case below edits one or two fields of a fresh copy. Both
// weight sources name target initializers.
MtpHeadConfig valid_config() {
  MtpHeadConfig c;
  c.speculation = MtpSpeculation{"head.onnx", "hidden", "embed", "lm_head", 300, 16, 2, false};
  c.embedding = WeightSource{WeightSourceKind::TargetInitializer, "embed"};
  c.lm_head = WeightSource{WeightSourceKind::TargetInitializer, "lm_head"};
  return c;
}

// The cases fix the check order: speculation fields, then mtp_hidden_output, then an empty
// mtp_state_output, then hc_mult. After those come the layout against hc_mult, the state output
// against hc_mult, and finally the embedding and lm-head sources.
TEST(MtpHeadConfig, ChecksInOrder) {
  struct Case {
    const char* what;
    // A plain function pointer is enough because none of the lambdas capture anything.
    void (*change)(MtpHeadConfig&);
    const char* error;
  } cases[] = {
      {"valid", [](MtpHeadConfig&) {}, ""},
      {"speculation first", [](MtpHeadConfig& c) { c.speculation.head_model.clear(); c.mtp_hidden_output.clear(); },
       "MTP head_model must not be empty"},
      {"hidden output", [](MtpHeadConfig& c) { c.mtp_hidden_output.clear(); }, "MTP mtp_hidden_output must not be empty"},
      {"empty state output", [](MtpHeadConfig& c) { c.mtp_state_output = ""; },
       "MTP mtp_state_output must not be empty when provided"},
      {"hc_mult zero", [](MtpHeadConfig& c) { c.hc_mult = 0; }, "MTP hc_mult must be greater than zero"},
      {"BSH with copies, before the state check", [](MtpHeadConfig& c) { c.hc_mult = 4; },
       "MTP BSH target_hidden_layout requires hc_mult == 1"},
      {"BSHC without state",
       [](MtpHeadConfig& c) {
         c.hc_mult = 4;
         c.target_hidden_layout = MtpHiddenLayout::Bshc;
       },
       "MTP hc_mult > 1 requires mtp_state_output"},
      {"BSHC with state",
       [](MtpHeadConfig& c) {
         c.hc_mult = 4;
         c.target_hidden_layout = MtpHiddenLayout::Bshc;
         c.mtp_state_output = "mtp_state";
       },
       ""},
      {"embedding source", [](MtpHeadConfig& c) { c.embedding.name.clear(); c.lm_head.name.clear(); },
       "MTP embedding_weights must not be empty"},
      {"lm-head source", [](MtpHeadConfig& c) { c.lm_head.name.clear(); }, "MTP lm_head_weights must not be empty"},
  };
  for (const Case& c : cases) {
    MtpHeadConfig config = valid_config();
    c.change(config);
    // validate() returns an error text or nothing; value_or maps success to the empty string that
    // the valid cases expect.
    EXPECT_EQ(config.validate().value_or(""), c.error) << c.what;
  }
  // A configured speculation: defaults, and file or initializer by what exists.
  sabrel::testing::TempDir dir;
  // A real file on disk makes from_speculation choose a File source for the embedding. The lm-head
  // name matches no file, so it stays a target initializer.
  const std::string file = dir.write("embed.f32", "abcd").string();
  const MtpHeadConfig from = MtpHeadConfig::from_speculation(MtpSpeculation{"h", "o", file, "lm_head", 8, 8, 1, false});
  EXPECT_EQ(from.embedding, (WeightSource{WeightSourceKind::File, file}));
  EXPECT_EQ(from.lm_head, (WeightSource{WeightSourceKind::TargetInitializer, "lm_head"}));
  // from_speculation fills in these defaults: hidden output "mtp_hidden", hc_mult 1, Bsh layout,
  // proposal-local KV and no state output.
  EXPECT_EQ(from.mtp_hidden_output, "mtp_hidden");
  EXPECT_EQ(from.hc_mult, 1u);
  EXPECT_EQ(from.target_hidden_layout, MtpHiddenLayout::Bsh);
  EXPECT_EQ(from.kv_mode, MtpKvMode::ProposalLocal);
  EXPECT_FALSE(from.mtp_state_output);
}

// Resolution takes the hidden size and the speculative token count from the sidecar. The
// vocabulary, 300 here, comes from the target's logits output, and resolution supplies "mtp_state"
// as the state output.
TEST(PackageProposers, MtpSidecarFromTheMetadata) {
  sabrel::testing::TempDir dir;
  metadata::SpeculatorConfig sidecar;
  sidecar.proposal_type.kind = metadata::ProposalMethod::Kind::Mtp;
  sidecar.model = "mtp.onnx";
  sidecar.target_hidden_output = "last_hidden_state";
  sidecar.target_hidden_layout = metadata::MtpHiddenLayout::BSH;
  sidecar.target_hidden_size = 16;
  sidecar.hc_mult = 1;
  sidecar.num_speculative_tokens = 2;
  sidecar.embedding = metadata::MtpTargetInitializer{metadata::MtpWeightSource::TargetInitializer, "embed"};
  sidecar.lm_head = metadata::MtpTargetInitializer{metadata::MtpWeightSource::TargetInitializer, "lm_head"};
  metadata::InferenceMetadata md;
  md.speculator_config = sidecar;
  // The last dimension of this output is read as the vocabulary; the leading -1 dimensions are
  // dynamic.
  const std::vector<ort::IoTensorInfo> outputs = {f32("logits", {-1, -1, 300})};
  const MtpHeadConfig config = *ok(resolve_mtp_from_metadata(md, dir.path(), outputs));
  EXPECT_EQ(config.speculation.vocab_size, 300u);
  EXPECT_EQ(config.speculation.hidden_size, 16u);
  EXPECT_EQ(config.speculation.num_speculative_tokens, 2u);
  EXPECT_EQ(config.embedding, (WeightSource{WeightSourceKind::TargetInitializer, "embed"}));
  EXPECT_EQ(config.mtp_state_output, "mtp_state");
  EXPECT_FALSE(config.speculation.stateless_kv);

  // The vocabulary comes from a "logits" output of static width only.
  for (const auto& bad : {std::vector<ort::IoTensorInfo>{f32("logits", {-1, -1, -1})},
                          std::vector<ort::IoTensorInfo>{f32("Logits", {1, 1, 300})},
                          std::vector<ort::IoTensorInfo>{f32("logits", {})}})
    EXPECT_EQ(error_text(resolve_mtp_from_metadata(md, dir.path(), bad)),
              "MTP metadata requires a target logits output with static vocabulary size");
  // A sidecar that does not resolve; one whose settings do not validate.
  metadata::InferenceMetadata broken = md;
  // A sidecar without a model is rejected while the metadata is read, and the message gets the
  // sidecar prefix.
  broken.speculator_config->model.reset();
  EXPECT_EQ(error_text(resolve_mtp_from_metadata(broken, dir.path(), outputs)),
            "Invalid MTP sidecar metadata: mtp metadata is missing `model`");
  metadata::InferenceMetadata copies = md;
  // hc_mult 2 with BSH hits the same check as MtpHeadConfig::validate, so resolution validates the
  // configuration it builds.
  copies.speculator_config->hc_mult = 2;
  EXPECT_EQ(error_text(resolve_mtp_from_metadata(copies, dir.path(), outputs)),
            "MTP BSH target_hidden_layout requires hc_mult == 1");
  // Other proposal types are not MTP sidecars.
  metadata::InferenceMetadata eagle = md;
  eagle.speculator_config->proposal_type.kind = metadata::ProposalMethod::Kind::Eagle3;
  // A non-MTP proposal type, and metadata with no speculator config at all, both succeed with no
  // value instead of an error.
  EXPECT_FALSE(ok(resolve_mtp_from_metadata(eagle, dir.path(), outputs)).has_value());
  EXPECT_FALSE(ok(resolve_mtp_from_metadata(metadata::InferenceMetadata{}, dir.path(), outputs)).has_value());
}

// Among the float outputs, the one chosen is the first whose last dimension equals
// backbone_hidden_size 16, skipping logits outputs. Hidden_Logits, the Float16 output and the
// width-8 output are passed over, and last_hidden_state wins over the later output of the same
// width.
TEST(PackageProposers, SharedKvProposerPicksAHiddenOutputOfItsWidth) {
  metadata::SharedKvProposerSpec spec;
  spec.model = "assistant.onnx";
  spec.num_speculative_tokens = 3;
  spec.backbone_hidden_size = 16;
  spec.vocab_size = 300;
  spec.input_embedding = "embed.f32";
  metadata::SharedKvGroup group;
  group.name = "full";
  group.target_layers = {1};
  spec.shared_kv = {group};
  metadata::ResolvedSpeculator resolved;
  // proposer.value holds either a boxed shared-KV spec, as here, or a deferred proposer, as below.
  resolved.proposer.value = base::Box<metadata::SharedKvProposerSpec>(spec);
  const std::optional<metadata::ResolvedSpeculator> found = resolved;

  const std::vector<ort::IoTensorInfo> outputs = {
      f32("Hidden_Logits", {1, -1, 16}),                                    // a logits output, never chosen
      testing::port("half", ort::ElementType::Float16, {1, -1, 16}),        // not Float32
      f32("narrow", {1, -1, 8}), f32("last_hidden_state", {1, -1, 16}), f32("later", {1, -1, 16})};
  const std::optional<SharedKvProposerSpec> chosen = resolve_shared_kv_from_speculator_config(found, outputs);
  ASSERT_TRUE(chosen);
  // The resolved spec carries the model, the chosen hidden output, the embedding file and the KV
  // groups. After those come hidden size 16, vocabulary 300 and 3 speculative tokens.
  EXPECT_EQ(*chosen, (SharedKvProposerSpec{"assistant.onnx", "last_hidden_state", "embed.f32", {group}, 16, 300, 3}));
  // No output of the backbone width: speculation stays off, quietly.
  EXPECT_FALSE(resolve_shared_kv_from_speculator_config(found, std::vector<ort::IoTensorInfo>{f32("narrow", {1, -1, 8})}));
  // No speculator, or one whose proposer is deferred as EAGLE-3, also gives nothing.
  EXPECT_FALSE(resolve_shared_kv_from_speculator_config(std::nullopt, outputs));
  metadata::ResolvedSpeculator deferred;
  deferred.proposer.value = metadata::DeferredProposer::Eagle3;
  EXPECT_FALSE(resolve_shared_kv_from_speculator_config(deferred, outputs));
}

}  // namespace
}  // namespace sabrel::engine
