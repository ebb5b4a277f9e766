// The generated pipeline packages (tests/fixtures/gen_pipeline_packages.py):
// the three good ones are admitted and planned and their graphs run; each
// broken variant is refused with the text of the rule it breaks.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "inference-metadata/loader.h"
#include "sabrel-genai-config/model_dir.h"
#include "sabrel-ort/binding/env.h"
#include "sabrel-ort/binding/session.h"
#include "sabrel-pipeline/admission/admission.h"
#include "sabrel-pipeline/plan/plan.h"
#include "sabrel-preprocess/image.h"

namespace sabrel::pipeline {
namespace {

namespace fs = std::filesystem;

// Root of the generated packages, fixed at build time; each test names a package directory below
// it.
const fs::path kFixtures = SABREL_FIXTURE_DIR;

// Pipeline section and optional preprocessing section of one package, as admission takes them.
struct Package {
  metadata::PipelineSpec spec;
  std::optional<metadata::PreprocessingSpec> preprocessing;
};

// The package's metadata as the loader reads it. `validated`: through the
// pipeline section's own checks, as loading does; broken variants are read
// without them, so that admission sees what the file says.
Package read_package(const fs::path& dir, bool validated) {
  // The metadata file is found inside the package directory rather than named here, so each
  // package can use its own file name.
  const auto file = genai::find_inference_metadata(dir);
  EXPECT_TRUE(file) << dir;
  auto metadata = metadata::load_inference_metadata(*file);
  EXPECT_TRUE(metadata) << metadata.error().to_string();
  // A file without a pipeline section gives a default-constructed spec, so admission still has a
  // spec to check and refuse.
  Package p{metadata->pipeline.value_or(metadata::PipelineSpec{}), metadata->preprocessing};
  if (validated) {
    // For validated reads the spec from load_pipeline_spec replaces the one read above, while
    // preprocessing always comes from the first read.
    auto spec = metadata::load_pipeline_spec(*file);
    EXPECT_TRUE(spec) << spec.error().to_string();
    if (spec) p.spec = std::move(*spec);
  }
  return p;
}

// Resolves the component paths, then admits. A path error is returned as the result, so the path
// rules (climbing, absolute, missing file) are compared by the same message check as admission
// refusals.
ort::OrtResult<void> admit_directory(const fs::path& dir, bool validated) {
  const Package p = read_package(dir, validated);
  auto paths = resolve_component_paths(dir, p.spec);
  if (!paths) return std::unexpected(std::move(paths.error()));
  return admit_pipeline_package(p.spec, p.preprocessing, *paths);
}

// Runs the whole good-package path: validated read, path resolution, admission, then planning.
// Each failure is recorded, and an empty single-pass plan is returned so the caller still has a
// plan to inspect.
PipelinePlan plan_of(const fs::path& dir) {
  const Package p = read_package(dir, true);
  auto paths = resolve_component_paths(dir, p.spec);
  EXPECT_TRUE(paths) << paths.error().to_string();
  auto admitted = admit_pipeline_package(p.spec, p.preprocessing, *paths);
  EXPECT_TRUE(admitted) << dir << ": " << admitted.error().to_string();
  auto plan = PipelinePlan::build(p.spec, SchedulerRegistry::with_builtins());
  EXPECT_TRUE(plan) << dir << ": " << plan.error().to_string();
  return plan ? std::move(*plan) : PipelinePlan{SinglePassPlan{}};
}

TEST(FixturePackages, VisionLanguageIsAdmittedAndPlanned) {
  // The vision-language package must plan as autoregressive, with the vision component before
  // decoding, the embedder at each step and no final components.
  const PipelinePlan plan = plan_of(kFixtures / "pipeline_vlm");
  const auto* ar = plan.as<AutoregressivePlan>();
  ASSERT_NE(ar, nullptr);
  EXPECT_EQ(ar->decoder, "decoder");
  EXPECT_EQ(ar->prologue, std::vector<std::string>{"vision"});
  EXPECT_EQ(ar->step_components, std::vector<std::string>{"embedder"});
  EXPECT_TRUE(ar->final_components.empty());
  // The vision component is gated on the presence key "image".
  EXPECT_EQ(plan.presence_gate("vision"), "image");

  // The image program compiles for the vision encoder's input.
  const Package p = read_package(kFixtures / "pipeline_vlm", true);
  ASSERT_TRUE(p.preprocessing && p.preprocessing->image);
  // The input shape has a dynamic first axis (-1) followed by 3, 8 and 8; the compiled target
  // width must match the last axis, 8.
  auto compiled = preprocess::ImagePreprocessor::create(std::vector<int64_t>{-1, 3, 8, 8}, *p.preprocessing->image);
  ASSERT_TRUE(compiled) << compiled.error().to_string();
  EXPECT_EQ(compiled->target_width, 8u);
}

TEST(FixturePackages, SpeechIsAdmittedAndPlanned) {
  // The speech package plans with its encoder in the prologue and no step components, so the
  // decoder takes its input without a per-step embedder.
  const PipelinePlan plan = plan_of(kFixtures / "pipeline_speech");
  const auto* ar = plan.as<AutoregressivePlan>();
  ASSERT_NE(ar, nullptr);
  EXPECT_EQ(ar->decoder, "decoder");
  EXPECT_EQ(ar->prologue, std::vector<std::string>{"encoder"});
  EXPECT_TRUE(ar->step_components.empty());
}

TEST(FixturePackages, NestedAudioIsAdmittedAndPlanned) {
  // The audio package gives a nested plan: talker and code_predictor as the two loops, the named
  // hidden-state output and input, the pre-embedder and prefill-embedder routes, 4 code groups and
  // at most 6 tokens, all as the fixture declares them.
  const PipelinePlan plan = plan_of(kFixtures / "pipeline_audio");
  const auto* nested = plan.as<NestedAutoregressivePlan>();
  ASSERT_NE(nested, nullptr);
  EXPECT_EQ(nested->outer, "talker");
  EXPECT_EQ(nested->inner, "code_predictor");
  EXPECT_EQ(nested->hidden_output, "last_hidden_state");
  EXPECT_EQ(nested->hidden_input, "inputs_embeds");
  EXPECT_EQ(nested->pre_embedder,
            (PreEmbedderPlan{"codec_embedder", "inputs_embeds", "inputs_embeds", "frame_codes", "text_embed"}));
  EXPECT_EQ(nested->prefill_embedder,
            (PrefillEmbedderPlan{"text_prefill", "input_ids", "prefill_embeds", "trailing_embeds"}));
  EXPECT_EQ(nested->prologue, std::vector<std::string>{"text_prefill"});
  EXPECT_EQ(nested->num_code_groups, 4u);
  EXPECT_EQ(nested->max_tokens, 6u);
}

// Every component of the good packages runs once in ONNX Runtime on zeros:
// symbolic sizes 1 (past lengths 0), so that the next layers run real graphs.
TEST(FixturePackages, EveryComponentRuns) {
  auto env = ort::OrtEnvironment::acquire("sabrel-pipeline-test");
  ASSERT_TRUE(env) << env.error().to_string();
  ort::RuntimeConfig settings;
  settings.execution_providers = {runtime_config::NamedProviderRequest{"cpu", {}}};
  // Only the three good packages are run; the broken variants are covered by the refusal test
  // below.
  for (const char* package : {"pipeline_vlm", "pipeline_speech", "pipeline_audio"}) {
    const fs::path dir = kFixtures / package;
    const Package p = read_package(dir, true);
    // Every model named in the spec is loaded and run once, in the spec's own iteration order.
    for (const auto& [component, model] : p.spec.models) {
      auto session = ort::OnnxSession::load(*env, dir / model.filename, ort::SessionConfig::make_default(settings),
                                            settings);
      ASSERT_TRUE(session) << package << "/" << component << ": " << session.error().to_string();
      std::vector<ort::OrtTensor> tensors;
      std::vector<ort::NamedInput> inputs;
      // Reserved to the number of inputs; pointers into tensors are taken only after this loop has
      // filled it.
      tensors.reserve((*session)->inputs().size());
      for (const ort::IoTensorInfo& info : (*session)->inputs()) {
        const bool past = info.name.starts_with("past_key_values");
        ort::Shape shape;
        for (size_t i = 0; i < info.dims.size(); ++i)
          shape.push_back(info.dims[i] >= 0 ? info.dims[i] : (past && i == 2 ? 0 : 1));
        uint64_t count = 1;
        // The element count is the product of the shape, so a zero past length gives 0 and an
        // empty value vector.
        for (int64_t d : shape) count *= static_cast<uint64_t>(d);
        // Int64 inputs get 0, except attention_mask, whose comparison converts to 1 so every
        // position is attended; every other input type is filled as float with 0.25.
        auto t = info.element_type == ort::ElementType::Int64
                     ? ort::OrtTensor::from_i64_vec(std::vector<int64_t>(count, info.name == "attention_mask"), shape)
                     : ort::OrtTensor::from_f32_vec(std::vector<float>(count, 0.25f), shape);
        ASSERT_TRUE(t) << t.error().to_string();
        tensors.push_back(std::move(*t));
      }
      // Names are taken in the session's input order, so tensors[i] lines up with inputs()[i].
      for (size_t i = 0; i < tensors.size(); ++i) inputs.push_back({(*session)->inputs()[i].name, &tensors[i]});
      auto outputs = (*session)->run(inputs);
      ASSERT_TRUE(outputs) << package << "/" << component << ": " << outputs.error().to_string();
      // One tensor must come back for each output the session declares.
      EXPECT_EQ(outputs->size(), (*session)->outputs().size());
    }
  }
}

// Each subdirectory of pipeline_negative must have an expected message and each expected case must
// have its directory; the two loops at the end check both directions.
TEST(FixturePackages, EachBrokenVariantIsRefusedByItsRule) {
  const fs::path negatives = kFixtures / "pipeline_negative";
  // path gives a variant file's path as it appears in messages. component and rejected format the
  // expected text through component_admission_error and admission_error, so it is built the same
  // way as the message under test.
  const auto path = [&](const char* variant, const char* file) { return (negatives / variant / file).string(); };
  const auto component = [&](const char* variant, const char* component, const char* file, const std::string& reason) {
    return component_admission_error(component, negatives / variant / file, reason).to_string();
  };
  const auto rejected = [](const std::string& subject, const std::string& reason, const std::string& fix) {
    return admission_error(subject, reason, fix).to_string();
  };
  // Shared start of the fix text for the two binding cases; each case appends its own ending.
  const std::string one_source = "regenerate the native sidecar so decoder.encoder_hidden_states is fed by exactly one";
  struct Case {
    const char* variant;
    std::string message;
  };
  // Each variant's expected error text, compared in full, grouped by the rule that refuses it.
  const std::vector<Case> cases = {
      // Component graph inspection.
      {"textproto_not_utf8", component("textproto_not_utf8", "encoder", "encoder.onnx.TEXTPROTO",
                                       "the ONNX textproto could not be read: stream did not contain valid UTF-8")},
      {"textproto_unparsable",
       component("textproto_unparsable", "encoder", "encoder.onnx.textproto",
                 "the ONNX textproto could not be parsed: ONNX TextProto error: 1:14: Message type \"onnx.GraphProto\" "
                 "has no field named \"bogus\".")},
      {"model_unloadable", component("model_unloadable", "encoder", "encoder.onnx",
                                     "the ONNX model could not be loaded: failed to parse ONNX protobuf: failed to "
                                     "decode Protobuf message: ModelProto")},
      // The loader refuses a record without a graph and element types outside
      // 1..26 before inspection looks at them.
      {"model_without_graph", component("model_without_graph", "encoder", "encoder.onnx.textproto",
                                        "the ONNX textproto could not be parsed: graph construction failed: ModelProto "
                                        "has no graph")},
      {"input_unnamed", "Invalid argument: package admission rejected component 'encoder': an ONNX graph input is "
                        "unnamed at model path '" +
                            path("input_unnamed", "encoder.onnx") +
                            "', so the pipeline cannot bind it. How to fix: regenerate the graph with explicit input "
                            "names and a matching native sidecar"},
      {"output_unnamed", "Invalid argument: package admission rejected component 'encoder': an ONNX graph output is "
                         "unnamed at model path '" +
                             path("output_unnamed", "encoder.onnx") +
                             "', so dataflow cannot reference it. How to fix: regenerate the graph with explicit output "
                             "names and a matching native sidecar"},
      {"input_not_a_tensor", component("input_not_a_tensor", "encoder", "encoder.onnx",
                                       "ONNX graph input 'input_features' does not declare a tensor type")},
      {"input_dtype_0", component("input_dtype_0", "encoder", "encoder.onnx",
                                  "the ONNX model could not be loaded: unsupported ONNX data_type 0 at value-info "
                                  "'input_features'")},
      {"input_dtype_27", component("input_dtype_27", "encoder", "encoder.onnx",
                                   "the ONNX model could not be loaded: unsupported ONNX data_type 27 at value-info "
                                   "'input_features'")},
      // Model files outside the package are never opened.
      {"path_climbs", "Invalid argument: pipeline model path must be relative to the model directory without '..': "
                      "../pipeline_speech/encoder.onnx"},
      {"path_absolute", "Invalid argument: pipeline model path must be relative to the model directory without '..': " +
                            fs::absolute(kFixtures / "pipeline_speech" / "encoder.onnx").lexically_normal().string()},
      {"path_missing", "IO error: pipeline model file not found: " + path("path_missing", "encoders/encoder.onnx")},
      // Dataflow edges.
      {"edge_source_without_port", "Invalid argument: package admission rejected endpoint 'encoder': expected "
                                   "component.port. Regenerate the native sidecar with exact component.port dataflow "
                                   "endpoints"},
      {"edge_destination_without_component",
       "Invalid argument: package admission rejected endpoint '.encoder_hidden_states': expected component.port. "
       "Regenerate the native sidecar with exact component.port dataflow endpoints"},
      {"edge_source_not_an_output",
       rejected("encoder.hidden_states", "dataflow source 'encoder.hidden_states' is not an ONNX graph output",
                "regenerate the native sidecar so encoder.hidden_states names a real producer output")},
      {"edge_destination_not_an_input",
       rejected("decoder.encoder_states", "dataflow destination 'decoder.encoder_states' is not an ONNX graph input",
                "regenerate the native sidecar so decoder.encoder_states names a real consumer input")},
      {"edge_dtypes_differ",
       rejected("decoder.encoder_hidden_states",
                "dataflow edge 'encoder.last_hidden_state -> decoder.encoder_hidden_states' has incompatible dtypes: "
                "producer is float32, consumer is float16, metadata declares 'float32'",
                "regenerate the native sidecar or graphs so encoder.last_hidden_state and "
                "decoder.encoder_hidden_states use the same dtype")},
      {"edge_ranks_differ",
       rejected("codec_embedder.frame_codes",
                "dataflow edge 'talker.output_codes -> codec_embedder.frame_codes' has incompatible ranks: producer "
                "rank 3, consumer rank 2",
                "regenerate the native sidecar or add an explicit transform so talker.output_codes matches "
                "codec_embedder.frame_codes")},
      {"edge_dtype_unknown",
       rejected("decoder.encoder_hidden_states",
                "dataflow edge 'encoder.last_hidden_state -> decoder.encoder_hidden_states' declares unsupported dtype "
                "'half'",
                "regenerate the native sidecar with the producer's canonical tensor dtype")},
      {"edge_dtype_mismatch",
       rejected("decoder.encoder_hidden_states",
                "dataflow edge 'encoder.last_hidden_state -> decoder.encoder_hidden_states' declares dtype ' FP16 ', "
                "but both graphs use float32",
                "regenerate the native sidecar so the edge dtype matches both graph ports")},
      // Optional-input fallbacks.
      {"optional_input_not_in_graph",
       rejected("embedder.pixel_mask", "optional input 'embedder.pixel_mask' is not an ONNX graph input of component "
                                       "'embedder'",
                "regenerate the native sidecar so optional_inputs names a retained ONNX GraphProto input")},
      {"fallback_rank",
       rejected("embedder.image_features", "optional zero fallback rank 2 does not match ONNX graph input rank 3",
                "regenerate the native sidecar so optional_inputs.image_features.absent.shape has 3 dimensions")},
      {"fallback_dimension",
       rejected("embedder.image_features",
                "optional zero fallback dimension 2 is 8, but the ONNX graph input requires static dimension 16",
                "regenerate the native sidecar so optional_inputs.image_features.absent.shape matches the retained "
                "ONNX graph input")},
      // Preprocessing outputs.
      {"preprocessing_ambiguous",
       rejected("attention_mask", "preprocessing endpoint 'attention_mask' is ambiguous across 2 ONNX inputs",
                "regenerate the native sidecar with an exact component.port preprocessing output")},
      {"preprocessing_unresolved",
       rejected("vision.pixel_mask",
                "required preprocessing.image output 'vision.pixel_mask' does not resolve to an ONNX component input",
                "regenerate the native sidecar so preprocessing output 'vision.pixel_mask' names an exact "
                "component.port")},
      {"preprocessing_dtype_unknown",
       rejected("vision.pixel_values", "preprocessing.image output 'vision.pixel_values' declares unsupported dtype "
                                       "'half'",
                "regenerate the native sidecar with a supported tensor dtype")},
      {"preprocessing_dtype_mismatch",
       rejected("vision.pixel_values",
                "preprocessing.image output 'vision.pixel_values' declares float16, but vision.pixel_values expects "
                "float32",
                "regenerate the native sidecar so preprocessing output 'vision.pixel_values' matches "
                "vision.pixel_values")},
      {"preprocessing_bound_twice",
       rejected("vision.pixel_values", "multiple preprocessing.image outputs bind the same ONNX input",
                "regenerate the native sidecar so every preprocessing output binds a unique component.port")},
      {"preprocessing_without_vision",
       rejected("vision.pixel_values",
                "the image preprocessing endpoint is incomplete: preprocessing.image is declared for an "
                "autoregressive pipeline, but pipeline.vision has no prompt expansion program",
                "regenerate the native sidecar with a pipeline.vision expansion contract that matches the "
                "preprocessing program")},
      {"vision_input_unbound",
       rejected("vision.pixel_values",
                "the declared image modality endpoint cannot be constructed: pipeline.vision is present, but "
                "preprocessing.image does not bind this required ONNX input",
                "regenerate the native sidecar with preprocessing.image output 'vision.pixel_values' and a matching "
                "vision expansion program")},
      // Input bindings and presence.
      {"decoder_input_unbound",
       rejected("decoder.encoder_hidden_states",
                "required ONNX graph input is unbound: no external, generated, stateful, default, preprocessing, or "
                "dataflow source is declared for this port",
                one_source + " declared source")},
      {"decoder_input_bound_twice",
       rejected("decoder.encoder_hidden_states",
                "required ONNX graph input has multiple binding sources, so execution would be ambiguous",
                one_source + " external, generated, stateful, default, or dataflow source")},
      {"presence_without_fallback",
       rejected("embedder.image_features",
                "dataflow source 'vision.image_features' is unavailable when presence key 'image' is absent, but "
                "required destination 'embedder.image_features' has no matching fallback or component gate",
                "declare optional_inputs.image_features with presence 'image', gate component 'embedder' with the "
                "same key, or provide an always-available source")},
  };
  // directory_iterator has no fixed order, so each variant is looked up by name; a directory with
  // no case fails but the rest are still checked.
  for (const auto& entry : fs::directory_iterator(negatives)) {
    const std::string variant = entry.path().filename().string();
    const auto c = std::find_if(cases.begin(), cases.end(), [&](const Case& k) { return variant == k.variant; });
    if (c == cases.end()) {
      ADD_FAILURE() << "no expected refusal for the broken variant " << variant;
      continue;
    }
    // Read without validation, so the loader's own pipeline checks do not refuse the variant
    // before admission sees it.
    auto r = admit_directory(entry.path(), false);
    ASSERT_FALSE(r) << variant;
    // The whole message, including kind prefix and fix hint, must match exactly.
    EXPECT_EQ(r.error().to_string(), c->message) << variant;
  }
  // Fails any case whose fixture directory is missing, which the directory loop alone would not
  // notice.
  for (const Case& c : cases) EXPECT_TRUE(fs::is_directory(negatives / c.variant)) << c.variant;
}

}  // namespace
}  // namespace sabrel::pipeline
