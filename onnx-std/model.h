// An ONNX model as the ONNX tooling holds it: the loaded graph, the
// model-level information, the model record exactly as it was read, and the
// shared weights.
//
// A `Model` is immutable once built and may be read from any thread; it
// shares its `WeightStore` with every other holder of the same load.
// Functions that take or return `onnx::ModelProto` need
// "onnx-runtime-loader/onnx.pb.h" at the call site.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "onnx-runtime-ir/graph.h"
#include "onnx-runtime-loader/encoder.h"
#include "onnx-runtime-loader/weights.h"
#include "onnx-std/error.h"

namespace onnx {
class ModelProto;
}  // namespace onnx

namespace onnx_std {

using onnx_loader::ModelInfo;

struct Model {
  onnx_ir::Graph graph;
  ModelInfo info;
  std::shared_ptr<const onnx::ModelProto> proto;  // the record as read
  std::shared_ptr<const onnx_loader::WeightStore> weights;

  // The record as read when there is one (a copy), else the encoder's
  // rendering of the graph with every initializer inline.
  std::expected<onnx::ModelProto, onnx_loader::LoadError> to_model_proto() const;
};

// Loads a model record. When the first attempt fails, a second runs on a copy
// that declares sparse-initializer values as graph inputs; only the second
// attempt's error is reported. External data resolves against `base_dir`
// (a model file's reader passes the file's directory).
std::expected<Model, OnnxStdError> load_model_proto(onnx::ModelProto proto, const std::string& base_dir = ".");

// Reads a binary model file and loads it, keeping the decoded record; its
// external data resolves against the file's directory. A file that cannot be
// read is ReadModelFile naming the path; undecodable bytes are the loader's
// ProtobufParse.
std::expected<Model, OnnxStdError> load_onnx_graph(const std::filesystem::path& path);

// Parses the text form of a model and loads it.
std::expected<Model, OnnxStdError> load_text_proto_model(std::string_view text);

// A copy of the record in which every sparse initializer whose values name is
// not yet a graph input is declared as one (its element type, its dims).
onnx::ModelProto declare_sparse_initializer_inputs(const onnx::ModelProto& proto);

}  // namespace onnx_std
