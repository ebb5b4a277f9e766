// Normalizations, softmax, GroupQueryAttention with its key/value cache
// outputs, and the reductions. None of these reports an error: what cannot
// be derived stays unwritten, and out-of-range axes are clamped.
#include <algorithm>

#include "onnx-runtime-shape-inference/handlers/handlers.h"
#include "onnx-runtime-shape-inference/toolkit.h"

namespace onnx_shape {

namespace {

// v counted from the end when negative, then clamped into the rank.
size_t clamp_axis(int64_t v, size_t rank) {
  // A rank of 0 is treated as 1, so the clamp range 0..r-1 is never empty. With rank 3, v = -2
  // gives 1, v = -5 gives -2 then clamps to 0, and v = 7 clamps to 2.
  int64_t r = static_cast<int64_t>(std::max<size_t>(rank, 1));
  if (v < 0) v += r;
  return static_cast<size_t>(std::clamp<int64_t>(v, 0, r - 1));
}

// Output 0 copies X. Outputs 1 and 2 keep X's dims before the axis and set every dim from the axis
// onward to 1. For example, X [2,3,4] gives [2,3,1] with the default axis -1, and [2,1,1] with
// axis 1.
HandlerResult infer_layer_norm(InferenceContext& ctx) {
  const TensorFact* x = ctx.input_fact(0);
  if (!x) return {};
  ctx.set_output_fact(0, *x);
  size_t axis = clamp_axis(attr_int(ctx.node, "axis").value_or(-1), x->dims.size());
  TensorFact stats = *x;
  for (size_t i = axis; i < stats.dims.size(); ++i) stats.dims[i] = DimExpr::constant(1);
  if (ctx.outputs.size() > 1) ctx.set_output_fact(1, stats);
  if (ctx.outputs.size() > 2) ctx.set_output_fact(2, stats);
  return {};
}

// Outputs 1 and 2 are X with only the last dim set to 1, so a rank-0 X stays rank 0. Output 3 is
// written as X unchanged.
HandlerResult infer_skip_layer_norm(InferenceContext& ctx) {
  const TensorFact* x = ctx.input_fact(0);
  if (!x) return {};
  ctx.set_output_fact(0, *x);
  TensorFact stats = *x;
  if (!stats.dims.empty()) stats.dims.back() = DimExpr::constant(1);
  if (ctx.outputs.size() > 1) ctx.set_output_fact(1, stats);
  if (ctx.outputs.size() > 2) ctx.set_output_fact(2, stats);
  if (ctx.outputs.size() > 3) ctx.set_output_fact(3, *x);
  return {};
}

HandlerResult infer_rms_norm(InferenceContext& ctx) {
  const TensorFact* x = ctx.input_fact(0);
  const TensorFact* scale = ctx.input_fact(1);
  // The shape comes from X and the element type from scale, and nothing is written unless both are
  // known.
  if (x && scale) ctx.set_output_fact(0, TensorFact{x->dims, scale->dtype});
  return {};
}

HandlerResult infer_group_query_attention(InferenceContext& ctx) {
  const TensorFact* q = ctx.input_fact(0);
  // The query must be rank 3 with hidden size in dim 2, and both head counts must be positive, or
  // nothing is written.
  if (!q || q->dims.size() != 3) return {};
  auto heads = attr_int(ctx.node, "num_heads"), kv_heads = attr_int(ctx.node, "kv_num_heads");
  if (!heads || !kv_heads || *heads <= 0 || *kv_heads <= 0) return {};
  DimExpr head;
  std::vector<DimExpr> out;
  // With no separate key input, the head size is derived from the packed query width.
  if (!ctx.has_input(1)) {
    // Packed QKV: the query carries num_heads + 2 * kv_num_heads heads.
    DimExpr total = DimExpr::add(DimExpr::constant(*heads), DimExpr::mul(DimExpr::constant(2), DimExpr::constant(*kv_heads)));
    // For example, num_heads 8, kv_num_heads 2 and width 1536 give 12 heads of size 128, so output
    // 0 is [B, S, 1024]. A width that does not divide exactly makes the head size undetermined.
    head = DimExpr::div_exact(q->dims[2], total).value_or(DimExpr::make_undetermined());
    out = {q->dims[0], q->dims[1], DimExpr::mul(head, DimExpr::constant(*heads))};
  } else {
    const TensorFact* k = ctx.input_fact(1);
    if (!k || k->dims.size() != 3) return {};
    // The head size is the key width over kv_num_heads, for example 512 / 2 = 256, while output 0
    // keeps the query shape.
    head = DimExpr::div_exact(k->dims[2], DimExpr::constant(*kv_heads)).value_or(DimExpr::make_undetermined());
    out = q->dims;
  }
  ctx.set_output_fact(0, TensorFact{std::move(out), q->dtype});
  if (ctx.outputs.size() < 2) return {};
  std::optional<int64_t> total_len, past_len;
  if (ctx.inputs.size() >= 7)
    if (const ShapeData* d = ctx.input_data(6); d && d->is_scalar() && !d->values.empty())
      total_len = d->values[0].as_constant();
  if (const TensorFact* past = ctx.input_fact(3); past && past->dims.size() == 4) past_len = past->dims[2].as_constant();
  // The cache length is the larger of total_sequence_length (input 6, scalar) and past dim 2, but
  // only when both are constants. For example, 10 and 9 give 10. Otherwise a fresh symbol is used.
  DimExpr present = total_len && past_len ? DimExpr::constant(std::max(*total_len, *past_len)) : ctx.fresh_dim();
  // Both cache outputs share [batch, kv_num_heads, length, head size].
  TensorFact kv{{q->dims[0], DimExpr::constant(*kv_heads), present, head}, q->dtype};
  ctx.set_output_fact(1, kv);
  if (ctx.outputs.size() > 2) ctx.set_output_fact(2, kv);
  return {};
}

HandlerResult infer_reduce(InferenceContext& ctx) {
  const TensorFact* x = ctx.input_fact(0);
  if (!x) return {};
  bool keep = attr_int(ctx.node, "keepdims").value_or(1) != 0;
  bool noop = attr_int(ctx.node, "noop_with_empty_axes").value_or(0) != 0;
  std::vector<int64_t> axes;
  // Axes come from the attribute first, then from constant data of input 1. A present but
  // non-constant input 1 leaves the output unwritten.
  if (auto a = attr_ints(ctx.node, "axes")) {
    axes = *a;
  } else if (const ShapeData* d = ctx.inputs.size() >= 2 ? ctx.input_data(1) : nullptr; d && constant_dims(d->values)) {
    axes = *constant_dims(d->values);
  } else if (ctx.has_input(1)) {
    return {};
  }
  size_t r = x->dims.size();
  std::vector<bool> reduced(r, false);
  // No axes means reducing every axis, unless noop_with_empty_axes makes the output a copy of X.
  if (axes.empty()) {
    if (noop) {
      ctx.set_output_fact(0, *x);
      return {};
    }
    std::fill(reduced.begin(), reduced.end(), true);
  } else if (r > 0) {
    // Axes are clamped, so out-of-range and duplicate axes collapse. For X [2,3,4], axes [-1, 5]
    // both mark axis 2, giving [2,3,1] with keepdims and [2,3] without.
    for (int64_t a : axes) reduced[clamp_axis(a, r)] = true;
  }
  std::vector<DimExpr> out;
  for (size_t i = 0; i < r; ++i) {
    if (!reduced[i])
      out.push_back(x->dims[i]);
    else if (keep)
      out.push_back(DimExpr::constant(1));
  }
  ctx.set_output_fact(0, TensorFact{std::move(out), x->dtype});
  return {};
}

}  // namespace

void register_norm_handlers(ShapeInferenceRegistry& r) {
  const std::string_view ms = "com.microsoft";
  r.register_handler("", "LayerNormalization", 1, infer_layer_norm);
  r.register_handler(ms, "LayerNormalization", 1, infer_layer_norm);
  r.register_handler(ms, "SkipLayerNormalization", 1, infer_skip_layer_norm);
  r.register_handler(ms, "SkipSimplifiedLayerNormalization", 1, infer_skip_layer_norm);
  r.register_handler(ms, "SimplifiedLayerNormalization", 1, infer_layer_norm);
  r.register_handler("", "SimplifiedLayerNormalization", 1, infer_layer_norm);
  r.register_handler("", "Softmax", 1, infer_same_shape);
  r.register_handler("", "LogSoftmax", 1, infer_same_shape);
  // BatchNormalization is registered once for each listed version, all using infer_same_shape.
  for (int64_t v : {9, 14, 15}) r.register_handler("", "BatchNormalization", v, infer_same_shape);
  r.register_handler("", "InstanceNormalization", 6, infer_same_shape);
  r.register_handler("", "RMSNormalization", 23, infer_rms_norm);
  r.register_handler("", "RotaryEmbedding", 23, infer_same_shape);
  r.register_handler(ms, "GroupQueryAttention", 1, infer_group_query_attention);
  // Every reduction shares infer_reduce, since only axes and keepdims shape the result.
  for (const char* op : {"ReduceMean", "ReduceSum", "ReduceMax", "ReduceMin", "ReduceProd", "ReduceL1", "ReduceL2",
                         "ReduceLogSum", "ReduceLogSumExp", "ReduceSumSquare"})
    r.register_handler("", op, 1, infer_reduce);
}

}  // namespace onnx_shape
