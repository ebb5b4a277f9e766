// The pipeline description of a multimodal package that has no inference
// metadata file, only genai_config.json (with config.json and a processor
// configuration).
//
// `load_compatibility_pipeline_metadata` is what pipeline loading falls back
// to when `find_inference_metadata` finds nothing: it checks that the
// configuration names the vision, embedding and decoder graphs, resolves
// their files inside the model directory, opens each graph through the ONNX
// loader only to list its input and output ports (and drops it), has the
// multimodal synthesis (multimodal.h) build the metadata from the
// configuration and those ports, and validates the synthesized pipeline. The
// result takes the place of what a metadata file would supply. A package that
// lacks a section or a file name is refused before any graph is opened.
//
// Errors are `OrtError`s: Io "not found" when the directory has no
// description at all, the errors of `resolve_model_file` unchanged, and
// InvalidArgument with the complete message otherwise. Plain functions; they
// read files and cache nothing. Any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "inference-metadata/pipeline.h"
#include "inference-metadata/preprocessing.h"
#include "sabrel-genai-config/graph_ports.h"
#include "sabrel-ort/binding/error.h"

namespace sabrel::genai {

// What a pipeline package loader needs from the package's description.
struct PipelinePackageMetadata {
  metadata::PipelineSpec pipeline;  // validated
  // The metadata file the description came from; none when synthesized.
  std::optional<std::filesystem::path> metadata_path;
  std::optional<metadata::PreprocessingSpec> preprocessing;
};

ort::OrtResult<PipelinePackageMetadata> load_compatibility_pipeline_metadata(const std::filesystem::path& model_dir);

// `model.decoder.filename` resolved inside the directory; a name that is not
// declared is missing semantics.
ort::OrtResult<std::filesystem::path> resolve_decoder_file(const std::filesystem::path& model_dir,
                                                           const std::optional<std::string>& filename);

// The inputs and outputs of the binary ONNX graph at `path`, in graph order.
// `label` ("vision", "embedding", "decoder") names the component in messages.
ort::OrtResult<ComponentGraphPorts> read_component_graph_ports(const std::filesystem::path& path,
                                                               std::string_view label);

// "cannot synthesize compatibility pipeline metadata for {dir}: missing
// required semantics: {what}. Why: ... How to fix: ..." as InvalidArgument.
ort::OrtError compatibility_missing_semantics(const std::filesystem::path& model_dir, std::string_view what);

}  // namespace sabrel::genai
