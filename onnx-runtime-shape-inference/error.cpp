/*
 * Builds ShapeInferenceError values and renders their messages. Each factory sets kind_ plus only
 * the generic slots (op_, text_, value_, a_ to d_) that its kind uses, and to_string reads back
 * exactly those slots. A factory and its case in to_string must therefore agree on which slot
 * holds which field. Slots a kind does not use stay zero or empty, so the defaulted equality
 * compares errors of the same kind field by field.
 */
#include "onnx-runtime-shape-inference/error.h"

#include <fmt/format.h>

namespace onnx_shape {

// A default-constructed error already has kind CycleDetected and empty slots, so nothing needs
// setting.
ShapeInferenceError ShapeInferenceError::cycle_detected() { return ShapeInferenceError(); }

ShapeInferenceError ShapeInferenceError::arity(std::string op, std::string expected, uint64_t found) {
  ShapeInferenceError e;
  e.kind_ = Kind::Arity;
  e.op_ = std::move(op);
  // The expected count is stored as prose in text_ (for example "exactly 1 output(s)"), while the
  // found count is numeric in a_.
  e.text_ = std::move(expected);
  e.a_ = found;
  return e;
}

ShapeInferenceError ShapeInferenceError::invalid_rank(std::string op, uint64_t index, uint64_t rank, std::string detail) {
  ShapeInferenceError e;
  e.kind_ = Kind::InvalidRank;
  e.op_ = std::move(op);
  e.a_ = index;
  e.b_ = rank;
  e.text_ = std::move(detail);
  return e;
}

ShapeInferenceError ShapeInferenceError::missing_attribute(std::string op, std::string attr) {
  ShapeInferenceError e;
  e.kind_ = Kind::MissingAttribute;
  e.op_ = std::move(op);
  e.text_ = std::move(attr);
  return e;
}

ShapeInferenceError ShapeInferenceError::invalid(std::string op, std::string detail) {
  ShapeInferenceError e;
  e.kind_ = Kind::Invalid;
  e.op_ = std::move(op);
  e.text_ = std::move(detail);
  return e;
}

// The two dims go in the signed slots c_ and d_ because extents are int64_t; the axis uses the
// unsigned a_.
ShapeInferenceError ShapeInferenceError::shape_conflict(onnx_ir::ValueId value, uint64_t axis, int64_t inferred,
                                                        int64_t declared) {
  ShapeInferenceError e;
  e.kind_ = Kind::ShapeConflict;
  // Only the raw id is kept; to_string rebuilds a ValueId from it for display.
  e.value_ = value.value;
  e.a_ = axis;
  e.c_ = inferred;
  e.d_ = declared;
  return e;
}

ShapeInferenceError ShapeInferenceError::rank_conflict(onnx_ir::ValueId value, uint64_t inferred, uint64_t declared) {
  ShapeInferenceError e;
  e.kind_ = Kind::RankConflict;
  e.value_ = value.value;
  e.a_ = inferred;
  e.b_ = declared;
  return e;
}

// Each case formats only the slots its factory set; for ShapeConflict the axis in a_ is printed
// last although it is stored first.
std::string ShapeInferenceError::to_string() const {
  switch (kind_) {
    case Kind::CycleDetected: return "graph has a cycle; cannot order nodes for shape inference";
    case Kind::Arity: return fmt::format("op `{}`: expected {} inputs, found {}", op_, text_, a_);
    case Kind::InvalidRank: return fmt::format("op `{}`: input #{} has invalid rank {} ({})", op_, a_, b_, text_);
    case Kind::MissingAttribute: return fmt::format("op `{}`: attribute `{}` is missing or has the wrong type", op_, text_);
    case Kind::Invalid: return fmt::format("op `{}`: {}", op_, text_);
    case Kind::ShapeConflict:
      return fmt::format("value {}: inferred dim {} conflicts with declared dim {} at axis {}",
                         onnx_ir::debug(onnx_ir::ValueId{value_}), c_, d_, a_);
    case Kind::RankConflict:
      return fmt::format("value {}: inferred rank {} conflicts with declared rank {}",
                         onnx_ir::debug(onnx_ir::ValueId{value_}), a_, b_);
  }
  // Reached only when kind_ holds a value outside the enumerators, and then gives an empty string.
  return {};
}

}  // namespace onnx_shape
