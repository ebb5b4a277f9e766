/*
 * Checks the text the show command renders from model metadata and resolved model files.
 * attention_debug and quantization_debug print a Debug-like form in which absent optionals read
 * None and present ones read Some(...), with strings quoted and their quotes and newlines escaped.
 * metadata_lines and file_lines produce labelled lines whose values start after a 17-character
 * label column, with a line only for what is present.
 */
#include "sabrel-cli/show.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace {

namespace metadata = sabrel::metadata;

TEST(ShowRendering, AttentionAndQuantizationInTheirDebugForm) {
  metadata::AttentionConfig bare;
  bare.type = "mha";
  // A config with only its type set shows every other field as None, in the fixed field order
  // below.
  EXPECT_EQ(sabrel::cli::attention_debug(bare),
            "AttentionConfig { attention_type: \"mha\", num_kv_heads: None, num_attention_heads: None, head_dim: None, "
            "sliding_window: None, sink_tokens: None, key_sequence_lengths: None, fallback_behavior: None }");

  // The aggregate fills fields positionally: type, kv heads, attention heads, head dim, sliding
  // window, sink tokens, key sequence lengths, fallback behaviour.
  metadata::AttentionConfig full{"group_query_attention", 2, 14, 64, 4096, 4,
                                 metadata::KeySequenceLengthsSpec{metadata::SequenceLengthScalarBroadcast::UnitBatch},
                                 "say \"full\"\n"};
  // The fallback text's inner quotes and newline come back escaped as backslash-quote and
  // backslash-n.
  EXPECT_EQ(sabrel::cli::attention_debug(full),
            "AttentionConfig { attention_type: \"group_query_attention\", num_kv_heads: Some(2), "
            "num_attention_heads: Some(14), head_dim: Some(64), sliding_window: Some(4096), sink_tokens: Some(4), "
            "key_sequence_lengths: Some(KeySequenceLengthsSpec { scalar_broadcast: Some(UnitBatch) }), "
            "fallback_behavior: Some(\"say \\\"full\\\"\\n\") }");

  // An empty override list prints Some([]), distinct from None, and an empty precision still
  // prints as "".
  struct Case {
    metadata::QuantizationIntent q;
    const char* text;
  } cases[] = {
      {{}, "QuantizationIntent { default: None, overrides: None }"},
      {{"int4", std::vector<metadata::QuantizationOverride>{}},
       "QuantizationIntent { default: Some(\"int4\"), overrides: Some([]) }"},
      {{std::nullopt,
        std::vector<metadata::QuantizationOverride>{{std::vector<int32_t>{0, -1}, "attention", "fp16"},
                                                    {std::nullopt, std::nullopt, ""}}},
       "QuantizationIntent { default: None, overrides: Some([QuantizationOverride { layers: Some([0, -1]), "
       "component: Some(\"attention\"), precision: \"fp16\" }, QuantizationOverride { layers: None, component: None, "
       "precision: \"\" }]) }"},
  };
  for (const Case& c : cases) EXPECT_EQ(sabrel::cli::quantization_debug(c.q), c.text);
}

TEST(ShowRendering, MetadataLinesOnlyForWhatIsThere) {
  metadata::InferenceMetadata m;
  // Metadata with nothing set renders as the empty string, not as labels with empty values.
  EXPECT_EQ(sabrel::cli::metadata_lines(m), "");

  // A model section without a maximum length still shows its attention.
  m.model.emplace();
  m.model->attention = metadata::AttentionConfig{};
  m.model->attention->type = "mha";
  EXPECT_EQ(sabrel::cli::metadata_lines(m),
            "attention:       AttentionConfig { attention_type: \"mha\", num_kv_heads: None, num_attention_heads: "
            "None, head_dim: None, sliding_window: None, sink_tokens: None, key_sequence_lengths: None, "
            "fallback_behavior: None }\n");

  m.required_capabilities = {"kv_cache", "multi_head_attention"};
  // Dropping attention removes its line entirely. The remaining fields print in the order
  // capabilities, max sequence, quantization, with capabilities joined by ", ".
  m.model->attention.reset();
  m.model->max_sequence_length = 512;
  m.quantization = metadata::QuantizationIntent{"float32", std::nullopt};
  EXPECT_EQ(sabrel::cli::metadata_lines(m),
            "capabilities:    kv_cache, multi_head_attention\n"
            "max sequence:    512\n"
            "quantization:    QuantizationIntent { default: Some(\"float32\"), overrides: None }\n");
}

TEST(ShowRendering, FileLines) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::path(::testing::TempDir()) / "sabrel_show_files";
  fs::remove_all(dir);
  fs::create_directories(dir);
  // Fields are directory, model file and tokenizer, then three absent optionals; metadata_file and
  // speculator are set by name further down.
  sabrel::engine::ModelFiles files{dir, dir / "model.onnx", dir / "tokenizer.json", std::nullopt, std::nullopt, std::nullopt};
  const std::string head = "model directory: " + dir.string() + "\nmodel file:      " + dir.string() +
                           "/model.onnx\ntokenizer:       " + dir.string() + "/tokenizer.json\n";
  // The first three lines always appear. An absent metadata file reads "(none)", and the genai
  // config and speculator lines are left out.
  EXPECT_EQ(sabrel::cli::file_lines(files), head + "metadata:        (none)\n");

  // genai_config.json is shown only as a regular file.
  fs::create_directory(dir / "genai_config.json");
  // A directory under the genai_config.json name does not count, so the output is unchanged until
  // a regular file replaces it.
  EXPECT_EQ(sabrel::cli::file_lines(files), head + "metadata:        (none)\n");
  fs::remove(dir / "genai_config.json");
  std::ofstream(dir / "genai_config.json") << "{}";

  files.metadata_file = dir / "inference_metadata.yml";
  files.speculator = sabrel::metadata::ResolvedSpeculator{};
  // With the regular file present, the genai config line shows its path, and any speculator value,
  // even a default one, reads "detected".
  EXPECT_EQ(sabrel::cli::file_lines(files), head + "metadata:        " + dir.string() +
                                                "/inference_metadata.yml\ngenai config:    " + dir.string() +
                                                "/genai_config.json\nspeculator:      detected\n");

  // Bytes that are not UTF-8 show as the replacement character.
  files = {"m\xff", "m\xff/model.onnx", "m\xff/tokenizer.json", std::nullopt, std::nullopt, std::nullopt};
  EXPECT_EQ(sabrel::cli::file_lines(files),
            "model directory: m\uFFFD\nmodel file:      m\uFFFD/model.onnx\ntokenizer:       m\uFFFD/tokenizer.json\n"
            "metadata:        (none)\n");
  fs::remove_all(dir);
}

}  // namespace
