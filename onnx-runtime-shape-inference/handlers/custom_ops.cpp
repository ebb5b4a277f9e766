// Operators outside the default ONNX domain: the com.microsoft contributed
// operators and our own pkg.qorv ones. Most copy or rearrange their inputs'
// shapes; CompressedSparseAttention derives the shapes and element types of
// its compressed key/value cache from its attributes (compression ratio,
// cache row format, head widths), with every width computed overflow-checked.
#include <fmt/format.h>

#include "onnx-runtime-shape-inference/handlers/handlers.h"
#include "onnx-runtime-shape-inference/toolkit.h"

namespace onnx_shape {

namespace {

using onnx_ir::Attribute;

// Succeeds with no effect when the node has one output; otherwise returns an Arity error carrying
// the actual output count.
HandlerResult require_single_output(const InferenceContext& ctx) {
  if (ctx.outputs.size() == 1) return {};
  return std::unexpected(ShapeInferenceError::arity(ctx.op(), "exactly 1 output(s)", ctx.outputs.size()));
}

// Input k's dims when known and of rank 4; null when input k is not known.
std::expected<const std::vector<DimExpr>*, ShapeInferenceError> rank4_input_dims(const InferenceContext& ctx,
                                                                                 size_t k) {
  // A missing fact is not an error here: callers treat null as nothing to infer yet and return
  // without setting outputs.
  const TensorFact* f = ctx.input_fact(k);
  if (!f) return nullptr;
  // A known rank other than 4, say 3, gives InvalidRank with index k and rank 3.
  if (f->dims.size() != 4) return invalid_rank(ctx, k, f->dims.size(), "expected rank 4");
  return &f->dims;
}

// An integer attribute, the default when it is missing; another kind is an error.
std::expected<int64_t, ShapeInferenceError> int_attribute_or(const InferenceContext& ctx, const char* name,
                                                             int64_t fallback) {
  const Attribute* a = ctx.node.attribute(name);
  if (!a) return fallback;
  // An attribute of another kind, such as a string, gives an Invalid error instead of the
  // fallback.
  if (const auto* v = a->get<Attribute::Kind::Int>()) return *v;
  return invalid(ctx, fmt::format("{} must be an integer", name));
}

std::expected<int64_t, ShapeInferenceError> positive_int_attribute(const InferenceContext& ctx, const char* name) {
  // Unlike int_attribute_or, absence here is an error, and zero and negative values are rejected
  // as well.
  auto v = attr_int(ctx.node, name);
  if (!v) return missing_attribute(ctx, name);
  if (*v <= 0) return invalid(ctx, fmt::format("{} must be positive, got {}", name, *v));
  return *v;
}

std::expected<int64_t, ShapeInferenceError> rope_head_dim_attribute(const InferenceContext& ctx) {
  auto v = int_attribute_or(ctx, "qk_rope_head_dim", 0);
  // Only the default 0 or a present non-negative value passes; an error from the lookup is
  // returned unchanged.
  if (v && *v < 0) return invalid(ctx, fmt::format("qk_rope_head_dim must be non-negative, got {}", *v));
  return v;
}

// Bytes of one FP4 row of w values: w / 2 bytes of 4-bit values plus one
// scale byte per block of 32.
std::expected<int64_t, ShapeInferenceError> fp4_row_width(const InferenceContext& ctx, int64_t w) {
  // Example: w = 128 gives 64 bytes of packed values plus 4 scale bytes, 68 in total; w = 100 is
  // rejected.
  if (w % 32 != 0) return invalid(ctx, fmt::format("FP4 logical width {} must be divisible by 32", w));
  return w / 2 + w / 32;
}

// The element type and per-row width of one cache row, as chosen by cache_format.
struct CacheRow {
  DType dtype;
  int64_t width;  // in elements of dtype
};

std::expected<CacheRow, ShapeInferenceError> cache_row_layout(const InferenceContext& ctx, std::string_view format,
                                                              int64_t head_dim, int64_t rope_dim) {
  // Unquantized rows hold one float per head element, and rope_dim plays no part.
  if (format == "f32") return CacheRow{DType::Float32, head_dim};
  if (format == "fp8_e4m3_block64") {
    // 65 bytes per 64 non-RoPE values (one scale byte per block), 2 bytes
    // per RoPE value.
    int64_t d;
    // Example: head_dim 192 and rope_dim 64 give d = 128, so two blocks of 65 bytes plus 128 RoPE
    // bytes make a width of 258.
    if (__builtin_sub_overflow(head_dim, rope_dim, &d) || d < 0 || d % 64 != 0)
      return invalid(ctx, "non-RoPE head width must be non-negative and divisible by 64");
    int64_t blocks, rope_bytes, width;
    // Each step is overflow-checked, so huge attribute values become an Invalid error instead of
    // wrapping.
    if (__builtin_mul_overflow(d / 64, int64_t{65}, &blocks) || __builtin_mul_overflow(rope_dim, int64_t{2}, &rope_bytes) ||
        __builtin_add_overflow(blocks, rope_bytes, &width))
      return invalid(ctx, "FP8 cache width overflow");
    return CacheRow{DType::Uint8, width};
  }
  if (format == "fp4_e2m1_block32") {
    auto w = fp4_row_width(ctx, head_dim);
    if (!w) return std::unexpected(w.error());
    return CacheRow{DType::Uint8, *w};
  }
  // Any other format string, including an empty one, is rejected.
  return invalid(ctx, fmt::format("unsupported cache_format '{}'", format));
}

HandlerResult infer_moe(InferenceContext& ctx) {
  if (auto e = require_single_output(ctx); !e) return e;
  // Output 0 takes input 0's shape and dtype; nothing is set when input 0 is unknown.
  if (const TensorFact* x = ctx.input_fact(0)) ctx.set_output_fact(0, *x);
  return {};
}

// Output 1 carries the state of input 3 unchanged.
void copy_carried_state(InferenceContext& ctx) {
  // Output 1 must exist and input 3 must be present and known; when any check fails, output 1 is
  // left unset.
  if (ctx.outputs.size() >= 2 && ctx.has_input(3) && ctx.inputs.size() >= 4)
    if (const TensorFact* state = ctx.input_fact(3)) ctx.set_output_fact(1, *state);
}

HandlerResult infer_causal_conv_with_state(InferenceContext& ctx) {
  if (const TensorFact* x = ctx.input_fact(0)) ctx.set_output_fact(0, *x);
  copy_carried_state(ctx);
  return {};
}

HandlerResult infer_linear_attention(InferenceContext& ctx) {
  auto q_heads = int_attribute_or(ctx, "q_num_heads", 0);
  if (!q_heads) return std::unexpected(q_heads.error());
  auto kv_heads = int_attribute_or(ctx, "kv_num_heads", 0);
  if (!kv_heads) return std::unexpected(kv_heads.error());
  const TensorFact* query = ctx.input_fact(0);
  const TensorFact* value = ctx.input_fact(2);
  // Output 0 is inferred only when both head attributes are positive and query and value have rank
  // 3; otherwise it is left unset, but the carried state is still passed on.
  if (query && value && query->dims.size() == 3 && value->dims.size() == 3 && *q_heads > 0 && *kv_heads > 0) {
    // The head width is value's last dim divided by kv_num_heads, for example 1024 / 8 = 128. A
    // quotient that cannot be taken exactly becomes undetermined.
    DimExpr head = DimExpr::div_exact(value->dims[2], DimExpr::constant(*kv_heads)).value_or(DimExpr::make_undetermined());
    // The width is multiplied by the larger head count: with 32 query heads and 8 kv heads, 128 *
    // 32 = 4096.
    DimExpr hidden = DimExpr::mul(head, DimExpr::constant(std::max(*q_heads, *kv_heads)));
    ctx.set_output_fact(0, TensorFact{{query->dims[0], query->dims[1], std::move(hidden)}, query->dtype});
  }
  copy_carried_state(ctx);
  return {};
}

HandlerResult infer_gather_block_quantized(InferenceContext& ctx) {
  auto gather_axis = int_attribute_or(ctx, "gather_axis", 0);
  if (!gather_axis) return std::unexpected(gather_axis.error());
  auto bits = int_attribute_or(ctx, "bits", 4);
  if (!bits) return std::unexpected(bits.error());
  // Gather axes other than 0 and non-positive bit widths are accepted without inferring anything.
  if (*gather_axis != 0 || *bits <= 0) return {};
  // Logical values per byte: 4 bits give 2 and 2 bits give 4; widths above 8 give 0, which goes
  // unused because the scaling below applies only to widths of at most 4 bits.
  int64_t per_byte = *bits <= 8 ? 8 / *bits : 0;
  const TensorFact* data = ctx.input_fact(0);
  const TensorFact* indices = ctx.input_fact(1);
  const TensorFact* scales = ctx.input_fact(2);
  // Data rank of at least 2 leaves at least one data dim after axis 0, so out.back() below always
  // exists.
  if (!data || !indices || !scales || data->dims.size() < 2) return {};
  // The output is indices' dims followed by data's dims after axis 0; for example indices [5] and
  // data [100, 64] give [5, 64].
  std::vector<DimExpr> out = indices->dims;
  out.insert(out.end(), data->dims.begin() + 1, data->dims.end());
  // Packed sub-byte values: each stored element holds several logical ones.
  if (*bits <= 4) out.back() = DimExpr::mul(out.back(), DimExpr::constant(per_byte));
  // The element type follows the scales input, not the packed data.
  ctx.set_output_fact(0, TensorFact{std::move(out), scales->dtype});
  return {};
}

HandlerResult infer_sparse_kv_gather(InferenceContext& ctx) {
  if (auto e = require_single_output(ctx); !e) return e;
  auto a = rank4_input_dims(ctx, 0);
  if (!a) return std::unexpected(a.error());
  auto b = rank4_input_dims(ctx, 1);
  if (!b) return std::unexpected(b.error());
  // Errors from either input are returned first; the output is built only when both inputs are
  // known with rank 4.
  if (!*a || !*b) return {};
  const auto &A = **a, &B = **b;
  // The output has rank 5: the first two dims come from input 0, the middle two from input 1, and
  // input 0's last dim is the trailing width.
  ctx.set_output_fact(0, TensorFact{{A[0], A[1], B[2], B[3], A[3]}, ctx.input_fact(0)->dtype});
  return {};
}

HandlerResult infer_index_share(InferenceContext& ctx) {
  auto a = rank4_input_dims(ctx, 0);
  if (!a) return std::unexpected(a.error());
  if (!*a) return {};
  // Output 0 mirrors input 0 whenever input 0 is known with rank 4, even when later steps stop
  // early.
  ctx.set_output_fact(0, TensorFact{**a, ctx.input_fact(0)->dtype});
  // With any output count other than 3, only output 0 is inferred.
  if (ctx.outputs.size() != 3) return {};
  auto k = rank4_input_dims(ctx, 1);
  if (!k) return std::unexpected(k.error());
  if (!*k) return {};
  const auto& K = **k;
  DimExpr present = K[2];
  // The present length is the past length (input 3, when it has rank 4) plus the new length, for
  // example 100 + 1 = 101; without a usable past it is just the new length.
  if (const TensorFact* past = ctx.inputs.size() >= 4 ? ctx.input_fact(3) : nullptr; past && past->dims.size() == 4)
    present = DimExpr::add(past->dims[2], K[2]);
  TensorFact kv{{K[0], K[1], std::move(present), K[3]}, ctx.input_fact(1)->dtype};
  // Outputs 1 and 2 get identical facts; the copy is made first so that the move can follow.
  ctx.set_output_fact(1, kv);
  ctx.set_output_fact(2, std::move(kv));
  return {};
}

HandlerResult infer_compressed_sparse_attention(InferenceContext& ctx) {
  auto q = rank4_input_dims(ctx, 0);
  if (!q) return std::unexpected(q.error());
  if (!*q) return {};
  // The dims are copied out so they stay available while outputs are set through ctx.
  const std::vector<DimExpr> Q = **q;
  auto ratio = positive_int_attribute(ctx, "compression_ratio");
  if (!ratio) return std::unexpected(ratio.error());
  // Only ratios 4 and 128 are supported, and each one fixes its own output count below.
  if (*ratio != 4 && *ratio != 128)
    return invalid(ctx, fmt::format("compression_ratio must be 4 or 128, got {}", *ratio));
  // num_heads is checked to be positive but is not otherwise used here.
  if (auto heads = positive_int_attribute(ctx, "num_heads"); !heads) return std::unexpected(heads.error());
  auto head_dim = positive_int_attribute(ctx, "head_dim");
  if (!head_dim) return std::unexpected(head_dim.error());
  auto rope_dim = rope_head_dim_attribute(ctx);
  if (!rope_dim) return std::unexpected(rope_dim.error());
  // The format defaults to f32 when cache_format is absent; a non-string attribute is an error.
  std::string_view format = "f32";
  if (const Attribute* a = ctx.node.attribute("cache_format")) {
    auto text = a->as_str();
    if (!text) return invalid(ctx, "cache_format must be a string");
    format = *text;
  }
  auto row = cache_row_layout(ctx, format, *head_dim, *rope_dim);
  if (!row) return std::unexpected(row.error());

  // The compressed length is known when the sequence length arrives as a
  // constant scalar in input 9.
  std::optional<int64_t> length;
  // Input 9 must exist and carry shape data that is a scalar with a non-negative constant value.
  if (const ShapeData* d = ctx.inputs.size() >= 10 ? ctx.input_data(9) : nullptr; d && d->is_scalar() && !d->values.empty())
    if (auto n = d->values[0].as_constant(); n && *n >= 0) length = *n / *ratio;
  // Without a constant length, one fresh symbolic dim is created and shared by every output below
  // that uses L.
  DimExpr L = length ? DimExpr::constant(*length) : ctx.fresh_dim();

  // Output 0 always has the query's shape with Float32, whatever the query's dtype.
  ctx.set_output_fact(0, TensorFact{Q, DType::Float32});
  // The compressed cache is [batch, L, row width] in the row dtype; fp8 with head_dim 192 and rope
  // 64 gives a Uint8 width of 258. Outputs 0 and 1 are set before the output count is checked, so
  // they remain set even when the count is rejected.
  ctx.set_output_fact(1, TensorFact{{Q[0], L, DimExpr::constant(row->width)}, row->dtype});
  const size_t outputs = ctx.outputs.size();
  if (*ratio == 128) {
    // Ratio 128 needs exactly 3 outputs; output 2 is a Float32 state of shape [batch, 128, 2,
    // head_dim].
    if (outputs != 3)
      return std::unexpected(
          ShapeInferenceError::arity(ctx.op(), "exactly 3 outputs for compression_ratio=128", outputs));
    ctx.set_output_fact(2, TensorFact{{Q[0], DimExpr::constant(128), DimExpr::constant(2), DimExpr::constant(*head_dim)},
                                      DType::Float32});
    return {};
  }
  if (outputs != 5 && outputs != 6)
    return std::unexpected(ShapeInferenceError::arity(ctx.op(), "5 or 6 outputs for compression_ratio=4", outputs));
  // Ratio 4 allows only the FP8 cache format, and this is checked after the output count.
  if (format != "fp8_e4m3_block64") return invalid(ctx, "compression_ratio=4 requires cache_format='fp8_e4m3_block64'");
  auto index_heads = positive_int_attribute(ctx, "index_num_heads");
  if (!index_heads) return std::unexpected(index_heads.error());
  auto index_head_dim = positive_int_attribute(ctx, "index_head_dim");
  if (!index_head_dim) return std::unexpected(index_head_dim.error());
  auto index_topk = positive_int_attribute(ctx, "index_topk");
  if (!index_topk) return std::unexpected(index_topk.error());
  // Index rows use the FP4 layout, so index_head_dim must be divisible by 32; for example 128
  // gives 68 bytes.
  auto index_width = fp4_row_width(ctx, *index_head_dim);
  if (!index_width) return std::unexpected(index_width.error());
  // Both widths are doubled for the state tensors, and each doubling is overflow-checked first.
  int64_t doubled_head, doubled_index;
  if (__builtin_mul_overflow(*head_dim, int64_t{2}, &doubled_head)) return invalid(ctx, "head_dim doubled width overflow");
  if (__builtin_mul_overflow(*index_head_dim, int64_t{2}, &doubled_index))
    return invalid(ctx, "index_head_dim doubled width overflow");
  // Builds the Float32 state of shape [batch, 8, 2, width] used for outputs 2 and 4.
  auto state = [&](int64_t width) {
    return TensorFact{{Q[0], DimExpr::constant(8), DimExpr::constant(2), DimExpr::constant(width)}, DType::Float32};
  };
  ctx.set_output_fact(2, state(doubled_head));
  ctx.set_output_fact(3, TensorFact{{Q[0], L, DimExpr::constant(*index_width)}, DType::Uint8});
  ctx.set_output_fact(4, state(doubled_index));
  if (outputs == 6) {
    // The top-k width is index_topk capped at the known compressed length, for example min(2048,
    // 250) = 250; when the length is unknown it is a fresh dim.
    DimExpr topk = length ? DimExpr::constant(std::min(*index_topk, *length)) : ctx.fresh_dim();
    // Output 5 is Int32 of shape [batch, index_num_heads, query dim 1, topk].
    ctx.set_output_fact(5, TensorFact{{Q[0], DimExpr::constant(*index_heads), Q[1], std::move(topk)}, DType::Int32});
  }
  return {};
}

}  // namespace

// Registers each handler under its domain, op name and version 1. The MoE variants share
// infer_moe, and CompressedSparseAttention is registered in both domains with the same handler.
void register_contributed_handlers(ShapeInferenceRegistry& r) {
  const std::string_view ms = "com.microsoft", qorv = "pkg.qorv";
  r.register_handler(ms, "MoE", 1, infer_moe);
  r.register_handler(ms, "QMoE", 1, infer_moe);
  r.register_handler(ms, "CausalConvWithState", 1, infer_causal_conv_with_state);
  r.register_handler(ms, "LinearAttention", 1, infer_linear_attention);
  r.register_handler(ms, "GatherBlockQuantized", 1, infer_gather_block_quantized);
  r.register_handler(ms, "RotaryEmbedding", 1, infer_same_shape);
  r.register_handler(qorv, "BlockQuantizedMoE", 1, infer_moe);
  r.register_handler(qorv, "SparseKvGather", 1, infer_sparse_kv_gather);
  r.register_handler(qorv, "IndexShare", 1, infer_index_share);
  r.register_handler(qorv, "CompressedSparseAttention", 1, infer_compressed_sparse_attention);
  r.register_handler(ms, "CompressedSparseAttention", 1, infer_compressed_sparse_attention);
}

}  // namespace onnx_shape
