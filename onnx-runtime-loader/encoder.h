// Writes a graph back out as a self-contained ONNX model.
//
// The inverse of the graph builder for everything the graph representation
// keeps; what it does not keep is written empty. Every initializer is written
// inline, external ones with the bytes read through the weight store. The
// output does not depend on hash-map order: opset imports are sorted by
// domain, initializers by value id, attributes by name, and nodes and values
// follow their arenas. The graph representation keeps no names of nested
// graphs; ONNX requires them, so a nested graph is named after its attribute
// ("then_branch", "branches[1]"). Declarations never claim more than the graph
// knows: a value whose shape was never learned is written without a shape
// (not as a scalar), and one whose type was never learned gets no value_info
// entry. Only reads its inputs.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "onnx-runtime-ir/graph.h"
#include "onnx-runtime-loader/error.h"
#include "onnx-runtime-loader/weights.h"

namespace onnx {
class AttributeProto;
class GraphProto;
class ModelProto;
class SparseTensorProto;
class TensorProto;
class TypeProto;
class ValueInfoProto;
}  // namespace onnx

namespace onnx_loader {

// The model-level fields of a model record.
struct ModelInfo {
  std::string producer_name;
  std::string producer_version;
  std::string domain;
  std::string graph_name;  // empty when the model has no graph
  std::vector<std::pair<std::string, std::string>> metadata_props;
  std::optional<std::string> doc_string;  // absent when empty
  int64_t ir_version = 0;
  int64_t model_version = 0;

  static ModelInfo from_model_proto(const onnx::ModelProto& model);
  friend bool operator==(const ModelInfo&, const ModelInfo&) = default;
};

std::expected<onnx::ModelProto, LoadError> encode_model(const ModelInfo& info, const onnx_ir::Graph& graph,
                                                        const WeightStore* weights);
std::expected<onnx::GraphProto, LoadError> encode_graph(const onnx_ir::Graph& graph, const WeightStore* weights,
                                                        const std::string& name);
onnx::TensorProto encode_tensor(const onnx_ir::TensorData& tensor);
onnx::SparseTensorProto encode_sparse_tensor(const onnx_ir::SparseTensorData& sparse);
onnx::TypeProto encode_type_info(const onnx_ir::Graph& graph, const onnx_ir::TypeInfo& type);
onnx::ValueInfoProto encode_value_info(const onnx_ir::Graph& graph, onnx_ir::ValueId value);

}  // namespace onnx_loader
