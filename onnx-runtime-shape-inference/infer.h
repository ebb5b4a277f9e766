// Shape and type inference over a loaded graph: the entry the model loader
// calls after validation, and its error.
//
// The operator handlers have not been written yet, so the registry is empty
// and every node is one without a handler. For such nodes the driver infers
// nothing and reports nothing: values keep the element types and shapes the
// model declared, and values the model left undeclared stay in the graph's
// unknown-type and unknown-shape sets, where readers can see it. The driver
// still refuses a graph whose nodes cannot be ordered.
//
// Plain functions; the registry is built per load and only read.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <unordered_map>

#include "onnx-runtime-ir/graph.h"

namespace onnx_shape {

class ShapeInferenceError {
 public:
  enum class Kind : uint8_t { CycleDetected, Arity, InvalidRank, MissingAttribute, Invalid, ShapeConflict, RankConflict };

  static ShapeInferenceError cycle_detected();
  static ShapeInferenceError arity(std::string op, std::string expected, uint64_t found);
  static ShapeInferenceError invalid_rank(std::string op, uint64_t index, uint64_t rank, std::string detail);
  static ShapeInferenceError missing_attribute(std::string op, std::string attr);
  static ShapeInferenceError invalid(std::string op, std::string detail);
  static ShapeInferenceError shape_conflict(onnx_ir::ValueId value, uint64_t axis, int64_t inferred, int64_t declared);
  static ShapeInferenceError rank_conflict(onnx_ir::ValueId value, uint64_t inferred, uint64_t declared);

  Kind kind() const { return kind_; }
  std::string to_string() const;
  friend bool operator==(const ShapeInferenceError&, const ShapeInferenceError&) = default;

 private:
  Kind kind_ = Kind::CycleDetected;
  std::string op_, text_;
  uint32_t value_ = 0;
  uint64_t a_ = 0, b_ = 0;
  int64_t c_ = 0, d_ = 0;
};

// Shape handlers keyed by (domain, op_type); the default domain is the empty
// text and "ai.onnx" is read as it.
class ShapeInferenceRegistry {
 public:
  // A registry with every built-in handler registered (none yet).
  ShapeInferenceRegistry() = default;
  size_t size() const { return 0; }
};

// Infers element types and shapes through `graph` in topological order and
// writes them back. Fails with CycleDetected when the nodes cannot be ordered.
std::expected<void, ShapeInferenceError> infer_shapes(const ShapeInferenceRegistry& registry, onnx_ir::Graph& graph,
                                                      std::unordered_map<std::string, int64_t> opset_imports,
                                                      bool strict);

}  // namespace onnx_shape
