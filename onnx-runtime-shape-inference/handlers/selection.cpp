// Operators that pick elements or indices. Counts decided at run time
// (NonZero, NonMaxSuppression, Compress) become fresh symbols; counts fixed
// by an attribute or constant data (TopK's k, OneHot's depth) stay known.
#include <fmt/format.h>

#include "onnx-runtime-shape-inference/handlers/handlers.h"
#include "onnx-runtime-shape-inference/toolkit.h"

namespace onnx_shape {

namespace {

HandlerResult infer_arg_reduce(InferenceContext& ctx) {
  const TensorFact* x = ctx.input_fact(0);
  // A missing fact or a rank-0 input writes no output.
  if (!x || x->dims.empty()) return {};
  // axis defaults to 0.
  auto a = normalize_axis(ctx, attr_int(ctx.node, "axis").value_or(0), x->dims.size());
  if (!a) return std::unexpected(a.error());
  std::vector<DimExpr> dims = x->dims;
  // keepdims defaults to 1, so the reduced axis becomes extent 1 unless keepdims is explicitly 0;
  // the output element type is Int64 either way.
  if (attr_int(ctx.node, "keepdims").value_or(1) != 0)
    dims[*a] = DimExpr::constant(1);
  else
    dims.erase(dims.begin() + static_cast<std::ptrdiff_t>(*a));
  ctx.set_output_fact(0, TensorFact{std::move(dims), DType::Int64});
  return {};
}

HandlerResult infer_topk(InferenceContext& ctx, std::optional<int64_t> k) {
  const TensorFact* x = ctx.input_fact(0);
  if (!x || x->dims.empty()) return {};
  // axis defaults to the last axis.
  auto a = normalize_axis(ctx, attr_int(ctx.node, "axis").value_or(-1), x->dims.size());
  if (!a) return std::unexpected(a.error());
  std::vector<DimExpr> dims = x->dims;
  // A missing or negative k gives a fresh symbol; dims is copied into output 0 before being moved
  // into output 1, so both outputs share the same extent, symbol included.
  dims[*a] = k && *k >= 0 ? DimExpr::constant(*k) : ctx.fresh_dim();
  ctx.set_output_fact(0, TensorFact{dims, x->dtype});
  ctx.set_output_fact(1, TensorFact{std::move(dims), DType::Int64});
  return {};
}

HandlerResult infer_topk_v1(InferenceContext& ctx) { return infer_topk(ctx, attr_int(ctx.node, "k")); }

HandlerResult infer_topk_v10(InferenceContext& ctx) {
  std::optional<int64_t> k;
  // k is read only when input 1's data has exactly one element.
  if (const ShapeData* d = ctx.input_data(1); d && d->values.size() == 1) k = d->values[0].as_constant();
  return infer_topk(ctx, k);
}

HandlerResult infer_nonzero(InferenceContext& ctx) {
  const TensorFact* x = ctx.input_fact(0);
  if (!x) return {};
  DimExpr s = ctx.fresh_dim();
  // The output is [input rank, fresh count], so a rank-3 input gives [3, s] and a scalar input [0,
  // s].
  ctx.set_output_fact(0, TensorFact{{DimExpr::constant(static_cast<int64_t>(x->dims.size())), std::move(s)}, DType::Int64});
  return {};
}

HandlerResult infer_non_max_suppression(InferenceContext& ctx) {
  // No input is read; output 0 is [fresh, 3] of Int64.
  DimExpr s = ctx.fresh_dim();
  ctx.set_output_fact(0, TensorFact{{std::move(s), DimExpr::constant(3)}, DType::Int64});
  return {};
}

HandlerResult infer_one_hot(InferenceContext& ctx) {
  const TensorFact* idx = ctx.input_fact(0);
  if (!idx) return {};
  const TensorFact* values = ctx.input_fact(2);
  if (!values) return {};
  // The checks run in order: depth rank 0, values rank 1, then values length 2 when known.
  if (const TensorFact* depth = ctx.input_fact(1); depth && !depth->dims.empty())
    return invalid_rank(ctx, 1, depth->dims.size(), "depth must be a scalar");
  if (values->dims.size() != 1)
    return invalid_rank(ctx, 2, values->dims.size(), "values must be a rank-1 tensor of length 2");
  if (auto v = values->dims[0].as_constant(); v && *v != 2)
    return invalid(ctx, fmt::format("values length must be 2, found {}", *v));
  DimExpr depth_dim;
  const ShapeData* d = ctx.input_data(1);
  // Depth comes from scalar data when known; a constant at or below zero is an error, and unknown
  // depth becomes a fresh symbol.
  if (d && d->is_scalar() && !d->values.empty()) {
    depth_dim = d->values[0];
    if (auto c = depth_dim.as_constant(); c && *c <= 0)
      return invalid(ctx, fmt::format("depth must be positive, found {}", *c));
  } else {
    depth_dim = ctx.fresh_dim();
  }
  size_t n = idx->dims.size();
  // The axis is normalized against rank n + 1 because the output gains an axis; indices [4, 5]
  // with the default axis −1 give [4, 5, depth], typed like values.
  auto a = normalize_axis_bracket(ctx, attr_int(ctx.node, "axis").value_or(-1), n + 1);
  if (!a) return std::unexpected(a.error());
  std::vector<DimExpr> dims = idx->dims;
  dims.insert(dims.begin() + static_cast<std::ptrdiff_t>(*a), std::move(depth_dim));
  ctx.set_output_fact(0, TensorFact{std::move(dims), values->dtype});
  return {};
}

HandlerResult infer_compress(InferenceContext& ctx) {
  const TensorFact* x = ctx.input_fact(0);
  if (!x) return {};
  if (const TensorFact* c = ctx.input_fact(1); c && c->dims.size() != 1)
    return invalid_rank(ctx, 1, c->dims.size(), "condition must be rank 1");
  // With axis set only that axis becomes fresh; without it the output is 1-D with a fresh length.
  if (auto axis = attr_int(ctx.node, "axis")) {
    auto a = normalize_axis_bracket(ctx, *axis, x->dims.size());
    if (!a) return std::unexpected(a.error());
    std::vector<DimExpr> dims = x->dims;
    dims[*a] = ctx.fresh_dim();
    ctx.set_output_fact(0, TensorFact{std::move(dims), x->dtype});
    return {};
  }
  ctx.set_output_fact(0, TensorFact{{ctx.fresh_dim()}, x->dtype});
  return {};
}

}  // namespace

void register_selection_handlers(ShapeInferenceRegistry& r) {
  for (int64_t v : {1, 11, 12, 13}) r.register_handler("", "ArgMax", v, infer_arg_reduce);
  for (int64_t v : {1, 11, 12, 13}) r.register_handler("", "ArgMin", v, infer_arg_reduce);
  r.register_handler("", "TopK", 1, infer_topk_v1);
  for (int64_t v : {10, 11}) r.register_handler("", "TopK", v, infer_topk_v10);
  for (int64_t v : {9, 13}) r.register_handler("", "NonZero", v, infer_nonzero);
  r.register_handler("", "NonMaxSuppression", 10, infer_non_max_suppression);
  for (int64_t v : {9, 11}) r.register_handler("", "OneHot", v, infer_one_hot);
  for (int64_t v : {9, 11}) r.register_handler("", "Compress", v, infer_compress);
}

}  // namespace onnx_shape
