// The pipeline description of a vision-language package without inference
// metadata, read off its graphs: the generated package described by
// genai_config.json against the same package described by its metadata file,
// and one case per refusal of the loader.
#include "sabrel-genai-config/compat_pipeline.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "inference-metadata/loader.h"
#include "inference-metadata/tests/temp_dir.h"
#include "sabrel-genai-config/multimodal.h"
#include "sabrel-genai-config/tests/json_edit.h"

namespace sabrel::genai {
namespace {

namespace fs = std::filesystem;
using namespace sabrel::metadata;
using sabrel::testing::TempDir;

// Two fixture directories hold the same vision-language package: kNative is described by its
// inference_metadata.yaml, and kGenAi by genai_config.json with its graphs, config.json and
// processor config. The first test requires both descriptions to come out equal.
const fs::path kFixtures = SABREL_FIXTURE_DIR;
const fs::path kNative = kFixtures / "pipeline_vlm_grid";
const fs::path kGenAi = kFixtures / "pipeline_vlm_grid_genai";

// Reads the whole file in binary mode, so graph bytes copied through it reach the package
// unchanged.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Each tuple binds a graph file and its label to a reference into `ports`, so the loop fills the
// three components in place. A graph that fails to read is reported without stopping the test and
// leaves its component default-constructed, which later shows up as a field difference.
MultimodalGraphPorts package_ports(const fs::path& dir) {
  MultimodalGraphPorts ports;
  const std::tuple<std::string_view, std::string_view, ComponentGraphPorts&> components[] = {
      {"vision.onnx", "vision", ports.vision},
      {"embedder.onnx", "embedding", ports.embedding},
      {"decoder.onnx", "decoder", ports.decoder}};
  for (const auto& [file, label, out] : components) {
    auto read = read_component_graph_ports(dir / file, label);
    EXPECT_TRUE(read) << read.error().to_string();
    if (read) out = std::move(*read);
  }
  return ports;
}

// Compares member by member before comparing the whole, so a failure names the member that
// differs. `synthesized` holds an expected of an optional, and the second assertion requires that
// genai_config.json was found at all.
TEST(CompatibilityPipeline, GenAiPackageComesToItsMetadataFileFieldByField) {
  auto native = load_inference_metadata(kNative / "inference_metadata.yaml");
  ASSERT_TRUE(native) << native.error().to_string();
  auto synthesized = synthesize_multimodal_metadata_from_dir(kGenAi, package_ports(kGenAi));
  ASSERT_TRUE(synthesized) << synthesized.error().to_string();
  ASSERT_TRUE(*synthesized);
  const InferenceMetadata& s = **synthesized;
  const InferenceMetadata& n = *native;

  EXPECT_EQ(s.schema_version, n.schema_version);
  EXPECT_EQ(s.required_capabilities, n.required_capabilities);
  EXPECT_EQ(s.model, n.model);
  EXPECT_EQ(s.generation, n.generation);
  EXPECT_EQ(s.tokens, n.tokens);
  EXPECT_EQ(s.kv_cache, n.kv_cache);
  ASSERT_TRUE(s.preprocessing && n.preprocessing && s.preprocessing->image && n.preprocessing->image);
  const auto& st = s.preprocessing->image->transforms;
  const auto& nt = n.preprocessing->image->transforms;
  ASSERT_EQ(st.size(), nt.size());
  // Transforms are compared one at a time, so a mismatch reports its index and operation name.
  for (size_t i = 0; i < st.size(); ++i) EXPECT_EQ(st[i], nt[i]) << "transform " << i << " (" << st[i].op << ")";
  EXPECT_EQ(s.preprocessing->image->outputs, n.preprocessing->image->outputs);
  ASSERT_TRUE(s.pipeline && n.pipeline);
  const PipelineSpec& sp = *s.pipeline;
  const PipelineSpec& np = *n.pipeline;
  EXPECT_EQ(sp.models.size(), np.models.size());
  // The sizes are checked first, then every native component is looked up by name, so a missing
  // component is reported apart from a differing one.
  for (const auto& [name, component] : np.models) {
    ASSERT_TRUE(sp.models.contains(name)) << name;
    EXPECT_EQ(sp.models.at(name), component) << name;
  }
  EXPECT_EQ(sp.dataflow, np.dataflow);
  EXPECT_EQ(sp.strategy, np.strategy);
  EXPECT_EQ(sp.phases, np.phases);
  EXPECT_EQ(sp.vision, np.vision);
  EXPECT_EQ(sp.positions, np.positions);
  // And nothing else differs.
  EXPECT_TRUE(s == n);

  // The loader hands out the same pipeline and program, validated.
  auto loaded = load_compatibility_pipeline_metadata(kGenAi);
  ASSERT_TRUE(loaded) << loaded.error().to_string();
  EXPECT_TRUE(loaded->pipeline == np);
  EXPECT_TRUE(loaded->preprocessing == n.preprocessing);
  // No metadata file was read, so the loaded result carries no metadata path.
  EXPECT_FALSE(loaded->metadata_path);
}

TEST(CompatibilityPipeline, PortsComeFromTheLoadedGraph) {
  auto vision = read_component_graph_ports(kGenAi / "vision.onnx", "vision");
  ASSERT_TRUE(vision) << vision.error().to_string();
  // The first dimension of each input is dynamic (nullopt) and the second is fixed, with the
  // element types read from the graph itself.
  EXPECT_EQ(vision->inputs, (std::vector<GraphPort>{{"pixel_values", "float32", {std::nullopt, 24}},
                                                    {"image_grid_thw", "int64", {std::nullopt, 3}}}));
  ASSERT_EQ(vision->outputs.size(), 1u);
  EXPECT_EQ(vision->outputs[0].name, "image_features");
  EXPECT_EQ(vision->outputs[0].dtype, "float32");

  // External weights resolve next to the graph file, not in the working directory.
  auto external = read_component_graph_ports(kFixtures / "onnx_loader" / "loader_external.onnx", "decoder");
  EXPECT_TRUE(external) << external.error().to_string();
}

// A copy of the genai package in which `file` holds `content`.
class BrokenPackage : public ::testing::Test {
 protected:
  void SetUp() override {
    // Copies every entry of the pristine genai fixture into the temporary directory, so each case
    // edits a private copy and the fixture stays unchanged.
    for (const auto& entry : fs::directory_iterator(kGenAi)) fs::copy_file(entry.path(), dir_.path() / entry.path().filename());
  }

  void write(std::string_view file, std::string_view content) { dir_.write(file, content); }
  // genai_config.json with one member changed.
  void edit(std::string_view path, std::optional<std::string_view> value) {
    // Always starts from the fixture's genai_config.json, not from the copy, so one edit never
    // builds on another. A value of nullopt drops the member, as the "no embedding section" case
    // shows, and a given value is JSON text.
    write("genai_config.json", testing::edited_json(read_text(kGenAi / "genai_config.json"), path, value));
  }

  // The loader's error text with the directory written as {dir}, or "ok".
  std::string outcome() {
    auto r = load_compatibility_pipeline_metadata(dir_.path());
    if (r) return "ok";
    std::string text = r.error().to_string();
    const std::string& root = dir_.path().native();
    // Replaces every occurrence of the temporary path, searching from the start each time. The
    // inserted {dir} never contains the path, so the loop ends.
    for (size_t at; (at = text.find(root)) != std::string::npos;) text.replace(at, root.size(), "{dir}");
    return text;
  }

  TempDir dir_;
};

// The loader's refusal of a description that misses `what`; a refusal of the
// synthesis itself, after the description was read, names no directory and
// gives its own reasons.
enum class Refused { ByLoader, BySynthesis };
// Builds the full expected text. A loader refusal names the directory as {dir} and says that
// nothing is guessed from model.type or a name. A synthesis refusal leaves out the directory and
// gives the longer reason that lists the behaviours which must be declared.
std::string missing(std::string_view what, Refused by = Refused::ByLoader) {
  const bool loader = by == Refused::ByLoader;
  return std::string("Invalid argument: cannot synthesize compatibility pipeline metadata") +
         (loader ? " for {dir}" : "") + ": missing required semantics: " + std::string(what) +
         (loader ? ". Why: compatibility loading uses only explicit genai_config.json, config.json, processor-config, "
                   "and ONNX graph facts; it never guesses from model.type or a model name. How to fix: regenerate "
                   "the package with native inference_metadata.json (preferred), or export a complete compatibility "
                   "package that declares the missing facts"
                 : ". Why: compatibility loading is allowed only when genai_config.json, config.json, processor "
                   "config, and ONNX graph interfaces explicitly describe every pipeline, preprocessing, position, "
                   "KV-cache, and fixed-state behavior; the loader never guesses from model.type or a model name. How "
                   "to fix: regenerate the package with native inference_metadata.json (preferred), or export a "
                   "complete compatibility package that declares the missing facts");
}

TEST_F(BrokenPackage, EveryRefusalOfTheLoader) {
  struct Case {
    std::string_view what;
    std::function<void()> setup;
    std::string text;
  };
  // Returns a setup that applies one edit. The path and value are captured by value as views of
  // string literals, which outlive the cases array.
  const auto edited = [this](std::string_view path, std::optional<std::string_view> value) {
    return [this, path, value] { edit(path, value); };
  };
  // Read once from the negative fixtures before the loop, so the replacing setup writes the bytes
  // of a graph whose input has no name.
  const std::string unnamed = read_text(kFixtures / "pipeline_negative" / "input_unnamed" / "encoder.onnx");
  const Case cases[] = {
      {"no description at all", [this] { fs::remove(dir_ / "genai_config.json"); },
       "IO error: pipeline metadata not found in {dir}; expected inference_metadata.{yaml,yml,json} or a complete "
       "genai_config.json compatibility package"},
      {"genai_config.json not JSON", [this] { write("genai_config.json", "{"); },
       "Invalid argument: failed to parse genai_config.json: EOF while parsing an object at line 1 column 1"},
      // No graph is opened: the graphs are gone as well.
      {"only a decoder section",
       [this] {
         write("genai_config.json", R"({"model": {"decoder": {"filename": "decoder.onnx"}}})");
         for (const char* graph : {"vision.onnx", "embedder.onnx", "decoder.onnx"}) fs::remove(dir_ / graph);
       },
       missing("model.vision in genai_config.json")},
      {"no embedding section", edited("model.embedding", std::nullopt), missing("model.embedding in genai_config.json")},
      {"blank vision file", edited("model.vision.filename", R"("  ")"), missing("model.vision.filename")},
      {"no embedding file", edited("model.embedding.filename", std::nullopt), missing("model.embedding.filename")},
      {"no decoder file", edited("model.decoder.filename", std::nullopt), missing("model.decoder.filename")},
      {"vision file named with a leading blank", edited("model.vision.filename", R"(" vision.onnx")"),
       "IO error: model.vision.filename file not found: {dir}/ vision.onnx"},
      {"embedding file above the package", edited("model.embedding.filename", R"("../embedder.onnx")"),
       "Invalid argument: model.embedding.filename path must be relative to the model directory without '..': "
       "../embedder.onnx"},
      {"absolute decoder file", edited("model.decoder.filename", R"("/decoder.onnx")"),
       "Invalid argument: model.decoder.filename path must be relative to the model directory without '..': "
       "/decoder.onnx"},
      {"vision graph in text form",
       [this] {
         // The graph file exists under the new name, so the refusal comes from parsing its text as
         // ONNX protobuf. The parser's detail after the final ": " is not pinned; see the prefix
         // check below.
         write("vision.onnx.textproto", "ir_version: 8\n");
         edit("model.vision.filename", R"("vision.onnx.textproto")");
       },
       "Invalid argument: failed to inspect vision ONNX graph at {dir}/vision.onnx.textproto while synthesizing "
       "compatibility pipeline metadata: failed to parse ONNX protobuf: "},
      {"unnamed vision input",
       [this, &unnamed] {
         fs::remove(dir_ / "vision.onnx");
         write("vision.onnx", unnamed);
       },
       "Invalid argument: vision ONNX graph has an unnamed input; compatibility loading requires explicit graph-port "
       "names"},
      {"an encoder beside vision and embedding", edited("model.encoder", R"({"filename": "decoder.onnx"})"),
       missing("a multimodal genai_config.json with vision, embedding, and decoder components")},
      {"the synthesis refuses", [this] { fs::remove(dir_ / "config.json"); },
       missing("config.json at {dir}/config.json could not be read: No such file or directory (os error 2)",
               Refused::BySynthesis)},
      // A pipe under the name once blocked the load for good, a device (here
      // reached by a link out of the package) streamed into memory without end.
      {"config.json a pipe",
       [this] {
         fs::remove(dir_ / "config.json");
         // A FIFO under the name must be refused as not a regular file rather than opened. An
         // ASSERT inside the lambda returns only from the lambda, so a failing mkfifo marks the
         // test failed but still lets the case run.
         ASSERT_EQ(::mkfifo((dir_ / "config.json").c_str(), 0600), 0);
       },
       missing("config.json at {dir}/config.json could not be read: not a regular file", Refused::BySynthesis)},
      {"processor config linked to an endless device",
       [this] {
         fs::remove(dir_ / "processor_config.json");
         // The link leads out of the package to a character device. The expected text reports it
         // as not a regular file, so its endless contents are never read.
         fs::create_symlink("/dev/zero", dir_ / "processor_config.json");
       },
       missing("processor config declared by model.vision.config_filename at {dir}/processor_config.json could not "
               "be read: not a regular file",
               Refused::BySynthesis)},
  };
  for (const Case& c : cases) {
    // Empties the directory without removing it, so the TempDir keeps its path, then recopies the
    // fixture so that each case starts from the full package.
    for (const auto& entry : fs::directory_iterator(dir_.path())) fs::remove_all(entry.path());
    SetUp();
    c.setup();
    const std::string text = outcome();
    // An expected text that ends in ": " is a prefix: it stops where a message from the ONNX
    // parser would begin.
    if (c.text.ends_with(": ")) {
      EXPECT_TRUE(text.starts_with(c.text)) << c.what << ": " << text;
    } else {
      EXPECT_EQ(text, c.text) << c.what;
    }
  }
  // A directory that does not exist yields a structured IO error of kind NotFound, checked by kind
  // rather than by text.
  auto not_found = load_compatibility_pipeline_metadata(dir_.path() / "nowhere");
  ASSERT_FALSE(not_found);
  ASSERT_TRUE(not_found.error().io_error());
  EXPECT_EQ(not_found.error().io_error()->kind(), ort::IoError::Kind::NotFound);
}

}  // namespace
}  // namespace sabrel::genai
