// Matrix multiplication and attention operators. One matmul rule (numpy
// promotion of 1-D operands, broadcast batch dims) serves most of them.
#include <fmt/format.h>

#include "onnx-runtime-shape-inference/handlers/handlers.h"
#include "onnx-runtime-shape-inference/toolkit.h"

namespace onnx_shape {

namespace {

using Dims = std::vector<DimExpr>;

// Wraps ShapeInferenceError::invalid for op in std::unexpected, so a handler can return it
// directly as a failed result.
std::unexpected<ShapeInferenceError> fail(const char* op, std::string detail) {
  return std::unexpected(ShapeInferenceError::invalid(op, std::move(detail)));
}

// An absent attribute counts as 0, so a flag not set on the node reads as false; any nonzero value
// reads as true.
bool flag(const onnx_ir::Node& node, std::string_view name) { return attr_int(node, name).value_or(0) != 0; }

// Applies numpy matmul promotion: a 1-D a becomes [1, K] and a 1-D b becomes [K, 1]. The
// contraction dims are compared only when both are constants, leading dims broadcast, and the
// promoted 1s are dropped again. Example: a [2, 3, 4] and b [4] give ap [2, 3, 4] and bp [4, 1].
// The batch is broadcast([2], []) = [2], then M = 3 is appended and N is skipped, so the result is
// [2, 3].
std::expected<Dims, ShapeInferenceError> matmul_shape(InferenceContext& ctx, const Dims& a, const Dims& b,
                                                      const char* op) {
  if (a.empty() || b.empty()) return fail(op, "operands must have rank ≥ 1");
  Dims ap = a.size() == 1 ? Dims{DimExpr::constant(1), a[0]} : a;
  Dims bp = b.size() == 1 ? Dims{b[0], DimExpr::constant(1)} : b;
  auto ka = ap.back().as_constant(), kb = bp[bp.size() - 2].as_constant();
  if (ka && kb && *ka != *kb) return fail(op, fmt::format("contraction mismatch: {} vs {}", *ka, *kb));
  // After promotion both operands have rank at least 2, so end() - 2 never passes begin().
  auto batch = broadcast_shapes(ctx, Dims(ap.begin(), ap.end() - 2), Dims(bp.begin(), bp.end() - 2));
  if (!batch) return std::unexpected(batch.error());
  if (a.size() != 1) batch->push_back(ap[ap.size() - 2]);
  if (b.size() != 1) batch->push_back(bp.back());
  return batch;
}

// Name points to a named constant array, since a string literal cannot be a template argument; it
// only labels errors. Every instantiation applies the plain matmul rule, reads no node attributes,
// and takes the output dtype from input 0.
template <const char* Name>
HandlerResult infer_matmul(InferenceContext& ctx) {
  const TensorFact* a = ctx.input_fact(0);
  const TensorFact* b = ctx.input_fact(1);
  if (!a || !b) return {};
  auto dims = matmul_shape(ctx, a->dims, b->dims, Name);
  if (!dims) return std::unexpected(dims.error());
  ctx.set_output_fact(0, TensorFact{std::move(*dims), a->dtype});
  return {};
}

constexpr char kMatMul[] = "MatMul";
constexpr char kFusedMatMulBias[] = "FusedMatMulBias";
constexpr char kFusedGemm[] = "FusedGemm";

// Both operands must be rank 2. M comes from A's row or column according to transA, and N from B
// according to transB. The shared K dim is never compared.
HandlerResult infer_gemm(InferenceContext& ctx) {
  const TensorFact* a = ctx.input_fact(0);
  const TensorFact* b = ctx.input_fact(1);
  if (!a || !b) return {};
  if (a->dims.size() != 2) return invalid_rank(ctx, 0, a->dims.size(), "Gemm operands must be rank-2");
  if (b->dims.size() != 2) return invalid_rank(ctx, 1, b->dims.size(), "Gemm operands must be rank-2");
  const DimExpr& m = flag(ctx.node, "transA") ? a->dims[1] : a->dims[0];
  const DimExpr& n = flag(ctx.node, "transB") ? b->dims[0] : b->dims[1];
  ctx.set_output_fact(0, TensorFact{{m, n}, a->dtype});
  return {};
}

// The output copies the activation's fact and replaces only its last dim with attribute N; no
// other input is read. Example: a [2, 5, 64] with N = 128 gives [2, 5, 128]. An unknown activation
// returns before N is checked.
HandlerResult infer_matmul_nbits(InferenceContext& ctx) {
  const TensorFact* a = ctx.input_fact(0);
  if (!a) return {};
  auto n = attr_int(ctx.node, "N");
  if (!n) return missing_attribute(ctx, "N");
  if (a->dims.empty()) return invalid_rank(ctx, 0, 0, "activation input must have rank ≥ 1");
  TensorFact out = *a;
  out.dims.back() = DimExpr::constant(*n);
  ctx.set_output_fact(0, std::move(out));
  return {};
}

// Reorders an operand into the [batch..., rows, cols] layout that matmul_shape expects. With
// trans_batch, the row dim is taken from position 0 and the batch from positions 1..n-2; trans
// then swaps the last two. Example: [A, B, C, D] with trans_batch gives [B, C, A, D], and with
// trans as well gives [B, C, D, A]. Ranks below 2 are returned as is, so the flags never touch 1-D
// operands.
Dims fused_matmul_operand_dims(const Dims& dims, bool trans, bool trans_batch) {
  size_t n = dims.size();
  if (n < 2) return dims;
  size_t c = trans_batch ? 0 : n - 2;
  Dims out(dims.begin() + (trans_batch ? 1 : 0), dims.begin() + (trans_batch ? n - 1 : n - 2));
  if (trans) {
    out.push_back(dims[n - 1]);
    out.push_back(dims[c]);
  } else {
    out.push_back(dims[c]);
    out.push_back(dims[n - 1]);
  }
  return out;
}

HandlerResult infer_fused_matmul(InferenceContext& ctx) {
  const TensorFact* a = ctx.input_fact(0);
  const TensorFact* b = ctx.input_fact(1);
  if (!a || !b) return {};
  Dims ap = fused_matmul_operand_dims(a->dims, flag(ctx.node, "transA"), flag(ctx.node, "transBatchA"));
  Dims bp = fused_matmul_operand_dims(b->dims, flag(ctx.node, "transB"), flag(ctx.node, "transBatchB"));
  auto dims = matmul_shape(ctx, ap, bp, "FusedMatMul");
  if (!dims) return std::unexpected(dims.error());
  ctx.set_output_fact(0, TensorFact{std::move(*dims), a->dtype});
  return {};
}

// Unless k_transposed is set, K's last two dims are swapped so that scores = Q x K^T; the scores
// are then multiplied by V. Example: q [B, H, S, d], k [B, H, T, d] and v [B, H, T, e] give scores
// [B, H, S, T] and output [B, H, S, e].
HandlerResult infer_fused_attention(InferenceContext& ctx) {
  const TensorFact* q = ctx.input_fact(0);
  const TensorFact* k = ctx.input_fact(1);
  const TensorFact* v = ctx.input_fact(2);
  if (!q || !k || !v) return {};
  Dims kp = k->dims;
  if (!flag(ctx.node, "k_transposed") && kp.size() >= 2) std::swap(kp[kp.size() - 1], kp[kp.size() - 2]);
  auto scores = matmul_shape(ctx, q->dims, kp, "FusedAttention");
  if (!scores) return std::unexpected(scores.error());
  auto result = matmul_shape(ctx, *scores, v->dims, "FusedAttention");
  if (!result) return std::unexpected(result.error());
  ctx.set_output_fact(0, TensorFact{std::move(*result), q->dtype});
  return {};
}

// Splits a hidden size across heads when div_exact succeeds, e.g. 64 over 4 heads gives 16. When
// it cannot, a fresh dim from the context is returned instead.
DimExpr head_size(InferenceContext& ctx, const DimExpr& hidden, const DimExpr& heads) {
  auto q = DimExpr::div_exact(hidden, heads);
  return q ? std::move(*q) : ctx.fresh_dim();
}

// When the node has a rank-4 past input at past_index, its dim 2 is added to the new kv length;
// otherwise the present length is just kv. The size check keeps input_fact from being asked about
// a slot the node lacks.
DimExpr present_length(const InferenceContext& ctx, size_t past_index, const DimExpr& kv) {
  if (ctx.inputs.size() > past_index)
    if (const TensorFact* past = ctx.input_fact(past_index); past && past->dims.size() == 4)
      return DimExpr::add(past->dims[2], kv);
  return kv;
}

// Query must be [batch, seq, hidden], key and value must share rank 3 or 4, and num_heads is
// required. Rank-4 inputs give head sizes directly from dim 3; rank-3 inputs divide hidden by
// num_heads. The past key sits at input 6. Output 0 is [batch, seq, value hidden], outputs 1 and 2
// are the present key and value [batch, H, present, head], and output 3 is [batch, H, seq,
// present]. Batch and seq come only from the query.
HandlerResult infer_multi_head_attention(InferenceContext& ctx) {
  const char* op = "MultiHeadAttention";
  const TensorFact* q = ctx.input_fact(0);
  const TensorFact* k = ctx.input_fact(1);
  const TensorFact* v = ctx.input_fact(2);
  if (!q || !k || !v) return {};
  if (q->dims.size() != 3)
    return fail(op, fmt::format("query must be rank 3 `(batch, sequence, hidden)`; packed-QKV layouts are unsupported "
                                "(got rank {})",
                                q->dims.size()));
  size_t kr = k->dims.size(), vr = v->dims.size();
  if ((kr != 3 && kr != 4) || kr != vr)
    return fail(op, fmt::format("key and value must both be rank 3 `(batch, kv_sequence, hidden)` or rank 4 `(batch, "
                                "num_heads, kv_sequence, head_size)` (got key={}, value={})",
                                kr, vr));
  auto num_heads = attr_int(ctx.node, "num_heads");
  if (!num_heads) return fail(op, "missing required `num_heads` attribute");
  DimExpr H = DimExpr::constant(*num_heads);
  const DimExpr& batch = q->dims[0];
  const DimExpr& seq = q->dims[1];
  DimExpr khead, vhead, vhidden, kv;
  if (kr == 4) {
    khead = k->dims[3];
    vhead = v->dims[3];
    // For a rank-4 value, the output hidden size is the product of num_heads and the value head
    // size.
    vhidden = DimExpr::mul(H, v->dims[3]);
    kv = k->dims[2];
  } else {
    khead = head_size(ctx, k->dims[2], H);
    vhead = head_size(ctx, v->dims[2], H);
    vhidden = v->dims[2];
    kv = k->dims[1];
  }
  DimExpr present = present_length(ctx, 6, kv);
  ctx.set_output_fact(0, TensorFact{{batch, seq, vhidden}, q->dtype});
  ctx.set_output_fact(1, TensorFact{{batch, H, present, khead}, q->dtype});
  ctx.set_output_fact(2, TensorFact{{batch, H, present, vhead}, v->dtype});
  ctx.set_output_fact(3, TensorFact{{batch, H, seq, present}, q->dtype});
  return {};
}

// Q, K and V must share rank 3 or 4. Rank 4 reads head counts, lengths and head sizes straight
// from the dims. Rank 3 needs q_num_heads and kv_num_heads and divides the hidden sizes by them.
// The past key sits at input 4. The present key and value use the kv head count, while outputs 0
// and 3 use the query head count.
HandlerResult infer_attention(InferenceContext& ctx) {
  const char* op = "Attention";
  const TensorFact* q = ctx.input_fact(0);
  const TensorFact* k = ctx.input_fact(1);
  const TensorFact* v = ctx.input_fact(2);
  if (!q || !k || !v) return {};
  size_t r = q->dims.size();
  if ((r != 3 && r != 4) || k->dims.size() != r || v->dims.size() != r)
    return fail(op, fmt::format("Q, K, V must all be rank 3 or 4 (got Q={}, K={}, V={})", r, k->dims.size(),
                                v->dims.size()));
  const DimExpr& batch = q->dims[0];
  DimExpr qheads, qseq, head, kvheads, kv, vhead;
  if (r == 4) {
    qheads = q->dims[1];
    qseq = q->dims[2];
    head = q->dims[3];
    kvheads = k->dims[1];
    kv = k->dims[2];
    vhead = v->dims[3];
  } else {
    auto qn = attr_int(ctx.node, "q_num_heads");
    if (!qn) return fail(op, "3D inputs require the `q_num_heads` attribute");
    auto kvn = attr_int(ctx.node, "kv_num_heads");
    if (!kvn) return fail(op, "3D inputs require the `kv_num_heads` attribute");
    qheads = DimExpr::constant(*qn);
    kvheads = DimExpr::constant(*kvn);
    // The head size used for the present key output comes from Q's hidden size, not K's.
    head = head_size(ctx, q->dims[2], qheads);
    vhead = head_size(ctx, v->dims[2], kvheads);
    qseq = q->dims[1];
    kv = k->dims[1];
  }
  DimExpr present = present_length(ctx, 4, kv);
  // Output 0 keeps the input layout: [batch, heads, seq, v head] for rank 4, or heads folded back
  // into [batch, seq, heads x v head] for rank 3.
  if (r == 4)
    ctx.set_output_fact(0, TensorFact{{batch, qheads, qseq, vhead}, q->dtype});
  else
    ctx.set_output_fact(0, TensorFact{{batch, qseq, DimExpr::mul(qheads, vhead)}, q->dtype});
  ctx.set_output_fact(1, TensorFact{{batch, kvheads, present, head}, q->dtype});
  ctx.set_output_fact(2, TensorFact{{batch, kvheads, present, vhead}, v->dtype});
  ctx.set_output_fact(3, TensorFact{{batch, qheads, qseq, present}, q->dtype});
  return {};
}

}  // namespace

void register_linalg_handlers(ShapeInferenceRegistry& r) {
  r.register_handler("", "MatMul", 1, infer_matmul<kMatMul>);
  r.register_handler("", "Gemm", 1, infer_gemm);
  // The block-quantized op in another domain reuses the NBits rule.
  r.register_handler("pkg.qorv", "BlockQuantizedMatMul", 1, infer_matmul_nbits);
  r.register_handler("com.microsoft", "MatMulNBits", 1, infer_matmul_nbits);
  r.register_handler("com.microsoft", "FusedMatMul", 1, infer_fused_matmul);
  r.register_handler("com.microsoft", "FusedMatMulBias", 1, infer_matmul<kFusedMatMulBias>);
  r.register_handler("com.microsoft", "FusedGemm", 1, infer_matmul<kFusedGemm>);
  r.register_handler("com.microsoft", "FusedAttention", 1, infer_fused_attention);
  r.register_handler("", "Attention", 23, infer_attention);
  r.register_handler("com.microsoft", "MultiHeadAttention", 1, infer_multi_head_attention);
}

}  // namespace onnx_shape
