// genai_config.json and its companion files: every record with its forms,
// defaults and error texts, the file reading errors, and the search for the
// file in a model directory.
#include "sabrel-genai-config/genai_config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "sabrel-genai-config/compat_config.h"

namespace sabrel::genai {
namespace {

namespace fs = std::filesystem;

// The message of reading `text` as a T ("" when it reads); errors of JSON
// text always carry a position, which is checked and left out.
template <class T, class Read>
std::string message_of(std::string_view text, Read read) {
  // The type parameter only names the record at the call site. `read` returns an expected, and the
  // message is taken without its line and column so the cases below compare plain texts. A line of
  // zero fails the test.
  auto v = read(text);
  if (v) return "";
  EXPECT_GT(v.error().line, 0u) << text;
  return v.error().message;
}

std::string config_error(std::string_view text) { return message_of<GenAiConfig>(text, GenAiConfig::from_json); }

// On failure the test is marked failed and a default configuration is returned, so later
// expectations still run and report their own differences.
GenAiConfig config(std::string_view text) {
  auto v = GenAiConfig::from_json(text);
  EXPECT_TRUE(v) << text << ": " << v.error().to_string();
  return v ? std::move(*v) : GenAiConfig{};
}

// A configuration whose decoder section is `decoder`.
GenAiDecoder decoder(std::string_view decoder) {
  // Wraps the decoder text in a minimal model object, so decoder sections can be written on their
  // own.
  return config(R"({"model": {"decoder": )" + std::string(decoder) + "}}").model.decoder;
}

// `error` is computed when the case array is built; the loop only compares, so one failing case
// never stops the others.
struct ErrorCase {
  std::string error;
  std::string expected;
};

TEST(GenAiConfigRecords, TheModelAndSearchFrame) {
  // A configuration with only an empty decoder equals the default record, so every other member is
  // optional and empty by default.
  const GenAiConfig minimal = config(R"({"model": {"decoder": {}}})");
  EXPECT_EQ(minimal, GenAiConfig{});
  // A record may also be a JSON array of its fields in declaration order. Here eleven nulls fill
  // the optional model fields before the decoder, which is the twelfth, and the trailing search
  // field is left out.
  EXPECT_EQ(config(R"([[null, null, null, null, null, null, null, null, null, null, null, {}]])"), minimal);
  // An explicit null for an optional member reads as absent, and an empty search object reads as
  // the default search settings.
  EXPECT_EQ(config(R"({"model": {"decoder": {}, "type": null, "encoder": null, "vision": null}, "search": {}})"),
            minimal);

  // Unknown members, here `unknown` with nested data, are skipped at any depth. An integer
  // temperature of 1 is accepted for a float field.
  const GenAiConfig full = config(R"({
    "model": {"type": "qwen2", "context_length": 4096, "vocab_size": 151936, "pad_token_id": -1,
              "bos_token_id": 1, "eos_token_id": [151645, 151643], "sep_token_id": 3, "decoder_start_token_id": 4,
              "image_token_id": 5, "video_token_id": 6, "vision_start_token_id": 7, "decoder": {},
              "unknown": {"nested": [1, 2, {"x": null}]}},
    "search": {"past_present_share_buffer": true, "max_length": 2048, "do_sample": false, "temperature": 1,
               "top_k": 50, "top_p": 0.9, "repetition_penalty": 1.1, "num_beams": 1, "num_return_sequences": 1,
               "min_length": 0, "length_penalty": 1.0, "no_repeat_ngram_size": 0, "diversity_penalty": 0.0,
               "early_stopping": true}})");
  const GenAiModel& m = full.model;
  EXPECT_EQ(m.type, "qwen2");
  EXPECT_EQ(m.context_length, 4096u);
  EXPECT_EQ(m.pad_token_id, -1);
  EXPECT_EQ(m.eos_token_id, (EosTokenId{EosTokenId::Multiple{{151645, 151643}}}));
  EXPECT_EQ(m.vision_start_token_id, 7);
  // The braces list the search fields in declaration order, which matches the order of the JSON
  // members above.
  EXPECT_EQ(full.search, (GenAiSearch{true, 2048, false, 1.0f, 50, 0.9f, 1.1f, 1, 1, 0, 1.0f, 0, 0.0f, true}));

  struct Eos {
    std::string_view json;
    std::optional<EosTokenId> expected;
  };
  // eos_token_id takes a single signed integer or an array, empty arrays included; null leaves it
  // unset.
  const Eos eos[] = {{"2", EosTokenId{EosTokenId::Single{2}}},
                     {"-7", EosTokenId{EosTokenId::Single{-7}}},
                     {"[1, 2]", EosTokenId{EosTokenId::Multiple{{1, 2}}}},
                     {"[]", EosTokenId{EosTokenId::Multiple{{}}}},
                     {"null", std::nullopt}};
  // Each form is read inside a minimal configuration, and a mismatch prints the JSON that produced
  // it.
  for (const auto& e : eos) {
    EXPECT_EQ(config(R"({"model": {"decoder": {}, "eos_token_id": )" + std::string(e.json) + "}}").model.eos_token_id,
              e.expected)
        << e.json;
  }

  // Duplicate members are refused even when the first one is null, unlike the stage maps and
  // processor attributes below. A null search is an error, not a default. 2^63 is out of range for
  // i64, and 2^64 is read as a float before it is refused as usize. A leading UTF-8 byte order
  // mark is not skipped.
  const ErrorCase cases[] = {
      {config_error(R"({"search": {}})"), "missing field `model`"},
      {config_error(R"({"model": {"type": "x"}})"), "missing field `decoder`"},
      {config_error(R"({"model": {"decoder": {}}, "search": null})"), "invalid type: null, expected struct GenAiSearch"},
      {config_error(R"({"model": {"decoder": {}}, "model": {"decoder": {}}})"), "duplicate field `model`"},
      {config_error(R"({"model": {"decoder": {}, "type": null, "type": "x"}})"), "duplicate field `type`"},
      {config_error("[]"), "invalid length 0, expected struct GenAiConfig with 2 elements"},
      {config_error("[[]]"), "invalid length 11, expected struct GenAiModel with 16 elements"},
      {config_error(R"([{"decoder": {}}, {}, 3])"), "trailing characters"},
      {config_error(R"({"model": {"decoder": {}}} x)"), "trailing characters"},
      {config_error("5"), "invalid type: integer `5`, expected struct GenAiConfig"},
      {config_error(R"({"model": {"decoder": {}, "eos_token_id": "2"}})"),
       "data did not match any variant of untagged enum EosTokenId"},
      {config_error(R"({"model": {"decoder": {}, "eos_token_id": 2.0}})"),
       "data did not match any variant of untagged enum EosTokenId"},
      {config_error(R"({"model": {"decoder": {}, "eos_token_id": [1, "2"]}})"),
       "data did not match any variant of untagged enum EosTokenId"},
      {config_error(R"({"model": {"decoder": {}, "eos_token_id": 9223372036854775808}})"),
       "data did not match any variant of untagged enum EosTokenId"},
      {config_error(R"({"model": {"decoder": {}, "vocab_size": -1}})"), "invalid value: integer `-1`, expected usize"},
      {config_error(R"({"model": {"decoder": {}, "vocab_size": 32000.0}})"),
       "invalid type: floating point `32000.0`, expected usize"},
      {config_error(R"({"model": {"decoder": {}, "vocab_size": 18446744073709551616}})"),
       "invalid type: floating point `1.8446744073709552e19`, expected usize"},
      {config_error(R"({"model": {"decoder": {}, "bos_token_id": 9223372036854775808}})"),
       "invalid value: integer `9223372036854775808`, expected i64"},
      {config_error(R"({"model": {"decoder": {}}, "search": {"do_sample": "yes"}})"),
       "invalid type: string \"yes\", expected a boolean"},
      {config_error("\xEF\xBB\xBF{\"model\": {\"decoder\": {}}}"), "expected value"},
      {config_error(""), "EOF while parsing a value"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error, c.expected);
}

TEST(GenAiConfigRecords, DecoderEncoderAndEmbeddingSections) {
  EXPECT_EQ(decoder("{}"), GenAiDecoder{});
  // The stage pipeline is a list of maps from stage name to stage model, and both an empty stage
  // record and an empty map are accepted. Outputs may be given as a positional array whose missing
  // fields stay empty.
  const GenAiDecoder d = decoder(R"({"filename": "model.onnx", "head_size": 64, "num_attention_heads": 32,
      "num_key_value_heads": 8, "num_hidden_layers": 2, "sliding_window": {"size": 4096},
      "inputs": {"input_ids": "ids", "past_key_names": "past.%d.k", "encoder_hidden_states": "enc"},
      "outputs": ["logits_out"],
      "pipeline": [{"b": {}, "a": {"filename": "a.onnx", "inputs": ["x"], "outputs": ["y"]}}, {}]})");
  EXPECT_EQ(d.filename, "model.onnx");
  EXPECT_EQ(d.head_size, 64u);
  EXPECT_EQ(d.num_key_value_heads, 8u);
  EXPECT_EQ(d.inputs.input_ids, "ids");
  EXPECT_EQ(d.inputs.past_key_names, "past.%d.k");
  EXPECT_EQ(d.inputs.encoder_hidden_states, "enc");
  EXPECT_FALSE(d.inputs.attention_mask);
  // One array element fills only the first output field; the other four stay empty.
  EXPECT_EQ(d.outputs, (DecoderOutputs{"logits_out", {}, {}, {}, {}}));
  ASSERT_EQ(d.pipeline.size(), 2u);
  EXPECT_EQ(d.pipeline[0].begin()->first, "a");  // stages by name, not document order
  EXPECT_EQ(d.pipeline[0].at("a"), (PipelineStageModel{"a.onnx", {"x"}, {"y"}}));
  EXPECT_EQ(d.pipeline[0].at("b"), PipelineStageModel{});
  EXPECT_TRUE(d.pipeline[1].empty());
  // A stage named twice keeps its last record; a stage map has no keys to skip.
  EXPECT_EQ(decoder(R"({"pipeline": [{"a": {"filename": "1"}, "a": {"filename": "2"}}]})").pipeline[0].at("a").filename,
            "2");
  // An empty string is kept as given, not taken as absent.
  EXPECT_EQ(decoder(R"({"inputs": {"past_key_names": ""}})").inputs.past_key_names, "");

  // Encoder inputs are positional as an array, while its outputs are given by name. An empty
  // embedding section still counts as present.
  const GenAiModel m = config(R"({"model": {"decoder": {},
      "encoder": {"filename": "enc.onnx", "num_attention_heads": 8, "num_hidden_layers": 6,
                  "inputs": ["ids", "audio", "mask"],
                  "outputs": {"encoder_hidden_states": "hidden", "cross_present_key_names": "ck.%d",
                              "cross_present_value_names": "cv.%d"}},
      "embedding": {}}})")
                          .model;
  ASSERT_TRUE(m.encoder && m.embedding);
  EXPECT_EQ(m.encoder->inputs, (EncoderInputs{"ids", "audio", "mask"}));
  EXPECT_EQ(m.encoder->outputs, (EncoderOutputs{"hidden", "ck.%d", "cv.%d"}));
  EXPECT_EQ(*m.embedding, GenAiEmbedding{});
  const GenAiEmbedding e = *config(R"({"model": {"decoder": {}, "embedding": {"filename": "embed.onnx",
      "inputs": {"input_ids": "ids", "image_features": "img", "audio_features": "aud"},
      "outputs": {"inputs_embeds": "embeds"}}}})")
                                .model.embedding;
  EXPECT_EQ(e, (GenAiEmbedding{"embed.onnx", {"ids", "img", "aud"}, {"embeds"}}));

  // Nested sections refuse null, so a section cannot be cleared that way. A decoder outputs array
  // of six elements is one more than its five fields and reads as trailing characters.
  const ErrorCase cases[] = {
      {config_error(R"({"model": {"decoder": {"inputs": null}}})"), "invalid type: null, expected struct DecoderInputs"},
      {config_error(R"({"model": {"decoder": {"outputs": 3}}})"), "invalid type: integer `3`, expected struct DecoderOutputs"},
      {config_error(R"({"model": {"decoder": {"outputs": ["a", "b", "c", "d", "e", "f"]}}})"), "trailing characters"},
      {config_error(R"({"model": {"decoder": {"head_size": -1}}})"), "invalid value: integer `-1`, expected usize"},
      {config_error(R"({"model": {"decoder": {"head_size": 64.5}}})"),
       "invalid type: floating point `64.5`, expected usize"},
      {config_error(R"({"model": {"decoder": {"filename": null, "filename": "d.onnx"}}})"),
       "duplicate field `filename`"},
      {config_error(R"({"model": {"decoder": {"pipeline": null}}})"), "invalid type: null, expected a sequence"},
      {config_error(R"({"model": {"decoder": {"pipeline": [[]]}}})"), "invalid type: sequence, expected a map"},
      {config_error(R"({"model": {"decoder": {"pipeline": [{"a": null}]}}})"),
       "invalid type: null, expected struct PipelineStageModel"},
      {config_error(R"({"model": {"decoder": {"pipeline": [{"a": {"inputs": "x"}}]}}})"),
       "invalid type: string \"x\", expected a sequence"},
      {config_error(R"({"model": {"decoder": {"inputs": {"input_ids": 5}}}})"),
       "invalid type: integer `5`, expected a string"},
      {config_error(R"({"model": {"decoder": {}, "encoder": {"outputs": null}}})"),
       "invalid type: null, expected struct EncoderOutputs"},
      {config_error(R"({"model": {"decoder": {}, "embedding": "e"}})"),
       "invalid type: string \"e\", expected struct GenAiEmbedding"},
      {config_error(R"({"model": {"decoder": {}, "embedding": {"inputs": null}}})"),
       "invalid type: null, expected struct EmbeddingInputs"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error, c.expected);
}

TEST(GenAiConfigRecords, VisionAndSpeechSections) {
  // Unknown input keys such as `extra` are skipped. The vision record lists filename, config file,
  // merge size, patch size, inputs and outputs, with the second input field left unset.
  const GenAiModel m = config(R"({"model": {"decoder": {},
      "vision": {"filename": "vision.onnx", "config_filename": "processor_config.json", "spatial_merge_size": 2,
                 "patch_size": 14, "inputs": {"pixel_values": "pixels", "image_grid_thw": "grid", "extra": "x"},
                 "outputs": ["features"]},
      "speech": {"filename": "speech.onnx"}}})")
                          .model;
  ASSERT_TRUE(m.vision && m.speech);
  EXPECT_EQ(*m.vision, (GenAiVision{"vision.onnx", "processor_config.json", 2, 14, {"pixels", {}, "grid"}, {"features"}}));
  EXPECT_EQ(*m.speech, (GenAiSpeech{"speech.onnx", {}, {}}));
  // An empty vision object still makes the section present, with all its fields defaulted.
  EXPECT_EQ(*config(R"({"model": {"decoder": {}, "vision": {}}})").model.vision, GenAiVision{});
  EXPECT_EQ(config(R"({"model": {"decoder": {}, "speech": {"inputs": ["embeds", "mask"]}}})").model.speech->inputs,
            (SpeechInputs{"embeds", "mask"}));

  // An empty array reads as a speech section with every field defaulted, as the empty message of
  // the last case shows.
  const ErrorCase cases[] = {
      {config_error(R"({"model": {"decoder": {}, "vision": {"inputs": null}}})"),
       "invalid type: null, expected struct VisionInputs"},
      {config_error(R"({"model": {"decoder": {}, "vision": {"outputs": "f"}}})"),
       "invalid type: string \"f\", expected struct VisionOutputs"},
      {config_error(R"({"model": {"decoder": {}, "vision": {"spatial_merge_size": -2}}})"),
       "invalid value: integer `-2`, expected usize"},
      {config_error(R"({"model": {"decoder": {}, "vision": {"spatial_merge_size": 2.5}}})"),
       "invalid type: floating point `2.5`, expected usize"},
      {config_error(R"({"model": {"decoder": {}, "vision": {"inputs": {"pixel_values": 5}}}})"),
       "invalid type: integer `5`, expected a string"},
      {config_error(R"({"model": {"decoder": {}, "vision": 1}})"), "invalid type: integer `1`, expected struct GenAiVision"},
      {config_error(R"({"model": {"decoder": {}, "speech": {"outputs": null}}})"),
       "invalid type: null, expected struct SpeechOutputs"},
      {config_error(R"({"model": {"decoder": {}, "speech": []}})"), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error, c.expected);
}

TEST(GenAiConfigRecords, ConfigJsonAndProcessorConfig) {
  const auto config_json = [](std::string_view text) {
    return message_of<CompatibilityConfig>(text, CompatibilityConfig::deserialize);
  };
  const auto processor = [](std::string_view text) {
    return message_of<ProcessorConfig>(text, ProcessorConfig::deserialize);
  };
  // mrope_section is read only from text_config.rope_parameters; the top-level copy here is
  // ignored. The loop below shows that every other place, and null, leave it absent.
  auto rope = CompatibilityConfig::deserialize(
      R"({"architectures": ["X"], "text_config": {"hidden_size": 8, "rope_parameters": {"mrope_section": [16, 24, 24]}},
          "mrope_section": [1]})");
  ASSERT_TRUE(rope);
  // mrope_section() hands out a pointer, which is null when the value is absent.
  ASSERT_NE(rope->mrope_section(), nullptr);
  EXPECT_EQ(*rope->mrope_section(), (std::vector<uint64_t>{16, 24, 24}));
  for (std::string_view absent : {"{}", R"({"text_config": null})", R"({"text_config": {}})",
                                  R"({"text_config": {"rope_parameters": null}})",
                                  R"({"text_config": {"mrope_section": [1]}})", "[[[]]]"}) {
    auto c = CompatibilityConfig::deserialize(absent);
    ASSERT_TRUE(c) << absent;
    EXPECT_EQ(c->mrope_section(), nullptr) << absent;
  }

  // An operation is either an object with type and attrs, or an array of the type followed by
  // optional attrs. Members beside operation are skipped, and attrs keep any JSON value with
  // duplicate keys allowed.
  auto ops = ProcessorConfig::deserialize(R"({"processor": {"transforms": [
      {"operation": {"type": "Resize", "attrs": {"width": 224, "height": 224.0, "width": 336, "size": {"a": 1, "a": 2}}}},
      {"operation": ["Rescale", {"rescale_factor": 0.00392}], "extra": true},
      {"operation": ["Normalize"]}]}})");
  ASSERT_TRUE(ops) << ops.error().to_string();
  const auto& t = ops->processor.transforms;
  ASSERT_EQ(t.size(), 3u);
  EXPECT_EQ(t[0].operation.type, "Resize");
  // A repeated key keeps its last value, in its first place; number kinds stay apart.
  const json::JsonObject& attrs = t[0].operation.attrs;
  // There are three entries, not four, because the repeated width replaces the earlier value.
  ASSERT_EQ(attrs.size(), 3u);
  EXPECT_EQ(attrs.entries()[0].first, "width");
  EXPECT_EQ(*attrs.find("width"), json::JsonValue(336));
  EXPECT_TRUE(attrs.find("height")->as_number().is_f64());
  // Repeated keys collapse inside nested objects of attrs as well.
  EXPECT_EQ(*attrs.find("size"), json::JsonValue(json::JsonObject{{"a", 2}}));
  EXPECT_EQ(t[1].operation.type, "Rescale");
  EXPECT_TRUE(t[1].operation.attrs.find("rescale_factor"));
  // The one-element array form leaves attrs empty.
  EXPECT_TRUE(t[2].operation.attrs.empty());

  // Unlike attrs, the operation record itself refuses a duplicate type, and its array form needs
  // at least the type element, as the length error shows.
  const ErrorCase cases[] = {
      {config_json(R"({"text_config": {"rope_parameters": {"mrope_section": [16.0]}}})"),
       "invalid type: floating point `16.0`, expected usize"},
      {config_json(R"({"text_config": {"rope_parameters": {"mrope_section": [-16]}}})"),
       "invalid value: integer `-16`, expected usize"},
      {config_json(R"({"text_config": {"rope_parameters": {"mrope_section": "16"}}})"),
       "invalid type: string \"16\", expected a sequence"},
      {config_json("true"), "invalid type: boolean `true`, expected struct CompatibilityConfig"},
      {processor(R"({"transforms": []})"), "missing field `processor`"},
      {processor(R"({"processor": {}})"), "missing field `transforms`"},
      {processor(R"({"processor": null})"), "invalid type: null, expected struct Processor"},
      {processor(R"({"processor": {"transforms": null}})"), "invalid type: null, expected a sequence"},
      {processor(R"({"processor": {"transforms": [{"op": 1}]}})"), "missing field `operation`"},
      {processor(R"({"processor": {"transforms": [{"operation": null}]}})"),
       "invalid type: null, expected struct ProcessorOperation"},
      {processor(R"({"processor": {"transforms": [{"operation": {"type": 5}}]}})"),
       "invalid type: integer `5`, expected a string"},
      {processor(R"({"processor": {"transforms": [{"operation": {"type": "R", "attrs": null}}]}})"),
       "invalid type: null, expected a map"},
      {processor(R"({"processor": {"transforms": [{"operation": []}]}})"),
       "invalid length 0, expected struct ProcessorOperation with 2 elements"},
      {processor("[]"), "invalid length 0, expected struct ProcessorConfig with 1 element"},
      {processor(R"({"processor": {"transforms": [{"operation": {"type": "a", "type": "b"}}]}})"),
       "duplicate field `type`"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error, c.expected);
  // An empty transform list is valid.
  EXPECT_EQ(processor(R"({"processor": {"transforms": []}})"), "");
}

// Each test gets its own directory named by process id and test name, so parallel or later runs
// never share files. A leftover from an earlier run is removed before the directory is created.
class GenAiConfigFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("sabrel-genai-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Opens in binary mode and truncates, so each write replaces the file's whole content byte for
  // byte.
  void write(const fs::path& path, std::string_view text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
  }

  fs::path dir_;
};

// Covers both error kinds. A missing file or bytes that are not UTF-8 are read errors, while bad
// JSON is a parse error whose text carries line and column.
TEST_F(GenAiConfigFile, ReadsTheFileAndReportsReadAndParseErrors) {
  const fs::path file = dir_ / "genai_config.json";
  // Without the file the search finds nothing, while reading the path directly reports the OS
  // error.
  EXPECT_FALSE(find_genai_config(dir_));
  auto missing = GenAiConfig::from_file(file);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "failed to read genai_config.json: No such file or directory (os error 2)");

  // Trailing newlines after the object are accepted.
  write(file, "{\"model\": {\"decoder\": {\"filename\": \"m.onnx\"}}}\n\n");
  ASSERT_EQ(find_genai_config(dir_), file);
  auto ok = GenAiConfig::from_file(file);
  ASSERT_TRUE(ok) << ok.error().to_string();
  EXPECT_EQ(ok->model.decoder.filename, "m.onnx");

  // The byte 0xFF never occurs in UTF-8, so reading fails before JSON parsing starts.
  write(file, "{\"model\": {\"decoder\": {\"filename\": \"\xff\"}}}");
  EXPECT_EQ(GenAiConfig::from_file(file).error().to_string(),
            "failed to read genai_config.json: stream did not contain valid UTF-8");

  write(file, "{\"model\": {}}");
  EXPECT_EQ(GenAiConfig::from_file(file).error().to_string(),
            "failed to parse genai_config.json: missing field `decoder` at line 1 column 12");
  write(file, "");
  // An empty file is read without error and then fails to parse, so its kind is Parse rather than
  // a read error.
  EXPECT_EQ(GenAiConfig::from_file(file).error().kind, GenAiConfigError::Kind::Parse);

  // Another name for the file is still reported as genai_config.json.
  const fs::path other = dir_ / "other.json";
  write(other, "{\"search\": {}}");
  EXPECT_EQ(GenAiConfig::from_file(other).error().to_string(),
            "failed to parse genai_config.json: missing field `model` at line 1 column 14");
}

// A symlink to a regular file counts as found, under the link's own path. A dangling link, a
// directory and a missing model directory all give no result rather than an error.
TEST_F(GenAiConfigFile, OnlyARegularFileCounts) {
  const fs::path target = dir_ / "real.json";
  write(target, "{}");
  fs::create_symlink(target, dir_ / "genai_config.json");
  EXPECT_EQ(find_genai_config(dir_), dir_ / "genai_config.json");
  fs::remove(dir_ / "genai_config.json");
  fs::create_symlink(dir_ / "nowhere.json", dir_ / "genai_config.json");
  EXPECT_FALSE(find_genai_config(dir_));
  fs::remove(dir_ / "genai_config.json");
  fs::create_directory(dir_ / "genai_config.json");
  EXPECT_FALSE(find_genai_config(dir_));
  // Reading a directory as the file fails with the OS error for a directory.
  EXPECT_EQ(GenAiConfig::from_file(dir_ / "genai_config.json").error().to_string(),
            "failed to read genai_config.json: Is a directory (os error 21)");
  EXPECT_FALSE(find_genai_config(dir_ / "no" / "such" / "dir"));
}

}  // namespace
}  // namespace sabrel::genai
