/*
 * Table tests for matrix-product and attention handlers in the default, com.microsoft and pkg.qorv
 * domains. All rows run through run_cases with expected output text or error text. They check
 * batch broadcasting, contraction checks, transpose attributes, output sizes set by attributes,
 * head splitting, and past/present sequence growth.
 */
#include "onnx-runtime-shape-inference/tests/handler_cases.h"

namespace onnx_shape {
namespace {

using namespace onnx_shape::testing;

// MatMul promotes a 1-D operand and drops the added axis, so [3]·[3,4] gives [4] and [3]·[3] gives
// a scalar. Batch dims broadcast: [5,1] with [4] gives [5,4]. A known inner mismatch is an error,
// but a symbolic inner dim passes. A missing input or fact yields no output. Gemm honours transA,
// so [3,2]ᵀ·[3,4] gives [2,4], and it does not check the inner dims. FusedGemm ignores transA, so
// the same operands mismatch, 2 vs 3. MatMulNBits takes the last dim from N. With transBatchA,
// FusedMatMul reads [2,3,4] as batch 3 of 2×4, which gives [3,2,5].
TEST(Linalg, MatMulFamily) {
  const std::string ms = "com.microsoft";
  run_cases({
      {"2d", "MatMul", {f({2, 3}), f({3, 4})}, {}, "Float32[2, 4]"},
      {"batched", "MatMul", {f({5, 1, 2, 3}), f({4, 3, 6})}, {}, "Float32[5, 4, 2, 6]"},
      {"vector left", "MatMul", {f({3}), f({3, 4})}, {}, "Float32[4]"},
      {"vector right", "MatMul", {f({2, 3}), f({3})}, {}, "Float32[2]"},
      {"dot", "MatMul", {f({3}), f({3})}, {}, "Float32[]"},
      {"mismatch", "MatMul", {f({2, 3}), f({4, 5})}, {}, "op `MatMul`: contraction mismatch: 3 vs 4"},
      {"symbolic k", "MatMul", {f({2, "n"}), f({3, 5})}, {}, "Float32[2, 5]"},
      {"decoder lm head", "MatMul", {f({"batch", "seq", 64}, DType::Float16), f({64, 1000})}, {}, "Float16[batch, seq, 1000]"},
      {"scalar operand", "MatMul", {f({}), f({3})}, {}, "op `MatMul`: operands must have rank ≥ 1"},
      {"one input", "MatMul", {f({2, 3})}, {}, "-"},
      {"no fact", "MatMul", {f({2, 3}), none()}, {}, "-"},
      {"fused gemm ignores trans", "FusedGemm", {f({3, 2}), f({3, 4})}, {{"transA", int_attr(1)}},
       "op `FusedGemm`: contraction mismatch: 2 vs 3", 1, 21, ms},
      {"gemm trans", "Gemm", {f({3, 2}), f({3, 4})}, {{"transA", int_attr(1)}}, "Float32[2, 4]"},
      {"gemm no inner check", "Gemm", {f({2, 3}), f({5, 4})}, {}, "Float32[2, 4]"},
      {"gemm rank", "Gemm", {f({2, 3}), f({5, 4, 1})}, {}, "op `Gemm`: input #1 has invalid rank 3 (Gemm operands must be rank-2)"},
      {"nbits", "MatMulNBits", {f({1, 7, 2048}, DType::Float16), f({1})}, {{"N", int_attr(4096)}}, "Float16[1, 7, 4096]", 1, 21, ms},
      {"nbits no N", "MatMulNBits", {f({})}, {}, "op `MatMulNBits`: attribute `N` is missing or has the wrong type", 1, 21, ms},
      {"block quantized", "BlockQuantizedMatMul", {f({})}, {{"N", int_attr(8)}},
       "op `BlockQuantizedMatMul`: input #0 has invalid rank 0 (activation input must have rank ≥ 1)", 1, 21, "pkg.qorv"},
      {"fused matmul", "FusedMatMul", {f({2, 3, 4}), f({3, 4, 5})}, {{"transBatchA", int_attr(1)}}, "Float32[3, 2, 5]", 1, 21, ms},
  });
}

// FusedAttention returns the query's shape. With k_transposed, K's last two axes swap, so Q's 64
// meets K's 16. MultiHeadAttention splits hidden by num_heads: 512/8 = 64 per head in present
// key/value. A past of length 20 grows the present sequence to 12 + 20 = 32. When 512/3 is
// inexact, the present key gets a fresh #100, while the value's 513/3 = 171, and the output's
// hidden size follows V. Attention exists from opset 23 only. With 3-D inputs it needs both head
// counts: 128/2 = 64 per kv head. With a 4-D past of length n, the present length becomes n + seq,
// and a fourth output is [batch, q heads, seq, n + seq].
TEST(Linalg, Attention) {
  const std::string ms = "com.microsoft";
  run_cases({
      {"fused", "FusedAttention", {f({1, 8, 16, 64}), f({1, 8, 16, 64}), f({1, 8, 16, 64})}, {}, "Float32[1, 8, 16, 64]", 1, 21, ms},
      {"fused k_transposed", "FusedAttention", {f({1, 8, 16, 64}), f({1, 8, 16, 64}), f({1, 8, 16, 64})},
       {{"k_transposed", int_attr(1)}}, "op `FusedAttention`: contraction mismatch: 64 vs 16", 1, 21, ms},
      {"mha", "MultiHeadAttention", {f({2, 10, 512}), f({2, 12, 512}), f({2, 12, 512})}, {{"num_heads", int_attr(8)}},
       "Float32[2, 10, 512] | Float32[2, 8, 12, 64] | Float32[2, 8, 12, 64]", 3, 21, ms},
      {"mha past", "MultiHeadAttention",
       {f({2, 10, 512}), f({2, 12, 512}), f({2, 12, 512}), absent(), absent(), absent(), f({2, 8, 20, 64})},
       {{"num_heads", int_attr(8)}}, "Float32[2, 10, 512] | Float32[2, 8, 32, 64]", 2, 21, ms},
      {"mha indivisible", "MultiHeadAttention", {f({2, 10, 512}), f({2, 12, 512}), f({2, 12, 513})}, {{"num_heads", int_attr(3)}},
       "Float32[2, 10, 513] | Float32[2, 3, 12, #100] | Float32[2, 3, 12, 171]", 3, 21, ms},
      {"mha rank", "MultiHeadAttention", {f({2, 10}), f({2, 12, 512}), f({2, 12, 512})}, {},
       "op `MultiHeadAttention`: query must be rank 3 `(batch, sequence, hidden)`; packed-QKV layouts are unsupported (got rank 2)", 1, 21, ms},
      {"mha heads", "MultiHeadAttention", {f({2, 10, 512}), f({2, 12, 512}), f({2, 12, 512})}, {},
       "op `MultiHeadAttention`: missing required `num_heads` attribute", 1, 21, ms},
      {"attention 3d", "Attention", {f({1, 5, 256}), f({1, 5, 128}), f({1, 5, 128})},
       {{"q_num_heads", int_attr(4)}, {"kv_num_heads", int_attr(2)}},
       "Float32[1, 5, 256] | Float32[1, 2, 5, 64] | Float32[1, 2, 5, 64]", 3, 23},
      {"attention 4d past", "Attention",
       {f({1, 4, "seq", 64}), f({1, 2, "seq", 64}), f({1, 2, "seq", 32}), absent(), f({1, 2, "n", 64})}, {},
       "Float32[1, 4, seq, 32] | Float32[1, 2, n + seq, 64] | Float32[1, 2, n + seq, 32] | Float32[1, 4, seq, n + seq]", 4, 23},
      {"attention opset 22", "Attention", {f({1, 5, 256}), f({1, 5, 128}), f({1, 5, 128})}, {}, "-", 1, 22},
      {"attention ranks", "Attention", {f({1, 2, 3, 4}), f({1, 2, 3, 4}), f({1, 2, 3})}, {},
       "op `Attention`: Q, K, V must all be rank 3 or 4 (got Q=4, K=4, V=3)", 1, 23},
      {"attention 3d heads", "Attention", {f({1, 5, 256}), f({1, 5, 128}), f({1, 5, 128})}, {{"q_num_heads", int_attr(4)}},
       "op `Attention`: 3D inputs require the `kv_num_heads` attribute", 1, 23},
  });
}

}  // namespace
}  // namespace onnx_shape
