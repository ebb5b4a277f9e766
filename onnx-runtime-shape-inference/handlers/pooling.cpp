// Conv, MaxPool, AveragePool, the global pools and Pad: operators that slide
// a window over, or pad, the spatial axes of an [N, C, D1, …] tensor. Extents
// are computed exactly in 128 bits, so a huge kernel, dilation, stride or pad
// ends in an error naming the operator instead of a wrapped or negative
// dimension; a symbolic spatial extent gives a fresh symbol.
#include <fmt/format.h>

#include "onnx-runtime-shape-inference/handlers/handlers.h"
#include "onnx-runtime-shape-inference/toolkit.h"

namespace onnx_shape {

namespace {

using i128 = __int128;
constexpr i128 kSizeLimit = INT64_MAX;

enum class AutoPad { NotSet, Same, Valid };

// SAME_UPPER and SAME_LOWER only differ in where the odd pad goes, which
// does not change an extent.
AutoPad parse_auto_pad(const onnx_ir::Node& node) {
  auto text = attr_str(node, "auto_pad");
  if (!text) return AutoPad::NotSet;
  if (*text == "SAME_UPPER" || *text == "SAME_LOWER") return AutoPad::Same;
  if (*text == "VALID") return AutoPad::Valid;
  return AutoPad::NotSet;
}

bool read_ceil_mode(const onnx_ir::Node& node) {
  auto v = attr_int(node, "ceil_mode");
  return v && *v != 0;
}

// Floor and ceiling of a / b for b > 0.
i128 floor_div(i128 a, i128 b) { return a / b - (a % b != 0 && a < 0 ? 1 : 0); }
i128 ceil_div(i128 a, i128 b) { return a / b + (a % b != 0 && a > 0 ? 1 : 0); }

std::expected<std::vector<int64_t>, ShapeInferenceError> read_pool_ints(const InferenceContext& ctx,
                                                                       const char* name, size_t count,
                                                                       int64_t fallback, bool required) {
  if (auto list = attr_ints(ctx.node, name)) {
    if (list->size() != count)
      return invalid(ctx, fmt::format("attribute {} has {} values but spatial rank is {}", name, list->size(), count));
    return std::move(*list);
  }
  if (required) return missing_attribute(ctx, name);
  return std::vector<int64_t>(count, fallback);
}

// Conv is lenient: a list is cut or extended with the default to `count`.
std::vector<int64_t> read_conv_ints(const onnx_ir::Node& node, const char* name, size_t count, int64_t fallback) {
  std::vector<int64_t> out = attr_ints(node, name).value_or(std::vector<int64_t>{});
  out.resize(count, fallback);
  return out;
}

// One spatial axis of a pool: s > 0 and ek >= 1 are checked by the caller.
std::expected<i128, ShapeInferenceError> pool_output_extent(const InferenceContext& ctx, i128 x, i128 ek, i128 s,
                                                           i128 pb, i128 pe, bool ceil_mode) {
  i128 t = x + pb + pe - ek;
  if (!ceil_mode) {
    i128 q = floor_div(t, s);
    return q >= 0 ? q + 1 : 0;
  }
  i128 q = ceil_div(t, s);
  if (q < 0) return 0;
  i128 start;
  if (__builtin_mul_overflow(s, q, &start)) return invalid(ctx, "pooling window arithmetic overflowed");
  // The last window counts only when it starts inside the input or the left
  // padding, not in the right padding.
  return start < x + pb ? q + 1 : q;
}

HandlerResult infer_pool(InferenceContext& ctx) {
  const TensorFact* x = ctx.input_fact(0);
  if (!x) return {};
  size_t r = x->dims.size();
  if (r < 2) return invalid_rank(ctx, 0, r, "expected [N, C, D1, …]");
  size_t m = r - 2;
  auto kernel = read_pool_ints(ctx, "kernel_shape", m, 0, true);
  if (!kernel) return std::unexpected(kernel.error());
  auto strides = read_pool_ints(ctx, "strides", m, 1, false);
  if (!strides) return std::unexpected(strides.error());
  auto dilations = read_pool_ints(ctx, "dilations", m, 1, false);
  if (!dilations) return std::unexpected(dilations.error());
  auto pads = read_pool_ints(ctx, "pads", 2 * m, 0, false);
  if (!pads) return std::unexpected(pads.error());
  // Explicit pads win over auto_pad.
  AutoPad mode = attr_ints(ctx.node, "pads") ? AutoPad::NotSet : parse_auto_pad(ctx.node);
  bool ceil_mode = read_ceil_mode(ctx.node);

  std::vector<DimExpr> out = {x->dims[0], x->dims[1]};
  for (size_t j = 0; j < m; ++j) {
    i128 k = (*kernel)[j], s = (*strides)[j], d = (*dilations)[j], pb = (*pads)[j], pe = (*pads)[j + m];
    if (k <= 0 || s <= 0 || d <= 0) return invalid(ctx, "kernel_shape, strides, and dilations must be positive");
    i128 ek = d * (k - 1) + 1;
    if (ek > kSizeLimit) return invalid(ctx, fmt::format("effective kernel {} exceeds isize::MAX", ek));
    if (pb + pe > kSizeLimit) return invalid(ctx, fmt::format("padding extent {} exceeds isize::MAX", pb + pe));
    auto xc = x->dims[j + 2].as_constant();
    if (xc && *xc + pb + pe > kSizeLimit)
      return invalid(ctx, fmt::format("padded input extent {} exceeds isize::MAX", *xc + pb + pe));
    if (!xc) {
      if (mode == AutoPad::NotSet) {
        // A window that fits even an empty input must still fit the size limit.
        auto bound = pool_output_extent(ctx, 0, ek, s, pb, pe, ceil_mode);
        if (!bound) return std::unexpected(bound.error());
        if (*bound > kSizeLimit)
          return invalid(ctx, fmt::format("guaranteed pooling extent lower bound {} exceeds isize::MAX", *bound));
      }
      out.push_back(ctx.fresh_dim());
      continue;
    }
    i128 extent;
    if (mode == AutoPad::Same) {
      extent = ceil_div(*xc, s);
    } else {
      bool valid = mode == AutoPad::Valid;
      auto e = pool_output_extent(ctx, *xc, ek, s, valid ? 0 : pb, valid ? 0 : pe, ceil_mode);
      if (!e) return std::unexpected(e.error());
      extent = *e;
    }
    if (extent > kSizeLimit) return invalid(ctx, fmt::format("inferred extent {} exceeds isize::MAX", extent));
    out.push_back(DimExpr::constant(static_cast<int64_t>(extent)));
  }
  if (ctx.outputs.size() >= 2) ctx.set_output_fact(1, TensorFact{out, DType::Int64});
  ctx.set_output_fact(0, TensorFact{std::move(out), x->dtype});
  return {};
}

// One spatial axis of a convolution, for a constant extent x. Division
// truncates toward zero, so a window that overhangs by less than a stride
// still yields one output.
std::expected<i128, ShapeInferenceError> conv_output_extent(const InferenceContext& ctx, i128 x, i128 k, i128 s,
                                                           i128 d, i128 pb, i128 pe, AutoPad mode, bool ceil_mode) {
  if (mode == AutoPad::Same) {
    i128 q = (x + s - 1) / s;
    return q >= 1 ? q : 0;
  }
  i128 ek = d * (k - 1) + 1;
  if (ek < INT64_MIN || ek > kSizeLimit)
    return invalid(ctx, fmt::format("effective kernel {} of kernel_shape and dilations is outside i64", ek));
  i128 q;
  if (mode == AutoPad::Valid) {
    q = (x - ek) / s;
  } else {
    i128 padded = x + pb + pe;
    if (padded > kSizeLimit)
      return invalid(ctx, fmt::format("padded input extent {} exceeds isize::MAX", padded));
    i128 t = padded - ek;
    q = ceil_mode ? (t + s - 1) / s : t / s;
  }
  i128 extent = q + 1 > 0 ? q + 1 : 0;
  if (extent > kSizeLimit) return invalid(ctx, fmt::format("inferred extent {} exceeds isize::MAX", extent));
  return extent;
}

HandlerResult infer_conv(InferenceContext& ctx) {
  const TensorFact* w = ctx.inputs.size() >= 2 ? ctx.input_fact(1) : nullptr;
  // Drawn before X is looked at, so symbol numbering does not depend on X.
  DimExpr channels = w && !w->dims.empty() ? w->dims[0] : ctx.fresh_dim();
  const TensorFact* x = ctx.input_fact(0);
  if (!x) return {};
  size_t r = x->dims.size();
  if (r <= 2) return invalid_rank(ctx, 0, r, "expected [N, C, D1, …]");
  size_t m = r - 2;
  std::vector<int64_t> kernel;
  if (auto k = attr_ints(ctx.node, "kernel_shape")) {
    kernel = std::move(*k);
  } else if (w && w->dims.size() == r) {
    for (size_t i = 2; i < r; ++i) kernel.push_back(w->dims[i].as_constant().value_or(1));
  } else {
    kernel.assign(m, 1);
  }
  auto strides = read_conv_ints(ctx.node, "strides", m, 1);
  auto dilations = read_conv_ints(ctx.node, "dilations", m, 1);
  auto pads = read_conv_ints(ctx.node, "pads", 2 * m, 0);
  AutoPad mode = parse_auto_pad(ctx.node);
  bool ceil_mode = read_ceil_mode(ctx.node);

  std::vector<DimExpr> out = {x->dims[0], std::move(channels)};
  for (size_t j = 0; j < m; ++j) {
    int64_t s = strides[j];
    // A zero stride would divide by zero; a negative one describes no window.
    if (s <= 0) return invalid(ctx, fmt::format("strides must be positive, found {} at spatial axis {}", s, j));
    auto xc = x->dims[j + 2].as_constant();
    if (!xc) {
      out.push_back(ctx.fresh_dim());
      continue;
    }
    int64_t k = j < kernel.size() ? kernel[j] : 1;
    auto e = conv_output_extent(ctx, *xc, k, s, dilations[j], pads[j], pads[j + m], mode, ceil_mode);
    if (!e) return std::unexpected(e.error());
    out.push_back(DimExpr::constant(static_cast<int64_t>(*e)));
  }
  ctx.set_output_fact(0, TensorFact{std::move(out), x->dtype});
  return {};
}

HandlerResult infer_global_pool(InferenceContext& ctx) {
  const TensorFact* x = ctx.input_fact(0);
  if (!x || x->dims.size() < 2) return {};
  TensorFact out = *x;
  for (size_t i = 2; i < out.dims.size(); ++i) out.dims[i] = DimExpr::constant(1);
  ctx.set_output_fact(0, std::move(out));
  return {};
}

HandlerResult infer_pad(InferenceContext& ctx) {
  const TensorFact* x = ctx.input_fact(0);
  if (!x) return {};
  std::vector<DimExpr> dims = x->dims;
  size_t r = dims.size();
  const TensorFact* pads_fact = ctx.inputs.size() >= 2 ? ctx.input_fact(1) : nullptr;
  if (ctx.has_input(1) && pads_fact && pads_fact->dims.size() != 1)
    return invalid_rank(ctx, 1, pads_fact->dims.size(), "pads must be a 1-D tensor");
  std::optional<std::vector<int64_t>> pads = attr_ints(ctx.node, "pads");
  if (!pads)
    if (const ShapeData* d = ctx.inputs.size() >= 2 ? ctx.input_data(1) : nullptr) pads = constant_dims(d->values);

  std::vector<size_t> axes;
  if (ctx.has_input(3)) {
    auto write_fresh = [&]() -> HandlerResult {
      ctx.set_output_fact(0, TensorFact{fresh_dims(ctx, r), x->dtype});
      return {};
    };
    if (ctx.inputs.size() <= 3) return write_fresh();
    if (const TensorFact* a = ctx.input_fact(3); a && a->dims.size() != 1)
      return invalid_rank(ctx, 3, a->dims.size(), "axes must be a 1-D tensor");
    const ShapeData* data = ctx.input_data(3);
    auto values = data ? constant_dims(data->values) : std::nullopt;
    if (!values) return write_fresh();
    auto norm = normalize_axes(ctx, *values, r);
    if (!norm) return std::unexpected(norm.error());
    axes = std::move(*norm);
  } else {
    for (size_t i = 0; i < r; ++i) axes.push_back(i);
  }
  size_t e = axes.size();
  if (!pads) {
    for (size_t a : axes) dims[a] = ctx.fresh_dim();
    ctx.set_output_fact(0, TensorFact{std::move(dims), x->dtype});
    return {};
  }
  if (pads->size() != 2 * e)
    return invalid(ctx, fmt::format("pads has {} entries but {} selected axes require {}", pads->size(), e, 2 * e));
  for (size_t j = 0; j < e; ++j) {
    size_t a = axes[j];
    i128 total = static_cast<i128>((*pads)[j]) + (*pads)[j + e];
    if (total > kSizeLimit) return invalid(ctx, fmt::format("total padding {} exceeds isize::MAX", total));
    if (auto c = dims[a].as_constant()) {
      i128 extent = *c + total;
      auto v = checked_extent(extent);
      if (!v) return invalid(ctx, fmt::format("inferred extent {} is outside 0..=isize::MAX", extent));
      dims[a] = DimExpr::constant(*v);
    } else if (total != 0) {
      dims[a] = ctx.fresh_dim();
    }
  }
  ctx.set_output_fact(0, TensorFact{std::move(dims), x->dtype});
  return {};
}

}  // namespace

void register_pooling_handlers(ShapeInferenceRegistry& r) {
  r.register_handler("", "Conv", 1, infer_conv);
  r.register_handler("", "MaxPool", 1, infer_pool);
  r.register_handler("", "AveragePool", 1, infer_pool);
  r.register_handler("", "GlobalAveragePool", 1, infer_global_pool);
  r.register_handler("", "GlobalMaxPool", 1, infer_global_pool);
  r.register_handler("", "Pad", 1, infer_pad);
}

}  // namespace onnx_shape
