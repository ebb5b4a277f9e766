// The files of a model directory that the system opens by name: the decoder
// graph, the inference metadata file, and component files named by
// configuration.
//
// Nothing here reads file contents; each call looks at the directory as it is
// now (nothing is cached) and returns the directory joined with a file name,
// or why it cannot. A path counts as a regular file when the system reports
// it as one after following symbolic links; anything that cannot be examined
// (a broken link, a name with a NUL byte) is no regular file. Paths in
// messages are shown as text with non-UTF-8 bytes replaced by U+FFFD, except
// in the list of decoder candidates, where they are escaped.
//
// Plain functions without state; any thread may call them.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "sabrel-ort/binding/error.h"

namespace sabrel::genai {

// The decoder graph: "decoder.onnx", else "decoder.onnx.textproto" (exact
// names), else the one ONNX model file of the directory (not descending into
// subdirectories; a text twin x.onnx.textproto of x.onnx counts once). No
// candidate is an Io "not found" error; several are InvalidArgument listing
// them.
ort::OrtResult<std::filesystem::path> find_decoder_model(const std::filesystem::path& model_dir);

// The first of inference_metadata.yaml, .yml, .json that is a regular file;
// nothing when there is none. The file is not opened.
std::optional<std::filesystem::path> find_inference_metadata(const std::filesystem::path& model_dir);

// `file` (a name from configuration) joined onto the directory, when it is
// relative, has no ".." component and names a regular file. `label` names
// the setting in messages ("pipeline model", "model.decoder.filename", ...).
ort::OrtResult<std::filesystem::path> resolve_model_file(const std::filesystem::path& model_dir,
                                                         std::string_view file, std::string_view label);

// A regular file whose extension is "onnx", or "textproto" on a stem whose
// own extension is "onnx" (ASCII case ignored): a decoder candidate.
bool is_onnx_model_path(const std::filesystem::path& path);

}  // namespace sabrel::genai
