#include "sabrel-genai-config/compat_pipeline.h"

#include <fmt/format.h>

#include <algorithm>
#include <tuple>
#include <utility>
#include <vector>

#include "lib/base/utf8.h"
#include "onnx-runtime-loader/onnx.pb.h"
#include "onnx-std/model.h"
#include "sabrel-genai-config/genai_config.h"
#include "sabrel-genai-config/model_dir.h"
#include "sabrel-genai-config/multimodal.h"

namespace sabrel::genai {

namespace {

namespace fs = std::filesystem;

// Paths enter messages through a lossy UTF-8 conversion, so a name that does not convert still
// yields text rather than a second error.
std::string path_text(const fs::path& path) { return base::from_utf8_lossy(path.native()); }

// A declared component file resolved inside the directory.
ort::OrtResult<fs::path> resolve_component(const fs::path& model_dir, const std::optional<std::string>& filename,
                                           std::string_view key) {
  // An undeclared name is reported against `key` itself, for example "model.vision.filename",
  // before any resolution is tried.
  if (!is_declared(filename)) return ort::fail(compatibility_missing_semantics(model_dir, key));
  return resolve_model_file(model_dir, *filename, key);
}

// Ports come out in the order of `ids`. The first value that does not convert stops the loop, and
// its error is returned unchanged.
ort::OrtResult<std::vector<GraphPort>> ports_of(const onnx_ir::Graph& graph, const std::vector<onnx_ir::ValueId>& ids,
                                                std::string_view label, std::string_view kind) {
  std::vector<GraphPort> ports;
  ports.reserve(ids.size());
  for (onnx_ir::ValueId id : ids) {
    auto port = GraphPort::from_value_info(graph.value(id), label, kind);
    if (!port) return std::unexpected(std::move(port.error()));
    ports.push_back(std::move(*port));
  }
  return ports;
}

}  // namespace

ort::OrtError compatibility_missing_semantics(const fs::path& model_dir, std::string_view what) {
  return ort::OrtError::invalid_argument(fmt::format(
      "cannot synthesize compatibility pipeline metadata for {}: missing required semantics: {}. Why: compatibility "
      "loading uses only explicit genai_config.json, config.json, processor-config, and ONNX graph facts; it never "
      "guesses from model.type or a model name. How to fix: regenerate the package with native "
      "inference_metadata.json (preferred), or export a complete compatibility package that declares the missing "
      "facts",
      path_text(model_dir), what));
}

ort::OrtResult<fs::path> resolve_decoder_file(const fs::path& model_dir, const std::optional<std::string>& filename) {
  return resolve_component(model_dir, filename, "model.decoder.filename");
}

// Components are refused for a graph that fails to load, for an unnamed port, or for a port whose
// value info does not convert. The load error text is wrapped with the label and path.
ort::OrtResult<ComponentGraphPorts> read_component_graph_ports(const fs::path& path, std::string_view label) {
  auto model = onnx_std::load_onnx_graph(path);
  if (!model) {
    return ort::invalid_argument(
        fmt::format("failed to inspect {} ONNX graph at {} while synthesizing compatibility pipeline metadata: {}",
                    label, path_text(path), model.error().to_string()));
  }
  // The loader keeps no value for an unnamed input or output; the record as
  // read still shows that one was declared.
  if (model->proto) {
    const auto unnamed = [](const auto& infos) {
      return std::any_of(infos.begin(), infos.end(), [](const auto& info) { return info.name().empty(); });
    };
    const onnx::GraphProto& declared = model->proto->graph();
    // Declared inputs are scanned before declared outputs, so an unnamed input is the one reported
    // when both lists have one.
    for (const auto& [infos, kind] : {std::pair{&declared.input(), "input"}, std::pair{&declared.output(), "output"}}) {
      if (unnamed(*infos)) return std::unexpected(GraphPort::from_value_info(onnx_ir::Value{}, label, kind).error());
    }
  }
  const onnx_ir::Graph& graph = model->graph;
  // Inputs are converted before outputs, and the first failure ends the read.
  auto inputs = ports_of(graph, graph.inputs, label, "input");
  if (!inputs) return std::unexpected(std::move(inputs.error()));
  auto outputs = ports_of(graph, graph.outputs, label, "output");
  if (!outputs) return std::unexpected(std::move(outputs.error()));
  return ComponentGraphPorts{std::move(*inputs), std::move(*outputs)};
}

ort::OrtResult<PipelinePackageMetadata> load_compatibility_pipeline_metadata(const fs::path& model_dir) {
  // A directory with neither form of description is the only case reported as Io NotFound rather
  // than InvalidArgument.
  const auto config_path = find_genai_config(model_dir);
  if (!config_path) {
    return ort::fail(ort::OrtError::io(ort::IoError::custom(
        ort::IoError::Kind::NotFound,
        fmt::format("pipeline metadata not found in {}; expected inference_metadata.{{yaml,yml,json}} or a complete "
                    "genai_config.json compatibility package",
                    path_text(model_dir)))));
  }
  // Parse errors from the config become InvalidArgument carrying their full text.
  auto config = GenAiConfig::from_file(*config_path);
  if (!config) return ort::invalid_argument(config.error().to_string());
  const GenAiModel& m = config->model;
  // The decoder section is read without a presence check; only its file name is checked, by
  // resolve_decoder_file.
  if (!m.vision) return ort::fail(compatibility_missing_semantics(model_dir, "model.vision in genai_config.json"));
  if (!m.embedding) {
    return ort::fail(compatibility_missing_semantics(model_dir, "model.embedding in genai_config.json"));
  }
  // All three names are resolved before any graph is opened, so a missing file name is refused
  // without loading anything.
  auto vision_file = resolve_component(model_dir, m.vision->filename, "model.vision.filename");
  if (!vision_file) return std::unexpected(std::move(vision_file.error()));
  auto embedding_file = resolve_component(model_dir, m.embedding->filename, "model.embedding.filename");
  if (!embedding_file) return std::unexpected(std::move(embedding_file.error()));
  auto decoder_file = resolve_decoder_file(model_dir, m.decoder.filename);
  if (!decoder_file) return std::unexpected(std::move(decoder_file.error()));

  MultimodalGraphPorts ports;
  // Each tuple holds a reference to a member of `ports`, so the loop below fills vision, embedding
  // and decoder in place, in that order.
  const std::tuple<const fs::path&, std::string_view, ComponentGraphPorts&> components[] = {
      {*vision_file, "vision", ports.vision},
      {*embedding_file, "embedding", ports.embedding},
      {*decoder_file, "decoder", ports.decoder},
  };
  for (const auto& [file, label, out] : components) {
    auto read = read_component_graph_ports(file, label);
    if (!read) return std::unexpected(std::move(read.error()));
    out = std::move(*read);
  }

  // A failed synthesis becomes InvalidArgument with its text. A successful call that produced no
  // metadata means the configuration did not describe all three components.
  auto synthesized = synthesize_multimodal_metadata_from_dir(model_dir, ports);
  if (!synthesized) return ort::invalid_argument(synthesized.error().to_string());
  if (!*synthesized) {
    return ort::fail(compatibility_missing_semantics(
        model_dir, "a multimodal genai_config.json with vision, embedding, and decoder components"));
  }
  metadata::InferenceMetadata& metadata = **synthesized;
  // The pipeline member may be absent even after a synthesis that succeeded, and it is validated
  // here before use.
  if (!metadata.pipeline) return ort::fail(compatibility_missing_semantics(model_dir, "the synthesized metadata pipeline"));
  if (auto valid = metadata.pipeline->validate(); !valid) return ort::invalid_argument(valid.error().to_string());
  // metadata_path stays empty because no metadata file was read.
  return PipelinePackageMetadata{std::move(*metadata.pipeline), std::nullopt, std::move(metadata.preprocessing)};
}

}  // namespace sabrel::genai
