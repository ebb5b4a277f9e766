// Admission rules on small hand-made packages: the cases that need a graph or
// a metadata shape the fixture packages do not have.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <string_view>

#include "inference-metadata/tests/temp_dir.h"
#include "lib/json/record_reader.h"
#include "sabrel-pipeline/admission/admission.h"
#include "sabrel-pipeline/tests/admission/graph_text.h"

namespace sabrel::pipeline {
namespace {

using sabrel::testing::TempDir;
using testing::graph_text;
using testing::Port;

// Element-type codes that `graph_text` writes for each port.
constexpr int kF32 = 1, kI64 = 7, kF16 = 10;

// A package in a temporary directory: graphs by component, then metadata.
class Package {
 public:
  void graph(const std::string& component, const std::vector<Port>& inputs, const std::vector<Port>& outputs,
             const std::vector<std::string>& initialized = {}) {
    // Each component gets one file named after it; calling again for the same component replaces
    // its recorded path.
    paths_[component] = dir_.write(component + ".textproto", graph_text(inputs, outputs, initialized));
  }
  // `pipeline`: the JSON of a PipelineSpec without its models, which are the graphs.
  ort::OrtResult<void> admit(std::string_view pipeline, std::string_view models_io = "",
                             std::optional<std::string> preprocessing = std::nullopt) {
    std::string models;
    // Builds the "models" object from every graph written so far. Components whose names start
    // with "vision" get type "vision_encoder" and all others get "x".
    for (const auto& [name, path] : paths_) {
      if (!models.empty()) models += ", ";
      models += fmt::format(R"("{}": {{"filename": "{}.textproto", "type": "{}")", name, name,
                            name.starts_with("vision") ? "vision_encoder" : "x");
      const std::string io_key = "\"" + name + "\":";
      // `models_io` is a run of `"name": {...};` segments. The text after a component's key, up to
      // the next ';', becomes its "io"; for example, `"dec": {"token_input": "input_ids"};` gives
      // dec the io `{"token_input": "input_ids"}`. Without a ';', the rest of the string is taken.
      if (auto at = models_io.find(io_key); at != std::string_view::npos) {
        const size_t start = at + io_key.size();
        const size_t end = models_io.find(';', start);
        models += fmt::format(R"(, "io": {})", models_io.substr(start, end - start));
      }
      models += "}";
    }
    // `pipeline` supplies the remaining top-level fields, so it must begin with a key. For
    // example, `kAr` yields `{"models": {...}, "strategy": {...}}`.
    const std::string text = fmt::format(R"({{"models": {{{}}}, {}}})", models, pipeline);
    auto spec = json::from_text<metadata::PipelineSpec>(text);
    // A spec that fails to parse is reported along with the full JSON text, which shows exactly
    // what the fragments built.
    EXPECT_TRUE(spec) << text << ": " << spec.error().to_string();
    std::optional<metadata::PreprocessingSpec> pre;
    if (preprocessing) {
      auto parsed = json::from_text<metadata::PreprocessingSpec>(*preprocessing);
      EXPECT_TRUE(parsed) << *preprocessing;
      pre = std::move(*parsed);
    }
    // Admission reads the graphs from the same paths that `graph` recorded.
    return admit_pipeline_package(*spec, pre, paths_);
  }
  const ComponentPaths& paths() const { return paths_; }

 private:
  TempDir dir_;
  ComponentPaths paths_;
};

// Turns success into "admitted", so each case compares a single string.
std::string message(const ort::OrtResult<void>& r) { return r ? std::string("admitted") : r.error().to_string(); }

// An autoregressive strategy whose decoder is the component named "dec".
constexpr std::string_view kAr = R"("strategy": {"kind": "autoregressive", "decoder": "dec"})";

// The graph of "dec" has only "logits", but as the strategy's decoder it also generates
// "output_ids", so an edge from `dec.output_ids` is admitted.
TEST(Admission, GeneratedOutputsStandInForGraphOutputs) {
  Package p;
  p.graph("dec", {{"input_ids", kI64, {"1", "s"}}}, {{"logits", kF32, {"1", "s", "8"}}});
  p.graph("post", {{"ids", kI64, {"1", "n"}}, {"codes", kI64, {"1", "n"}}}, {{"y", kF32, {"1"}}});
  const std::string edge = R"("dataflow": [{"from": "dec.output_ids", "to": "post.ids"}], )";
  EXPECT_EQ(message(p.admit(edge + std::string(kAr), R"("dec": {"token_input": "input_ids"};)")), "admitted");
  // Only the strategy's decoder produces them.
  EXPECT_EQ(message(p.admit(R"("dataflow": [{"from": "post.output_ids", "to": "post.codes"}], )" + std::string(kAr),
                            R"("dec": {"token_input": "input_ids"};)")),
            "Invalid argument: package admission rejected post.output_ids: dataflow source 'post.output_ids' is not "
            "an ONNX graph output. How to fix: regenerate the native sidecar so post.output_ids names a real "
            "producer output");
}

// The denoiser's "latent" input is int64 while its output is float32. With a `scheduler_config`
// the self-edge skips the dtype check; the bare "}" closes the strategy without one, and then the
// mismatch is rejected.
TEST(Admission, ScheduledDenoiserSelfEdgesSkipTypeChecks) {
  Package p;
  p.graph("unet", {{"latent", kI64, {"1", "4"}}, {"t", kF32, {"1"}}}, {{"latent_out", kF32, {"1", "4"}}});
  const std::string edge = R"("dataflow": [{"from": "unet.latent_out", "to": "unet.latent"}], )";
  // The strategy is left unclosed so that each case can end it with or without a scheduler config.
  const std::string strategy = R"("strategy": {"kind": "iterative", "denoiser": "unet", "num_steps": 2,
                                               "timestep_input": "t")";
  EXPECT_EQ(message(p.admit(edge + strategy + R"(, "scheduler_config": {"kind": "ddim"}})")), "admitted");
  EXPECT_EQ(message(p.admit(edge + strategy + "}")),
            "Invalid argument: package admission rejected unet.latent: dataflow edge 'unet.latent_out -> unet.latent' "
            "has incompatible dtypes: producer is float32, consumer is int64. How to fix: regenerate the native "
            "sidecar or graphs so unet.latent_out and unet.latent use the same dtype");
}

// Both graphs use float16 on the edge; the declared dtype is checked for being a known name and
// for matching those ports.
TEST(Admission, DeclaredEdgeTypesAreReadThroughTheVocabulary) {
  Package p;
  p.graph("enc", {{"x", kF16, {"1"}}}, {{"h", kF16, {"1", "n"}}});
  p.graph("dec", {{"h", kF16, {"1", "n"}}}, {{"y", kF16, {"1"}}});
  const auto admit = [&](std::string_view dtype) {
    return message(p.admit(fmt::format(R"("dataflow": [{{"from": "enc.h", "to": "dec.h", "dtype": "{}"}}],
                                          "strategy": {{"kind": "single_pass", "model": "dec"}})",
                                       dtype)));
  };
  // Surrounding spaces and upper case are accepted for a known float16 name.
  EXPECT_EQ(admit(" FP16 "), "admitted");
  EXPECT_EQ(admit("half"),
            "Invalid argument: package admission rejected dec.h: dataflow edge 'enc.h -> dec.h' declares unsupported "
            "dtype 'half'. How to fix: regenerate the native sidecar with the producer's canonical tensor dtype");
  EXPECT_EQ(admit("float32"),
            "Invalid argument: package admission rejected dec.h: dataflow edge 'enc.h -> dec.h' declares dtype "
            "'float32', but both graphs use float16. How to fix: regenerate the native sidecar so the edge dtype "
            "matches both graph ports");
}

// The graph's mask has shape [1, n, 4]: the middle dimension is dynamic and the last is static.
TEST(Admission, OptionalInputFallbackShapes) {
  Package p;
  p.graph("enc", {{"mask", kF32, {"1", "n", "4"}}}, {{"h", kF32, {"1"}}});
  const std::string strategy = R"("strategy": {"kind": "single_pass", "model": "enc"})";
  const auto with_shape = [&](std::string_view shape) {
    return message(p.admit(strategy, fmt::format(R"("enc": {{"optional_inputs": {{"mask": {{"presence": "m",
        "absent": {{"kind": "zeros", "shape": {}}}}}}}}};)",
                                                  shape)));
  };
  // A symbolic dimension ("tokens") and a fixed 77 are both accepted against the dynamic n; only a
  // different static value or a different rank is rejected.
  EXPECT_EQ(with_shape(R"([1, "tokens", 4])"), "admitted");
  EXPECT_EQ(with_shape("[1, 77, 4]"), "admitted");  // dynamic in the graph
  EXPECT_EQ(with_shape(R"([1, "tokens", 8])"),
            "Invalid argument: package admission rejected enc.mask: optional zero fallback dimension 2 is 8, but the "
            "ONNX graph input requires static dimension 4. How to fix: regenerate the native sidecar so "
            "optional_inputs.mask.absent.shape matches the retained ONNX graph input");
  EXPECT_EQ(with_shape("[1, 4]"),
            "Invalid argument: package admission rejected enc.mask: optional zero fallback rank 2 does not match ONNX "
            "graph input rank 3. How to fix: regenerate the native sidecar so optional_inputs.mask.absent.shape has "
            "3 dimensions");
}

// Both components have a "pixel_values" input, which is what makes the bare name ambiguous.
TEST(Admission, PreprocessingBindings) {
  Package p;
  p.graph("vision", {{"pixel_values", kF32, {"n", "3", "8", "8"}}}, {{"features", kF32, {"1", "4", "16"}}});
  p.graph("vision2", {{"pixel_values", kF32, {"1"}}}, {{"features", kF32, {"1"}}});
  const std::string strategy = R"("strategy": {"kind": "single_pass", "model": "vision"})";
  // Wraps the given output entries in an image preprocessing spec with no transforms.
  const auto outputs = [](std::string_view list) { return fmt::format(R"({{"image": {{"transforms": [],
      "outputs": [{}]}}}})", list); };
  // A bare name shared by two components is ambiguous; an endpoint is exact.
  EXPECT_EQ(message(p.admit(strategy, "", outputs(R"({"name": "pixel_values", "content": "pixels", "dtype": "fp32"})"))),
            "Invalid argument: package admission rejected pixel_values: preprocessing endpoint 'pixel_values' is "
            "ambiguous across 2 ONNX inputs. How to fix: regenerate the native sidecar with an exact component.port "
            "preprocessing output");
  // An endpoint with no such input does not fall back to the bare name; an
  // optional one is skipped, but a resolving optional one is still checked.
  EXPECT_EQ(message(p.admit(strategy, "", outputs(R"({"name": "vision.pixel_values", "content": "p", "dtype": "f32"},
      {"name": "vision2.pixels", "content": "p", "dtype": "f32", "optional": true},
      {"name": "vision2.pixel_values", "content": "p", "dtype": "float16", "optional": true})"))),
            "Invalid argument: package admission rejected vision2.pixel_values: preprocessing.image output "
            "'vision2.pixel_values' declares float16, but vision2.pixel_values expects float32. How to fix: "
            "regenerate the native sidecar so preprocessing output 'vision2.pixel_values' matches "
            "vision2.pixel_values");
  // Once each output names an exact component.port with a dtype that matches, both bindings are
  // admitted.
  EXPECT_EQ(message(p.admit(strategy, "", outputs(R"({"name": "vision.pixel_values", "content": "p", "dtype": "f32"},
      {"name": "vision2.pixel_values", "content": "p", "dtype": "f32"})"))),
            "admitted");
}

// The fourth argument marks "scale" as having an initializer, yet the presence of `"vision": {}`
// still requires preprocessing to bind it.
TEST(Admission, VisionEncoderInputsNeedAnImageSource) {
  Package p;
  p.graph("vision", {{"pixel_values", kF32, {"1"}}, {"scale", kF32, {"1"}}}, {{"features", kF32, {"1"}}}, {"scale"});
  const std::string pipeline = R"("strategy": {"kind": "single_pass", "model": "vision"}, "vision": {})";
  // Even an input with an initializer must be bound when pipeline.vision is present.
  EXPECT_EQ(message(p.admit(pipeline, "", R"({"image": {"transforms": [], "outputs": [
      {"name": "vision.pixel_values", "content": "pixels", "dtype": "float32"}]}})")),
            "Invalid argument: package admission rejected vision.scale: the declared image modality endpoint cannot "
            "be constructed: pipeline.vision is present, but preprocessing.image does not bind this required ONNX "
            "input. How to fix: regenerate the native sidecar with preprocessing.image output 'vision.scale' and a "
            "matching vision expansion program");
}

// The decoder has an initializer for "scale", so that input already has one source before any io
// is declared.
TEST(Admission, InputSources) {
  Package p;
  p.graph("dec", {{"attention_mask", kI64, {"1", "t"}}, {"input_ids", kI64, {"1", "s"}}, {"mask2", kI64, {"1"}},
                  {"scale", kF32, {"1"}}},
          {{"logits", kF32, {"1", "s", "8"}}}, {"scale"});
  p.graph("enc", {{"attention_mask", kI64, {"1", "t"}}}, {{"h", kF32, {"1"}}});
  const std::string io = R"("dec": {"token_input": "input_ids", "attention_mask_input": "attention_mask",
      "optional_inputs": {"mask2": {"presence": "m", "absent": {"kind": "zeros", "shape": [1]}}}};
      "enc": {"attention_mask_input": "attention_mask"};)";
  // The decoder's mask is the runtime's; the encoder's comes with the request.
  EXPECT_EQ(message(p.admit(std::string(kAr), io)), "admitted");
  // Without the optional-input entry the decoder input has no source.
  EXPECT_EQ(message(p.admit(std::string(kAr), R"("dec": {"token_input": "input_ids",
                                                         "attention_mask_input": "attention_mask"};)")),
            "Invalid argument: package admission rejected dec.mask2: required ONNX graph input is unbound: no "
            "external, generated, stateful, default, preprocessing, or dataflow source is declared for this port. How "
            "to fix: regenerate the native sidecar so dec.mask2 is fed by exactly one declared source");
  // An initializer and a KV role are two sources.
  EXPECT_EQ(message(p.admit(std::string(kAr), R"("dec": {"token_input": "input_ids", "attention_mask_input":
      "attention_mask", "kv_inputs": ["scale"], "optional_inputs": {"mask2": {"presence": "m",
      "absent": {"kind": "zeros", "shape": [1]}}}};)")),
            "Invalid argument: package admission rejected dec.scale: required ONNX graph input has multiple binding "
            "sources, so execution would be ambiguous. How to fix: regenerate the native sidecar so dec.scale is fed "
            "by exactly one external, generated, stateful, default, or dataflow source");
  // Two edges into one input are two sources too.
  Package q;
  // A component with no inputs, whose two outputs both feed the same input of "b".
  q.graph("a", {}, {{"x", kF32, {"1"}}, {"y", kF32, {"1"}}});
  q.graph("b", {{"in", kF32, {"1"}}}, {{"z", kF32, {"1"}}});
  EXPECT_EQ(message(q.admit(R"("dataflow": [{"from": "a.x", "to": "b.in"}, {"from": "a.y", "to": "b.in"}],
                               "strategy": {"kind": "single_pass", "model": "b"})")),
            "Invalid argument: package admission rejected b.in: required ONNX graph input has multiple binding sources, "
            "so execution would be ambiguous. How to fix: regenerate the native sidecar so b.in is fed by exactly one "
            "external, generated, stateful, default, or dataflow source");
}

// The "audio" component runs only when the presence key "audio" is given, so its output can be
// missing.
TEST(Admission, PresenceGatedSources) {
  Package p;
  p.graph("audio", {}, {{"feat", kF32, {"1"}}});
  p.graph("mix", {{"feat", kF32, {"1"}}}, {{"y", kF32, {"1"}}});
  const std::string edge = R"("dataflow": [{"from": "audio.feat", "to": "mix.feat"}],
                              "strategy": {"kind": "single_pass", "model": "mix"}, )";
  EXPECT_EQ(message(p.admit(edge + R"("phases": {"audio": {"run_on": "prompt_only", "when_present": "audio"}})")),
            "Invalid argument: package admission rejected mix.feat: dataflow source 'audio.feat' is unavailable when "
            "presence key 'audio' is absent, but required destination 'mix.feat' has no matching fallback or component "
            "gate. How to fix: declare optional_inputs.feat with presence 'audio', gate component 'mix' with the same "
            "key, or provide an always-available source");
  // Gating "mix" on the same key means it never runs without its source, so the edge is admitted.
  EXPECT_EQ(message(p.admit(edge + R"("phases": {"audio": {"run_on": "prompt_only", "when_present": "audio"},
                                                  "mix": {"run_on": "prompt_only", "when_present": "audio"}})")),
            "admitted");
  // Alternatively, a zero fallback for mix.feat under the same presence key also covers the
  // missing source.
  EXPECT_EQ(message(p.admit(edge + R"("phases": {"audio": {"run_on": "prompt_only", "when_present": "audio"}})",
                            R"("mix": {"optional_inputs": {"feat": {"presence": "audio",
                                      "absent": {"kind": "zeros", "shape": [1]}}}};)")),
            "admitted");
}

// The components are "good", "beta" and "zeta", and both "beta" and "zeta" are given files that
// are not valid models. The expected error names "beta"; "zeta", which sorts after it, is not the
// one reported.
TEST(Admission, InspectionComesFirstAndInNameOrder) {
  TempDir dir;
  Package p;
  p.graph("good", {}, {{"y", kF32, {"1"}}});
  ComponentPaths paths = p.paths();
  paths["zeta"] = dir.write("zeta.onnx", "\xff\xff");
  paths["beta"] = dir.write("beta.textproto", "graph {");
  // The dataflow edge uses bare endpoints ("x", "y") rather than component.port, which matters
  // only in the second part.
  auto spec = json::from_text<metadata::PipelineSpec>(R"({"models": {}, "dataflow": [{"from": "x", "to": "y"}],
                                                           "strategy": {"kind": "single_pass"}})");
  ASSERT_TRUE(spec);
  // `operator[]` creates each model entry, so the spec lists exactly the components in `paths`,
  // each with its file name.
  for (const auto& [name, path] : paths) spec->models[name].filename = path.filename().string();
  auto r = admit_pipeline_package(*spec, std::nullopt, paths);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().to_string().starts_with(
      "Invalid argument: package admission rejected component 'beta': the ONNX textproto could not be parsed: "))
      << r.error().to_string();
  // The dataflow edge is broken too, but only once inspection passed.
  paths.erase("zeta");
  paths.erase("beta");
  spec->models.erase("zeta");
  spec->models.erase("beta");
  EXPECT_EQ(admit_pipeline_package(*spec, std::nullopt, paths).error().to_string(),
            "Invalid argument: package admission rejected endpoint 'x': expected component.port. Regenerate the native "
            "sidecar with exact component.port dataflow endpoints");
}

// The strategy nests a composite inside a composite; each walker has to reach stages "a" through
// "e".
TEST(Admission, StrategyWalksReachEveryStage) {
  auto spec = json::from_text<metadata::PipelineStrategy>(R"({"kind": "composite", "stages": [
      {"name": "a", "strategy": {"kind": "autoregressive", "decoder": "dec"}},
      {"name": "b", "strategy": {"kind": "composite", "stages": [
          {"name": "c", "strategy": {"kind": "nested_autoregressive", "outer": "talk", "inner": "code",
                                     "pre_embedder": {"component": "pre", "frame_codes_input": "codes",
                                                      "text_embed_input": "text"},
                                     "prefill_embedder": {"component": "fill", "prompt_input": "ids",
                                                          "prefill_output": "p", "trailing_output": "t"}}},
          {"name": "d", "strategy": {"kind": "diffusion-steps", "denoiser": "unet", "timestep_input": "t",
                                     "scheduler_config": {"kind": "ddim"}}},
          {"name": "e", "strategy": {"kind": "iterative", "denoiser": "plain"}}]}}]})");
  ASSERT_TRUE(spec) << spec.error().to_string();
  GeneratedOutputPorts outputs;
  NameSet decoders, inputs, denoisers;
  generated_output_ports(*spec, outputs);
  autoregressive_decoders(*spec, decoders);
  generated_input_endpoints(*spec, inputs);
  scheduled_denoisers(*spec, denoisers);
  // Only "dec" and the outer "talk" add generated outputs; the inner "code" and the other stages
  // add none.
  ASSERT_EQ(outputs.size(), 2u);
  EXPECT_EQ(outputs.at({"dec", "output_ids"}),
            (PortSignature{{PortDim::fixed(1), PortDim::dynamic()}, onnx_ir::DType::Int64}));
  // The outer decoder of the nested strategy generates codes of rank 3, unlike the rank-2
  // `output_ids` of a plain decoder.
  EXPECT_EQ(outputs.at({"talk", "output_codes"}).dims.size(), 3u);
  // Both the outer and the inner component of the nested strategy count as autoregressive
  // decoders, along with "dec".
  EXPECT_EQ(decoders, (NameSet{"code", "dec", "talk"}));
  // Each input comes from a stage's declared input ports: the pre-embedder, the prefill embedder
  // and the denoiser's timestep.
  EXPECT_EQ(inputs, (NameSet{"fill.ids", "pre.codes", "pre.text", "unet.t"}));
  // Only "unet" counts, because it has a `scheduler_config`; the iterative "plain" stage has none.
  EXPECT_EQ(denoisers, (NameSet{"unet"}));
}

}  // namespace
}  // namespace sabrel::pipeline
