// Loading ONNX models into the graph representation, and the model rules.
//
// `load_from_bytes` decodes a binary model, enforces the model-level rules
// (ir_version, opset_import), the single-assignment and scoping rules on the
// protobuf graph, builds the graph (inlining model-local functions), resolves
// initializers (external data memory-mapped under `base_dir`), validates the
// structure, applies the post-build rules (opset imports, control flow,
// dangling references, initializer producers) and runs shape inference. The
// first broken rule fails the load with its `LoadError`. Plain functions with
// no shared state; loads of different models may run on several threads.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "onnx-runtime-ir/graph.h"
#include "onnx-runtime-loader/error.h"
#include "onnx-runtime-loader/weights.h"

namespace onnx {
class GraphProto;
class ModelProto;
}  // namespace onnx

namespace onnx_loader {

// A validated, shape-inferred graph with the shared store of its weights.
struct LoadedGraph {
  onnx_ir::Graph graph;
  std::shared_ptr<const WeightStore> weights;
};

std::expected<LoadedGraph, LoadError> load_from_bytes(std::span<const uint8_t> bytes, const std::string& base_dir);

// Decodes a binary `ModelProto`; `ProtobufParse` with the decoder's message
// when the bytes are not one. Callers include "onnx-runtime-loader/onnx.pb.h".
std::expected<onnx::ModelProto, LoadError> decode_model_proto(std::span<const uint8_t> bytes);

// The binary encoding of a model written in the protobuf text format, or
// `TextProtoParse` with the parser's message ("line:column: what").
std::expected<std::vector<uint8_t>, LoadError> text_proto_to_model_bytes(std::string_view text);

// Rules on the protobuf graph: single assignment, no function-attribute
// references outside functions, outputs produced in scope, subgraph inputs not
// shadowing their parent's initializers. Recursive.
std::expected<void, LoadError> check_value_producers(const onnx::GraphProto& graph);

// Rules on the built graph, in this order; the first failure is returned.
std::expected<void, LoadError> check_graph_rules(const onnx_ir::Graph& graph);
std::expected<void, LoadError> check_opset_imports(const onnx_ir::Graph& graph,
                                                   const std::unordered_map<std::string, int64_t>& opsets);
std::expected<void, LoadError> check_control_flow(const onnx_ir::Graph& graph);
std::expected<void, LoadError> check_dangling_refs(const onnx_ir::Graph& graph);
std::expected<void, LoadError> check_initializer_producers(const onnx_ir::Graph& graph);

// `GraphBuild` whose message is the findings' debug list.
LoadError graph_errors_to_load_error(const std::vector<onnx_ir::GraphError>& errors);

}  // namespace onnx_loader
