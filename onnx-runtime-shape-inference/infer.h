// Shape and type inference over a loaded graph, the entry the model loader
// calls after validation.
//
// Nodes are visited in topological order; each node's handler (looked up by
// domain, op_type and imported opset version) receives the facts of its
// inputs and fills those of its outputs. Dimensions are symbolic polynomials
// and small integer tensors travel as constant data, so shape arithmetic
// resolves to known or symbolic sizes. After the node loop the graph outputs
// are reconciled with their declarations and every fact is written back as
// `Dim`s; invented symbols enter the graph's symbol table. Subgraphs are
// inferred before their node, with the enclosing values they use passed in
// under their own symbols. A node without a handler infers nothing; that is
// never an error.
//
// Single-threaded; all state but the graph lives for one call.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "onnx-runtime-ir/graph.h"
#include "onnx-runtime-shape-inference/context.h"
#include "onnx-runtime-shape-inference/error.h"
#include "onnx-runtime-shape-inference/registry.h"

namespace onnx_shape {

struct InferenceReport {
  std::vector<onnx_ir::ValueId> updated;
  std::vector<onnx_ir::ValueId> unresolved;  // ascending
  uint64_t value_count = 0;
  uint64_t fresh_symbol_count = 0;
  // This graph's symbols standing for the enclosing graph's ones.
  std::unordered_map<SymbolId, SymbolId> symbol_links;
};

// A name visible from an enclosing graph: nullopt when nothing is passed for
// it, else the enclosing value's fact and data.
using ScopeEntry = std::optional<FactSlot>;
// Ordered by name so that symbol numbering does not depend on hashing.
using OuterScope = std::map<std::string, ScopeEntry>;

std::expected<InferenceReport, ShapeInferenceError> infer_shapes(const ShapeInferenceRegistry& registry,
                                                                 onnx_ir::Graph& graph, OpsetImports opset_imports,
                                                                 bool strict);

std::expected<InferenceReport, ShapeInferenceError> infer_graph(const ShapeInferenceRegistry& registry,
                                                                onnx_ir::Graph& graph,
                                                                const OpsetImports& opset_imports, bool strict,
                                                                const OuterScope& received);

std::expected<std::vector<FactSlot>, ShapeInferenceError> infer_node(const ShapeInferenceRegistry& registry,
                                                                     const onnx_ir::Node& node,
                                                                     const OpsetImports& opset_imports,
                                                                     std::vector<FactSlot> inputs, bool strict,
                                                                     SymbolAllocator& symbols);

std::expected<std::vector<DimExpr>, ShapeInferenceError> merge_declared_dims(onnx_ir::ValueId value,
                                                                            const std::vector<DimExpr>& inferred,
                                                                            const std::vector<onnx_ir::Dim>& declared,
                                                                            bool strict);

}  // namespace onnx_shape
