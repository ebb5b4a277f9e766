// Operations every shape handler shares: fresh symbols, integers out of
// dimension lists, broadcasting, attribute reading and axis normalisation.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "onnx-runtime-shape-inference/context.h"

namespace onnx_shape {

std::vector<DimExpr> fresh_dims(InferenceContext& ctx, size_t n);
// Every element as an integer, or none when one is not a constant.
std::optional<std::vector<int64_t>> constant_dims(const std::vector<DimExpr>& dims);
std::expected<DimExpr, ShapeInferenceError> broadcast_dim(InferenceContext& ctx, const DimExpr& a, const DimExpr& b);
std::expected<std::vector<DimExpr>, ShapeInferenceError> broadcast_shapes(InferenceContext& ctx,
                                                                         const std::vector<DimExpr>& a,
                                                                         const std::vector<DimExpr>& b);

// Attributes of the expected kind only; another kind reads as absent.
std::optional<int64_t> attr_int(const onnx_ir::Node& node, std::string_view name);
std::optional<std::vector<int64_t>> attr_ints(const onnx_ir::Node& node, std::string_view name);
std::optional<float> attr_float(const onnx_ir::Node& node, std::string_view name);
std::optional<std::string_view> attr_str(const onnx_ir::Node& node, std::string_view name);
const onnx_ir::TensorData* attr_tensor(const onnx_ir::Node& node, std::string_view name);
// An element-type code attribute (1 to 26); none when absent or outside.
std::optional<DType> attr_dtype(const onnx_ir::Node& node, std::string_view name);

// The axis v of rank r counted from the end when negative; "axis {} is out of
// range for rank {}" otherwise.
std::expected<size_t, ShapeInferenceError> normalize_axis(const InferenceContext& ctx, int64_t v, size_t rank);
// The same with the detail "axis {} is outside [-{}, {})".
std::expected<size_t, ShapeInferenceError> normalize_axis_bracket(const InferenceContext& ctx, int64_t v, size_t rank);
// Every axis normalised against `rank`: an axis outside fails with
// `range_text` (filled with the axis as written and the rank), a repeat with
// `repeat_text` (filled with the normalised axis).
std::expected<std::vector<size_t>, ShapeInferenceError> normalize_axes(
    const InferenceContext& ctx, const std::vector<int64_t>& axes, size_t rank,
    const char* range_text = "axis {} is out of range for rank {}",
    const char* repeat_text = "axis {} appears more than once");

// Exact integer arithmetic for extents: none outside 0..=INT64_MAX.
std::optional<int64_t> checked_extent(__int128 v);

inline std::unexpected<ShapeInferenceError> invalid(const InferenceContext& ctx, std::string detail) {
  return std::unexpected(ShapeInferenceError::invalid(ctx.op(), std::move(detail)));
}
inline std::unexpected<ShapeInferenceError> invalid_rank(const InferenceContext& ctx, uint64_t index, uint64_t rank,
                                                         std::string detail) {
  return std::unexpected(ShapeInferenceError::invalid_rank(ctx.op(), index, rank, std::move(detail)));
}
inline std::unexpected<ShapeInferenceError> missing_attribute(const InferenceContext& ctx, std::string attr) {
  return std::unexpected(ShapeInferenceError::missing_attribute(ctx.op(), std::move(attr)));
}

}  // namespace onnx_shape
