/*
 * Finds the files of a model directory. It recognizes ONNX model files, binary or
 * ".onnx.textproto" text, and picks the decoder model, by fixed name first and otherwise by a scan
 * that must find exactly one. It also locates the inference metadata file and resolves a file
 * named in config only after checking that it stays inside the directory. Failures are OrtError
 * values, with NotFound for absent files.
 */
#include "sabrel-genai-config/model_dir.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "inference-metadata/loader.h"
#include "inference-metadata/model_path.h"
#include "lib/base/display.h"
#include "lib/base/utf8.h"

namespace sabrel::genai {

namespace fs = std::filesystem;
using metadata::regular_file_exists;

namespace {

// The lossy conversion is used only to build message text.
std::string path_text(const fs::path& path) { return base::from_utf8_lossy(path.native()); }

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  // Only A to Z are folded, and other bytes must match exactly.
  auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; };
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

// The extension of a file name without its dot: nothing for a name without
// '.', one whose only '.' leads it, and "." or "..".
std::optional<std::string> extension_of(const fs::path& file_name) {
  // The library's extension includes the dot and is empty for the cases above, so stripping one
  // character leaves the bare extension.
  std::string ext = file_name.extension().native();
  if (ext.empty()) return std::nullopt;
  return ext.substr(1);
}

bool has_extension(const fs::path& path, std::string_view wanted) {
  auto ext = extension_of(path.filename());
  return ext && equals_ignoring_ascii_case(*ext, wanted);
}

ort::OrtError not_found(std::string message) {
  return ort::OrtError::io(ort::IoError::custom(ort::IoError::Kind::NotFound, std::move(message)));
}

}  // namespace

// "m.ONNX" and "m.onnx.textproto" are accepted, because the stem of the second, "m.onnx", has an
// onnx extension. "m.textproto" is not, and neither is anything that is not a regular file.
bool is_onnx_model_path(const fs::path& path) {
  if (!regular_file_exists(path)) return false;
  const fs::path name = path.filename();
  const auto ext = extension_of(name);
  if (!ext || !base::is_valid_utf8(*ext)) return false;
  if (equals_ignoring_ascii_case(*ext, "onnx")) return true;
  return equals_ignoring_ascii_case(*ext, "textproto") && has_extension(name.stem(), "onnx");
}

ort::OrtResult<fs::path> find_decoder_model(const fs::path& model_dir) {
  for (const char* name : {"decoder.onnx", "decoder.onnx.textproto"}) {
    fs::path path = model_dir / name;
    if (regular_file_exists(path)) return path;
  }

  std::error_code ec;
  fs::directory_iterator it(model_dir, ec);
  if (ec) return ort::fail(ort::OrtError::io(ort::IoError::from_error_code(ec)));
  std::vector<fs::path> candidates;
  // Candidates are collected only through is_onnx_model_path.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (is_onnx_model_path(it->path())) candidates.push_back(it->path());
  }
  // Every candidate shares the directory: byte order of the file names.
  std::sort(candidates.begin(), candidates.end(),
            [](const fs::path& a, const fs::path& b) { return a.native() < b.native(); });

  // A text twin (x.onnx.textproto beside x.onnx) is the same model twice.
  std::set<std::string> binaries;
  // If both a.onnx and a.onnx.textproto exist, stripping ".textproto" from the second finds
  // "a.onnx" in the set, so only the binary remains.
  for (const auto& c : candidates)
    if (has_extension(c, "onnx")) binaries.insert(c.native());
  std::erase_if(candidates, [&](const fs::path& c) {
    return has_extension(c, "textproto") && binaries.contains(fs::path(c).replace_extension().native());
  });

  if (candidates.empty()) return ort::fail(not_found(fmt::format("no .onnx model found in {}", path_text(model_dir))));
  // A single candidate is the decoder; several give an invalid-argument error listing every name.
  if (candidates.size() == 1) return std::move(candidates.front());
  std::vector<std::string> names;
  names.reserve(candidates.size());
  for (const auto& c : candidates) names.push_back(c.native());
  return ort::invalid_argument(fmt::format("multiple .onnx files found in {}; expected decoder.onnx or exactly one .onnx file: {}",
                                           path_text(model_dir), base::quoted_list(names)));
}

// The names are tried in list order, and the first regular file found wins.
std::optional<fs::path> find_inference_metadata(const fs::path& model_dir) {
  for (std::string_view name : metadata::kInferenceMetadataFileNames) {
    fs::path path = model_dir / name;
    if (regular_file_exists(path)) return path;
  }
  return std::nullopt;
}

// The name is checked before it is joined to the directory. An absent file is NotFound and names
// the full joined path.
ort::OrtResult<fs::path> resolve_model_file(const fs::path& model_dir, std::string_view file, std::string_view label) {
  if (!metadata::stays_in_model_directory(file))
    return ort::invalid_argument(metadata::escaping_path_message(label, file));
  fs::path path = model_dir / file;
  if (regular_file_exists(path)) return path;
  return ort::fail(not_found(fmt::format("{} file not found: {}", label, path_text(path))));
}

}  // namespace sabrel::genai
