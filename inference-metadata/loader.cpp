/*
 * Loads a metadata file by mapping it, checking that it is UTF-8, and running the YAML reader, the
 * JSON reader or both, as chosen by the file name's extension. Reader failures become Parse errors
 * that hold the reader's display text. take_pipeline_spec validates the pipeline section and moves
 * it out of a record, and load_pipeline_spec runs the loader and then take_pipeline_spec.
 * MetadataLoadError holds a kind plus a message, an OS error code or capability names, and renders
 * them as a user text or a debug text.
 */
#include "inference-metadata/loader.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "lib/base/display.h"
#include "lib/base/error.h"
#include "lib/base/mmap_file.h"
#include "lib/base/utf8.h"

namespace sabrel::metadata {

namespace {

enum class Readers : uint8_t { Yaml, Json, YamlThenJson };

// The readers a file name selects. The extension is the text after the last
// '.' of the file name; a name whose only '.' leads it, and "..", have none.
// Matching is byte for byte, so "model.YAML" is not recognised.
Readers readers_for(const std::filesystem::path& path) {
  // Only the last extension counts: "model.v2.json" gives ".json" and so Json. A name ending in a
  // dot, such as "model.", gives ".".
  const std::string extension = path.filename().extension().native();  // ".ext", "." or ""
  if (extension.empty()) return Readers::YamlThenJson;
  // Drops the leading dot; for "." this leaves an empty name, which matches nothing and falls
  // through to YamlThenJson.
  const std::string_view name = std::string_view(extension).substr(1);
  if (name == "yaml" || name == "yml") return Readers::Yaml;
  if (name == "json") return Readers::Json;
  return Readers::YamlThenJson;
}

// A reader's result with its error as display text.
template <class Error>
std::expected<InferenceMetadata, std::string> with_message(std::expected<InferenceMetadata, Error> record) {
  // Turns either reader's error type into its display text, so both readers share one result type.
  if (!record) return std::unexpected(record.error().to_string());
  return std::move(*record);
}

std::expected<InferenceMetadata, std::string> read_json(std::string_view text) {
  return with_message(InferenceMetadata::deserialize_from_json(text));
}

std::expected<InferenceMetadata, std::string> read_yaml(std::string_view text) {
  return with_message(InferenceMetadata::from_yaml_str(text));
}

}  // namespace

// Keeps the code so that debug_string can print the Os form; message_ holds the OS text for the
// same code.
MetadataLoadError MetadataLoadError::io(std::error_code code) {
  MetadataLoadError e(Kind::Io, base::os_error_text(code));
  e.code_ = code;
  return e;
}

// Leaves code_ default-constructed, which tests false, so debug_string prints the Custom form.
MetadataLoadError MetadataLoadError::io_custom(std::string message) { return {Kind::Io, std::move(message)}; }

MetadataLoadError MetadataLoadError::parse(std::string message) { return {Kind::Parse, std::move(message)}; }

MetadataLoadError MetadataLoadError::unsupported(std::vector<std::string> names) {
  // An Unsupported error has an empty message; its payload is in names_.
  MetadataLoadError e(Kind::Unsupported, {});
  e.names_ = std::move(names);
  return e;
}

std::string MetadataLoadError::to_string() const {
  switch (kind_) {
    case Kind::Io: return "IO error: " + message_;
    case Kind::Parse: return "Parse error: " + message_;
    case Kind::Unsupported: return "Unsupported capabilities: " + base::quoted_list(names_);
  }
  // Reached only for a kind value outside the three enumerators.
  return {};
}

std::string MetadataLoadError::debug_string() const {
  switch (kind_) {
    case Kind::Io:
      // The doubled braces are fmt escapes for literal braces.
      if (code_) return fmt::format("Io(Os {{ code: {}, message: {} }})", code_.value(), base::quoted(code_.message()));
      return fmt::format("Io(Custom {{ error: {} }})", base::quoted(message_));
    case Kind::Parse: return fmt::format("Parse({})", base::quoted(message_));
    case Kind::Unsupported: return fmt::format("Unsupported({})", base::quoted_list(names_));
  }
  return {};
}

MetadataResult<InferenceMetadata> load_inference_metadata(const std::filesystem::path& path) {
  // Mapped, not copied: the readers keep only what they take out of it.
  auto mapped = base::MappedFile::open(path.native());
  // Open failures carry the OS code as an Io error.
  if (!mapped) return std::unexpected(MetadataLoadError::io(mapped.error()));
  const std::string_view text = mapped->text();
  // Checks the whole text before any reader runs; invalid UTF-8 is reported as Io, not Parse.
  if (!base::is_valid_utf8(text)) return std::unexpected(MetadataLoadError::io_custom("stream did not contain valid UTF-8"));

  std::expected<InferenceMetadata, std::string> record;
  switch (readers_for(path)) {
    case Readers::Yaml: record = read_yaml(text); break;
    case Readers::Json: record = read_json(text); break;
    case Readers::YamlThenJson:
      // The YAML reader's complaint is dropped: for a name that says nothing
      // about its format, the JSON reader has the last word.
      record = read_yaml(text);
      // When both readers fail, the Parse text is the JSON reader's.
      if (!record) record = read_json(text);
      break;
  }
  if (!record) return std::unexpected(MetadataLoadError::parse(std::move(record.error())));
  return std::move(*record);
}

MetadataResult<PipelineSpec> load_pipeline_spec(const std::filesystem::path& path) {
  auto record = load_inference_metadata(path);
  // Load errors pass through unchanged, whatever their kind.
  if (!record) return std::unexpected(std::move(record.error()));
  return take_pipeline_spec(*record);
}

MetadataResult<PipelineSpec> take_pipeline_spec(InferenceMetadata& record) {
  // A missing section and an invalid one are both Parse errors.
  if (!record.pipeline) return std::unexpected(MetadataLoadError::parse("metadata has no pipeline section"));
  if (auto valid = record.pipeline->validate(); !valid)
    return std::unexpected(MetadataLoadError::parse(valid.error().to_string()));
  // record.pipeline stays engaged but holds a moved-from value.
  return std::move(*record.pipeline);
}

std::vector<std::string> supported_capabilities() {
  // Builds a fresh vector on each call.
  return {"kv_cache", "grouped_query_attention", "multi_head_attention", "prefix_cache", "continuous_batching"};
}

std::optional<std::vector<std::string>> InferenceMetadata::unsupported_capabilities(
    std::span<const std::string> supported) const {
  std::vector<std::string> missing;
  for (const auto& name : required_capabilities) {
    // A linear search per required name with exact text equality, so "KV_cache" counts as
    // unsupported. Repeats are kept: required ["x","x"] with "x" unsupported gives ["x","x"].
    if (std::find(supported.begin(), supported.end(), name) == supported.end()) missing.push_back(name);
  }
  // Gives nullopt rather than an empty list when every name is supported, including when none are
  // required.
  if (missing.empty()) return std::nullopt;
  return missing;
}

}  // namespace sabrel::metadata
