/*
 * Locates a model directory's decoder graph, tokenizer and optional metadata and speculator files.
 * It also reads a model file into binary ONNX bytes for the graph loader. resolve_model_files
 * checks the directory, then tokenizer.json, then the decoder search, and stops at the first
 * failure. read_model_file converts text-form models after a UTF-8 check, and load_model_graph
 * turns those bytes into a shared loaded graph. ModelFileError records which of the three stages
 * failed.
 */
#include "sabrel-engine/load/model_files.h"

#include <system_error>

#include <fmt/format.h>

#include "lib/base/mmap_file.h"
#include "lib/base/utf8.h"
#include "onnx-runtime-loader/proto.h"
#include "onnx-std/proto_serde.h"
#include "sabrel-genai-config/model_dir.h"
#include "sabrel-ort/binding/env.h"

namespace sabrel::engine {

namespace fs = std::filesystem;

namespace {

// The error_code overload turns a filesystem failure, such as a permission error, into false
// instead of an exception, so such paths read as missing.
bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// The decoder's own description of the first bad byte, e.g. "invalid utf-8
// sequence of 1 bytes from index 7".
std::string utf8_error_text(std::string_view text) {
  // Walks decoded sequences up to the first invalid one. Its only caller runs it after validation
  // has failed, so the final fallback text is not normally reached.
  size_t i = 0;
  while (i < text.size()) {
    base::Utf8Decoded d = base::decode_utf8(text.substr(i));
    if (d.valid) {
      i += d.length;
      continue;
    }
    // A well-begun sequence that the end of the input cuts short.
    auto lead = static_cast<unsigned char>(text[i]);
    // Lead bytes 0xC2 to 0xF4 are the ones that can begin a multi-byte UTF-8 sequence. If the
    // rejected run ends exactly at the end of the input, the text was cut short rather than
    // malformed.
    if (lead >= 0xC2 && lead <= 0xF4 && i + d.length == text.size())
      return fmt::format("incomplete utf-8 byte sequence from index {}", i);
    return fmt::format("invalid utf-8 sequence of {} bytes from index {}", d.length, i);
  }
  return "valid utf-8";
}

}  // namespace

ort::OrtResult<ModelFiles> resolve_model_files(const fs::path& model_dir) {
  return resolve_model_files(model_dir, std::nullopt);
}

ort::OrtResult<ModelFiles> resolve_model_files(const fs::path& model_dir, std::optional<ReadMetadataFile> read) {
  // This check comes first, so a missing directory is reported ahead of a missing tokenizer.
  if (!is_dir(model_dir))
    return ort::invalid_argument(fmt::format("model directory does not exist: {}", ort::path_display(model_dir)));
  fs::path tokenizer = model_dir / "tokenizer.json";
  if (!is_file(tokenizer))
    return ort::fail(ort::OrtError::io(ort::IoError::custom(
        ort::IoError::Kind::NotFound, fmt::format("tokenizer.json not found in {}", ort::path_display(model_dir)))));
  auto model = genai::find_decoder_model(model_dir);
  if (!model) return std::unexpected(std::move(model.error()));
  ModelFiles files;
  files.model_dir = model_dir;
  files.model_file = std::move(*model);
  files.tokenizer_file = std::move(tokenizer);
  files.metadata_file = genai::find_inference_metadata(model_dir);
  if (files.metadata_file) {
    // The paths are compared as fs::path values, lexically, so the caller's result is reused only
    // for the same spelling of the path; otherwise the file is read here.
    if (read && read->path == *files.metadata_file) {
      files.metadata = std::move(read->result);
    } else {
      files.metadata = metadata::load_inference_metadata(*files.metadata_file);
    }
    // metadata is set in both branches above, so dereferencing it is valid. The speculator search
    // receives the metadata result, a failure included.
    files.speculator = metadata::find_speculator_config(model_dir, *files.metadata_file, *files.metadata);
  } else {
    files.speculator = metadata::find_speculator_config(model_dir);
  }
  return files;
}

ModelFileError ModelFileError::io(fs::path path, ort::IoError error) {
  ModelFileError e;
  e.kind_ = Kind::Io;
  e.path_ = std::move(path);
  e.io_ = std::move(error);
  return e;
}

ModelFileError ModelFileError::text_proto_parse(std::string message) {
  ModelFileError e;
  e.kind_ = Kind::TextProtoParse;
  e.message_ = std::move(message);
  return e;
}

ModelFileError ModelFileError::load(onnx_loader::LoadError error) {
  ModelFileError e;
  e.kind_ = Kind::Load;
  e.load_ = std::move(error);
  return e;
}

std::string ModelFileError::to_string() const {
  switch (kind_) {
    case Kind::Io: return fmt::format("failed to read model file {}: {}", ort::path_display(path_), io_.to_string());
    case Kind::TextProtoParse: return fmt::format("failed to parse ONNX protobuf TextFormat: {}", message_);
    case Kind::Load: return load_ ? load_->to_string() : std::string();
  }
  // Reached only for a kind outside the enumerators.
  return message_;
}

bool has_textproto_extension(const fs::path& path) {
  std::string ext = path.extension().string();
  // ".textproto" is ten characters, so other lengths are rejected before lowercasing;
  // "model.TextProto" lowercases to a match.
  if (ext.size() != 10) return false;
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return ext == ".textproto";
}

std::expected<std::vector<uint8_t>, ModelFileError> read_model_file(const fs::path& path) {
  auto content = base::read_file(path.string());
  if (!content) return std::unexpected(ModelFileError::io(path, ort::IoError::from_error_code(content.error())));
  // Binary models are copied out as read, with no validation here.
  if (!has_textproto_extension(path)) return std::vector<uint8_t>(content->begin(), content->end());
  // The UTF-8 check comes before conversion, so a bad byte is reported with its index.
  if (!base::is_valid_utf8(*content))
    return std::unexpected(
        ModelFileError::text_proto_parse(fmt::format("model is not valid UTF-8: {}", utf8_error_text(*content))));
  auto bytes = onnx_std::text_proto_to_binary(*content);
  if (!bytes) return std::unexpected(ModelFileError::text_proto_parse(bytes.error().message()));
  return std::move(*bytes);
}

std::expected<std::shared_ptr<const onnx_loader::LoadedGraph>, ModelFileError> load_model_graph(const fs::path& path) {
  auto bytes = read_model_file(path);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  const fs::path parent = path.parent_path();
  // A bare file name has an empty parent, so its external data then resolves against the current
  // directory.
  auto loaded = onnx_loader::load_from_bytes(*bytes, parent.empty() ? std::string(".") : parent.string());
  if (!loaded) return std::unexpected(ModelFileError::load(std::move(loaded.error())));
  return std::make_shared<const onnx_loader::LoadedGraph>(std::move(*loaded));
}

ort::OrtResult<ort::ModelTokenizer> load_tokenizer(const fs::path& tokenizer_json) {
  return ort::ModelTokenizer::load(tokenizer_json);
}

}  // namespace sabrel::engine
