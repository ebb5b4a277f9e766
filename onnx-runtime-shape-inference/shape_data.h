// Contents of a scalar or a vector of at most 1024 elements known while a
// graph is inferred: integer elements as symbolic dimensions, floating ones
// as doubles. This is what carries computed shapes (Shape, Gather, Concat…)
// to the operators that take a shape, axes or sizes as an input.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "onnx-runtime-ir/dtype.h"
#include "onnx-runtime-shape-inference/dim_expr.h"

namespace onnx_shape {

inline constexpr size_t kMaxShapeDataElements = 1024;

struct ShapeData {
  std::vector<uint64_t> shape;  // empty for a scalar, [n] for a vector
  std::vector<DimExpr> values;  // integer contents
  std::optional<std::vector<double>> floats;  // floating contents
  onnx_ir::DType dtype = onnx_ir::DType::Undefined;

  // None for rank 2 or more, more than 1024 elements, an unsupported element
  // type or a buffer too short for the elements.
  static std::optional<ShapeData> from_tensor(onnx_ir::DType dtype, const std::vector<uint64_t>& dims,
                                              std::string_view bytes);
  static ShapeData scalar(onnx_ir::DType dtype, DimExpr value);
  static ShapeData vector(onnx_ir::DType dtype, std::vector<DimExpr> values);

  bool is_scalar() const { return shape.empty(); }
  friend bool operator==(const ShapeData&, const ShapeData&) = default;
};

}  // namespace onnx_shape
