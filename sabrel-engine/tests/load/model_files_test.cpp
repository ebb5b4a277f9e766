/*
 * Tests how a model directory is read. `resolve_model_files` finds the decoder, tokenizer and
 * metadata file and parses the chosen metadata once, keeping a failed parse as a result instead of
 * failing. `read_model_file` returns binary ONNX bytes or converts TextFormat by extension,
 * `load_model_graph` parses a graph and its external weights, and `load_tokenizer` reads
 * tokenizer.json. Fixtures are written into temporary directories per test.
 */
#include "sabrel-engine/load/model_files.h"

#include <gtest/gtest.h>

#include "inference-metadata/tests/temp_dir.h"
#include "lib/base/mmap_file.h"
#include "onnx-runtime-loader/proto.h"
#include "sabrel-engine/tests/engine_packages.h"

namespace sabrel::engine {
namespace {

namespace fs = std::filesystem;
using sabrel::testing::TempDir;

// Reads the real tokenizer of the `engine_yaml` fixture so a full vocabulary is available.
std::string tokenizer_json() {
  return *base::read_file((testing::fixture_package("engine_yaml") / "tokenizer.json").string());
}

// `metadata` is empty when no file was chosen; otherwise it holds the parse result, which may be
// an error. An empty `.yml` parses to a default `InferenceMetadata`, and an unparsable `.json` is
// passed over because `.yml` is chosen first.
TEST(ModelFiles, ResolveADirectory) {
  TempDir dir;
  dir.write("tokenizer.json", "{}");
  dir.write("decoder.onnx", "x");
  dir.write("inference_metadata.json", "{ not even json");
  dir.write("inference_metadata.yml", "");
  auto files = resolve_model_files(dir.path());
  ASSERT_TRUE(files) << files.error().to_string();
  EXPECT_EQ(files->model_dir, dir.path());
  EXPECT_EQ(files->model_file, dir / "decoder.onnx");
  EXPECT_EQ(files->tokenizer_file, dir / "tokenizer.json");
  EXPECT_EQ(files->metadata_file, dir / "inference_metadata.yml");  // before .json
  EXPECT_FALSE(files->speculator);
  // The chosen file is read once, here, and its result kept for the loaders.
  ASSERT_TRUE(files->metadata && *files->metadata);
  EXPECT_EQ(**files->metadata, metadata::InferenceMetadata{});

  // Adding a `.yaml` outranks the `.yml`. Its parse error is kept in `metadata` while resolution
  // itself still succeeds.
  dir.write("inference_metadata.yaml", "schema_version: [");
  auto broken = resolve_model_files(dir.path());
  ASSERT_TRUE(broken);
  EXPECT_EQ(broken->metadata_file, dir / "inference_metadata.yaml");
  ASSERT_TRUE(broken->metadata && !*broken->metadata);
  EXPECT_EQ(broken->metadata->error().kind(), metadata::MetadataLoadError::Kind::Parse);

  TempDir plain;
  plain.write("tokenizer.json", "{}");
  plain.write("model.onnx", "x");
  plain.mkdir("inference_metadata.yaml");  // a directory of that name is passed over
  auto bare = resolve_model_files(plain.path());
  ASSERT_TRUE(bare);
  // `model.onnx` is accepted when there is no decoder.onnx.
  EXPECT_EQ(bare->model_file, plain / "model.onnx");
  EXPECT_EQ(bare->metadata_file, std::nullopt);
  EXPECT_FALSE(bare->metadata.has_value());
}

// A `ReadMetadataFile` whose path is the chosen file replaces reading it. Here the file on disk is
// unparsable, so the "given" schema version proves it was not read.
TEST(ModelFiles, AMetadataFileReadBeforeIsNotReadAgain) {
  TempDir dir;
  dir.write("tokenizer.json", "{}");
  dir.write("decoder.onnx", "x");
  const fs::path yaml = dir.write("inference_metadata.yaml", "schema_version: [");
  metadata::InferenceMetadata given;
  given.schema_version = "given";
  auto files = resolve_model_files(dir.path(), ReadMetadataFile{yaml, given});
  ASSERT_TRUE(files && files->metadata && *files->metadata);
  EXPECT_EQ((*files->metadata)->schema_version, "given") << "the caller's reading stands for the file";
  // A reading of another file is no reading of this directory's.
  auto other = resolve_model_files(dir.path(), ReadMetadataFile{dir / "elsewhere.yaml", given});
  ASSERT_TRUE(other && other->metadata);
  EXPECT_FALSE(*other->metadata);
}

// A missing path and a regular file both count as a missing directory. A tokenizer.json that is a
// directory counts as missing, and a directory with a tokenizer but no `.onnx` fails last.
TEST(ModelFiles, ResolutionErrors) {
  TempDir dir;
  const fs::path file = dir.write("file.txt", "x");
  const fs::path no_tokenizer = dir.write("no_tokenizer/decoder.onnx", "x").parent_path();
  const fs::path tokenizer_dir = dir.mkdir("tokenizer_dir");
  fs::create_directories(tokenizer_dir / "tokenizer.json");
  const fs::path empty = dir.write("empty/tokenizer.json", "{}").parent_path();
  struct Case {
    fs::path path;
    std::string error;
    ort::OrtError::Kind kind;
  } cases[] = {
      {dir / "missing", "Invalid argument: model directory does not exist: " + (dir / "missing").string(),
       ort::OrtError::Kind::InvalidArgument},
      {file, "Invalid argument: model directory does not exist: " + file.string(), ort::OrtError::Kind::InvalidArgument},
      {no_tokenizer, "IO error: tokenizer.json not found in " + no_tokenizer.string(), ort::OrtError::Kind::Io},
      {tokenizer_dir, "IO error: tokenizer.json not found in " + tokenizer_dir.string(), ort::OrtError::Kind::Io},
      {empty, "IO error: no .onnx model found in " + empty.string(), ort::OrtError::Kind::Io},
  };
  for (const Case& c : cases) {
    auto r = resolve_model_files(c.path);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().to_string(), c.error);
    EXPECT_EQ(r.error().kind(), c.kind);
  }
  // The IO error underneath the tokenizer failure is of kind `NotFound`.
  EXPECT_EQ(resolve_model_files(no_tokenizer).error().io_error()->kind(), ort::IoError::Kind::NotFound);
  // The parent directory of a file inside a package resolves.
  EXPECT_TRUE(resolve_model_files(testing::fixture_package("engine_yaml")));
}

// Only the final extension decides, and its case is ignored. `model.TEXTPROTO` is converted and
// `model.textproto.onnx` is returned raw. `.textproto` alone is a name with no extension under
// `std::filesystem`, so it is also returned raw.
TEST(ModelFiles, ReadModelFileInBothForms) {
  TempDir dir;
  const std::string text = "ir_version: 8\ngraph { node { op_type: \"Add\" } }\n";
  const fs::path caps = dir.write("model.TEXTPROTO", text);
  const fs::path binary_named = dir.write("model.textproto.onnx", text);
  const fs::path dotfile = dir.write(".textproto", text);
  auto converted = read_model_file(caps);
  ASSERT_TRUE(converted) << converted.error().to_string();
  // The converted bytes differ from the text because they are the serialised binary model.
  EXPECT_NE(std::string(converted->begin(), converted->end()), text);
  EXPECT_EQ(*read_model_file(binary_named), std::vector<uint8_t>(text.begin(), text.end()));
  EXPECT_EQ(*read_model_file(dotfile), std::vector<uint8_t>(text.begin(), text.end()));

  struct Case {
    fs::path path;
    std::string error;
  } cases[] = {
      {dir / "missing.onnx",
       "failed to read model file " + (dir / "missing.onnx").string() + ": No such file or directory (os error 2)"},
      {dir.write("bad.textproto", "graph { node { op_type: \"A\xff\xfe\" } }"),
       "failed to parse ONNX protobuf TextFormat: model is not valid UTF-8: invalid utf-8 sequence of 1 bytes from "
       "index 26"},
      {dir.write("cut.textproto", "graph { name: \"\xe2\x82"),
       "failed to parse ONNX protobuf TextFormat: model is not valid UTF-8: incomplete utf-8 byte sequence from index "
       "15"},
  };
  for (const Case& c : cases) {
    auto r = read_model_file(c.path);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().to_string(), c.error);
  }
  // Valid UTF-8 that is not a complete message fails at parsing, with kind `TextProtoParse`.
  auto unparsable = read_model_file(dir.write("junk.textproto", "graph { node "));
  ASSERT_FALSE(unparsable);
  EXPECT_EQ(unparsable.error().kind(), ModelFileError::Kind::TextProtoParse);

}

// External data paths resolve against the model's own directory. The initialiser named W has 48
// bytes and the other has 12.
TEST(ModelFiles, LoadModelGraph) {
  // External data resolves against the model file's own directory.
  auto graph = load_model_graph(fs::path(SABREL_FIXTURE_DIR) / "onnx_loader" / "loader_external.onnx");
  ASSERT_TRUE(graph) << graph.error().to_string();
  ASSERT_EQ((*graph)->graph.initializers.size(), 2u);
  for (const auto& [id, init] : (*graph)->graph.initializers) {
    auto bytes = (*graph)->weights->initializer_bytes(init);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(bytes->size(), *(*graph)->graph.value(id).name == "W" ? 48u : 12u);
  }

  TempDir dir;
  struct Case {
    fs::path path;
    ModelFileError::Kind kind;
    std::string error;
  } cases[] = {
      {dir.write("m.textproto", "ir_version: 8\ngraph { node { op_type: \"Add\" } }\n"), ModelFileError::Kind::Load,
       "illegal ONNX model: ir_version 8 requires at least one opset_import (ONNX IR>=3). Expected: add an "
       "opset_import for every operator domain used by the model"},
      {dir.write("w.textproto",
                 "ir_version: 8 opset_import { version: 17 } graph { initializer { name: \"w\" data_type: 1 "
                 "data_location: EXTERNAL external_data { key: \"location\" value: \"../w.bin\" } } }"),
       ModelFileError::Kind::Load,
       "external data path rejected (parent-directory (`..`) traversal is not allowed): ../w.bin"},
      {dir.write("junk.onnx", "\xff\xff"), ModelFileError::Kind::Load, "failed to parse ONNX protobuf: ..."},
      {dir / "missing.onnx", ModelFileError::Kind::Io, "failed to read model file ..."},
  };
  // An expected error ending in "..." is compared as a prefix, because the rest comes from the
  // parser or the OS.
  for (const Case& c : cases) {
    auto r = load_model_graph(c.path);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().kind(), c.kind) << c.path;
    if (c.error.ends_with("...")) {
      EXPECT_TRUE(r.error().to_string().starts_with(c.error.substr(0, c.error.size() - 3))) << r.error().to_string();
    } else {
      EXPECT_EQ(r.error().to_string(), c.error);
    }
  }
}

// Without generation_config.json or tokenizer_config.json, end-of-sequence ids come from fallback
// token names, and this vocabulary contains only `<|endoftext|>`.
TEST(ModelFiles, TokenizerWithoutItsConfigurationFiles) {
  TempDir dir;
  const fs::path json = dir.write("tokenizer.json", tokenizer_json());
  auto tokenizer = load_tokenizer(json);
  ASSERT_TRUE(tokenizer) << tokenizer.error().to_string();
  // No generation_config.json or tokenizer_config.json: the fallback names,
  // of which this vocabulary has one.
  EXPECT_EQ(tokenizer->eos_token_ids(), std::vector<uint32_t>{*tokenizer->token_to_id("<|endoftext|>")});

  // A `model` field that is a number is rejected with kind `Tokenizer`.
  const fs::path broken = dir.write("broken/tokenizer.json", "{\"model\": 1}");
  auto bad = load_tokenizer(broken);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), ort::OrtError::Kind::Tokenizer);
}

}  // namespace
}  // namespace sabrel::engine
