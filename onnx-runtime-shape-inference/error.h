// The error of shape inference: one variant per kind of contradiction, each
// with its exact display text.
#pragma once

#include <cstdint>
#include <string>

#include "onnx-runtime-ir/graph.h"

namespace onnx_shape {

// One flat class serves every kind: the kind tag decides which of the shared slots carry meaning,
// and instances are built only through the static factories.
class ShapeInferenceError {
 public:
  // Stored in one byte; CycleDetected comes first, so it is the kind of a default-constructed
  // error.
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
  // Compares every slot, including those the kind leaves unused; these compare equal because the
  // factories leave them at their defaults.
  friend bool operator==(const ShapeInferenceError&, const ShapeInferenceError&) = default;

 private:
  Kind kind_ = Kind::CycleDetected;
  std::string op_, text_;
  uint32_t value_ = 0;
  // Unsigned numbers whose meaning depends on kind: an input index, a rank, an axis or a found
  // count.
  uint64_t a_ = 0, b_ = 0;
  // Signed extents, used only by ShapeConflict for the inferred and declared dims.
  int64_t c_ = 0, d_ = 0;
};

}  // namespace onnx_shape
