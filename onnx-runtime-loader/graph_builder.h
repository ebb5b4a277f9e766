// Turns a decoded ONNX model into the graph representation.
//
// `build_graph` inlines model-local functions, copies the opset imports and
// converts the top graph: values for initializers, declared inputs,
// value_info and declared outputs, then the nodes with their attributes in
// file order, then the graph outputs. Graph-valued attributes become graphs
// of their own, registered in the parent's subgraph map. Top-level
// initializer data is left to `resolve_external_data`; subgraph initializers
// are decoded here. Names are not checked for uniqueness or existence: the
// model rules run before and after the build. Plain functions.
#pragma once

#include <expected>
#include <optional>
#include <vector>

#include "onnx-runtime-ir/graph.h"
#include "onnx-runtime-loader/error.h"
#include "onnx-runtime-loader/weights.h"

namespace google::protobuf {
template <class T>
class RepeatedPtrField;
}  // namespace google::protobuf

namespace onnx {
class AttributeProto;
class GraphProto;
class ModelProto;
class SparseTensorProto;
class TensorProto;
class TensorShapeProto_Dimension;
class TypeProto;
class ValueInfoProto;
}  // namespace onnx

namespace onnx_loader {

struct BuiltGraph {
  onnx_ir::Graph graph;
  NameTable names;  // every named value of the top graph
};

std::expected<BuiltGraph, LoadError> build_graph(const onnx::ModelProto& model);

// Fills `graph` from `proto`; returns its name table. With
// `defer_initializer_data` the initializers get values but no data.
std::expected<NameTable, LoadError> convert_graph_proto(onnx_ir::Graph& graph, const onnx::GraphProto& proto,
                                                        bool defer_initializer_data);
std::expected<onnx_ir::Graph, LoadError> convert_subgraph(const onnx::GraphProto& proto);

// The value the table holds for `name`, else a new placeholder value
// (Float32, no shape, type and shape unknown) entered under it.
onnx_ir::ValueId value_for_name(onnx_ir::Graph& graph, NameTable& names, const std::string& name);

struct ValueInfoType {
  std::vector<onnx_ir::Dim> dims;
  bool type_known = false;
  onnx_ir::DType dtype = onnx_ir::DType::Float32;
  bool shape_known = false;
};
std::expected<ValueInfoType, LoadError> convert_value_info(onnx_ir::Graph& graph, const onnx::ValueInfoProto& info);
std::vector<onnx_ir::Dim> convert_shape_dims(onnx_ir::Graph& graph,
                                             const google::protobuf::RepeatedPtrField<onnx::TensorShapeProto_Dimension>& dims);

// Attribute conversion. No value means the attribute carries nothing usable
// and is left out of the node.
std::expected<std::optional<onnx_ir::Attribute>, LoadError> convert_attribute(const onnx::AttributeProto& attr,
                                                                              onnx_ir::Graph& graph);
std::expected<onnx_ir::TensorData, LoadError> convert_attribute_tensor(const onnx::TensorProto& tensor);
std::expected<onnx_ir::SparseTensorData, LoadError> convert_sparse_tensor(const onnx::SparseTensorProto& sparse);
std::expected<onnx_ir::TypeInfo, LoadError> convert_type_proto(const onnx::TypeProto& type, onnx_ir::Graph& graph);

}  // namespace onnx_loader
