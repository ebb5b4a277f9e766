// Operators that create, copy, retype or quantize tensors, and Tile, Range
// and CumSum. Shape, Size and Constant are where constant shape data starts;
// Identity and Cast carry it on.
#include <cmath>

#include <fmt/format.h>

#include "onnx-runtime-shape-inference/handlers/handlers.h"
#include "onnx-runtime-shape-inference/toolkit.h"

namespace onnx_shape {

namespace {

// Lists the types whose shape data may be carried through Cast and ConstantOfShape; Bool counts as
// integral here.
bool is_integer_type(DType t) {
  switch (t) {
    case DType::Uint8: case DType::Int8: case DType::Uint16: case DType::Int16: case DType::Int32:
    case DType::Int64: case DType::Bool: case DType::Uint32: case DType::Uint64: case DType::Uint4:
    case DType::Int4: case DType::Uint2: case DType::Int2:
      return true;
    default:
      return false;
  }
}

// Converts unsigned tensor dims to constant expressions, casting each one to int64_t.
std::vector<DimExpr> constants(const std::vector<uint64_t>& dims) {
  std::vector<DimExpr> out;
  out.reserve(dims.size());
  for (uint64_t d : dims) out.push_back(DimExpr::constant(static_cast<int64_t>(d)));
  return out;
}

// Output 0 is a 1-D Int64 tensor of length end - start, and its data holds the selected dims of
// input 0 themselves, whether symbolic or constant.
HandlerResult infer_shape_op(InferenceContext& ctx) {
  const TensorFact* x = ctx.input_fact(0);
  if (!x) return {};
  int64_t n = static_cast<int64_t>(x->dims.size());
  int64_t start = attr_int(ctx.node, "start").value_or(0);
  // start is clamped into 0..n: with n = 4, start -1 gives 3, start -9 gives 0 and start 7 gives
  // 4.
  start = start < 0 ? std::max<int64_t>(0, start + n) : std::min(start, n);
  int64_t end = attr_int(ctx.node, "end").value_or(n);
  if (end < 0) end += n;
  // end is clamped into start..n, so the slice is never reversed: with n = 4, start 3 and end 1
  // give end 3 and an empty result.
  end = end < 0 ? start : std::max(start, std::min(end, n));
  std::vector<DimExpr> dims(x->dims.begin() + start, x->dims.begin() + end);
  ctx.set_output_fact(0, TensorFact{{DimExpr::constant(end - start)}, DType::Int64});
  ctx.set_output_data(0, ShapeData::vector(DType::Int64, std::move(dims)));
  return {};
}

HandlerResult infer_size(InferenceContext& ctx) {
  const TensorFact* x = ctx.input_fact(0);
  if (!x) return {};
  // Only fully constant shapes are checked; the product is formed in uint64, and any negative dim
  // or overflow is an error.
  if (auto c = constant_dims(x->dims)) {
    uint64_t p = 1;
    for (int64_t d : *c)
      if (d < 0 || __builtin_mul_overflow(p, static_cast<uint64_t>(d), &p))
        return invalid(ctx, "input element count exceeds isize::MAX");
    // The product must also fit int64_t: dims [2^32, 2^31] give 2^63, which fits uint64 but is
    // rejected here.
    if (p > static_cast<uint64_t>(INT64_MAX)) return invalid(ctx, "input element count exceeds isize::MAX");
  }
  ctx.set_output_fact(0, TensorFact{{}, DType::Int64});
  // The scalar's data is the symbolic product of all dims, so the count stays usable even when
  // dims are symbolic.
  ctx.set_output_data(0, ShapeData::scalar(DType::Int64, DimExpr::product(x->dims)));
  return {};
}

HandlerResult infer_constant(InferenceContext& ctx) {
  // The attributes are tried in this order and the first present one wins; the integer forms also
  // attach shape data.
  if (const onnx_ir::TensorData* t = attr_tensor(ctx.node, "value")) {
    ctx.set_output_fact(0, TensorFact{constants(t->dims), t->dtype});
    // Shape data is attached only when from_tensor can decode the tensor; otherwise only the fact
    // is set.
    if (auto d = ShapeData::from_tensor(t->dtype, t->dims, t->raw_data)) ctx.set_output_data(0, std::move(*d));
    return {};
  }
  if (auto v = attr_int(ctx.node, "value_int")) {
    ctx.set_output_fact(0, TensorFact{{}, DType::Int64});
    ctx.set_output_data(0, ShapeData::scalar(DType::Int64, DimExpr::constant(*v)));
    return {};
  }
  if (auto v = attr_ints(ctx.node, "value_ints")) {
    ctx.set_output_fact(0, TensorFact{{DimExpr::constant(static_cast<int64_t>(v->size()))}, DType::Int64});
    std::vector<DimExpr> values;
    for (int64_t e : *v) values.push_back(DimExpr::constant(e));
    ctx.set_output_data(0, ShapeData::vector(DType::Int64, std::move(values)));
    return {};
  }
  // Float constants get only a fact, and no shape data is carried for them.
  if (ctx.node.attribute("value_float")) {
    ctx.set_output_fact(0, TensorFact{{}, DType::Float32});
    return {};
  }
  if (const auto* a = ctx.node.attribute("value_floats")) {
    // A value_floats attribute of another kind, or a node with none of these attributes, leaves
    // the output unset.
    if (const auto* f = a->get<onnx_ir::Attribute::Kind::Floats>())
      ctx.set_output_fact(0, TensorFact{{DimExpr::constant(static_cast<int64_t>(f->size()))}, DType::Float32});
  }
  return {};
}

HandlerResult infer_constant_of_shape(InferenceContext& ctx) {
  // Without a value attribute, the output dtype is Float32 and no fill value is known.
  DType t = DType::Float32;
  std::optional<DimExpr> fill;
  if (const onnx_ir::TensorData* v = attr_tensor(ctx.node, "value")) {
    t = v->dtype;
    auto d = ShapeData::from_tensor(v->dtype, v->dims, v->raw_data);
    // Only the first decoded element is used as the fill value.
    if (d && !d->values.empty()) fill = d->values[0];
  }
  if (ctx.inputs.empty()) return {};
  if (const TensorFact* s = ctx.input_fact(0); s && s->dims.size() != 1)
    return invalid_rank(ctx, 0, s->dims.size(), "shape input must be a 1-D tensor");
  const ShapeData* data = ctx.input_data(0);
  if (!data) return {};
  std::vector<DimExpr> dims = data->values;
  // Symbolic extents pass; only constant negative extents are rejected.
  for (const auto& d : dims)
    if (auto c = d.as_constant(); c && *c < 0)
      return invalid(ctx, fmt::format("shape extent {} is outside 0..=isize::MAX", *c));
  ctx.set_output_fact(0, TensorFact{dims, t});
  auto c = constant_dims(dims);
  // Output data is produced only for a constant shape, an integer dtype and a decoded fill value.
  if (!c || !is_integer_type(t) || !fill) return {};
  int64_t n = 1;
  // An overflowing element count, or a count above kMaxShapeDataElements, just skips the data
  // while the fact stays set.
  for (int64_t d : *c)
    if (__builtin_mul_overflow(n, d, &n)) return {};
  if (n > static_cast<int64_t>(kMaxShapeDataElements)) return {};
  // Example: shape [2, 3] with fill 0 gives six copies of 0.
  ShapeData out = ShapeData::vector(t, std::vector<DimExpr>(static_cast<size_t>(n), *fill));
  ctx.set_output_data(0, std::move(out));
  return {};
}

HandlerResult infer_cast(InferenceContext& ctx) {
  auto to = attr_int(ctx.node, "to");
  if (!to) return missing_attribute(ctx, "to");
  // Only target codes 1..26 are accepted before the cast to DType.
  if (*to < 1 || *to > 26) return invalid(ctx, fmt::format("unknown target dtype {}", *to));
  DType t = static_cast<DType>(*to);
  if (const TensorFact* x = ctx.input_fact(0)) ctx.set_output_fact(0, TensorFact{x->dims, t});
  // Shape data survives only a cast to an integer type and only when it has no float values; the
  // values are kept unchanged under the new dtype.
  if (const ShapeData* d = ctx.input_data(0); d && is_integer_type(t) && !d->floats) {
    ShapeData out;
    out.shape = d->shape;
    out.values = d->values;
    out.dtype = t;
    ctx.set_output_data(0, std::move(out));
  }
  return {};
}

HandlerResult infer_cast_like(InferenceContext& ctx) {
  const TensorFact* x = ctx.input_fact(0);
  const TensorFact* like = ctx.input_fact(1);
  // Both inputs must be known: the shape comes from input 0 and the dtype from input 1.
  if (x && like) ctx.set_output_fact(0, TensorFact{x->dims, like->dtype});
  return {};
}

HandlerResult infer_identity(InferenceContext& ctx) {
  if (const TensorFact* x = ctx.input_fact(0)) ctx.set_output_fact(0, *x);
  // Shape data passes through unchanged alongside the fact.
  if (const ShapeData* d = ctx.input_data(0)) ctx.set_output_data(0, *d);
  return {};
}

HandlerResult infer_cumsum(InferenceContext& ctx) { return infer_same_shape(ctx); }

// Checks the scale and zero-point shapes against input 0, and passes without checks when input 0
// or the scale is unknown.
HandlerResult check_quantization_params(InferenceContext& ctx) {
  const TensorFact* x = ctx.input_fact(0);
  const TensorFact* scale = ctx.input_fact(1);
  if (!x || !scale) return {};
  size_t r = x->dims.size(), sr = scale->dims.size();
  // block_size is read only from default-domain opset 21 on; before that only per-tensor and
  // per-axis forms are checked.
  bool opset21 = ctx.opset_version("") >= 21;
  int64_t block = 0;
  if (opset21)
    if (auto b = attr_int(ctx.node, "block_size")) block = *b;
  // A scalar scale without blocking is per-tensor quantization and needs no check.
  if (block == 0 && sr == 0) return {};
  if (r == 0) return invalid(ctx, "non-scalar scale cannot quantize a scalar input");
  int64_t axis_attr = attr_int(ctx.node, "axis").value_or(1);
  auto axis = normalize_axis(ctx, axis_attr, r);
  if (!axis) return std::unexpected(axis.error());
  size_t a = *axis;
  if (block != 0) {
    if (sr != r) return invalid(ctx, fmt::format("blocked scale rank {} must match input rank {}", sr, r));
    if (block < 0) return invalid(ctx, "blocked quantization requires a positive block_size");
    const TensorFact* zp = ctx.input_fact(2);
    if (zp && zp->dims.size() != r)
      return invalid(ctx, fmt::format("blocked zero-point rank {} must match input rank {}", zp->dims.size(), r));
    for (size_t i = 0; i < r; ++i) {
      auto v = x->dims[i].as_constant();
      if (!v) continue;
      // Along the blocked axis the expected scale extent is the ceiling of extent / block, so 100
      // with block 32 gives 4; other axes must match exactly. 128-bit arithmetic keeps extent +
      // block - 1 from overflowing.
      __int128 expected = i == a ? (static_cast<__int128>(*v) + block - 1) / block : *v;
      auto check = [&](const TensorFact* f, const char* what) -> HandlerResult {
        if (!f) return {};
        auto s = f->dims[i].as_constant();
        // Only constant extents are compared; a symbolic extent on either side passes.
        if (s && static_cast<__int128>(*s) != expected)
          return invalid(ctx, fmt::format("blocked {} dimension {} is {}, expected {}", what, i, *s,
                                          static_cast<int64_t>(expected)));
        return {};
      };
      if (auto e = check(scale, "scale"); !e) return e;
      if (auto e = check(zp, "zero-point"); !e) return e;
    }
    return {};
  }
  // A 1-D scale is per-axis: its length must equal the input's extent on the normalized axis when
  // both are constant.
  if (sr == 1) {
    auto s = scale->dims[0].as_constant();
    auto xv = x->dims[a].as_constant();
    if (s && xv && *s != *xv)
      return invalid(ctx, fmt::format("per-axis scale length {} does not match input axis {} extent {}", *s, a, *xv));
    return {};
  }
  // A full-rank scale without block_size at opset 21 or later gets the block_size message; any
  // other rank gets the general rank message.
  if (sr == r && opset21) return invalid(ctx, "blocked quantization requires a positive block_size");
  return invalid(ctx, fmt::format("scale rank {} must be 0, 1, or the input rank {}", sr, r));
}

HandlerResult infer_quantize_linear(InferenceContext& ctx) {
  if (auto r = check_quantization_params(ctx); !r) return r;
  std::optional<DType> given;
  // An output_dtype of 0 counts as unset and keeps the default.
  if (auto v = attr_int(ctx.node, "output_dtype"); v && *v != 0) {
    if (*v < 1 || *v > 26) return invalid(ctx, fmt::format("unknown output_dtype {}", *v));
    given = static_cast<DType>(*v);
  }
  // Without a zero point or output_dtype, the result is Uint8.
  DType t = given.value_or(DType::Uint8);
  if (ctx.has_input(2)) {
    const TensorFact* zp = ctx.input_fact(2);
    // When the zero point is present but its fact is unknown, the output is left unset.
    if (!zp) return {};
    // An explicit output_dtype must match the zero point's dtype; this error names the op as
    // QuantizeLinear directly.
    if (given && *given != zp->dtype)
      return std::unexpected(
          ShapeInferenceError::invalid("QuantizeLinear", "output_dtype does not match y_zero_point dtype"));
    t = zp->dtype;
  }
  if (const TensorFact* x = ctx.input_fact(0)) ctx.set_output_fact(0, TensorFact{x->dims, t});
  return {};
}

HandlerResult infer_dequantize_linear(InferenceContext& ctx) {
  if (auto r = check_quantization_params(ctx); !r) return r;
  const TensorFact* x = ctx.input_fact(0);
  const TensorFact* scale = ctx.input_fact(1);
  // The output takes input 0's shape and the scale's dtype.
  if (x && scale) ctx.set_output_fact(0, TensorFact{x->dims, scale->dtype});
  return {};
}

HandlerResult infer_dynamic_quantize_linear(InferenceContext& ctx) {
  const TensorFact* x = ctx.input_fact(0);
  if (!x) return {};
  // The outputs are the quantized tensor as Uint8, plus a scalar Float32 scale and a scalar Uint8
  // zero point.
  ctx.set_output_fact(0, TensorFact{x->dims, DType::Uint8});
  ctx.set_output_fact(1, TensorFact{{}, DType::Float32});
  ctx.set_output_fact(2, TensorFact{{}, DType::Uint8});
  return {};
}

HandlerResult infer_tile(InferenceContext& ctx) {
  const TensorFact* x = ctx.input_fact(0);
  if (!x) return {};
  size_t r = x->dims.size();
  std::optional<std::vector<int64_t>> repeats;
  if (ctx.inputs.size() >= 2) {
    if (const TensorFact* rf = ctx.input_fact(1); rf && rf->dims.size() != 1)
      return invalid_rank(ctx, 1, rf->dims.size(), "repeats must be a 1-D tensor");
    // Repeats are used only when they are constant; unknown or symbolic repeats make every output
    // dim fresh.
    if (const ShapeData* d = ctx.input_data(1)) {
      repeats = constant_dims(d->values);
      if (repeats && repeats->size() != r)
        return invalid(ctx, fmt::format("repeats has {} values but input rank is {}", repeats->size(), r));
    }
  }
  std::vector<DimExpr> dims;
  dims.reserve(r);
  for (size_t i = 0; i < r; ++i) {
    // Unknown repeats, or a negative repeat, give a fresh dim for that axis.
    if (!repeats || (*repeats)[i] < 0) {
      dims.push_back(ctx.fresh_dim());
      continue;
    }
    int64_t u = (*repeats)[i];
    // Constant extents are multiplied in 128-bit and range-checked, so 3 * 4 gives 12; symbolic
    // extents are multiplied symbolically.
    if (auto xv = x->dims[i].as_constant(); xv && !checked_extent(static_cast<__int128>(*xv) * u))
      return invalid(ctx, fmt::format("output extent {} * {} exceeds isize::MAX", *xv, u));
    dims.push_back(DimExpr::mul(x->dims[i], DimExpr::constant(u)));
  }
  ctx.set_output_fact(0, TensorFact{std::move(dims), x->dtype});
  return {};
}

// Reads a constant from input k's shape data; since only the value count is checked, one-element
// vectors are accepted as well as scalars.
std::optional<int64_t> scalar_int(const InferenceContext& ctx, size_t k) {
  const ShapeData* d = ctx.input_data(k);
  if (!d) return std::nullopt;
  auto c = constant_dims(d->values);
  if (!c || c->size() != 1) return std::nullopt;
  return (*c)[0];
}

std::optional<double> scalar_float(const InferenceContext& ctx, size_t k) {
  const ShapeData* d = ctx.input_data(k);
  // Float shape data must have rank 0 and exactly one value.
  if (!d || !d->floats || !d->shape.empty() || d->floats->size() != 1) return std::nullopt;
  return (*d->floats)[0];
}

HandlerResult infer_range(InferenceContext& ctx) {
  const TensorFact* s0 = ctx.input_fact(0);
  if (!s0) return {};
  DType t = s0->dtype;
  std::optional<DimExpr> length;
  auto s = scalar_int(ctx, 0), l = scalar_int(ctx, 1), d = scalar_int(ctx, 2);
  if (s && l && d) {
    // A zero delta gives a fresh dim rather than an error.
    if (*d == 0) {
      length = ctx.fresh_dim();
    } else {
      __int128 diff = static_cast<__int128>(*l) - *s;
      __int128 n = 0;
      // The length is ceil(|limit - start| / |delta|) when delta points toward limit, and 0
      // otherwise: start 0, limit 10, delta 3 gives 4, while start 10, limit 0, delta 3 gives 0.
      if ((*d > 0 && diff > 0) || (*d < 0 && diff < 0)) {
        // Magnitudes are taken in unsigned 128-bit arithmetic, so an INT64_MIN delta or a wide
        // difference cannot overflow.
        unsigned __int128 ad = *d < 0 ? -static_cast<__int128>(*d) : *d;
        unsigned __int128 adiff = diff < 0 ? -diff : diff;
        n = static_cast<__int128>((adiff + ad - 1) / ad);
      }
      auto e = checked_extent(n);
      if (!e) return invalid(ctx, "output length exceeds isize::MAX");
      length = DimExpr::constant(*e);
    }
  } else if (ctx.inputs.size() >= 3 && (t == DType::Float64 || t == DType::Float32)) {
    auto fs = scalar_float(ctx, 0), fl = scalar_float(ctx, 1), fd = scalar_float(ctx, 2);
    if (fs && fl && fd) {
      double n = -1;
      if (t == DType::Float64) {
        if (std::isfinite(*fs) && std::isfinite(*fl) && std::isfinite(*fd) && *fd != 0)
          n = std::max(std::ceil((*fl - *fs) / *fd), 0.0);
      } else {
        // For Float32 the count is computed in float arithmetic, so rounding follows that type.
        float a = static_cast<float>(*fs), b = static_cast<float>(*fl), c = static_cast<float>(*fd);
        if (std::isfinite(a) && std::isfinite(b) && std::isfinite(c) && c != 0)
          n = std::max(std::ceil((b - a) / c), 0.0f);
      }
      // n stays -1 when any value is non-finite or delta is zero, which leaves the length fresh.
      if (n >= 0) {
        // 2^63 as a double is the smallest value that does not fit int64_t.
        if (std::isinf(n) || n >= 9223372036854775808.0) return invalid(ctx, "output length exceeds isize::MAX");
        length = DimExpr::constant(static_cast<int64_t>(n));
      }
    }
  }
  if (!length) length = ctx.fresh_dim();
  ctx.set_output_fact(0, TensorFact{{std::move(*length)}, t});
  return {};
}

}  // namespace

// Shared by several ops in both handler files: output 0 copies input 0's fact, and nothing is set
// when input 0 is unknown.
HandlerResult infer_same_shape(InferenceContext& ctx) {
  if (const TensorFact* f = ctx.input_fact(0)) ctx.set_output_fact(0, *f);
  return {};
}

// Registers each op under the default domain "" with the versions shown; QuantizeLinear and
// DequantizeLinear each use one handler across all listed opsets.
void register_data_handlers(ShapeInferenceRegistry& r) {
  r.register_handler("", "Shape", 1, infer_shape_op);
  r.register_handler("", "Size", 1, infer_size);
  r.register_handler("", "Constant", 1, infer_constant);
  r.register_handler("", "ConstantOfShape", 1, infer_constant_of_shape);
  r.register_handler("", "Cast", 1, infer_cast);
  r.register_handler("", "CastLike", 1, infer_cast_like);
  r.register_handler("", "Identity", 1, infer_identity);
  for (int64_t v : {10, 13, 19, 21, 23, 25}) {
    r.register_handler("", "QuantizeLinear", v, infer_quantize_linear);
    r.register_handler("", "DequantizeLinear", v, infer_dequantize_linear);
  }
  r.register_handler("", "DynamicQuantizeLinear", 11, infer_dynamic_quantize_linear);
}

// Registered separately from the other data handlers; CumSum uses the same handler for versions 11
// and 14.
void register_data_tail_handlers(ShapeInferenceRegistry& r) {
  r.register_handler("", "Tile", 6, infer_tile);
  r.register_handler("", "Range", 11, infer_range);
  r.register_handler("", "CumSum", 11, infer_cumsum);
  r.register_handler("", "CumSum", 14, infer_cumsum);
}

}  // namespace onnx_shape
