// What a shape handler sees of one node: the facts of its inputs, the slots
// of its outputs, the node itself, the opset imports and the symbol state of
// the graph being inferred.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "onnx-runtime-ir/graph.h"
#include "onnx-runtime-shape-inference/dim_expr.h"
#include "onnx-runtime-shape-inference/error.h"
#include "onnx-runtime-shape-inference/shape_data.h"

namespace onnx_shape {

using onnx_ir::DType;

// What is known of one value: its rank (the length of `dims`) and element type.
struct TensorFact {
  std::vector<DimExpr> dims;
  DType dtype = DType::Undefined;
  friend bool operator==(const TensorFact&, const TensorFact&) = default;
};

struct FactSlot {
  std::optional<TensorFact> fact;
  std::optional<ShapeData> data;
};

using OpsetImports = std::unordered_map<std::string, int64_t>;

// Symbols of one graph's inference. Invented ids start above every id the
// loader assigned.
struct SymbolAllocator {
  std::vector<SymbolId> fresh_symbols;
  std::unordered_map<DimExpr, SymbolId, DimExprHash> interned;
  uint32_t next_symbol = 0;

  SymbolId allocate();
  // Undetermined dims and negative constants get a new symbol each; equal
  // composite expressions share one interned symbol.
  onnx_ir::Dim to_dim(const DimExpr& e);
};

struct InferenceContext {
  std::vector<FactSlot> inputs;
  std::vector<FactSlot> outputs;
  const onnx_ir::Node& node;
  const OpsetImports& opset_imports;
  SymbolAllocator& symbols;
  bool strict = false;

  void set_output_fact(size_t index, TensorFact fact);
  void set_output_data(size_t index, ShapeData data);
  DimExpr fresh_dim();
  int64_t opset_version(std::string_view domain) const;

  // The fact of input k when present and known.
  const TensorFact* input_fact(size_t k) const {
    return k < inputs.size() && inputs[k].fact ? &*inputs[k].fact : nullptr;
  }
  const ShapeData* input_data(size_t k) const {
    return k < inputs.size() && inputs[k].data ? &*inputs[k].data : nullptr;
  }
  bool has_input(size_t k) const;
  const std::string& op() const { return node.op_type; }
};

using HandlerResult = std::expected<void, ShapeInferenceError>;
using ShapeHandler = HandlerResult (*)(InferenceContext&);

}  // namespace onnx_shape
