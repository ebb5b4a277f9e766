// Loading an inference metadata file, its pipeline section, and the
// capability check.
//
// A metadata file is read whole and parsed by its extension: "yaml" and "yml"
// with the YAML reader, "json" with the JSON reader, anything else (including
// no extension) with the YAML reader and then, if that fails, the JSON reader.
// The comparison is exact and case-sensitive. Every call reads the file again;
// nothing is cached or logged, and any thread may call at any time.
//
// `MetadataLoadError` is the one error of these calls: `Io` (the file could
// not be read, or is not UTF-8), `Parse` (a reader refused the text, or the
// pipeline section is missing or invalid) and `Unsupported` (capabilities the
// runtime lacks; built by callers from `unsupported_capabilities`).
#pragma once

#include <array>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "inference-metadata/inference_metadata.h"

namespace sabrel::metadata {

// The metadata file names of a model directory, in the order they are tried.
inline constexpr std::array<std::string_view, 3> kInferenceMetadataFileNames = {
    "inference_metadata.yaml", "inference_metadata.yml", "inference_metadata.json"};

class MetadataLoadError {
 public:
  enum class Kind : uint8_t { Io, Parse, Unsupported };

  // An operating-system error from reading the file.
  static MetadataLoadError io(std::error_code code);
  // An I/O failure with a text of its own (e.g. content that is not UTF-8).
  static MetadataLoadError io_custom(std::string message);
  static MetadataLoadError parse(std::string message);
  static MetadataLoadError unsupported(std::vector<std::string> names);

  Kind kind() const { return kind_; }
  // Parse: the message. Io: the I/O error's own text. Unsupported: empty.
  const std::string& message() const { return message_; }
  // Io: the operating-system error (empty for custom texts).
  const std::error_code& io_code() const { return code_; }
  // Unsupported: the capability names; empty otherwise.
  const std::vector<std::string>& names() const { return names_; }

  // "IO error: ...", "Parse error: ..." or "Unsupported capabilities: [...]".
  std::string to_string() const;
  // The variant with its payload: Io(Os { code: 2, message: "..." }),
  // Io(Custom { error: "..." }), Parse("..."), Unsupported(["a"]).
  std::string debug_string() const;

  friend bool operator==(const MetadataLoadError&, const MetadataLoadError&) = default;

 private:
  MetadataLoadError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  Kind kind_;
  std::string message_;
  std::error_code code_;
  std::vector<std::string> names_;
};

template <class T>
using MetadataResult = std::expected<T, MetadataLoadError>;

// Reads and parses the metadata file at `path`.
MetadataResult<InferenceMetadata> load_inference_metadata(const std::filesystem::path& path);

// The file's pipeline section, validated; the rest of the record is dropped.
// A load error comes back unchanged; a missing or invalid section is `Parse`.
MetadataResult<PipelineSpec> load_pipeline_spec(const std::filesystem::path& path);

// The record's pipeline section, validated and moved out of `record`, for a
// caller that keeps the rest of what it read; a missing or invalid section is
// `Parse`.
MetadataResult<PipelineSpec> take_pipeline_spec(InferenceMetadata& record);

// The capabilities this runtime provides, in a fixed order.
std::vector<std::string> supported_capabilities();

}  // namespace sabrel::metadata
