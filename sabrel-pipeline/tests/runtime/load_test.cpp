// Loading pipeline packages: what a loaded pipeline holds, the tokenizers it
// picks, and every refusal of loading with its text.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <string>
#include <vector>

#include "sabrel-pipeline/tests/runtime/pipeline_fixtures.h"

namespace sabrel::pipeline {
namespace {

using namespace testing;

// A copy of a fixture package whose metadata has each (from, to) replaced,
// in a fresh temporary directory.
fs::path copy_package(const fs::path& source, std::vector<std::pair<std::string, std::string>> edits = {}) {
  // The counter is static and atomic, so each call in one process gets its own directory, and the
  // process id keeps separate test binaries apart. For example, the third call in process 4100
  // copies into sabrel-load-4100-2 under the temporary directory.
  static std::atomic<int> count{0};
  const fs::path dir = fs::temp_directory_path() / fmt::format("sabrel-load-{}-{}", ::getpid(), count++);
  // The target is cleared first so leftover files from an earlier run that reused the same process
  // id and counter can neither make the recursive copy fail nor stay in the package.
  fs::remove_all(dir);
  fs::copy(source, dir, fs::copy_options::recursive);
  const fs::path metadata = dir / "inference_metadata.yaml";
  std::ifstream in(metadata);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Each edit replaces only the first occurrence of its `from` text. If the text is not found, the
  // test records a nonfatal failure naming it and that edit is skipped, so the rest of the case
  // still runs.
  for (const auto& [from, to] : edits) {
    const size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
  }
  // The metadata file is rewritten in place, truncated, so the package on disk holds exactly the
  // edited text.
  std::ofstream(metadata, std::ios::trunc) << text;
  return dir;
}

// This does the same as load_package (builtin schedulers, the single-thread test session
// configuration) but lets the caller pick the decode backend, so the Auto and Native paths can be
// reached too.
base::Result<Pipeline> load_with(const fs::path& dir, engine::EngineDecodeBackend backend) {
  engine::EngineConfig config;
  config.decode_backend = backend;
  return Pipeline::load_with_session_config(dir, std::move(config), SchedulerRegistry::with_builtins(),
                                            test_session_config());
}

// The speech fixture, whose primary component is its decoder, is the base package that most cases
// here copy and edit.
const fs::path kSpeech = kFixtures / "pipeline_speech";

TEST(PipelineLoad, AnAutoregressivePackageHoldsItsSessionsTokenizerAndDecoderState) {
  Pipeline speech = load_package(kSpeech);
  EXPECT_EQ(speech.primary_component(), "decoder");
  ASSERT_TRUE(speech.decode_state());
  EXPECT_TRUE(speech.decode_state()->has_kv);
  // A package loaded from disk gets a nonzero fixed state budget. assemble, by contrast, always
  // passes kNoBudget.
  EXPECT_GT(speech.fixed_state_budget(), 0u);
  const PipelineComponents& c = speech.components();
  EXPECT_NE(c.session("encoder"), nullptr);
  EXPECT_NE(c.session("decoder"), nullptr);
  // Asking for a component the package does not have yields a null session rather than an error.
  EXPECT_EQ(c.session("vision"), nullptr);
  EXPECT_EQ(c.environment.name(), "sabrel-pipeline");
  EXPECT_EQ(c.package.metadata_path, kSpeech / "inference_metadata.yaml");
  EXPECT_EQ(c.package.tokenizer_path, kSpeech / "tokenizer.json");
  EXPECT_EQ(c.package.component_paths.at("encoder"), kSpeech / "encoder.onnx");
  // This compares pointers, so the primary tokenizer is the shared tokenizer object itself.
  EXPECT_EQ(ok(speech.primary_tokenizer()), c.tokenizer);
  EXPECT_EQ(c.tokenizer->eos_token_ids(), std::vector<uint32_t>{287});

  // Loading under Auto resolves the package twice and ends the same way.
  Pipeline again = ok(load_with(kSpeech, engine::EngineDecodeBackend::Auto));
  // Both backends end with decoder state for this package.
  EXPECT_TRUE(again.decode_state());
}

TEST(PipelineLoad, AComponentsOwnTokenizerComesBeforeTheSharedOne) {
  // The inserted line needs the YAML's exact six-space indentation to be found after the decoder's
  // type line. It gives only the decoder its own tokenizer path, relative to the package.
  const fs::path dir = copy_package(kSpeech, {{"      type: \"decoder\"\n", "      type: \"decoder\"\n      tokenizer: \"own/tokenizer.json\"\n"}});
  fs::create_directories(dir / "own");
  // The VLM fixture's tokenizer files are copied in, so the decoder's tokenizer can be told apart
  // from the shared speech tokenizer by its end token.
  fs::copy_file(kFixtures / "pipeline_vlm" / "tokenizer.json", dir / "own" / "tokenizer.json");
  fs::copy_file(kFixtures / "pipeline_vlm" / "tokenizer_config.json", dir / "own" / "tokenizer_config.json");
  Pipeline p = ok(load_with(dir, engine::EngineDecodeBackend::Ort));
  const PipelineComponents& c = p.components();
  EXPECT_EQ(c.package.component_tokenizer_paths.at("decoder"), dir / "own" / "tokenizer.json");
  EXPECT_EQ(c.tokenizer_for_component("decoder"), c.component_tokenizers.at("decoder"));
  // Components without a tokenizer of their own fall back to the shared one.
  EXPECT_EQ(c.tokenizer_for_component("encoder"), c.tokenizer);
  EXPECT_NE(c.tokenizer_for_component("decoder"), c.tokenizer);
  // Because the decoder is the primary component, the primary tokenizer follows the decoder's own
  // tokenizer, so the VLM's end id replaces the speech id 287.
  EXPECT_EQ(ok(p.primary_tokenizer())->eos_token_ids(), std::vector<uint32_t>{304});  // the VLM's <|end|>
}

TEST(PipelineLoad, APackageWithoutASharedTokenizerLoads) {
  const fs::path dir = copy_package(kSpeech);
  // Putting a directory where the file was shows that the loader needs a regular file, not just an
  // existing path, before it records a shared tokenizer.
  fs::remove(dir / "tokenizer.json");
  fs::create_directory(dir / "tokenizer.json");  // not a regular file: ignored
  Pipeline p = ok(load_with(dir, engine::EngineDecodeBackend::Ort));
  EXPECT_FALSE(p.components().package.tokenizer_path);
  // With neither a component tokenizer nor a shared one, the lookup yields null.
  EXPECT_EQ(p.components().tokenizer_for_component("decoder"), nullptr);
  EXPECT_EQ(error_text(p.primary_tokenizer()), "no tokenizer available for 'decoder'");
  // The prompt is already tokens and the end token is set explicitly. Generation is still refused
  // with the same text as primary_tokenizer.
  PipelineRequest request(greedy_request(engine::PromptTokens{{1}}, 2));
  request.request.options.eos_token_id = 1;
  EXPECT_EQ(error_text(p.generate(std::move(request), {})), "no tokenizer available for 'decoder'");
}

// The speech decoder's ports with one present value missing: its keys and
// values do not pair.
std::string unpaired_decoder() {
  // The element types follow the ONNX numbering noted in the request-input tests (1 Float32, 7
  // Int64). Symbolic dimensions such as "s" and "p" are left open.
  std::vector<Port> inputs = {{"input_ids", 7, {"1", "s"}},
                              {"attention_mask", 7, {"1", "t"}},
                              {"position_ids", 7, {"1", "s"}},
                              {"encoder_hidden_states", 1, {"1", "e", "16"}}};
  std::vector<Port> outputs = {{"logits", 1, {"1", "s", "292"}}};
  // Both layers get past key and value inputs, so the runtime can feed every past input. Only
  // layer 1's value has no present output, which leaves 2 present keys against 1 present value.
  for (const char* layer : {"0", "1"}) {
    for (const char* half : {"key", "value"}) {
      inputs.push_back({fmt::format("past_key_values.{}.{}", layer, half), 1, {"1", "2", "p", "8"}});
      if (std::string_view(layer) != "1" || std::string_view(half) != "value") {
        outputs.push_back({fmt::format("present.{}.{}", layer, half), 1, {"1", "2", "t", "8"}});
      }
    }
  }
  // Outputs that no node produces become zero constants, so the graph loads even though it
  // computes nothing.
  return model_text(inputs, outputs);
}

// One expected load failure. `name` labels the failure message, and `package` is a function so
// that each case builds its directory only when the loop reaches it.
struct Refusal {
  const char* name;
  std::function<fs::path()> package;
  // Ort is the default, so only the cases that test backend choice name one.
  engine::EngineDecodeBackend backend = engine::EngineDecodeBackend::Ort;
  std::string message;  // the whole text, or a prefix ending in "..."
};

TEST(PipelineLoad, RefusalsNameTheStepThatFailed) {
  using Backend = engine::EngineDecodeBackend;
  // This path is assumed not to exist.
  const fs::path missing = fs::temp_directory_path() / "sabrel-no-such-package";
  // path_display is used so the expected text matches the way the error prints the path.
  const std::string missing_text = ort::path_display(missing);
  const std::vector<Refusal> cases = {
      {"native backend", [] { return kSpeech; }, Backend::Native,
       "the native backend was requested for a pipeline model, but this build of sabrel-engine was compiled without "
       "the 'native-backend' feature. Rebuild with `--features native-backend` (and `cuda` for GPU) to run pipelines "
       "natively, or set decode_backend = EngineDecodeBackend::Ort (or SABREL_BACKEND=ort) to use ONNX Runtime."},
      {"missing directory under Auto", [&] { return missing; }, Backend::Auto,
       "Failed to resolve pipeline models: Invalid argument: model directory does not exist: " + missing_text},
      {"missing directory under Ort", [&] { return missing; }, Backend::Ort,
       "Failed to load pipeline models: Invalid argument: model directory does not exist: " + missing_text},
      {"no metadata file",
       [] {
         // With no inference metadata and no genai_config.json, the loader has no metadata source.
         // The "..." in the expected text stands for the temporary path.
         const fs::path dir = copy_package(kSpeech);
         fs::remove(dir / "inference_metadata.yaml");
         return dir;
       },
       Backend::Ort,
       "Failed to load pipeline models: IO error: pipeline metadata not found in ...; expected "
       "inference_metadata.{yaml,yml,json} or a complete genai_config.json compatibility package"},
      {"genai_config.json that cannot be synthesized",
       [] {
         // The genai fixture is left with only its compatibility config. Synthesis needs
         // config.json as well, so removing it makes synthesis fail.
         const fs::path dir = copy_package(kFixtures / "pipeline_vlm_grid_genai");
         fs::remove(dir / "inference_metadata.yaml");
         fs::remove(dir / "config.json");
         return dir;
       },
       Backend::Ort,
       "Failed to load pipeline models: Invalid argument: cannot synthesize compatibility pipeline metadata: missing "
       "required semantics: config.json at ..."},
      {"metadata without a pipeline section",
       [] {
         const fs::path dir = copy_package(kSpeech);
         // The file parses but holds only a schema version, so the refusal comes from the missing
         // pipeline section.
         std::ofstream(dir / "inference_metadata.yaml", std::ios::trunc) << "schema_version: \"1.0\"\n";
         return dir;
       },
       Backend::Ort, "Failed to load pipeline models: Invalid argument: Parse error: metadata has no pipeline section"},
      {"a model path that climbs", [] { return kFixtures / "pipeline_negative" / "path_climbs"; }, Backend::Ort,
       "Failed to load pipeline models: Invalid argument: pipeline model path must be relative to the model "
       "directory without '..': ../pipeline_speech/encoder.onnx"},
      {"a missing component tokenizer",
       [] {
         // The decoder names t.json, but the copy never creates that file.
         return copy_package(kSpeech, {{"      type: \"decoder\"\n", "      type: \"decoder\"\n      tokenizer: \"t.json\"\n"}});
       },
       Backend::Ort, "Failed to load pipeline models: IO error: component tokenizer file not found: ...t.json"},
      {"admission", [] { return kFixtures / "pipeline_negative" / "decoder_input_unbound"; }, Backend::Ort,
       "Failed to load pipeline models: Invalid argument: package admission rejected ..."},
      {"components in name order",
       [] {
         // The inserted vision and audio components have no model files. The expected error names
         // a.onnx, so components are checked in name order (audio before decoder, encoder and
         // vision), not in the order they are written, where vision comes first.
         const fs::path dir = copy_package(kSpeech, {{"    encoder:\n      filename: \"encoder.onnx\"",
                                                      "    vision:\n      filename: \"v.onnx\"\n      type: \"x\"\n"
                                                      "    audio:\n      filename: \"a.onnx\"\n      type: \"x\"\n"
                                                      "    encoder:\n      filename: \"encoder.onnx\""}});
         return dir;
       },
       Backend::Ort, "Failed to load pipeline models: IO error: pipeline model file not found: ...a.onnx"},
      {"an unreadable shared tokenizer",
       [] {
         const fs::path dir = copy_package(kSpeech);
         // A lone "{" is not complete JSON, so the tokenizer fails to load.
         std::ofstream(dir / "tokenizer.json", std::ios::trunc) << "{";
         return dir;
       },
       Backend::Ort, "Failed to load pipeline models: Tokenizer error: ..."},
      {"an invalid plan",
       [] {
         // The run_on value becomes an unknown phase. The expected text has no "Failed to load"
         // prefix, so this refusal's text passes through whole.
         return copy_package(kFixtures / "pipeline_vlm", {{"run_on: \"every_step\"", "run_on: \"sometimes\""}});
       },
       Backend::Ort, "unsupported phase 'sometimes' for pipeline component 'embedder'"},
  };
  // Each call to package() builds a fresh directory, and every case loads it with its own backend.
  for (const Refusal& c : cases) {
    const std::string text = error_text(load_with(c.package(), c.backend));
    // A trailing "..." means the expected text is a prefix. For example "Tokenizer error: ..."
    // accepts any tokenizer message.
    if (c.message.ends_with("...")) {
      EXPECT_TRUE(text.starts_with(c.message.substr(0, c.message.size() - 3))) << c.name << ": " << text;
    } else if (const size_t dots = c.message.find("..."); dots != std::string::npos) {
      EXPECT_TRUE(text.starts_with(c.message.substr(0, dots)) && text.ends_with(c.message.substr(dots + 3)))
          << c.name << ": " << text;
    } else {
      EXPECT_EQ(text, c.message) << c.name;
    }
  }
}

TEST(PipelineLoad, ADecoderWhoseKeysAndValuesDoNotPairFailsAtLoad) {
  // The package points its decoder at a text-form model. The original decoder.onnx stays on disk
  // but is no longer named.
  const fs::path dir = copy_package(kSpeech, {{"filename: \"decoder.onnx\"", "filename: \"decoder.onnx.textproto\""}});
  // The model file is written after the metadata edit, under the name the edit gave it.
  std::ofstream(dir / "decoder.onnx.textproto") << unpaired_decoder();
  // Admitted (the runtime feeds every past input), then refused by the
  // engine's layout analysis, whose text passes through unchanged.
  EXPECT_EQ(error_text(load_with(dir, engine::EngineDecodeBackend::Ort)),
            "model exposes mismatched present key/value outputs: 2 keys, 1 values");
}

TEST(PipelineLoad, PlansWithoutADecoderLoadWithoutDecoderState) {
  for (const std::string& spec : {std::string(R"({"models": {"m": {"filename": "m", "type": "x"}}, "dataflow": [],
                                                   "strategy": {"kind": "single_pass", "model": "m"}})"),
                                  std::string(R"({"models": {"m": {"filename": "m", "type": "x"}}, "dataflow": [],
                                                   "strategy": {"kind": "composite", "stages": [
                                                     {"name": "first", "strategy": {"kind": "single_pass", "model": "m"}},
                                                     {"name": "last", "strategy": {"kind": "single_pass", "model": "m"}}]}})")}) {
    // These plans are not autoregressive, so no decoder state is made, even though no sessions are
    // given.
    Pipeline p = assemble(spec, {});
    EXPECT_FALSE(p.decode_state());
  }
  // For a composite plan, the primary component is the name of its last stage, not a model name.
  EXPECT_EQ(primary_component_of(assemble(R"({"models": {"m": {"filename": "m", "type": "x"}}, "dataflow": [],
      "strategy": {"kind": "composite", "stages": [{"name": "first", "strategy": {"kind": "single_pass", "model": "m"}},
                                                   {"name": "last", "strategy": {"kind": "single_pass", "model": "m"}}]}})",
                                          {})
                                     .plan()),
            "last");
}

}  // namespace
}  // namespace sabrel::pipeline
