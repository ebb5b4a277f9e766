// Metadata of a vision-language package synthesized from genai_config.json,
// config.json, the processor configuration and the graphs' ports (given here
// as values): the pipeline it writes, the choices that depend on the
// package, and one case per refusal in the order the checks run.
#include "sabrel-genai-config/multimodal.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "inference-metadata/tests/temp_dir.h"
#include "sabrel-genai-config/tests/json_edit.h"

namespace sabrel::genai {
namespace {

using namespace sabrel::metadata;
using sabrel::testing::TempDir;
using Dims = std::vector<std::optional<uint64_t>>;

// A vision-language configuration that synthesizes without refusal. With num_hidden_layers 2, the
// %d patterns expand to layers 0 and 1, matching the KV ports of ports().
// past_present_share_buffer false selects the append update. Refusal cases edit one path of this
// text through config_with.
constexpr std::string_view kConfig = R"({
  "model": {
    "type": "any", "context_length": 4096, "vocab_size": 1000, "eos_token_id": [7, 8], "image_token_id": 151655,
    "decoder": {
      "filename": "decoder.onnx", "head_size": 8, "num_attention_heads": 4, "num_key_value_heads": 2,
      "num_hidden_layers": 2,
      "inputs": {"inputs_embeds": "inputs_embeds", "attention_mask": "attention_mask", "position_ids": "position_ids",
                 "past_key_names": "past_key_values.%d.key", "past_value_names": "past_key_values.%d.value"},
      "outputs": {"logits": "logits", "present_key_names": "present.%d.key", "present_value_names": "present.%d.value"}
    },
    "embedding": {"filename": "embedding.onnx", "inputs": {"input_ids": "input_ids", "image_features": "image_features"},
                  "outputs": {"inputs_embeds": "inputs_embeds"}},
    "vision": {"filename": "vision.onnx", "config_filename": "processor_config.json", "spatial_merge_size": 2,
               "patch_size": 14, "inputs": {"pixel_values": "pixel_values", "image_grid_thw": "image_grid_thw"},
               "outputs": {"image_features": "image_features"}}
  },
  "search": {"past_present_share_buffer": false}
})";

// The processor configuration SetUp writes under the name that model.vision.config_filename gives.
// Its six operations come out as the five image ops that WritesTheThreeComponentPipeline expects.
constexpr std::string_view kProcessor = R"({"processor": {"transforms": [
  {"operation": {"type": "DecodeImage"}},
  {"operation": {"type": "ConvertRGB"}},
  {"operation": {"type": "Resize", "attrs": {"width": 336, "height": 336, "smart_resize": 0}}},
  {"operation": {"type": "Rescale", "attrs": {"rescale_factor": 0.00392156862745098}}},
  {"operation": {"type": "Normalize", "attrs": {"mean": [0.5, 0.5, 0.5], "std": [0.5, 0.5, 0.5]}}},
  {"operation": {"type": "PatchImage", "attrs": {"patch_size": 14, "temporal_patch_size": 2, "merge_size": 2}}}
]}})";

// Written as config.json. The three mrope_section entries become the position sections, and their
// count must equal the rank of the decoder's position input, which ports() declares as 3.
constexpr std::string_view kCompat = R"({"model_type": "x", "text_config": {"hidden_size": 16,
    "rope_parameters": {"rope_type": "default", "mrope_section": [16, 24, 24]}}})";

// Ports that agree with kConfig. Every declared name exists, both ends of each dataflow edge are
// float16, and position_ids has rank 3; unknown sizes are nullopt.
MultimodalGraphPorts ports() {
  const Dims kv = {std::nullopt, 2, std::nullopt, 8};
  const Dims seq = {std::nullopt, std::nullopt};
  MultimodalGraphPorts p;
  p.vision.inputs = {{"pixel_values", "float16", {std::nullopt, 1176}}, {"image_grid_thw", "int64", {std::nullopt, 3}}};
  p.vision.outputs = {{"image_features", "float16", {std::nullopt, 16}}};
  p.embedding.inputs = {{"input_ids", "int64", seq}, {"image_features", "float16", {std::nullopt, 16}}};
  p.embedding.outputs = {{"inputs_embeds", "float16", {std::nullopt, std::nullopt, 16}}};
  p.decoder.inputs = {{"inputs_embeds", "float16", {std::nullopt, std::nullopt, 16}},
                      {"attention_mask", "int64", seq},
                      {"position_ids", "int64", {3, std::nullopt, std::nullopt}}};
  p.decoder.outputs = {{"logits", "float32", {std::nullopt, std::nullopt, 1000}}};
  // KV ports are added per layer, key then value, which is the order the synthesized kv_inputs and
  // kv_outputs lists keep.
  for (int layer = 0; layer < 2; ++layer) {
    for (std::string_view half : {"key", "value"}) {
      p.decoder.inputs.push_back({fmt::format("past_key_values.{}.{}", layer, half), "float16", kv});
      p.decoder.outputs.push_back({fmt::format("present.{}.{}", layer, half), "float16", kv});
    }
  }
  return p;
}

// The configuration with `path` set to the JSON text `value`, or removed.
GenAiConfig config_with(std::string_view path, std::optional<std::string_view> value) {
  // edited_json sets or removes the dotted path in kConfig. The tests pass an empty path with
  // nullopt to get the configuration as written.
  const std::string text = testing::edited_json(kConfig, path, value);
  auto config = GenAiConfig::from_json(text);
  // A configuration that fails to parse is a test failure. A default GenAiConfig is returned so
  // the caller can still run.
  EXPECT_TRUE(config) << path << ": " << config.error().to_string();
  return config ? std::move(*config) : GenAiConfig{};
}

class Multimodal : public ::testing::Test {
 protected:
  // Writes both companion files into the package directory. Cases that overwrite or remove one
  // rely on SetUp being called again to restore them.
  void SetUp() override {
    dir_.write("config.json", kCompat);
    dir_.write("processor_config.json", kProcessor);
  }

  std::expected<InferenceMetadata, GenAiConfigError> synthesize(const GenAiConfig& config,
                                                                 const MultimodalGraphPorts& p = ports()) {
    return synthesize_multimodal_metadata(config, dir_.path(), p);
  }

  // The refusal's text with the directory written as {dir}, or "ok".
  std::string refusal(const GenAiConfig& config, const MultimodalGraphPorts& p = ports()) {
    // Parse errors are shown in full and every other refusal by its detail alone, which leaves out
    // the fixed explanation that RefusalsCarryTheFixedExplanation checks.
    auto r = synthesize(config, p);
    if (r) return "ok";
    std::string text = r.error().kind == GenAiConfigError::Kind::Parse ? r.error().to_string() : r.error().detail;
    const std::string& root = dir_.path().native();
    // Each occurrence of the temporary directory is replaced, so the expected texts can be fixed
    // strings.
    for (size_t at; (at = text.find(root)) != std::string::npos;) text.replace(at, root.size(), "{dir}");
    return text;
  }

  // Created per test, so each test has its own package directory.
  TempDir dir_;
};

TEST_F(Multimodal, WritesTheThreeComponentPipeline) {
  auto m = synthesize(config_with("", std::nullopt));
  ASSERT_TRUE(m) << m.error().to_string();
  EXPECT_EQ(m->schema_version, "v1");
  // There are four capabilities and no loop_carried_state, which only fixed-state decoder ports
  // add. kv_cache is absent because the buffer is not shared.
  EXPECT_EQ(m->required_capabilities, (std::vector<std::string>{"image_preprocessing_program", "position_program",
                                                                 "packed_image_outputs", "multi_axis_positions"}));
  ASSERT_TRUE(m->model && m->model->attention);
  EXPECT_EQ(m->model->attention->type, "group_query_attention");
  EXPECT_EQ(m->model->max_sequence_length, 4096u);
  EXPECT_EQ(m->model->vocab_size, 1000u);
  EXPECT_FALSE(m->kv_cache);
  ASSERT_TRUE(m->tokens);
  EXPECT_EQ(m->tokens->eos_token_id, (std::vector<int64_t>{7, 8}));
  EXPECT_EQ(m->tokens->image_token_id, 151655);

  ASSERT_TRUE(m->pipeline);
  const PipelineSpec& p = *m->pipeline;
  std::vector<std::string> names;
  // The components come out sorted by name, each with its filename from kConfig and its role as
  // type.
  for (const auto& [name, spec] : p.models) names.push_back(name + ":" + spec.filename + ":" + spec.type);
  EXPECT_EQ(names, (std::vector<std::string>{"decoder:decoder.onnx:decoder", "embedding:embedding.onnx:embedding",
                                              "vision_encoder:vision.onnx:vision_encoder"}));
  // Only the embedding and decoder carry io. The decoder takes embeddings, not tokens, because
  // kConfig declares no decoder input_ids.
  EXPECT_FALSE(p.models.at("vision_encoder").io);
  EXPECT_EQ(p.models.at("embedding").io->token_input, "input_ids");
  const ModelIoSpec& io = *p.models.at("decoder").io;
  EXPECT_FALSE(io.token_input);
  EXPECT_EQ(io.inputs_embeds_input, "inputs_embeds");
  EXPECT_EQ(io.attention_mask_input, "attention_mask");
  EXPECT_EQ(io.position_ids_input, "position_ids");
  EXPECT_EQ(io.logits_output, "logits");
  EXPECT_EQ(io.kv_inputs, (std::vector<std::string>{"past_key_values.0.key", "past_key_values.0.value",
                                                     "past_key_values.1.key", "past_key_values.1.value"}));
  EXPECT_EQ(io.kv_outputs,
            (std::vector<std::string>{"present.0.key", "present.0.value", "present.1.key", "present.1.value"}));
  EXPECT_EQ(io.kv_update, "append");
  EXPECT_FALSE(io.state_pairs);

  // Each dataflow edge takes the float16 type that both of its ends have in ports().
  ASSERT_EQ(p.dataflow.size(), 2u);
  EXPECT_EQ(p.dataflow[0], (DataflowEdge{"vision_encoder.image_features", "embedding.image_features", "float16", {}}));
  EXPECT_EQ(p.dataflow[1], (DataflowEdge{"embedding.inputs_embeds", "decoder.inputs_embeds", "float16", {}}));
  EXPECT_EQ(p.strategy.kind.kind, StrategyKind::Kind::Composite);
  ASSERT_EQ(p.strategy.stages.size(), 3u);
  // Vision runs only on the prompt, while embedding and decoding run every step. The phases map
  // repeats the same choice per component.
  const std::pair<std::string_view, RunOn::Kind> stages[] = {{"encode_vision", RunOn::Kind::PromptOnly},
                                                             {"embed_tokens", RunOn::Kind::EveryStep},
                                                             {"decode", RunOn::Kind::EveryStep}};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(p.strategy.stages[i].name, stages[i].first);
    ASSERT_TRUE(p.strategy.stages[i].run_on);
    EXPECT_EQ(p.strategy.stages[i].run_on->kind, stages[i].second);
  }
  EXPECT_EQ(p.strategy.stages[0].strategy->model, "vision_encoder");
  EXPECT_EQ(p.strategy.stages[1].strategy->model, "embedding");
  EXPECT_EQ(p.strategy.stages[2].strategy->kind.kind, StrategyKind::Kind::Autoregressive);
  EXPECT_EQ(p.strategy.stages[2].strategy->decoder, "decoder");
  EXPECT_EQ(p.phases.at("vision_encoder").run_on.kind, RunOn::Kind::PromptOnly);
  EXPECT_EQ(p.phases.at("embedding").run_on.kind, RunOn::Kind::EveryStep);
  EXPECT_EQ(p.phases.at("decoder").run_on.kind, RunOn::Kind::EveryStep);
  ASSERT_TRUE(p.vision);
  // The single image_token_id of kConfig fills both the placeholder and the image token.
  EXPECT_EQ(p.vision->image_placeholder_token_id, 151655);
  EXPECT_EQ(p.vision->image_token_id, 151655);
  EXPECT_EQ(p.vision->token_count_source, "from_grid");
  EXPECT_EQ(p.vision->placeholder_per_image, true);
  ASSERT_TRUE(p.positions);
  // The positions come from config.json's mrope_section and the rank-3 position_ids port, with
  // image_grid_thw as the processor summary.
  EXPECT_EQ(p.positions->input, "position_ids");
  EXPECT_EQ(p.positions->rank, 3u);
  EXPECT_EQ(p.positions->axes, (std::vector<std::string>{"temporal", "height", "width"}));
  EXPECT_EQ(p.positions->sections, (std::vector<uint64_t>{16, 24, 24}));
  EXPECT_EQ(p.positions->dtype, "int64");
  EXPECT_EQ(p.positions->continuation, "from_grid");
  EXPECT_EQ(p.positions->processor_summaries, std::vector<std::string>{"image_grid_thw"});
  // The synthesized pipeline must pass its own validation.
  EXPECT_TRUE(p.validate());

  ASSERT_TRUE(m->preprocessing && m->preprocessing->image);
  const ImagePreprocessingProgram& image = *m->preprocessing->image;
  std::vector<std::string> ops;
  for (const ImageTransform& t : image.transforms) ops.push_back(t.op);
  // The pixel output is float16 like the graph's pixel_values port, and the grid output is int64
  // grid dimensions.
  EXPECT_EQ(ops, (std::vector<std::string>{"decode_rgb", "resize", "rescale", "normalize", "patchify"}));
  ASSERT_EQ(image.outputs.size(), 2u);
  EXPECT_EQ(image.outputs[0].name, "pixel_values");
  EXPECT_EQ(image.outputs[0].dtype, "float16");
  EXPECT_EQ(image.outputs[1].content, "grid_dimensions");
  EXPECT_EQ(image.outputs[1].dtype, "int64");
}

TEST_F(Multimodal, ChoicesThatFollowThePackage) {
  // A shared buffer of a float cache type writes kv_cache with the type as the graph names it.
  MultimodalGraphPorts named = ports();
  // Every decoder port whose name contains key or value, which covers all KV ports, is retyped
  // with the graph's spelling Float16.
  for (auto* list : {&named.decoder.inputs, &named.decoder.outputs})
    for (GraphPort& port : *list)
      if (port.name.find("key") != std::string::npos || port.name.find("value") != std::string::npos)
        port.dtype = "Float16";
  auto shared = synthesize(config_with("search.past_present_share_buffer", "true"), named);
  ASSERT_TRUE(shared) << shared.error().to_string();
  EXPECT_EQ(shared->pipeline->models.at("decoder").io->kv_update, "shared_buffer");
  ASSERT_TRUE(shared->kv_cache);
  // native_dtype keeps that spelling exactly as the graph wrote it.
  EXPECT_EQ(shared->kv_cache->native_dtype, "Float16");
  // ... but not for int8.
  for (auto* list : {&named.decoder.inputs, &named.decoder.outputs})
    for (GraphPort& port : *list)
      if (port.dtype == "Float16") port.dtype = "int8";
  auto int8 = synthesize(config_with("search.past_present_share_buffer", "true"), named);
  ASSERT_TRUE(int8) << int8.error().to_string();
  EXPECT_EQ(int8->pipeline->models.at("decoder").io->kv_update, "shared_buffer");
  EXPECT_FALSE(int8->kv_cache);

  // Fixed-state ports pair into state pairs and the loop-carried capability.
  MultimodalGraphPorts state = ports();
  // A pair of fixed-size ports outside the layer patterns becomes one state pair, and
  // loop_carried_state is appended as the last capability.
  state.decoder.inputs.push_back({"past_key_values.conv.0", "float16", {1, 8}});
  state.decoder.outputs.push_back({"present.conv.0", "float16", {1, 8}});
  auto carried = synthesize(config_with("", std::nullopt), state);
  ASSERT_TRUE(carried) << carried.error().to_string();
  EXPECT_EQ(carried->required_capabilities.back(), "loop_carried_state");
  const auto& pairs = carried->pipeline->models.at("decoder").io->state_pairs;
  ASSERT_TRUE(pairs && pairs->size() == 1u);
  EXPECT_EQ((*pairs)[0].input, "past_key_values.conv.0");
  EXPECT_EQ((*pairs)[0].output, "present.conv.0");

  // The length falls back to search.max_length; without either there is none.
  GenAiConfig lengths = config_with("model.context_length", std::nullopt);
  // With context_length removed and no search.max_length, the length is absent. Setting max_length
  // on the parsed configuration supplies it.
  EXPECT_FALSE(synthesize(lengths)->model->max_sequence_length);
  lengths.search.max_length = 2048;
  EXPECT_EQ(synthesize(lengths)->model->max_sequence_length, 2048u);

  // A negative image token is copied as it stands.
  auto negative = synthesize(config_with("model.image_token_id", "-5"));
  // The value is copied without a sign check into both vision token fields.
  ASSERT_TRUE(negative);
  EXPECT_EQ(negative->pipeline->vision->image_placeholder_token_id, -5);
  EXPECT_EQ(negative->pipeline->vision->image_token_id, -5);

  // A declared decoder token input that the graph has becomes token_input.
  MultimodalGraphPorts with_ids = ports();
  // The graph gains an input_ids port and the configuration declares it, so the decoder io names
  // it as token_input. A declared name absent from the graph is refused instead.
  with_ids.decoder.inputs.push_back({"input_ids", "int64", {std::nullopt, std::nullopt}});
  auto ids = synthesize(config_with("model.decoder.inputs.input_ids", R"("input_ids")"), with_ids);
  ASSERT_TRUE(ids) << ids.error().to_string();
  EXPECT_EQ(ids->pipeline->models.at("decoder").io->token_input, "input_ids");
}

TEST_F(Multimodal, FromTheDirectoryOnlyMultimodalPackagesAreSynthesized) {
  // Writes genai_config.json, then reports the refusal detail, "metadata", or "none" when the
  // package is not taken as multimodal.
  const auto outcome = [&](std::string_view file_text) -> std::string {
    dir_.write("genai_config.json", file_text);
    auto r = synthesize_multimodal_metadata_from_dir(dir_.path(), ports());
    if (!r) return r.error().detail;
    return *r ? "metadata" : "none";
  };
  // Before genai_config.json exists there is no result and no error.
  EXPECT_EQ(synthesize_multimodal_metadata_from_dir(dir_.path(), ports()).value(), std::nullopt);
  EXPECT_EQ(outcome(kConfig), "metadata");
  const auto edited = [](std::string_view path, std::optional<std::string_view> value) {
    return testing::edited_json(kConfig, path, value);
  };
  // An added encoder component, or a decoder alone, gives none. A decoder beside another component
  // such as speech is refused for lacking model.vision, and a vision package without embedding is
  // refused for lacking model.embedding.
  EXPECT_EQ(outcome(edited("model.encoder", R"({"filename": "encoder.onnx"})")), "none");
  EXPECT_EQ(outcome(R"({"model": {"decoder": {"filename": "decoder.onnx"}}})"), "none");
  EXPECT_EQ(outcome(R"({"model": {"decoder": {}, "speech": {"filename": "s.onnx"}}})"), "model.vision");
  EXPECT_EQ(outcome(edited("model.embedding", std::nullopt)), "model.embedding");
  // Text that is not JSON is a Parse error, while a folder named genai_config.json is treated like
  // a missing file.
  dir_.write("genai_config.json", "{");
  EXPECT_EQ(synthesize_multimodal_metadata_from_dir(dir_.path(), ports()).error().kind, GenAiConfigError::Kind::Parse);

  TempDir other;
  other.mkdir("genai_config.json");
  EXPECT_EQ(synthesize_multimodal_metadata_from_dir(other.path(), ports()).value(), std::nullopt);
}

// The cases follow the order the checks run in. Each breaks one thing in a package that otherwise
// passes, so its text names the first check that fails.
TEST_F(Multimodal, EveryRefusalInTheOrderOfTheChecks) {
  struct Case {
    std::string_view what;
    std::function<std::string()> run;
    std::string text;
  };
  // Builds a case from one edit of kConfig with the default ports. The path and value view string
  // literals, which outlive the lambdas.
  const auto with = [&](std::string_view path, std::optional<std::string_view> value) {
    return [this, path, value] { return refusal(config_with(path, value)); };
  };
  // Builds a case that edits the default ports, optionally with one configuration edit as well.
  const auto ported = [&](std::function<void(MultimodalGraphPorts&)> edit, std::string_view path = {},
                          std::optional<std::string_view> value = std::nullopt) {
    return [this, edit, path, value] {
      MultimodalGraphPorts p = ports();
      edit(p);
      return refusal(config_with(path, value), p);
    };
  };
  // Builds a case that overwrites one package file while leaving the configuration unedited.
  const auto file = [&](std::string_view name, std::string_view content) {
    return [this, name, content] {
      dir_.write(name, content);
      return refusal(config_with("", std::nullopt));
    };
  };
  // Removes every port of that name from the component's inputs.
  const auto input = [](std::string_view component, std::string_view name) {
    return [component, name](MultimodalGraphPorts& p) {
      auto& list = component == "vision" ? p.vision.inputs : component == "embedding" ? p.embedding.inputs : p.decoder.inputs;
      std::erase_if(list, [&](const GraphPort& port) { return port.name == name; });
    };
  };
  // Retypes the named port in both the inputs and the outputs of the component.
  const auto dtype = [](std::string_view component, std::string_view name, std::string_view type) {
    return [component, name, type](MultimodalGraphPorts& p) {
      ComponentGraphPorts& c = component == "vision" ? p.vision : component == "embedding" ? p.embedding : p.decoder;
      for (auto* list : {&c.inputs, &c.outputs})
        for (GraphPort& port : *list)
          if (port.name == name) port.dtype = type;
    };
  };
  // The path that names the split in config.json, shared by two expected texts.
  constexpr std::string_view kMrope = "config.json text_config.rope_parameters.mrope_section";
  // Some cases show rules besides order. An absent spatial_merge_size gives the same text as zero,
  // and a blank decoder token name is looked up and refused as a missing port. Absolute and '..'
  // processor paths are both refused with model.vision.config_filename as the label. The 1e39 mean
  // exceeds the largest f32 and comes back as a Parse error, so refusal shows its full text.
  const Case cases[] = {
      {"no vision", with("model.vision", std::nullopt), "model.vision"},
      {"no embedding", with("model.embedding", std::nullopt), "model.embedding"},
      {"blank vision file", with("model.vision.filename", R"("   ")"), "model.vision.filename"},
      {"no embedding file", with("model.embedding.filename", std::nullopt), "model.embedding.filename"},
      {"no decoder file", with("model.decoder.filename", R"("")"), "model.decoder.filename"},
      {"no processor file name", with("model.vision.config_filename", std::nullopt), "model.vision.config_filename"},
      {"config.json missing",
       [this] {
         // Removing config.json makes it unreadable, and SetUp writes it back before the next
         // case.
         std::filesystem::remove(dir_ / "config.json");
         return refusal(config_with("", std::nullopt));
       },
       "config.json at {dir}/config.json could not be read: No such file or directory (os error 2)"},
      {"config.json not JSON", file("config.json", "{\"text_config\": "),
       "config.json at {dir}/config.json is not valid for compatibility conversion: EOF while parsing a value at line "
       "1 column 16"},
      {"config.json not UTF-8", file("config.json", "{\"x\": \"\xff\"}"),
       "config.json at {dir}/config.json could not be read: stream did not contain valid UTF-8"},
      {"processor file missing", with("model.vision.config_filename", R"("preprocessor.json")"),
       "processor config declared by model.vision.config_filename at {dir}/preprocessor.json could not be read: No "
       "such file or directory (os error 2)"},
      {"processor file invalid", file("processor_config.json", R"({"processor": {}})"),
       "processor config declared by model.vision.config_filename at {dir}/processor_config.json is not valid for "
       "compatibility conversion: missing field `transforms` at line 1 column 16"},
      {"processor file outside the package", with("model.vision.config_filename", R"("/etc/hostname")"),
       "model.vision.config_filename path must be relative to the model directory without '..': /etc/hostname"},
      {"processor file above the package", with("model.vision.config_filename", R"("../processor_config.json")"),
       "model.vision.config_filename path must be relative to the model directory without '..': "
       "../processor_config.json"},
      {"no pixel input name", with("model.vision.inputs.pixel_values", std::nullopt),
       "model.vision.inputs.pixel_values"},
      {"no grid input name", with("model.vision.inputs.image_grid_thw", R"(" ")"), "model.vision.inputs.image_grid_thw"},
      {"no vision output name", with("model.vision.outputs.image_features", std::nullopt),
       "model.vision.outputs.image_features"},
      {"no embedding ids", with("model.embedding.inputs.input_ids", std::nullopt), "model.embedding.inputs.input_ids"},
      {"no embedding features", with("model.embedding.inputs.image_features", std::nullopt),
       "model.embedding.inputs.image_features"},
      {"no embedding output", with("model.embedding.outputs.inputs_embeds", std::nullopt),
       "model.embedding.outputs.inputs_embeds"},
      {"no decoder embeds", with("model.decoder.inputs.inputs_embeds", std::nullopt),
       "model.decoder.inputs.inputs_embeds"},
      {"no decoder mask", with("model.decoder.inputs.attention_mask", std::nullopt),
       "model.decoder.inputs.attention_mask"},
      {"no decoder positions", with("model.decoder.inputs.position_ids", std::nullopt),
       "model.decoder.inputs.position_ids"},
      {"no decoder logits", with("model.decoder.outputs.logits", std::nullopt), "model.decoder.outputs.logits"},
      {"no image token", with("model.image_token_id", std::nullopt), "model.image_token_id"},
      {"no buffer sharing", with("search.past_present_share_buffer", std::nullopt), "search.past_present_share_buffer"},
      {"merge size 0", with("model.vision.spatial_merge_size", "0"),
       "model.vision.spatial_merge_size must be greater than zero"},
      {"no merge size", with("model.vision.spatial_merge_size", std::nullopt),
       "model.vision.spatial_merge_size must be greater than zero"},
      {"no patch size", with("model.vision.patch_size", "0"), "model.vision.patch_size must be greater than zero"},
      {"pixel input not in the graph", with("model.vision.inputs.pixel_values", R"("pixels")"),
       "vision ONNX input 'pixels'"},
      {"grid input not in the graph", ported(input("vision", "image_grid_thw")), "vision ONNX input 'image_grid_thw'"},
      {"vision output not in the graph", with("model.vision.outputs.image_features", R"("features")"),
       "vision ONNX output 'features'"},
      {"embedding input not in the graph", ported(input("embedding", "input_ids")),
       "embedding ONNX input 'input_ids'"},
      {"decoder mask not in the graph", ported(input("decoder", "attention_mask")),
       "decoder ONNX input 'attention_mask'"},
      {"decoder logits not in the graph", with("model.decoder.outputs.logits", R"("scores")"),
       "decoder ONNX output 'scores'"},
      {"image features disagree", ported(dtype("vision", "image_features", "float32")),
       "vision image-features dataflow dtype agreement: 'image_features' is float32, but 'image_features' is float16"},
      {"embeddings disagree", ported(dtype("decoder", "inputs_embeds", "bfloat16")),
       "embedding-to-decoder dataflow dtype agreement: 'inputs_embeds' is float16, but 'inputs_embeds' is bfloat16"},
      {"positions of rank 2, with no split either",
       [this] {
         // An empty config.json has no split either, yet the rank check fires first, which places
         // it before the split check.
         dir_.write("config.json", "{}");
         MultimodalGraphPorts p = ports();
         // Index 2 is position_ids in ports(), now reduced to rank 2.
         p.decoder.inputs[2].dims = {std::nullopt, std::nullopt};
         return refusal(config_with("", std::nullopt), p);
       },
       "decoder position input rank 3 required by the declared image_grid_thw processor summary (got rank 2)"},
      {"no split", file("config.json", R"({"text_config": {"rope_parameters": {}}})"),
       std::string(kMrope) + " for the multi-axis position input"},
      {"two sections", file("config.json", R"({"text_config": {"rope_parameters": {"mrope_section": [16, 24]}}})"),
       "position section count (2) does not match the ONNX position rank (3)"},
      {"a zero section", file("config.json", R"({"text_config": {"rope_parameters": {"mrope_section": [0, 32, 32]}}})"),
       std::string(kMrope) + " entries must be greater than zero"},
      {"KV ports that do not pair", ported([](MultimodalGraphPorts& p) { p.decoder.outputs.resize(1); }),
       "actual sparse key/value graph ports do not have identical layer indices"},
      {"processor that does not convert",
       file("processor_config.json", R"({"processor": {"transforms": [{"operation": {"type": "CenterCrop"}}]}})"),
       "processor operation 'CenterCrop' has no typed compatibility mapping"},
      {"decoder token input not in the graph", with("model.decoder.inputs.input_ids", R"("ids")"),
       "decoder ONNX input 'ids'"},
      {"blank decoder token input", with("model.decoder.inputs.input_ids", R"("")"), "decoder ONNX input ''"},
      {"a normalization value beyond float range",
       file("processor_config.json", R"({"processor": {"transforms": [
           {"operation": {"type": "ConvertRGB"}},
           {"operation": {"type": "Resize", "attrs": {"width": 336, "height": 336, "smart_resize": 0}}},
           {"operation": {"type": "Rescale", "attrs": {"rescale_factor": 0.5}}},
           {"operation": {"type": "Normalize", "attrs": {"mean": [0.5, 1e39, 0.5], "std": [0.5, 0.5, 0.5]}}},
           {"operation": {"type": "PatchImage", "attrs": {"patch_size": 14, "temporal_patch_size": 2, "merge_size": 2}}}
       ]}})"),
       "failed to parse genai_config.json: invalid type: null, expected f32"},
      {"pixel dimension beyond i64",
       ported([](MultimodalGraphPorts& p) { p.vision.inputs[0].dims[0] = 9223372036854775808u; }),
       "vision pixel input 'pixel_values' dimension 9223372036854775808 fits in i64"},
      {"program that does not compile against the pixel input",
       ported([](MultimodalGraphPorts& p) { p.vision.inputs[0].dims[1] = 0; }),
       "synthesized image preprocessing program is not executable by ImagePreprocessor: vision pixel input shape "
       "contains an invalid dimension: [-1, 0]"},
  };
  // Each case runs against freshly written files, so a file changed by one case cannot decide the
  // next.
  for (const Case& c : cases) {
    SetUp();  // every case starts from the good files
    EXPECT_EQ(c.run(), c.text) << c.what;
  }
  // With the files restored after all cases, the unedited package still synthesizes.
  SetUp();
  EXPECT_EQ(refusal(config_with("", std::nullopt)), "ok");
}

// A refusal is MissingSemantics, and its full text wraps the detail in a fixed prefix with a "Why:
// " explanation.
TEST_F(Multimodal, RefusalsCarryTheFixedExplanation) {
  auto r = synthesize(config_with("model.vision", std::nullopt));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, GenAiConfigError::Kind::MissingSemantics);
  EXPECT_TRUE(r.error().to_string().starts_with(
      "cannot synthesize compatibility pipeline metadata: missing required semantics: model.vision. Why: "))
      << r.error().to_string();
}

// Look-up takes the first port whose name matches exactly, case and spaces included, so the
// duplicate "a" yields float32. A miss gives the message naming the component, the direction and
// the quoted name, the same form the refusals above carry.
TEST(GraphPortLookup, FirstExactNameOrTheMessage) {
  const std::vector<GraphPort> list = {{"a", "float32", {}}, {"b", "int64", {}}, {"a", "int8", {}}};
  EXPECT_EQ(find_graph_input(list, "a", "vision").value()->dtype, "float32");
  EXPECT_EQ(find_graph_output(list, "b", "decoder").value()->dtype, "int64");
  EXPECT_EQ(find_graph_input(list, "A", "vision").error(), "vision ONNX input 'A'");
  EXPECT_EQ(find_graph_output(list, " b", "embedding").error(), "embedding ONNX output ' b'");
}

}  // namespace
}  // namespace sabrel::genai
