// Speculator discovery in model directories built here, and resolution of
// descriptions into proposers: every check's message, the defaults, and
// where each value comes from.
#include "inference-metadata/speculator_resolve.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "inference-metadata/tests/temp_dir.h"
#include "lib/json/record_reader.h"

namespace sabrel::metadata {
namespace {

using sabrel::testing::TempDir;
namespace fs = std::filesystem;

SpeculatorConfig config_of(std::string_view text) {
  auto c = json::from_text<SpeculatorConfig>(text);
  EXPECT_TRUE(c) << text << ": " << c.error().to_string();
  return c ? std::move(*c) : SpeculatorConfig{};
}

std::string invalid_message(const ResolvedSpeculator& r) {
  const auto* invalid = r.proposer.invalid();
  return invalid ? invalid->message : "(not invalid)";
}

constexpr std::string_view kMtp = R"({"proposal_type": "mtp", "num_speculative_tokens": 2, "model": "mtp/head.onnx",
  "target_hidden_size": 2048, "hc_mult": 4,
  "embedding": {"source": "target_initializer", "name": "model.embed_tokens.weight"},
  "lm_head": {"source": "target_initializer", "name": "lm_head.weight"}})";

constexpr std::string_view kSharedKv = R"({"proposal_type": "shared_kv", "num_speculative_tokens": 3,
  "model": "assistant.onnx", "backbone_hidden_size": 1024, "vocab_size": 32000, "input_embedding": "embed.bin",
  "shared_kv": [{"name": "local", "target_layers": [0, 1]}, {"name": "global", "target_layers": [5]}],
  "verifier": {"name_or_path": "org/target", "architectures": ["TargetForCausalLM"]}})";

// Builds the description from kMtp, resolves it, and checks every field it gets back.
TEST(ResolveSpeculator, MtpFillsDefaultsAndJoinsTheModelPath) {
  const fs::path dir = "/models/m";
  auto r = resolve_speculator(dir, config_of(kMtp), false);
  ASSERT_EQ(r.proposer.kind(), ProposerStatus::Kind::Mtp) << invalid_message(r);
  // The model path is the directory joined with the relative `model` entry: "/models/m" with
  // "mtp/head.onnx" gives "/models/m/mtp/head.onnx". The string outputs, BSHC and ProposalLocal
  // are absent from kMtp, so they show the values filled in by default.
  const MtpProposerSpec expected{dir / "mtp/head.onnx",  2,  "hidden_states", MtpHiddenLayout::BSHC,
                                 2048,                   4,  "mtp_hidden",    "mtp_state",
                                 MtpKvMode::ProposalLocal, "model.embed_tokens.weight", "lm_head.weight"};
  EXPECT_EQ(*r.proposer.mtp(), expected);
  EXPECT_EQ(r.model_dir, dir);
  EXPECT_EQ(r.proposal_type.kind, ProposalMethod::Kind::Mtp);
  EXPECT_EQ(r.num_speculative_tokens, 2u);
  // kMtp declares no `verifier`, so none is resolved.
  EXPECT_FALSE(r.verifier);
  EXPECT_FALSE(r.from_config_json);

  // Each defaulted field is now stated with a value unlike its default, so the result proves a
  // stated value is kept rather than overwritten.
  auto stated = config_of(kMtp);
  stated.target_hidden_output = "h";
  stated.target_hidden_layout = MtpHiddenLayout::BSH;
  stated.mtp_hidden_output = "mh";
  stated.mtp_state_output = "ms";
  stated.kv_mode = MtpKvMode::AcceptedPrefix;
  auto given = resolve_metadata_speculator(dir, stated);
  ASSERT_TRUE(given.proposer.mtp()) << invalid_message(given);
  EXPECT_EQ(given.proposer.mtp()->target_hidden_output, "h");
  EXPECT_EQ(given.proposer.mtp()->target_hidden_layout, MtpHiddenLayout::BSH);
  EXPECT_EQ(given.proposer.mtp()->mtp_hidden_output, "mh");
  EXPECT_EQ(given.proposer.mtp()->mtp_state_output, "ms");
  EXPECT_EQ(given.proposer.mtp()->kv_mode, MtpKvMode::AcceptedPrefix);
}

// One check case: a change applied to a valid description, and the exact message it must produce.
struct CheckCase {
  const char* name;
  std::function<void(SpeculatorConfig&)> change;
  std::string expected;
};

// The base text is parsed again for every case, so no case's change carries into the next one.
// Each result is compared by its full message, so a case that still resolves to a valid proposer
// fails with "(not invalid)".
void expect_invalid(std::string_view base, const std::vector<CheckCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = config_of(base);
    c.change(config);
    EXPECT_EQ(invalid_message(resolve_speculator("/models/m", config, false)), c.expected);
  }
}

// The cases follow the order in which the checks run, and only the first failure's message is
// reported. A zero `target_hidden_size` or `hc_mult` is refused like a missing one. A `model` that
// is absolute or contains '..' is refused with the path appended to the message.
TEST(ResolveSpeculator, MtpChecksStopAtTheFirstFailure) {
  expect_invalid(kMtp, {
      {"no model", [](auto& c) { c.model.reset(); }, "mtp metadata is missing `model`"},
      {"empty model", [](auto& c) { c.model = ""; }, "mtp metadata is missing `model`"},
      {"no hidden size", [](auto& c) { c.target_hidden_size.reset(); }, "mtp metadata is missing `target_hidden_size`"},
      {"zero hidden size", [](auto& c) { c.target_hidden_size = 0; }, "mtp metadata is missing `target_hidden_size`"},
      {"no hc_mult", [](auto& c) { c.hc_mult.reset(); }, "mtp metadata is missing `hc_mult`"},
      {"zero hc_mult, and no embedding either",
       [](auto& c) {
         // Two fields are broken at once, and the `hc_mult` message is expected, so `hc_mult` is
         // checked before `embedding`.
         c.hc_mult = 0;
         c.embedding.reset();
       },
       "mtp metadata is missing `hc_mult`"},
      {"no embedding", [](auto& c) { c.embedding.reset(); }, "mtp metadata is missing `embedding`"},
      {"empty embedding name", [](auto& c) { c.embedding->name = ""; }, "mtp metadata `embedding.name` must not be empty"},
      {"no lm_head", [](auto& c) { c.lm_head.reset(); }, "mtp metadata is missing `lm_head`"},
      {"empty lm_head name", [](auto& c) { c.lm_head->name = ""; }, "mtp metadata `lm_head.name` must not be empty"},
      {"no tokens", [](auto& c) { c.num_speculative_tokens = 0; },
       "mtp metadata `num_speculative_tokens` must be greater than zero"},
      {"absolute model path", [](auto& c) { c.model = "/etc/head.onnx"; },
       "mtp metadata `model` path must be relative to the model directory without '..': /etc/head.onnx"},
      {"model path leaving the directory", [](auto& c) { c.model = "mtp/../../head.onnx"; },
       "mtp metadata `model` path must be relative to the model directory without '..': mtp/../../head.onnx"},
  });
}

// Resolves kSharedKv with no declared `io`, so the binding is built by default_model_io_spec.
TEST(ResolveSpeculator, SharedKvWithTheDefaultBinding) {
  const fs::path dir = "/models/m";
  auto r = resolve_speculator(dir, config_of(kSharedKv), true);
  ASSERT_EQ(r.proposer.kind(), ProposerStatus::Kind::SharedKv) << invalid_message(r);
  const SharedKvProposerSpec& spec = *r.proposer.shared_kv();
  EXPECT_EQ(spec.model, dir / "assistant.onnx");
  EXPECT_EQ(spec.input_embedding, dir / "embed.bin");
  EXPECT_EQ(spec.num_speculative_tokens, 3u);
  EXPECT_EQ(spec.backbone_hidden_size, 1024u);
  EXPECT_EQ(spec.vocab_size, 32000u);
  // Neither output name is stated in kSharedKv, so both hold their default names.
  EXPECT_EQ(spec.projected_state_output, "projected_state");
  EXPECT_EQ(spec.logits_output, "logits");
  EXPECT_EQ(spec.shared_kv, config_of(kSharedKv).shared_kv);
  EXPECT_EQ(spec.io, default_model_io_spec(config_of(kSharedKv)));
  EXPECT_TRUE(r.from_config_json);
  ASSERT_TRUE(r.verifier);
  EXPECT_EQ(r.verifier->name_or_path, "org/target");

  // The default binding, member by member; output names follow the description.
  ModelIoSpec expected;
  // inputs_embeds is the sequence source and the KV is shared, matching the two `io` checks that
  // SharedKvChecksStopAtTheFirstFailure refuses otherwise.
  expected.sequence_source = SequenceInputKind::InputsEmbeds;
  expected.kv_ownership = KvOwnership::Shared;
  expected.inputs_embeds_input = "inputs_embeds";
  expected.attention_mask_input = "attention_mask";
  expected.position_ids_input = "position_ids";
  expected.logits_output = "logits";
  expected.hidden_output = "projected_state";
  EXPECT_EQ(default_model_io_spec(config_of(kSharedKv)), expected);
  // Renaming the two outputs in the description renames `logits_output` and `hidden_output` in the
  // default binding as well.
  auto named = config_of(kSharedKv);
  named.logits_output = "draft_logits";
  named.projected_state_output = "state_out";
  expected.logits_output = "draft_logits";
  expected.hidden_output = "state_out";
  EXPECT_EQ(default_model_io_spec(named), expected);
  // The resolved spec takes its binding from the renamed outputs too, not from the fixed defaults.
  auto resolved = resolve_speculator(dir, named, false);
  ASSERT_TRUE(resolved.proposer.shared_kv()) << invalid_message(resolved);
  EXPECT_EQ(resolved.proposer.shared_kv()->io, expected);
  EXPECT_EQ(resolved.proposer.shared_kv()->logits_output, "draft_logits");
  EXPECT_EQ(resolved.proposer.shared_kv()->projected_state_output, "state_out");

  // A declared binding is taken as it is; zero sizes are left to the proposer.
  auto declared = config_of(kSharedKv);
  // The declared binding keeps `hidden_output`, so removing `logits_output` still leaves one
  // output role.
  declared.io = expected;
  declared.io->logits_output.reset();
  // Zero sizes and zero tokens pass for shared_kv, unlike mtp, which refuses zero
  // `num_speculative_tokens`.
  declared.backbone_hidden_size = 0;
  declared.num_speculative_tokens = 0;
  auto own = resolve_speculator(dir, declared, false);
  ASSERT_TRUE(own.proposer.shared_kv()) << invalid_message(own);
  EXPECT_EQ(own.proposer.shared_kv()->io, *declared.io);
  EXPECT_EQ(own.proposer.shared_kv()->backbone_hidden_size, 0u);
}

TEST(ResolveSpeculator, SharedKvChecksStopAtTheFirstFailure) {
  // Wraps a change to the binding: first sets `io` to the default binding so every other `io`
  // check passes, then breaks one member.
  auto with_io = [](std::function<void(ModelIoSpec&)> change) {
    return [change](SpeculatorConfig& c) {
      c.io = default_model_io_spec(c);
      change(*c.io);
    };
  };
  // As with mtp, the cases follow the check order. Both relative paths are checked: `model` and
  // also `input_embedding`.
  expect_invalid(kSharedKv, {
      {"no model", [](auto& c) { c.model.reset(); }, "shared_kv metadata is missing `model`"},
      {"no backbone size", [](auto& c) { c.backbone_hidden_size.reset(); },
       "shared_kv metadata is missing `backbone_hidden_size`"},
      {"no vocabulary size", [](auto& c) { c.vocab_size.reset(); }, "shared_kv metadata is missing `vocab_size`"},
      {"no input embedding", [](auto& c) { c.input_embedding.reset(); },
       "shared_kv metadata is missing `input_embedding` (target input-token embedding table required to build the "
       "assistant's inputs_embeds)"},
      {"no groups", [](auto& c) { c.shared_kv.clear(); }, "shared_kv metadata declares no `shared_kv` binding groups"},
      {"second group without layers", [](auto& c) { c.shared_kv[1].target_layers.clear(); },
       "shared_kv group 'global' lists no `target_layers`"},
      {"token ids in", with_io([](auto& io) { io.sequence_source = SequenceInputKind::TokenIds; }),
       "shared_kv metadata `io.sequence_source` must be `inputs_embeds`"},
      {"binding without a sequence source", with_io([](auto& io) { io.sequence_source.reset(); }),
       "shared_kv metadata `io.sequence_source` must be `inputs_embeds`"},
      {"owned KV", with_io([](auto& io) { io.kv_ownership = KvOwnership::Owned; }),
       "shared_kv metadata `io.kv_ownership` must be `shared`"},
      {"no embeddings input", with_io([](auto& io) { io.inputs_embeds_input.reset(); }),
       "shared_kv metadata is missing `io.inputs_embeds_input`"},
      {"empty embeddings input", with_io([](auto& io) { io.inputs_embeds_input = ""; }),
       "shared_kv metadata is missing `io.inputs_embeds_input`"},
      {"no output role",
       with_io([](auto& io) {
         // An empty `logits_output` counts as undeclared, so with `hidden_output` gone no output
         // role remains.
         io.logits_output = "";
         io.hidden_output.reset();
       }),
       "shared_kv metadata must declare at least one output role: `io.logits_output` or `io.hidden_output`"},
      {"absolute model path", [](auto& c) { c.model = "/srv/assistant.onnx"; },
       "shared_kv metadata `model` path must be relative to the model directory without '..': /srv/assistant.onnx"},
      {"embedding table outside the directory", [](auto& c) { c.input_embedding = "../target/embed.bin"; },
       "shared_kv metadata `input_embedding` path must be relative to the model directory without '..': "
       "../target/embed.bin"},
  });
}

// Checks which proposal types are deferred without checks and which unknown names are refused.
TEST(ResolveSpeculator, NamedMethodsAreDeferredAndUnknownOnesInvalid) {
  struct Case {
    std::string_view text;
    std::optional<DeferredProposer> deferred;
    std::string invalid;
  };
  // The `method` key and the spelling "EAGLE" also select Eagle3, even with an absolute '..' path
  // and no groups, since nothing is checked for deferred methods. An unknown name is refused with
  // the name itself as the message, so an empty name gives an empty message.
  const Case cases[] = {
      {R"({"proposal_type": "eagle3", "num_speculative_tokens": 5})", DeferredProposer::Eagle3, ""},
      // Whatever else they hold: nothing is checked for these methods.
      {R"({"method": "EAGLE", "model": "/abs/../x", "shared_kv": []})", DeferredProposer::Eagle3, ""},
      {R"({"proposal_type": "p-eagle"})", DeferredProposer::PEagle, ""},
      {R"({"proposal_type": "dflash", "hc_mult": 0})", DeferredProposer::DFlash, ""},
      {R"({"proposal_type": "Medusa"})", std::nullopt, "Medusa"},
      {R"({"proposal_type": ""})", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto config = config_of(c.text);
    auto r = resolve_speculator("/m", config, false);
    if (c.deferred) {
      ASSERT_TRUE(r.proposer.deferred());
      EXPECT_EQ(*r.proposer.deferred(), *c.deferred);
    } else {
      ASSERT_TRUE(r.proposer.invalid());
      EXPECT_EQ(r.proposer.invalid()->message, c.invalid);
    }
    // The proposal type and token count are copied from the description whatever the outcome,
    // including for deferred and invalid results.
    EXPECT_EQ(r.proposal_type, config.proposal_type);
    EXPECT_EQ(r.num_speculative_tokens, config.num_speculative_tokens);
  }
}

// Builds a minimal valid shared_kv description nested under `key`, with no `io` and no
// `num_speculative_tokens`. The key varies so the tests can use both `speculator_config` and
// `speculative`.
std::string speculator_json(std::string_view key, std::string_view model) {
  return std::string("{\"") + std::string(key) + "\": {\"proposal_type\": \"shared_kv\", \"model\": \"" +
         std::string(model) +
         "\", \"backbone_hidden_size\": 8, \"vocab_size\": 16, \"input_embedding\": \"e.bin\","
         " \"shared_kv\": [{\"name\": \"g\", \"target_layers\": [0]}]}}";
}

// The draft model named by the directory's speculator, or "" when none.
std::string found_model(const TempDir& dir, bool from_config_json = false) {
  // Only the model's file name is returned, so expectations need no temporary paths. An invalid
  // proposer gives "invalid: " followed by its message, which keeps "found but invalid" apart from
  // "none" ("").
  auto r = find_speculator_config(dir.path());
  if (!r) return "";
  EXPECT_EQ(r->model_dir, dir.path());
  EXPECT_EQ(r->from_config_json, from_config_json);
  const auto* spec = r->proposer.shared_kv();
  return spec ? spec->model.filename().native() : "invalid: " + invalid_message(*r);
}

// Checks the order in which files are searched and which result wins.
TEST(FindSpeculatorConfig, MetadataFilesFirstThenConfigJson) {
  {
    SCOPED_TRACE("a metadata file that fails to load is passed over");
    TempDir dir;
    // "{[" cannot be parsed. The YAML file is searched first, so this checks that its failure does
    // not end the search.
    dir.write("inference_metadata.yaml", "{[");
    dir.write("inference_metadata.json", speculator_json("speculator_config", "from_json.onnx"));
    dir.write("config.json", speculator_json("speculator_config", "from_config.onnx"));
    EXPECT_EQ(found_model(dir), "from_json.onnx");
  }
  {
    SCOPED_TRACE("metadata without a speculator defers to config.json");
    TempDir dir;
    dir.write("inference_metadata.json", R"({"schema_version": "1"})");
    // substr(1) drops the opening brace, so the speculator key joins an object that already holds
    // other config keys.
    dir.write("config.json", R"({"architectures": ["X"], "hidden_size": 8, )" +
                                 speculator_json("speculator_config", "from_config.onnx").substr(1));
    EXPECT_EQ(found_model(dir, true), "from_config.onnx");
  }
  {
    SCOPED_TRACE("the metadata key may also be `speculative`");
    TempDir dir;
    dir.write("inference_metadata.json", speculator_json("speculative", "alias.onnx"));
    EXPECT_EQ(found_model(dir), "alias.onnx");
  }
  {
    SCOPED_TRACE("a directory named like a metadata file is skipped");
    TempDir dir;
    dir.mkdir("inference_metadata.yaml");
    dir.mkdir("inference_metadata.yml");
    dir.write("inference_metadata.json", speculator_json("speculator_config", "json.onnx"));
    EXPECT_EQ(found_model(dir), "json.onnx");
  }
  {
    SCOPED_TRACE("a symbolic link to a metadata file is followed");
    TempDir dir;
    dir.write("shared/meta.json", speculator_json("speculator_config", "linked.onnx"));
    // The link target is relative, so it resolves against the link's own folder, which is the
    // temporary directory.
    dir.symlink("shared/meta.json", "inference_metadata.json");
    EXPECT_EQ(found_model(dir), "linked.onnx");
  }
  {
    SCOPED_TRACE("YAML, then yml, then JSON");
    TempDir dir;
    dir.write("inference_metadata.yaml", "schema_version: '1'\n");
    dir.write("inference_metadata.yml", "speculator_config:\n  proposal_type: shared_kv\n  model: yml.onnx\n"
                                        "  backbone_hidden_size: 8\n  vocab_size: 16\n  input_embedding: e.bin\n"
                                        "  shared_kv: [{name: g, target_layers: [0]}]\n");
    dir.write("inference_metadata.json", speculator_json("speculator_config", "json.onnx"));
    // The YAML file holds metadata without a speculator, so the next file, yml, is used before
    // JSON.
    EXPECT_EQ(found_model(dir), "yml.onnx");
    // Once YAML carries a speculator under `speculative`, it becomes the first match, and an
    // eagle3 type yields a deferred proposer.
    dir.write("inference_metadata.yaml", "speculative: {proposal_type: eagle3}\n");
    auto r = find_speculator_config(dir.path());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->proposer.kind(), ProposerStatus::Kind::Deferred);
  }
  {
    SCOPED_TRACE("the first speculator found wins even when it is invalid");
    TempDir dir;
    // An mtp entry holding only its type is found first and ends the search, even though
    // config.json holds a valid description.
    dir.write("inference_metadata.json", R"({"speculator_config": {"proposal_type": "mtp"}})");
    dir.write("config.json", speculator_json("speculator_config", "from_config.onnx"));
    EXPECT_EQ(found_model(dir), "invalid: mtp metadata is missing `model`");
  }
}

// Checks that a result the caller already loaded stands for its file.
TEST(FindSpeculatorConfig, AFileTheCallerReadIsNotReadAgain) {
  // The caller's result stands for its file whatever the file now holds;
  // the other files are searched as before.
  TempDir dir;
  // The YAML file on disk cannot be parsed, but the caller's result is used for it instead of the
  // file's contents.
  const auto yaml = dir.write("inference_metadata.yaml", "{[");
  dir.write("inference_metadata.json", speculator_json("speculator_config", "from_json.onnx"));
  auto loaded = InferenceMetadata::deserialize_from_json(speculator_json("speculator_config", "from_caller.onnx"));
  ASSERT_TRUE(loaded);
  // The second argument names the file the caller read, and the third is what that read produced.
  auto r = find_speculator_config(dir.path(), yaml, MetadataResult<InferenceMetadata>(std::move(*loaded)));
  ASSERT_TRUE(r && r->proposer.shared_kv());
  EXPECT_EQ(r->proposer.shared_kv()->model.filename(), "from_caller.onnx");
  // A failed read passes over that file, as a failed load does.
  r = find_speculator_config(dir.path(), yaml,
                             MetadataResult<InferenceMetadata>(std::unexpected(MetadataLoadError::parse("bad"))));
  // With a parse error given for the YAML file, the search moves on to the JSON file.
  ASSERT_TRUE(r && r->proposer.shared_kv());
  EXPECT_EQ(r->proposer.shared_kv()->model.filename(), "from_json.onnx");
}

// Every case here must yield no speculator.
TEST(FindSpeculatorConfig, NothingFromUnusableConfigJson) {
  // A valid description; the trailing-text case appends to it.
  const std::string good = speculator_json("speculator_config", "x.onnx");
  struct Case {
    const char* name;
    std::function<void(const TempDir&)> build;
  };
  const Case cases[] = {
      {"empty directory", [](const TempDir&) {}},
      {"no speculator anywhere",
       [](const TempDir& d) {
         d.write("inference_metadata.json", "{}");
         d.write("config.json", R"({"model_type": "llama"})");
       }},
      {"trailing text after the object", [&](const TempDir& d) { d.write("config.json", good + " {}"); }},
      {"not JSON", [](const TempDir& d) { d.write("config.json", "speculator_config: {}"); }},
      {"not UTF-8", [](const TempDir& d) { d.write("config.json", "{\"x\": \"\xc0\"}"); }},
      {"speculator of the wrong shape", [](const TempDir& d) { d.write("config.json", R"({"speculator_config": 3})"); }},
      {"config.json is a directory", [](const TempDir& d) { d.mkdir("config.json"); }},
      {"config.json is a broken link", [](const TempDir& d) { d.symlink("gone.json", "config.json"); }},
      // A pipe would block a reader forever.
      {"config.json and the metadata files are pipes",
       [](const TempDir& d) {
         // mkfifo creates named pipes with owner-only read and write. A failed ASSERT inside the
         // lambda only returns from the lambda.
         for (const char* name : {"config.json", "inference_metadata.yaml", "inference_metadata.json"})
           ASSERT_EQ(::mkfifo((d / name).c_str(), 0600), 0);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    c.build(dir);
    EXPECT_FALSE(find_speculator_config(dir.path()));
  }
  // A directory that does not exist yields no speculator rather than an error.
  EXPECT_FALSE(find_speculator_config("/nonexistent/sabrel/model"));
}

}  // namespace
}  // namespace sabrel::metadata
