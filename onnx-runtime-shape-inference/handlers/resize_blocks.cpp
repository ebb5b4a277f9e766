// Resize, Expand, Trilu, DepthToSpace and SpaceToDepth: the movement
// operators that compute new extents from scales, sizes, a target shape or a
// block size. Resize works from constant shape data when it is known and
// otherwise gives every axis a fresh symbol; its scale arithmetic is exact
// (no floating-point product), so an extent never depends on rounding.
#include <cmath>

#include <fmt/format.h>

#include "lib/base/display.h"
#include "onnx-runtime-shape-inference/handlers/handlers.h"
#include "onnx-runtime-shape-inference/toolkit.h"

namespace onnx_shape {

namespace {

using i128 = __int128;
using u128 = unsigned __int128;

// floor(e × s), exactly: the 53-bit significand of s times e in 128 bits,
// shifted by s's power-of-two exponent.
std::expected<int64_t, ShapeInferenceError> scaled_extent(const InferenceContext& ctx, int64_t e, double s) {
  // A negative extent, or a scale that is not finite or not above zero, is rejected before any
  // arithmetic.
  if (e < 0 || !std::isfinite(s) || !(s > 0)) return invalid(ctx, fmt::format("invalid scale {}", base::float_display(s)));
  // A zero extent yields zero for every valid scale, so it returns before the product is formed.
  if (e == 0) return 0;
  int exponent = 0;
  double fraction = std::frexp(s, &exponent);  // s = fraction · 2^exponent, fraction in [0.5, 1)
  // Scaling the fraction by 2^53 gives the whole significand as an integer, so s equals
  // significand · 2^shift exactly. Example: s = 1.5 gives fraction 0.75, exponent 1, significand
  // 3·2^51 and shift −52.
  auto significand = static_cast<uint64_t>(std::ldexp(fraction, 53));
  int shift = exponent - 53;
  // A value below 2^63 times a significand below 2^53 fits in 128 bits, so this multiplication
  // cannot wrap.
  u128 product = static_cast<u128>(e) * significand;
  // Both checks inside run before the left shift: a shift of 64 or more is refused because product
  // is at least 2^52 and the result would pass INT64_MAX, and comparing against INT64_MAX >> shift
  // keeps product << shift from dropping bits.
  if (shift >= 0) {
    // s ≥ 2^52: the product only grows, and may not fit 128 bits.
    if (shift >= 64 || product > (static_cast<u128>(INT64_MAX) >> shift))
      return invalid(ctx, "inferred extent exceeds isize::MAX");
    return static_cast<int64_t>(product << shift);
  }
  // Right shift truncates, which is the floor of a non-negative product. Continuing the example, e
  // = 10 gives product 30·2^51, and 30·2^51 >> 52 = 15 = floor(10 × 1.5). Shifts of 128 or more,
  // reachable with very small scales, are handled apart because shifting by the full width is
  // undefined.
  u128 value = -shift >= 128 ? 0 : product >> -shift;
  // A scale above one can still push a large extent past INT64_MAX, hence this second bound.
  if (value > static_cast<u128>(INT64_MAX)) return invalid(ctx, fmt::format("inferred extent {} exceeds isize::MAX", value));
  return static_cast<int64_t>(value);
}

// x · p / q rounded half up, for q > 0.
std::expected<int64_t, ShapeInferenceError> rounded_extent(const InferenceContext& ctx, int64_t x, int64_t p, int64_t q) {
  // The product is formed in 128 bits, so x · p cannot wrap for 64-bit operands.
  i128 n = static_cast<i128>(x) * p;
  i128 t = n / q, m = n % q;
  // m is the remainder, and 2m ≥ q means the fraction is at least one half. Example: x = 3, p = 5,
  // q = 2 gives n = 15, t = 7, m = 1, and 2 ≥ 2 rounds 7.5 up to 8. The caller in this file passes
  // only positive x, p and q, so truncating division equals floor here.
  if (2 * m >= q) t += 1;
  // Only the upper bound is checked; with positive operands t cannot be negative.
  if (t > INT64_MAX) return invalid(ctx, fmt::format("inferred extent {} exceeds isize::MAX", t));
  return static_cast<int64_t>(t);
}

// The axis whose ratio size/extent is the smallest ("not_larger") or the
// largest ("not_smaller"); ratios compared by cross-multiplication, ties keep
// the earlier axis.
size_t pick_aspect_ratio(std::string_view policy, const std::vector<int64_t>& sizes,
                         const std::vector<int64_t>& extents) {
  // j starts at axis 0 and moves only on a strict improvement, which is what keeps the earlier
  // axis on ties.
  size_t j = 0;
  for (size_t i = 1; i < sizes.size(); ++i) {
    // sizes[i]/extents[i] against sizes[j]/extents[j] becomes sizes[i]·extents[j] against
    // sizes[j]·extents[i], valid because the caller passes only positive extents; any policy other
    // than "not_larger" takes the larger-ratio branch. Example: sizes {100, 50} and extents {200,
    // 50} give ratios 0.5 and 1, so "not_larger" picks axis 0 and "not_smaller" axis 1.
    i128 lhs = static_cast<i128>(sizes[i]) * extents[j], rhs = static_cast<i128>(sizes[j]) * extents[i];
    if (policy == "not_larger" ? lhs < rhs : lhs > rhs) j = i;
  }
  return j;
}

// Keeps the input's rank and element type but gives every axis a new symbol; used wherever target
// extents cannot be computed.
HandlerResult write_fresh_shape(InferenceContext& ctx, const TensorFact& x) {
  ctx.set_output_fact(0, TensorFact{fresh_dims(ctx, x.dims.size()), x.dtype});
  return {};
}

HandlerResult infer_resize_v10(InferenceContext& ctx) {
  const TensorFact* x = ctx.input_fact(0);
  if (!x) return {};
  if (auto e = require_1d_input(ctx, 1, "Resize"); !e) return e;
  const ShapeData* scales = ctx.inputs.size() >= 2 ? ctx.input_data(1) : nullptr;
  // Without float scale data, or with a scalar, nothing is computed and the output gets
  // rank-preserving fresh dims.
  if (!scales || !scales->floats || scales->is_scalar()) return write_fresh_shape(ctx, *x);
  size_t r = x->dims.size();
  // One scale per input axis is required; a count mismatch is an error, not a fallback.
  if (scales->floats->size() != r)
    return invalid(ctx, fmt::format("scales has {} values but input rank is {}", scales->floats->size(), r));
  std::vector<DimExpr> out;
  out.reserve(r);
  for (size_t i = 0; i < r; ++i) {
    auto c = x->dims[i].as_constant();
    // An unknown input extent gets a fresh symbol even when its scale is 1, since only constants
    // go through scaled_extent.
    if (!c) {
      out.push_back(ctx.fresh_dim());
      continue;
    }
    auto e = scaled_extent(ctx, *c, (*scales->floats)[i]);
    if (!e) return std::unexpected(e.error());
    out.push_back(DimExpr::constant(*e));
  }
  ctx.set_output_fact(0, TensorFact{std::move(out), x->dtype});
  return {};
}

// A 1-D input whose only extent is the constant 0: named, but holding nothing.
bool known_empty(const InferenceContext& ctx, size_t k) {
  // Only a known fact counts; with no fact this returns false, so an input of unknown shape is
  // treated as present.
  const TensorFact* f = ctx.input_fact(k);
  return f && f->dims.size() == 1 && f->dims[0].as_constant() == 0;
}

HandlerResult resize_by_scales(InferenceContext& ctx, const TensorFact& x, const std::vector<size_t>& axes,
                               const std::optional<std::vector<double>>& scales) {
  // The policy is checked before the null test below, so a non-stretch policy fails even when the
  // scale values are unknown.
  std::string_view policy = attr_str(ctx.node, "keep_aspect_ratio_policy").value_or("stretch");
  if (policy != "stretch") return invalid(ctx, "scales requires keep_aspect_ratio_policy=stretch");
  if (!scales) return write_fresh_shape(ctx, x);
  // Each selected axis needs exactly one scale, matched in axes order.
  if (scales->size() != axes.size())
    return invalid(ctx, fmt::format("scales has {} values but {} resize axes were selected", scales->size(), axes.size()));
  // Axes not listed in axes keep the input's dims unchanged.
  std::vector<DimExpr> out = x.dims;
  for (size_t i = 0; i < axes.size(); ++i) {
    auto c = out[axes[i]].as_constant();
    if (!c) {
      out[axes[i]] = ctx.fresh_dim();
      continue;
    }
    auto e = scaled_extent(ctx, *c, (*scales)[i]);
    if (!e) return std::unexpected(e.error());
    out[axes[i]] = DimExpr::constant(*e);
  }
  ctx.set_output_fact(0, TensorFact{std::move(out), x.dtype});
  return {};
}

HandlerResult resize_by_sizes(InferenceContext& ctx, const TensorFact& x, const std::vector<size_t>& axes,
                              const std::optional<std::vector<int64_t>>& given) {
  if (!given) return write_fresh_shape(ctx, x);
  // The local copy is rescaled in place under the aspect-ratio policies, leaving the caller's
  // vector untouched.
  std::vector<int64_t> sizes = *given;
  if (sizes.size() != axes.size())
    return invalid(ctx, fmt::format("sizes has {} values but {} resize axes were selected", sizes.size(), axes.size()));
  std::string_view policy = attr_str(ctx.node, "keep_aspect_ratio_policy").value_or("stretch");
  if (policy != "stretch" && policy != "not_larger" && policy != "not_smaller")
    return invalid(ctx, fmt::format("unknown keep_aspect_ratio_policy {}", policy));
  if (policy != "stretch") {
    std::vector<int64_t> extents;
    for (size_t i = 0; i < axes.size(); ++i) {
      auto c = x.dims[axes[i]].as_constant();
      // The ratio math needs every selected extent known and positive and every requested size
      // positive; otherwise the whole output falls back to fresh dims.
      if (!c || *c <= 0 || sizes[i] <= 0) return write_fresh_shape(ctx, x);
      extents.push_back(*c);
    }
    // Continuing the pick_aspect_ratio example with "not_larger", axis 0 gives p = 100 and q =
    // 200, so extents 200 and 50 become 100 and 25: every selected axis is scaled by that one
    // ratio rather than set to its requested size.
    size_t j = pick_aspect_ratio(policy, sizes, extents);
    int64_t p = sizes[j], q = extents[j];
    for (size_t i = 0; i < sizes.size(); ++i) {
      auto e = rounded_extent(ctx, extents[i], p, q);
      if (!e) return std::unexpected(e.error());
      sizes[i] = *e;
    }
  }
  std::vector<DimExpr> out = x.dims;
  for (size_t i = 0; i < axes.size(); ++i)
    out[axes[i]] = sizes[i] < 1 ? ctx.fresh_dim() : DimExpr::constant(sizes[i]);
  ctx.set_output_fact(0, TensorFact{std::move(out), x.dtype});
  return {};
}

HandlerResult infer_resize(InferenceContext& ctx) {
  const TensorFact* x = ctx.input_fact(0);
  if (!x) return {};
  // The roi input (1) is checked as 1-D only in tf_crop_and_resize mode; scales (2) and sizes (3)
  // are checked always.
  if (attr_str(ctx.node, "coordinate_transformation_mode") == "tf_crop_and_resize")
    if (auto e = require_1d_input(ctx, 1, "Resize"); !e) return e;
  for (size_t k : {2u, 3u})
    if (auto e = require_1d_input(ctx, k, "Resize"); !e) return e;
  std::optional<std::vector<double>> scales;
  // Non-float data, or a scalar, is not taken as scales.
  if (const ShapeData* d = ctx.inputs.size() >= 3 ? ctx.input_data(2) : nullptr; d && d->floats && !d->is_scalar())
    scales = d->floats;
  std::optional<std::vector<int64_t>> sizes;
  if (const ShapeData* d = ctx.inputs.size() >= 4 ? ctx.input_data(3) : nullptr) sizes = constant_dims(d->values);
  size_t node_inputs = ctx.node.inputs.size();
  // An input counts as given only when the node lists it, it is present, it is not a known
  // zero-length 1-D tensor and its data, if known, is non-empty, so an empty tensor in that slot
  // counts as absent.
  bool scales_given = node_inputs >= 3 && ctx.has_input(2) && !known_empty(ctx, 2) && (!scales || !scales->empty());
  bool sizes_given = node_inputs >= 4 && ctx.has_input(3) && !known_empty(ctx, 3) && (!sizes || !sizes->empty());
  if (scales_given && sizes_given) return invalid(ctx, "scales and sizes cannot both be provided");
  size_t r = x->dims.size();
  std::vector<size_t> axes;
  // An empty axes attribute acts like a missing one: every axis is resized.
  if (auto a = attr_ints(ctx.node, "axes"); a && !a->empty()) {
    auto norm = normalize_axes(ctx, *a, r);
    if (!norm) return std::unexpected(norm.error());
    axes = std::move(*norm);
  } else {
    for (size_t i = 0; i < r; ++i) axes.push_back(i);
  }
  if (scales_given) return resize_by_scales(ctx, *x, axes, scales);
  if (sizes_given) return resize_by_sizes(ctx, *x, axes, sizes);
  // With neither input given the rank is kept and every extent left undetermined.
  return write_fresh_shape(ctx, *x);
}

HandlerResult infer_expand(InferenceContext& ctx) {
  const TensorFact* x = ctx.input_fact(0);
  if (!x) return {};
  if (auto e = require_1d_input(ctx, 1, "Expand"); !e) return e;
  const ShapeData* target = ctx.input_data(1);
  // Without the target shape's data no output fact is written.
  if (!target) return {};
  // Negative constant target extents are errors; symbolic ones pass through.
  for (const auto& t : target->values)
    if (auto c = t.as_constant(); c && *c < 0)
      return invalid(ctx, fmt::format("target extent {} is outside 0..=isize::MAX", *c));
  // Both shapes are right-aligned and the shorter padded with leading 1s. Example: x [3, 1] with
  // target [2, 1, 4] gives R = 3, x read as [1, 3, 1], and output [2, 3, 4].
  size_t r = x->dims.size(), t = target->values.size(), R = std::max(r, t);
  const DimExpr one = DimExpr::constant(1);
  std::vector<DimExpr> out;
  out.reserve(R);
  for (size_t i = 0; i < R; ++i) {
    const DimExpr& a = i >= R - r ? x->dims[i - (R - r)] : one;
    const DimExpr& b = i >= R - t ? target->values[i - (R - t)] : one;
    auto ca = a.as_constant(), cb = b.as_constant();
    // Two known extents clash only when they differ and neither is 1, such as 3 and 4; every other
    // pair is left to broadcast_dim.
    if (ca && cb && *ca != *cb && *ca != 1 && *cb != 1)
      return invalid(ctx, fmt::format("incompatible broadcast dims {} and {} at axis {}", *ca, *cb, i));
    auto d = broadcast_dim(ctx, a, b);
    if (!d) return std::unexpected(d.error());
    out.push_back(std::move(*d));
  }
  ctx.set_output_fact(0, TensorFact{std::move(out), x->dtype});
  return {};
}

HandlerResult infer_trilu(InferenceContext& ctx) {
  const TensorFact* x = ctx.input_fact(0);
  if (!x) return {};
  // Rank 0 and rank 1 inputs are errors.
  if (x->dims.size() < 2) return invalid_rank(ctx, 0, x->dims.size(), "input must be a matrix or a batch of matrices");
  // k, when present with a known fact, must be rank 0.
  if (ctx.has_input(1))
    if (const TensorFact* k = ctx.input_fact(1); k && !k->dims.empty())
      return invalid_rank(ctx, 1, k->dims.size(), "k must be a scalar");
  // The output fact is the input fact copied whole.
  ctx.set_output_fact(0, *x);
  return {};
}

// Input 0's dims when it is known and of rank 4; null when it is not known.
std::expected<const std::vector<DimExpr>*, ShapeInferenceError> require_nchw_input(const InferenceContext& ctx) {
  const TensorFact* x = ctx.input_fact(0);
  // An unknown input gives null, not an error, so callers stop without writing output.
  if (!x) return nullptr;
  if (x->dims.size() != 4) return invalid_rank(ctx, 0, x->dims.size(), "input must have shape [N, C, H, W]");
  return &x->dims;
}

// The block size and its square.
std::expected<std::pair<int64_t, int64_t>, ShapeInferenceError> read_blocksize(const InferenceContext& ctx) {
  auto b = attr_int(ctx.node, "blocksize");
  if (!b) return missing_attribute(ctx, "blocksize");
  if (*b <= 0) return invalid(ctx, fmt::format("blocksize must be positive, found {}", *b));
  int64_t b2;
  // The square is checked for i64 overflow before it is used as a divisor or factor.
  if (__builtin_mul_overflow(*b, *b, &b2)) return invalid(ctx, fmt::format("blocksize² overflows i64 for blocksize {}", *b));
  return std::pair{*b, b2};
}

// x is input 0's fact, b the block size and b2 its square, as assembled by read_block_input.
struct BlockInput {
  const TensorFact* x;
  int64_t b, b2;
};

// What both block operators check first; none when input 0 is not known.
std::expected<std::optional<BlockInput>, ShapeInferenceError> read_block_input(const InferenceContext& ctx) {
  // The rank check runs before the blocksize attribute is read, and with input 0 unknown the
  // attribute is never checked.
  auto dims = require_nchw_input(ctx);
  if (!dims) return std::unexpected(dims.error());
  if (!*dims) return std::nullopt;
  auto block = read_blocksize(ctx);
  if (!block) return std::unexpected(block.error());
  return BlockInput{ctx.input_fact(0), block->first, block->second};
}

// dim / divisor when it divides exactly, else a fresh symbol.
DimExpr quotient_or_fresh(InferenceContext& ctx, const DimExpr& dim, int64_t divisor) {
  // Any case where div_exact yields nothing falls back to a fresh symbol.
  auto q = DimExpr::div_exact(dim, DimExpr::constant(divisor));
  return q ? std::move(*q) : ctx.fresh_dim();
}

// dim × factor; a constant product beyond i64 is an error rather than an
// undetermined dim.
std::expected<DimExpr, ShapeInferenceError> grown_dim(const InferenceContext& ctx, const DimExpr& dim, int64_t factor,
                                                     const char* name, const char* factor_name) {
  if (auto c = dim.as_constant()) {
    int64_t p;
    if (__builtin_mul_overflow(*c, factor, &p))
      return invalid(ctx, fmt::format("{} dimension {} times {} ({}) exceeds isize::MAX", name, *c, factor_name, factor));
    return DimExpr::constant(p);
  }
  // A symbolic dim becomes a product expression rather than a fresh symbol, so it stays tied to
  // the input dim.
  return DimExpr::mul(dim, DimExpr::constant(factor));
}

HandlerResult infer_depth_to_space(InferenceContext& ctx) {
  auto in = read_block_input(ctx);
  if (!in) return std::unexpected(in.error());
  if (!*in) return {};
  auto [x, b, b2] = **in;
  // mode is optional; when present it must be the string DCR or CRD, and it does not affect the
  // output shape.
  if (const onnx_ir::Attribute* mode = ctx.node.attribute("mode")) {
    auto text = mode->as_str();
    if (!text) return invalid(ctx, "mode must be the string DCR or CRD");
    if (*text != "DCR" && *text != "CRD") return invalid(ctx, fmt::format("mode must be DCR or CRD, found {}", *text));
  }
  const auto& d = x->dims;
  // Example: [1, 8, 3, 3] with blocksize 2 gives b² = 4 and output [1, 2, 6, 6]; a known channel
  // count not divisible by b², such as 6, is an error.
  if (auto c = d[1].as_constant(); c && *c % b2 != 0)
    return invalid(ctx, fmt::format("channel dimension {} is not divisible by blocksize² ({})", *c, b2));
  DimExpr channels = quotient_or_fresh(ctx, d[1], b2);
  auto h = grown_dim(ctx, d[2], b, "height", "blocksize");
  if (!h) return std::unexpected(h.error());
  auto w = grown_dim(ctx, d[3], b, "width", "blocksize");
  if (!w) return std::unexpected(w.error());
  ctx.set_output_fact(0, TensorFact{{d[0], std::move(channels), std::move(*h), std::move(*w)}, x->dtype});
  return {};
}

HandlerResult infer_space_to_depth(InferenceContext& ctx) {
  auto in = read_block_input(ctx);
  if (!in) return std::unexpected(in.error());
  if (!*in) return {};
  auto [x, b, b2] = **in;
  const auto& d = x->dims;
  // Example: [1, 2, 6, 6] with blocksize 2 gives [1, 8, 3, 3]; a known height or width not
  // divisible by b is an error, while a symbolic one passes.
  for (auto [axis, name] : {std::pair<size_t, const char*>{2, "height"}, {3, "width"}})
    if (auto v = d[axis].as_constant(); v && *v % b != 0)
      return invalid(ctx, fmt::format("{} dimension {} is not divisible by blocksize ({})", name, *v, b));
  DimExpr h = quotient_or_fresh(ctx, d[2], b);
  DimExpr w = quotient_or_fresh(ctx, d[3], b);
  auto channels = grown_dim(ctx, d[1], b2, "channel", "blocksize²");
  if (!channels) return std::unexpected(channels.error());
  ctx.set_output_fact(0, TensorFact{{d[0], std::move(*channels), std::move(h), std::move(w)}, x->dtype});
  return {};
}

}  // namespace

void register_resize_expand_handlers(ShapeInferenceRegistry& r) {
  r.register_handler("", "Expand", 8, infer_expand);
  // Resize at opset 10 reads scales from input 1, while the handler for 11 reads roi, scales and
  // sizes from inputs 1 to 3.
  r.register_handler("", "Resize", 10, infer_resize_v10);
  r.register_handler("", "Resize", 11, infer_resize);
}

void register_block_handlers(ShapeInferenceRegistry& r) {
  r.register_handler("", "Trilu", 14, infer_trilu);
  for (int64_t v : {1, 11, 13}) r.register_handler("", "DepthToSpace", v, infer_depth_to_space);
  for (int64_t v : {1, 13}) r.register_handler("", "SpaceToDepth", v, infer_space_to_depth);
}

}  // namespace onnx_shape
