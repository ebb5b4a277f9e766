// Inference metadata of a vision-language package described by
// genai_config.json, config.json and a processor configuration.
//
// Such a package has three ONNX components: a vision encoder (run once per
// prompt), an embedding model and a decoder (both run at every step). The
// synthesis writes the pipeline that wires them (image features into the
// embedding model, its embeddings into the decoder), the image preprocessing
// program converted from the processor configuration (image_program.h), the
// three-axis position program whose split comes from config.json, and the
// decoder's KV arrangement paired from its graph ports (kv_pairing.h).
//
// It never guesses: every tensor role must be declared in genai_config.json,
// every declared tensor must exist in its component's graph, the tensors
// wired together must agree in element type, and the position split must be
// declared. The checks run in one fixed order and the first failure ends the
// synthesis with one `MissingSemantics` message naming the missing fact; only
// a failure to read the built tree back is `Parse`. As for the language
// models (synthesis.h), the metadata is built as a JSON tree in the schema of
// a metadata file and read back through the value readers.
//
// Plain functions; the only side effects are reads of genai_config.json,
// config.json and the processor configuration. Any thread.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "inference-metadata/inference_metadata.h"
#include "sabrel-genai-config/compat_config.h"
#include "sabrel-genai-config/error.h"
#include "sabrel-genai-config/genai_config.h"
#include "sabrel-genai-config/graph_ports.h"

namespace sabrel::genai {

// None when the directory has no regular file genai_config.json, or when the
// file describes no multimodal package (it has an encoder section, or none of
// the embedding, vision and speech sections); else the synthesis's result.
std::expected<std::optional<metadata::InferenceMetadata>, GenAiConfigError> synthesize_multimodal_metadata_from_dir(
    const std::filesystem::path& model_dir, const MultimodalGraphPorts& ports);

std::expected<metadata::InferenceMetadata, GenAiConfigError> synthesize_multimodal_metadata(
    const GenAiConfig& config, const std::filesystem::path& model_dir, const MultimodalGraphPorts& ports);

// config.json read whole: "config.json at {path} could not be read: {os
// text}" or "config.json at {path} is not valid for compatibility
// conversion: {reader's message}".
std::expected<CompatibilityConfig, std::string> read_compatibility_config(const std::filesystem::path& path);

// The processor configuration, with the label "processor config declared by
// model.vision.config_filename" in the same two messages.
std::expected<ProcessorConfig, std::string> read_processor_config(const std::filesystem::path& path);

// The first port named exactly `name`, or "{label} ONNX input '{name}'"
// ("... ONNX output ..." for outputs). The port points into `ports`.
std::expected<const GraphPort*, std::string> find_graph_input(std::span<const GraphPort> ports, std::string_view name,
                                                              std::string_view label);
std::expected<const GraphPort*, std::string> find_graph_output(std::span<const GraphPort> ports,
                                                               std::string_view name, std::string_view label);

}  // namespace sabrel::genai
