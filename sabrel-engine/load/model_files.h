// The files of a model directory, and the loaders used next to them.
//
// `resolve_model_files` turns a directory into a `ModelFiles` record: the
// decoder graph, `tokenizer.json`, the optional inference-metadata file and
// the optional speculator description. Besides what the decoder and
// speculator searches read, it reads the metadata file once and keeps the
// result (a parse failure included) for the caller. `read_model_file` gives the binary ONNX encoding of a model stored
// in binary or text form; `load_tokenizer` reads `tokenizer.json` with the
// model's end-of-sequence ids. Plain functions; any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "inference-metadata/speculator_resolve.h"
#include "onnx-runtime-loader/error.h"
#include "sabrel-ort/binding/error.h"
#include "sabrel-ort/text/tokenizer.h"

namespace onnx_loader {
struct LoadedGraph;
}

namespace sabrel::engine {

struct ModelFiles {
  std::filesystem::path model_dir;  // as the caller gave it
  std::filesystem::path model_file;
  std::filesystem::path tokenizer_file;
  std::optional<std::filesystem::path> metadata_file;
  // What reading `metadata_file` gave (present with it), read once here so
  // that no later step of the same command parses the file again.
  std::optional<metadata::MetadataResult<metadata::InferenceMetadata>> metadata;
  std::optional<metadata::ResolvedSpeculator> speculator;
};

// Fails with InvalidArgument "model directory does not exist: {}", Io (not
// found) "tokenizer.json not found in {}", or the decoder search's error.
ort::OrtResult<ModelFiles> resolve_model_files(const std::filesystem::path& model_dir);

// A metadata file and what reading it gave.
struct ReadMetadataFile {
  std::filesystem::path path;
  metadata::MetadataResult<metadata::InferenceMetadata> result;
};
// The same, with a metadata file the caller has read already: when it is the
// directory's, its result is kept instead of the file being read again.
ort::OrtResult<ModelFiles> resolve_model_files(const std::filesystem::path& model_dir,
                                               std::optional<ReadMetadataFile> read);

// What reading or loading a model file can fail with (the model loader's
// error kinds).
class ModelFileError {
 public:
  enum class Kind : uint8_t { Io, TextProtoParse, Load };

  static ModelFileError io(std::filesystem::path path, ort::IoError error);
  static ModelFileError text_proto_parse(std::string message);
  static ModelFileError load(onnx_loader::LoadError error);

  Kind kind() const { return kind_; }
  // The loader's error of `Load`.
  const std::optional<onnx_loader::LoadError>& load_error() const { return load_; }
  // "failed to read model file {}: {}", "failed to parse ONNX protobuf
  // TextFormat: {}", or the loader's own text.
  std::string to_string() const;

 private:
  Kind kind_ = Kind::Io;
  std::filesystem::path path_;
  ort::IoError io_;
  std::string message_;
  std::optional<onnx_loader::LoadError> load_;
};

// Whether the file name's extension is "textproto" in any ASCII case (a name
// whose only dot is its first character has no extension).
bool has_textproto_extension(const std::filesystem::path& path);

// The binary ONNX encoding of the model stored at `path`: text-form files
// (".textproto") are checked for UTF-8 and converted; others are returned as read.
std::expected<std::vector<uint8_t>, ModelFileError> read_model_file(const std::filesystem::path& path);

// The model file read as by `read_model_file` and loaded into the graph
// representation, its external data resolved against the file's directory
// ("." when the path has none) and memory-mapped.
std::expected<std::shared_ptr<const onnx_loader::LoadedGraph>, ModelFileError> load_model_graph(
    const std::filesystem::path& path);

// `tokenizer.json` with the end-of-sequence ids resolved from the files beside it.
ort::OrtResult<ort::ModelTokenizer> load_tokenizer(const std::filesystem::path& tokenizer_json);

}  // namespace sabrel::engine
