// Layout, concatenation and slicing, and gather and scatter operators. These
// are where constant shape data turns back into known dimensions (Reshape,
// Squeeze/Unsqueeze axes) and where shape vectors are assembled and cut
// (Concat, Slice, Gather). Resize, Expand, Trilu and the block operators
// live in resize_blocks.cpp.
#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "onnx-runtime-shape-inference/handlers/handlers.h"
#include "onnx-runtime-shape-inference/toolkit.h"

namespace onnx_shape {

namespace {

// Returns nullopt when input k has no shape data; otherwise it returns whatever constant_dims
// makes of its values. Callers treat nullopt as a list that is not known.
std::optional<std::vector<int64_t>> constant_list(const InferenceContext& ctx, size_t k) {
  const ShapeData* d = ctx.input_data(k);
  if (!d) return std::nullopt;
  return constant_dims(d->values);
}

}  // namespace

// Needs external linkage because handlers.h declares it.
HandlerResult require_1d_input(InferenceContext& ctx, size_t index, const char* op) {
  if (!ctx.has_input(index)) return {};
  const TensorFact* f = ctx.input_fact(index);
  if (f && f->dims.size() != 1)
    return std::unexpected(ShapeInferenceError::invalid_rank(op, index, f->dims.size(), "input must be a 1-D tensor"));
  return {};
}

namespace {

HandlerResult infer_transpose(InferenceContext& ctx) {
  const TensorFact* x = ctx.input_fact(0);
  if (!x) return {};
  size_t r = x->dims.size();
  std::vector<size_t> perm;
  // Each perm entry goes through normalize_axis against the rank, and its error aborts. Without
  // perm the axes are reversed, e.g. rank 3 gives [2, 1, 0].
  if (auto p = attr_ints(ctx.node, "perm")) {
    for (int64_t v : *p) {
      auto a = normalize_axis(ctx, v, r);
      if (!a) return std::unexpected(a.error());
      perm.push_back(*a);
    }
  } else {
    for (size_t i = r; i-- > 0;) perm.push_back(i);
  }
  // A perm of the wrong length or with a repeated axis is rejected before any dim is read.
  // Example: dims [2, 3, 5] with perm [0, 2, 1] give [2, 5, 3].
  if (perm.size() != r) return invalid(ctx, fmt::format("perm length {} != rank {}", perm.size(), r));
  if (std::set<size_t>(perm.begin(), perm.end()).size() != perm.size())
    return invalid(ctx, "perm must contain each axis exactly once");
  TensorFact out{{}, x->dtype};
  for (size_t i : perm) out.dims.push_back(x->dims[i]);
  ctx.set_output_fact(0, std::move(out));
  return {};
}

HandlerResult infer_flatten(InferenceContext& ctx) {
  const TensorFact* x = ctx.input_fact(0);
  if (!x) return {};
  int64_t r = static_cast<int64_t>(x->dims.size());
  int64_t a = attr_int(ctx.node, "axis").value_or(1);
  // Axis defaults to 1. A negative axis has r added and is floored at 0, and a positive one is
  // capped at r, so out-of-range values clamp instead of failing. Example: [2, 3, 4, 5] with axis
  // -1 gives a = 3 and output [product(2, 3, 4), product(5)].
  a = a < 0 ? std::max<int64_t>(r + a, 0) : std::min(a, r);
  std::vector<DimExpr> outer(x->dims.begin(), x->dims.begin() + a), inner(x->dims.begin() + a, x->dims.end());
  ctx.set_output_fact(0, TensorFact{{DimExpr::product(outer), DimExpr::product(inner)}, x->dtype});
  return {};
}

HandlerResult infer_reshape(InferenceContext& ctx) {
  const TensorFact* x = ctx.input_fact(0);
  if (!x) return {};
  // copy_zero is on unless allowzero is present and nonzero. While it is on, a 0 in the target
  // copies the input's dim at the same index instead of meaning an empty extent.
  bool copy_zero = true;
  if (auto z = attr_int(ctx.node, "allowzero")) copy_zero = *z == 0;
  const ShapeData* target = ctx.input_data(1);
  // Without target data no output is written.
  if (!target) return {};
  size_t r = x->dims.size();
  // total is the input element count. known accumulates the product of every target entry except
  // the -1 slot, which holds a placeholder 1 until it is solved below.
  DimExpr total = DimExpr::product(x->dims);
  DimExpr known = DimExpr::constant(1);
  std::vector<DimExpr> out;
  size_t minus = 0, minus_at = 0;
  bool has_zero = false;
  for (size_t i = 0; i < target->values.size(); ++i) {
    const DimExpr& t = target->values[i];
    auto c = t.as_constant();
    // Comparing the optional to -1 or 0 is false when the entry is symbolic, so symbolic entries
    // fall through and are pushed as they are.
    if (c == -1) {
      ++minus;
      minus_at = i;
      out.push_back(DimExpr::constant(1));
      continue;
    }
    if (c && *c < -1) return invalid(ctx, fmt::format("target dimension {} is invalid", *c));
    // has_zero records a literal 0 in either mode; only the allowzero = 1 check below uses it.
    if (c == 0) has_zero = true;
    if (c == 0 && copy_zero) {
      if (i >= r) return invalid(ctx, fmt::format("0 at target index {} has no corresponding input dimension", i));
      out.push_back(x->dims[i]);
      known = DimExpr::mul(known, x->dims[i]);
      continue;
    }
    out.push_back(t);
    known = DimExpr::mul(known, t);
  }
  if (minus >= 2) return invalid(ctx, fmt::format("at most one dimension may be -1, found {}", minus));
  if (!copy_zero && minus > 0 && has_zero)
    return invalid(ctx, "allowzero=1 does not permit 0 and -1 in the same target shape");
  // The -1 slot becomes total / known. Example: input [2, 3, 4] with target [0, -1] copies 2, so
  // known = 2, total = 24 and the slot becomes 12. If exact division fails and both are constants,
  // the shape is rejected (target [5, -1] on 24 elements). If either is symbolic, a fresh dim
  // takes the slot.
  if (minus == 1) {
    if (known.as_constant() == 0) return invalid(ctx, "cannot infer -1 dimension when the remaining target product is zero");
    auto q = DimExpr::div_exact(total, known);
    if (!q) {
      if (total.is_constant() && known.is_constant())
        return invalid(ctx, "input element count is not divisible by the known target dimensions");
      q = ctx.fresh_dim();
    }
    out[minus_at] = std::move(*q);
  } else if (auto tc = total.as_constant(), kc = known.as_constant(); tc && kc && *tc != *kc) {
    return invalid(ctx, fmt::format("input element count {} does not match target element count {}", *tc, *kc));
  }
  ctx.set_output_fact(0, TensorFact{std::move(out), x->dtype});
  return {};
}

HandlerResult squeeze_with_axes(InferenceContext& ctx, const std::optional<std::vector<int64_t>>& axes) {
  const TensorFact* x = ctx.input_fact(0);
  if (!x) return {};
  size_t r = x->dims.size();
  std::vector<DimExpr> out;
  // Without axes, every input dim must be constant so that each 1 can be found; otherwise nothing
  // is written.
  if (!axes) {
    if (!constant_dims(x->dims)) return {};
    for (const auto& d : x->dims)
      if (!d.is_one()) out.push_back(d);
  } else {
    auto norm = normalize_axes(ctx, *axes, r, "axis {} is out of range for rank {}", "axis {} is specified more than once");
    if (!norm) return std::unexpected(norm.error());
    // A named axis whose extent is symbolic leaves the output unset; a constant extent other than
    // 1 is an error.
    for (size_t a : *norm) {
      auto c = x->dims[a].as_constant();
      if (!c) return {};
      if (*c != 1) return invalid(ctx, fmt::format("cannot squeeze axis {} with non-singleton extent {}", a, *c));
    }
    for (size_t i = 0; i < r; ++i)
      if (std::find(norm->begin(), norm->end(), i) == norm->end()) out.push_back(x->dims[i]);
  }
  // Input 0's shape data, if any, is copied to the output unchanged.
  if (const ShapeData* d = ctx.input_data(0)) ctx.set_output_data(0, *d);
  ctx.set_output_fact(0, TensorFact{std::move(out), x->dtype});
  return {};
}

HandlerResult infer_squeeze_v1(InferenceContext& ctx) { return squeeze_with_axes(ctx, attr_ints(ctx.node, "axes")); }

// Axes come from input 1's constant data. If input 1 is present but not constant, nothing is
// inferred. If it is absent, axes stays nullopt and every constant 1 is squeezed.
HandlerResult infer_squeeze_v13(InferenceContext& ctx) {
  auto axes = constant_list(ctx, 1);
  if (ctx.has_input(1) && !axes) return {};
  return squeeze_with_axes(ctx, axes);
}

HandlerResult unsqueeze_with_axes(InferenceContext& ctx, const std::optional<std::vector<int64_t>>& axes) {
  const TensorFact* x = ctx.input_fact(0);
  // Without axes nothing is inferred, since the output rank depends on them.
  if (!x || !axes) return {};
  // Axes index the output, so they are normalized against R = input rank + axis count. Example:
  // [3, 4] with axes [0, 3] gives R = 4 and output [1, 3, 4, 1]; the input dims fill the remaining
  // slots in order.
  size_t R = x->dims.size() + axes->size();
  auto norm = normalize_axes(ctx, *axes, R, "axis {} is out of range for output rank {}",
                             "axis {} is specified more than once");
  if (!norm) return std::unexpected(norm.error());
  std::vector<DimExpr> out;
  out.reserve(R);
  size_t next = 0;
  for (size_t j = 0; j < R; ++j) {
    if (std::find(norm->begin(), norm->end(), j) != norm->end())
      out.push_back(DimExpr::constant(1));
    else
      out.push_back(x->dims[next++]);
  }
  // Scalar shape data unsqueezed at exactly axis 0 becomes a one-element vector of data, which
  // lets Concat join gathered dims back into a shape. With any other axes list no data is written.
  if (const ShapeData* d = ctx.input_data(0); d && d->is_scalar() && *norm == std::vector<size_t>{0})
    ctx.set_output_data(0, ShapeData::vector(d->dtype, d->values));
  ctx.set_output_fact(0, TensorFact{std::move(out), x->dtype});
  return {};
}

HandlerResult infer_unsqueeze_v1(InferenceContext& ctx) { return unsqueeze_with_axes(ctx, attr_ints(ctx.node, "axes")); }

HandlerResult infer_unsqueeze_v13(InferenceContext& ctx) {
  // The axes input must be 1-D when its fact is known.
  if (auto r = require_1d_input(ctx, 1, "Unsqueeze"); !r) return r;
  if (ctx.inputs.empty()) return {};
  // With constant axes the normal path runs. Otherwise, if the axes tensor has a known constant
  // length n, the output rank is still known and gets input rank + n fresh dims. Example: rank 2
  // with axes of shape [3] gives 5 fresh dims.
  if (auto axes = constant_list(ctx, 1)) return unsqueeze_with_axes(ctx, axes);
  const TensorFact* x = ctx.input_fact(0);
  if (!x) return {};
  const TensorFact* a = ctx.input_fact(1);
  if (a && a->dims.size() == 1) {
    auto n = a->dims[0].as_constant();
    if (n && *n >= 0) ctx.set_output_fact(0, TensorFact{fresh_dims(ctx, x->dims.size() + *n), x->dtype});
  }
  return {};
}

// Converts a 128-bit extent to int64 through checked_extent, failing with op's name when it does
// not fit.
std::expected<int64_t, ShapeInferenceError> extent_to_i64(const char* op, __int128 v) {
  if (auto e = checked_extent(v)) return *e;
  // fmt prints 128-bit integers natively.
  return std::unexpected(ShapeInferenceError::invalid(op, fmt::format("inferred extent {} is outside 0..=isize::MAX", v)));
}

// axis is required. P lists the present input slots; if any present input lacks a fact, nothing is
// written.
HandlerResult infer_concat(InferenceContext& ctx) {
  auto axis = attr_int(ctx.node, "axis");
  if (!axis) return missing_attribute(ctx, "axis");
  std::vector<size_t> P;
  for (size_t k = 0; k < ctx.inputs.size(); ++k)
    if (ctx.has_input(k)) P.push_back(k);
  if (P.empty()) return {};
  for (size_t k : P)
    if (!ctx.input_fact(k)) return {};
  const TensorFact& first = *ctx.input_fact(P[0]);
  size_t r = first.dims.size();
  // The axis is normalized against the first present input's rank, and each other input must match
  // that rank.
  auto a = normalize_axis(ctx, *axis, r);
  if (!a) return std::unexpected(a.error());
  std::vector<DimExpr> out = first.dims;
  // Constant axis extents are summed in 128 bits with an overflow check and capped at INT64_MAX.
  // Example: [2, 3] and [2, 5] on axis 1 sum to 8, giving [2, 8]. If any input's axis extent is
  // symbolic, the output extent is a fresh dim even when the others are constant.
  __int128 sum = 0;
  bool all_constant = true;
  for (size_t k : P) {
    const auto& e = ctx.input_fact(k)->dims;
    if (e.size() != r) return invalid_rank(ctx, k, e.size(), fmt::format("all inputs must have rank {}", r));
    if (auto c = e[*a].as_constant()) {
      if (__builtin_add_overflow(sum, static_cast<__int128>(*c), &sum)) return invalid(ctx, "concat-axis extent sum overflowed");
      if (sum > static_cast<__int128>(INT64_MAX))
        return invalid(ctx, fmt::format("known concat-axis extent sum {} exceeds isize::MAX", sum));
    } else {
      all_constant = false;
    }
    // Non-axis dims are merged: two constants must agree, and a constant replaces a symbolic dim
    // seen earlier. A constant seen earlier is kept over a later symbolic one, and two different
    // symbolic dims are unified with broadcast_dim.
    for (size_t i = 0; i < r; ++i) {
      if (i == *a) continue;
      auto co = out[i].as_constant(), ce = e[i].as_constant();
      if (co && ce) {
        if (*co != *ce) return invalid(ctx, fmt::format("non-concat dimension {} differs: {} != {}", i, *co, *ce));
      } else if (!co && ce) {
        out[i] = e[i];
      } else if (!co && !ce && !(out[i] == e[i])) {
        auto b = broadcast_dim(ctx, out[i], e[i]);
        if (!b) return std::unexpected(b.error());
        out[i] = std::move(*b);
      }
    }
  }
  if (all_constant) {
    auto s = extent_to_i64("Concat", sum);
    if (!s) return std::unexpected(s.error());
    out[*a] = DimExpr::constant(*s);
  } else {
    out[*a] = ctx.fresh_dim();
  }
  ctx.set_output_fact(0, TensorFact{std::move(out), first.dtype});
  // Shape data is joined only when every present input has it. The values of each input, scalar or
  // vector, are appended in order, e.g. [b, 3] and [-1] give [b, 3, -1], with the first input's
  // dtype.
  std::vector<DimExpr> values;
  for (size_t k : P) {
    const ShapeData* d = ctx.input_data(k);
    if (!d) return {};
    values.insert(values.end(), d->values.begin(), d->values.end());
  }
  ctx.set_output_data(0, ShapeData::vector(ctx.input_data(P[0])->dtype, std::move(values)));
  return {};
}

HandlerResult infer_split(InferenceContext& ctx) {
  const TensorFact* x = ctx.input_fact(0);
  if (!x) return {};
  size_t r = x->dims.size();
  if (r == 0) return invalid_rank(ctx, 0, 0, "input must have rank at least 1");
  // normalize_axis_bracket checks the axis attribute, which defaults to 0.
  auto a = normalize_axis_bracket(ctx, attr_int(ctx.node, "axis").value_or(0), r);
  if (!a) return std::unexpected(a.error());
  std::optional<int64_t> num = attr_int(ctx.node, "num_outputs");
  if (num && *num < 1) return invalid(ctx, fmt::format("num_outputs must be positive, got {}", *num));
  // Sizes come from the split attribute, or else from input 1's constant data. unresolved marks an
  // input 1 that is present but not constant, which gives every output a fresh axis dim.
  auto sizes = attr_ints(ctx.node, "split");
  bool unresolved = false;
  if (!sizes) {
    sizes = constant_list(ctx, 1);
    if (!sizes) unresolved = ctx.has_input(1);
  }
  size_t N = ctx.outputs.size();
  const DimExpr& da = x->dims[*a];
  // Known sizes must number exactly the node's outputs. A num_outputs given alongside them is
  // rejected, with a message that depends on whether the counts agree. The sum is checked against
  // the axis extent only when that extent is constant and no size is negative, since negative
  // sizes get their own error below.
  if (sizes) {
    if (sizes->size() != N)
      return invalid(ctx, fmt::format("split provides {} sizes but the node has {} outputs", sizes->size(), N));
    if (num) {
      if (static_cast<uint64_t>(*num) == sizes->size())
        return invalid(ctx, "split input and num_outputs cannot both be specified");
      return invalid(ctx, fmt::format("num_outputs is {} but the node has {} outputs", *num, N));
    }
    bool negative = std::any_of(sizes->begin(), sizes->end(), [](int64_t s) { return s < 0; });
    __int128 sum = 0;
    for (int64_t s : *sizes) sum += s;  // at most 2^32 sizes of 2^63 cannot overflow 128 bits
    if (auto d = da.as_constant(); !negative && d && sum != *d)
      return invalid(ctx, fmt::format("split sizes sum to {}, but axis extent is {}", sum, *d));
  }
  // Without sizes, num_outputs must equal the node's output count.
  if (num && static_cast<uint64_t>(*num) != N)
    return invalid(ctx, fmt::format("num_outputs is {} but the node has {} outputs", *num, N));
  if (N > static_cast<size_t>(INT64_MAX)) return invalid(ctx, "output count exceeds the supported integer range");
  for (size_t i = 0; i < N; ++i) {
    DimExpr xi;
    if (unresolved) {
      xi = ctx.fresh_dim();
    } else if (sizes) {
      int64_t s = (*sizes)[i];
      if (s < 0) return invalid(ctx, fmt::format("split size at index {} is negative: {}", i, s));
      xi = DimExpr::constant(s);
    } else if (num) {
      if (auto D = da.as_constant()) {
        int64_t t, chunk, prod, rest;
        if (__builtin_add_overflow(*D, *num - 1, &t)) return invalid(ctx, "split chunk arithmetic overflowed");
        chunk = t / *num;
        if (__builtin_mul_overflow(*num - 1, chunk, &prod) || __builtin_sub_overflow(*D, prod, &rest))
          return invalid(ctx, "split remainder arithmetic overflowed");
        if (rest < 0)
          return invalid(ctx, fmt::format("cannot split axis extent {} into {} parts: the even chunk size {} leaves a "
                                          "negative final remainder",
                                          *D, *num, chunk));
        xi = DimExpr::constant(static_cast<int64_t>(i) == *num - 1 ? rest : chunk);
      } else {
        xi = ctx.fresh_dim();
      }
    } else {
      // With neither sizes nor num_outputs, the axis splits evenly across N outputs only when D is
      // divisible, e.g. 12 over 3 gives 4 each; otherwise each output gets a fresh dim.
      auto D = da.as_constant();
      int64_t n = static_cast<int64_t>(N);
      xi = D && *D % n == 0 ? DimExpr::constant(*D / n) : ctx.fresh_dim();
    }
    // Each output copies the input fact and changes only the split axis.
    TensorFact f = *x;
    f.dims[*a] = std::move(xi);
    ctx.set_output_fact(i, std::move(f));
  }
  return {};
}

// Without axes, Slice covers the first n axes, where n is the number of starts or ends; more
// entries than the rank is an error.
std::expected<std::vector<size_t>, ShapeInferenceError> default_slice_axes(const InferenceContext& ctx, size_t n,
                                                                          size_t r) {
  if (n > r) return invalid(ctx, fmt::format("{} implicit axes exceed input rank {}", n, r));
  std::vector<size_t> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = i;
  return out;
}

std::expected<std::vector<size_t>, ShapeInferenceError> normalize_slice_axes(const InferenceContext& ctx,
                                                                            const std::vector<int64_t>& axes,
                                                                            size_t r) {
  return normalize_axes(ctx, axes, r);
}

HandlerResult infer_slice(InferenceContext& ctx) {
  const TensorFact* x = ctx.input_fact(0);
  if (!x) return {};
  size_t r = x->dims.size();
  std::vector<DimExpr> out = x->dims;
  std::optional<std::vector<int64_t>> starts, ends, axes, steps;
  bool axes_input = false, steps_input = false;
  // Before opset 10 the four operands are attributes. From 10 on they are inputs 1..4, each must
  // be 1-D if known, and each is used only when its data is fully constant. axes_input and
  // steps_input record which inputs exist, so a present but non-constant input can be told apart
  // from an absent one.
  if (ctx.opset_version("") < 10) {
    starts = attr_ints(ctx.node, "starts");
    ends = attr_ints(ctx.node, "ends");
    axes = attr_ints(ctx.node, "axes");
    steps = attr_ints(ctx.node, "steps");
  } else {
    for (size_t k = 1; k < std::min<size_t>(5, ctx.inputs.size()); ++k)
      if (auto e = require_1d_input(ctx, k, "Slice"); !e) return e;
    starts = constant_list(ctx, 1);
    ends = constant_list(ctx, 2);
    axes = constant_list(ctx, 3);
    steps = constant_list(ctx, 4);
    axes_input = ctx.has_input(3);
    steps_input = ctx.has_input(4);
  }
  auto sliced_axes = [&](size_t n) {
    return axes ? normalize_slice_axes(ctx, *axes, r) : default_slice_axes(ctx, n, r);
  };
  // write_fresh moves out, so each path calls it at most once and returns straight after.
  auto write_fresh = [&](const std::vector<size_t>& which) -> HandlerResult {
    for (size_t a : which) out[a] = ctx.fresh_dim();
    ctx.set_output_fact(0, TensorFact{std::move(out), x->dtype});
    return {};
  };
  std::vector<size_t> all(r);
  for (size_t i = 0; i < r; ++i) all[i] = i;
  // When starts or ends is not constant the extents cannot be computed, but the sliced axes may
  // still be found. n comes from a known list, or else from the constant length of input 1 or 2.
  // If the axes cannot be determined (axes input non-constant, or no axes and no n), every dim is
  // made fresh; otherwise only the sliced ones are.
  if (!starts || !ends) {
    std::optional<size_t> n;
    if (starts) n = starts->size();
    if (ends) n = ends->size();
    if (!n) {
      for (size_t k : {1u, 2u}) {
        const TensorFact* f = ctx.input_fact(k);
        if (f && f->dims.size() == 1)
          if (auto c = f->dims[0].as_constant(); c && *c >= 0) {
            n = static_cast<size_t>(*c);
            break;
          }
      }
    }
    if ((axes_input && !axes) || (!axes && !n)) return write_fresh(all);
    auto which = sliced_axes(n.value_or(0));
    if (!which) return std::unexpected(which.error());
    return write_fresh(*which);
  }
  if (starts->size() != ends->size())
    return invalid(ctx, fmt::format("starts and ends lengths differ: {} != {}", starts->size(), ends->size()));
  size_t n = starts->size();
  // A present but non-constant axes input makes every dim fresh. A present but non-constant steps
  // input makes only the sliced axes fresh, since their extents depend on the step.
  if (axes_input && !axes) return write_fresh(all);
  if (steps_input && !steps) {
    auto which = sliced_axes(n);
    if (!which) return std::unexpected(which.error());
    return write_fresh(*which);
  }
  if (axes && axes->size() != n)
    return invalid(ctx, fmt::format("axes has {} entries but starts has {}", axes->size(), n));
  auto which = sliced_axes(n);
  if (!which) return std::unexpected(which.error());
  if (steps && steps->size() != which->size())
    return invalid(ctx, fmt::format("steps has {} entries but axes has {}", steps->size(), which->size()));
  for (size_t j = 0; j < which->size(); ++j) {
    size_t a = (*which)[j];
    // Starts, ends and steps are widened to 128 bits, so adding D to a negative index or
    // subtracting bounds cannot overflow. A symbolic or negative extent gets a fresh dim, and a
    // zero extent stays 0.
    __int128 s = (*starts)[j], e = (*ends)[j], t = steps ? (*steps)[j] : 1;
    if (t == 0) return invalid(ctx, "step cannot be 0");
    auto dc = out[a].as_constant();
    if (!dc || *dc < 0) {
      out[a] = ctx.fresh_dim();
      continue;
    }
    __int128 D = *dc;
    if (D == 0) {
      out[a] = DimExpr::constant(0);
      continue;
    }
    __int128 extent;
    // For a positive step, both bounds wrap once by D and clamp to [0, D], and the count is
    // ceil((e - s) / t). Example: D = 10, s = 1, e = 8, t = 2 gives (7 + 1) / 2 = 4. s = -3 with e
    // = INT64_MAX gives s = 7, e = 10 and 3 elements.
    if (t > 0) {
      s = std::clamp<__int128>(s < 0 ? s + D : s, 0, D);
      e = std::clamp<__int128>(e < 0 ? e + D : e, 0, D);
      extent = (std::max<__int128>(e - s, 0) + t - 1) / t;
    } else {
      s = s < 0 ? std::clamp<__int128>(s + D, 0, D - 1) : std::min<__int128>(s, D - 1);
      e = e < 0 ? std::clamp<__int128>(e + D, -1, D - 1) : std::min<__int128>(e, D);
      extent = (std::max<__int128>(s - e, 0) + (-t) - 1) / (-t);
    }
    auto v = extent_to_i64("Slice", extent);
    if (!v) return std::unexpected(v.error());
    out[a] = DimExpr::constant(*v);
  }
  ctx.set_output_fact(0, TensorFact{std::move(out), x->dtype});

  // Shape data is sliced only for vector data, for a single slice along axis 0 with step 1.
  // operand takes each list from constant inputs first and attributes second, so both opset forms
  // reach here. Only the first start and end are read.
  const ShapeData* d0 = ctx.input_data(0);
  if (!d0 || d0->is_scalar()) return {};
  auto operand = [&](size_t k, const char* name) {
    auto v = constant_list(ctx, k);
    return v ? v : attr_ints(ctx.node, name);
  };
  auto ds = operand(1, "starts"), de = operand(2, "ends"), da = operand(3, "axes"), dt = operand(4, "steps");
  if (!ds || !de || ds->empty() || de->empty()) return {};
  if (da && *da != std::vector<int64_t>{0}) return {};
  if (dt && !dt->empty() && (*dt)[0] != 1) return {};
  int64_t m = static_cast<int64_t>(d0->values.size());
  int64_t s0 = (*ds)[0], e0 = (*de)[0];
  // Bounds wrap once by the value count m. The begin clamps to [0, m] and the end to [b, m], or to
  // b if still negative, so the range never runs backwards. Example: values [n, c, h, w] with
  // start 1 and end -1 give b = 1, f = 3 and [c, h].
  int64_t b = s0 < 0 ? s0 + m : s0;
  b = b < 0 ? 0 : std::min(b, m);
  int64_t f = e0 < 0 ? e0 + m : e0;
  f = f < 0 ? b : std::max(std::min(f, m), b);
  ctx.set_output_data(0, ShapeData::vector(d0->dtype, std::vector<DimExpr>(d0->values.begin() + b, d0->values.begin() + f)));
  return {};
}

HandlerResult infer_gather(InferenceContext& ctx) {
  const TensorFact* x = ctx.input_fact(0);
  if (!x) return {};
  size_t r = x->dims.size();
  if (r == 0) return invalid_rank(ctx, 0, 0, "Gather data must have rank ≥ 1");
  auto a = normalize_axis(ctx, attr_int(ctx.node, "axis").value_or(0), r);
  if (!a) return std::unexpected(a.error());
  const TensorFact* idx = ctx.input_fact(1);
  // The output takes the data dims before the axis, then the index dims, then the data dims after
  // it. Example: data [4, 5, 6], indices [2, 3], axis 1 give [4, 2, 3, 6].
  std::vector<DimExpr> out(x->dims.begin(), x->dims.begin() + *a);
  if (idx) out.insert(out.end(), idx->dims.begin(), idx->dims.end());
  out.insert(out.end(), x->dims.begin() + *a + 1, x->dims.end());
  ctx.set_output_fact(0, TensorFact{std::move(out), x->dtype});
  // Shape data is gathered only along axis 0, from vector data with constant indices. Each index
  // wraps once by the count, and any index still out of range leaves the data unset. Example: data
  // [b, s, 64] with scalar index -2 gives scalar s, and indices [0, 2] give vector [b, 64].
  if (*a != 0) return {};
  const ShapeData* data = ctx.input_data(0);
  const ShapeData* indices = ctx.input_data(1);
  if (!data || data->is_scalar() || !indices) return {};
  auto ids = constant_dims(indices->values);
  if (!ids) return {};
  int64_t n = static_cast<int64_t>(data->values.size());
  std::vector<DimExpr> picked;
  for (int64_t i : *ids) {
    if (i < 0) i += n;
    if (i < 0 || i >= n) return {};
    picked.push_back(data->values[static_cast<size_t>(i)]);
  }
  if (!indices->is_scalar())
    ctx.set_output_data(0, ShapeData::vector(data->dtype, std::move(picked)));
  else if (!picked.empty())
    ctx.set_output_data(0, ShapeData::scalar(data->dtype, std::move(picked[0])));
  return {};
}

// Rank and axis checks run only when data is known, and the index rank is compared only when both
// facts are known. The output takes the index dims with the data dtype.
HandlerResult infer_gather_elements(InferenceContext& ctx) {
  const TensorFact* x = ctx.input_fact(0);
  const TensorFact* idx = ctx.input_fact(1);
  if (x) {
    size_t r = x->dims.size();
    if (r == 0) return invalid_rank(ctx, 0, 0, "data must have rank at least 1");
    if (auto a = normalize_axis_bracket(ctx, attr_int(ctx.node, "axis").value_or(0), r); !a)
      return std::unexpected(a.error());
    if (idx && idx->dims.size() != r)
      return invalid_rank(ctx, 1, idx->dims.size(), fmt::format("indices rank must equal data rank {}", r));
  }
  if (x && idx) ctx.set_output_fact(0, TensorFact{idx->dims, x->dtype});
  return {};
}

// Indices and updates, when known, must share data's rank; the output is data's fact unchanged.
HandlerResult infer_scatter_elements(InferenceContext& ctx) {
  const TensorFact* x = ctx.input_fact(0);
  if (!x) return {};
  size_t r = x->dims.size();
  if (r == 0) return invalid_rank(ctx, 0, 0, "data must have rank at least 1");
  if (auto a = normalize_axis(ctx, attr_int(ctx.node, "axis").value_or(0), r); !a) return std::unexpected(a.error());
  for (size_t k : {1u, 2u})
    if (const TensorFact* f = ctx.input_fact(k); f && f->dims.size() != r)
      return invalid_rank(ctx, k, f->dims.size(), fmt::format("input must have the same rank {} as data", r));
  ctx.set_output_fact(0, *x);
  return {};
}

HandlerResult infer_scatter_nd(InferenceContext& ctx) {
  const TensorFact* x = ctx.input_fact(0);
  if (!x) return {};
  uint64_t r = x->dims.size();
  if (r == 0) return invalid_rank(ctx, 0, 0, "data must have rank at least 1");
  if (const TensorFact* idx = ctx.input_fact(1)) {
    uint64_t q = idx->dims.size();
    if (q == 0) return invalid_rank(ctx, 1, 0, "indices must have rank at least 1");
    // The updates rank is checked only when the index depth k is a constant in 0..r, and must
    // equal q + r - k - 1. Example: data rank 3 with indices [2, 1] gives 2 + 3 - 1 - 1 = 3.
    if (auto k = idx->dims.back().as_constant()) {
      if (*k < 0) return invalid(ctx, fmt::format("indices last dimension must be non-negative, found {}", *k));
      if (static_cast<uint64_t>(*k) > r)
        return invalid(ctx, fmt::format("indices last dimension {} exceeds data rank {}", *k, r));
      if (const TensorFact* upd = ctx.input_fact(2)) {
        uint64_t want = q + r - static_cast<uint64_t>(*k) - 1;  // q + r > k since k <= r and q >= 1
        if (upd->dims.size() != want)
          return invalid_rank(ctx, 2, upd->dims.size(), fmt::format("updates rank must be {}", want));
      }
    }
  }
  ctx.set_output_fact(0, *x);
  return {};
}

// Needs both facts and a constant index depth. The output is data's first batch_dims dims, then
// the index dims from batch_dims up to the last, then the data dims after the indexed ones.
// Example: data [2, 3, 4, 5], indices [2, 6, 2] and batch_dims 1 give k = 2 and [2] + [6] + [5] =
// [2, 6, 5].
HandlerResult infer_gather_nd(InferenceContext& ctx) {
  const TensorFact* x = ctx.input_fact(0);
  const TensorFact* idx = ctx.input_fact(1);
  if (!x || !idx) return {};
  int64_t r = static_cast<int64_t>(x->dims.size()), q = static_cast<int64_t>(idx->dims.size());
  if (r == 0) return invalid_rank(ctx, 0, 0, "data must have rank at least 1");
  if (q == 0) return invalid_rank(ctx, 1, 0, "indices must have rank at least 1");
  auto k = idx->dims.back().as_constant();
  if (!k) return {};
  int64_t b = attr_int(ctx.node, "batch_dims").value_or(0);
  if (b < 0) return invalid(ctx, fmt::format("batch_dims must be non-negative, found {}", b));
  if (*k < 0) return invalid(ctx, fmt::format("index tuple depth must be non-negative, found {}", *k));
  if (b > r || b >= q || *k > r - b)
    return invalid(ctx, fmt::format("batch_dims {} and index depth {} are incompatible with data rank {} and indices "
                                    "rank {}",
                                    b, *k, r, q));
  std::vector<DimExpr> out(x->dims.begin(), x->dims.begin() + b);
  out.insert(out.end(), idx->dims.begin() + b, idx->dims.end() - 1);
  out.insert(out.end(), x->dims.begin() + b + *k, x->dims.end());
  ctx.set_output_fact(0, TensorFact{std::move(out), x->dtype});
  return {};
}

}  // namespace

void register_movement_handlers(ShapeInferenceRegistry& r) {
  r.register_handler("", "Transpose", 1, infer_transpose);
  r.register_handler("", "Reshape", 1, infer_reshape);
  r.register_handler("", "Flatten", 1, infer_flatten);
  // Squeeze and Unsqueeze read axes from an attribute in the version-1 handlers and from input 1
  // in the version-13 handlers.
  r.register_handler("", "Squeeze", 1, infer_squeeze_v1);
  r.register_handler("", "Squeeze", 13, infer_squeeze_v13);
  r.register_handler("", "Unsqueeze", 1, infer_unsqueeze_v1);
  r.register_handler("", "Unsqueeze", 13, infer_unsqueeze_v13);
  register_resize_expand_handlers(r);
  r.register_handler("", "Concat", 1, infer_concat);
  // One Slice handler serves every version and branches on the opset itself.
  r.register_handler("", "Slice", 1, infer_slice);
  r.register_handler("", "Split", 1, infer_split);
  r.register_handler("", "Gather", 1, infer_gather);
  r.register_handler("", "GatherElements", 1, infer_gather_elements);
  // Each listed version maps to the same handler.
  for (int64_t v : {11, 12, 13}) r.register_handler("", "GatherND", v, infer_gather_nd);
  r.register_handler("", "Scatter", 9, infer_scatter_elements);
  for (int64_t v : {11, 13, 16}) r.register_handler("", "ScatterElements", v, infer_scatter_elements);
  for (int64_t v : {11, 13, 16, 18}) r.register_handler("", "ScatterND", v, infer_scatter_nd);
  register_block_handlers(r);
}

}  // namespace onnx_shape
