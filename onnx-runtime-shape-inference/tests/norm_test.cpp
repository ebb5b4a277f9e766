/*
 * Checks the shape handlers for normalization, grouped-query attention and reductions through
 * tables fed to run_cases. Each case gives an operator, its input facts, its attributes and the
 * expected outputs joined by '|', plus an optional output count, opset and domain.
 */
#include "onnx-runtime-shape-inference/tests/handler_cases.h"

namespace onnx_shape {
namespace {

using namespace onnx_shape::testing;

// Axis handling on [2, 5, 8]: by default only the last extent is reduced, giving [2, 5, 1].
// Out-of-range axes clamp, so 7 acts as 2 and -9 acts as 0, which gives [1, 1, 1].
TEST(Norm, Normalizations) {
  const std::string ms = "com.microsoft";
  // RMSNormalization needs opset 23 and a scale input, and otherwise expects '-'; a Float16 input
  // still yields Float32.
  run_cases({
      {"layer norm", "LayerNormalization", {f({2, 5, 8}, DType::Float16)}, {}, "Float16[2, 5, 8] | Float16[2, 5, 1] | Float16[2, 5, 1]", 3},
      {"axis 1", "LayerNormalization", {f({2, 5, 8})}, {{"axis", int_attr(1)}}, "Float32[2, 5, 8] | Float32[2, 1, 1]", 2},
      {"axis clamped high", "LayerNormalization", {f({2, 5, 8})}, {{"axis", int_attr(7)}}, "Float32[2, 5, 8] | Float32[2, 5, 1]", 2},
      {"axis clamped low", "LayerNormalization", {f({2, 5, 8})}, {{"axis", int_attr(-9)}}, "Float32[2, 5, 8] | Float32[1, 1, 1]", 2},
      {"scalar", "SimplifiedLayerNormalization", {f({})}, {}, "Float32[] | Float32[]", 2},
      {"skip", "SkipLayerNormalization", {f({"batch", "seq", 64})}, {},
       "Float32[batch, seq, 64] | Float32[batch, seq, 1] | Float32[batch, seq, 1] | Float32[batch, seq, 64]", 4, 21, ms},
      {"rms", "RMSNormalization", {f({2, 3}, DType::Float16), f({3})}, {}, "Float32[2, 3]", 1, 23},
      {"rms no scale", "RMSNormalization", {f({2, 3}), none()}, {}, "-", 1, 23},
      {"rms opset 22", "RMSNormalization", {f({2, 3}), f({3})}, {}, "-", 1, 22},
      {"softmax at 13", "Softmax", {f({"n", 4})}, {}, "Float32[n, 4]", 1, 13},
  });
}

// With 32 query heads and 8 key/value heads, a packed width of 6144 gives 6144 / (32 + 2 * 8) =
// 128 per head, so the output is 32 * 128 = 4096 wide. 6001 is not a multiple of 48, so those
// extents stay unknown.
TEST(Norm, GroupQueryAttention) {
  const std::string ms = "com.microsoft";
  // Cases default to three outputs, opset 21, the contributed domain and these two head counts,
  // and any case may override the count or the attributes.
  auto gqa = [&](std::string what, std::vector<In> in, std::string want, size_t outs = 3,
                 std::vector<std::pair<std::string, Attribute>> attrs = {{"num_heads", int_attr(32)}, {"kv_num_heads", int_attr(8)}}) {
    return HandlerCase{std::move(what), "GroupQueryAttention", std::move(in), std::move(attrs), std::move(want), outs, 21, ms};
  };
  // The present length is the larger of the past length and the total_sequence_length scalar: past
  // 10 with total 12 gives 12, and past 16 gives 16.
  run_cases({
      gqa("packed", {f({"batch", "seq", 6144})}, "Float32[batch, seq, 4096] | Float32[batch, 8, #100, 128] | Float32[batch, 8, #100, 128]"),
      gqa("packed indivisible", {f({"batch", "seq", 6001})}, "Float32[batch, seq, ?] | Float32[batch, 8, #100, ?]", 2),
      gqa("separate", {f({"batch", "seq", 4096}), f({"batch", "seq", 1024}), f({"batch", "seq", 1024})},
          "Float32[batch, seq, 4096]", 1),
      gqa("present from total", {f({"batch", 1, 4096}), f({"batch", 1, 1024}), f({"batch", 1, 1024}), f({"batch", 8, 10, 128}),
                                 absent(), absent(), scalar(12, DType::Int32)},
          "Float32[batch, 1, 4096] | Float32[batch, 8, 12, 128]", 2),
      gqa("present from past", {f({"batch", 1, 4096}), f({"batch", 1, 1024}), f({"batch", 1, 1024}), f({"batch", 8, 16, 128}),
                                absent(), absent(), scalar(12, DType::Int32)},
          "Float32[batch, 1, 4096] | Float32[batch, 8, 16, 128]", 2),
      gqa("rank-4 query", {f({1, 2, 3, 4})}, "- | -", 2),
      gqa("zero heads", {f({1, 2, 48})}, "-", 1, {{"num_heads", int_attr(0)}, {"kv_num_heads", int_attr(8)}}),
      gqa("rank-4 key", {f({1, 2, 48}), f({1, 2, 3, 4})}, "-", 1),
  });
}

// Negative axes wrap and duplicates collapse, so -1 and 2 both mean axis 2. Axis 5 clamps to the
// last axis. An axes input whose values are unknown gives '-'.
TEST(Norm, Reductions) {
  run_cases({
      {"axes", "ReduceMean", {f({2, 3, 4})}, {{"axes", ints({1})}}, "Float32[2, 1, 4]"},
      {"no keepdims", "ReduceMean", {f({2, 3, 4})}, {{"axes", ints({1})}, {"keepdims", int_attr(0)}}, "Float32[2, 4]"},
      {"repeated", "ReduceMean", {f({2, 3, 4})}, {{"axes", ints({-1, 2})}}, "Float32[2, 3, 1]"},
      {"clamped", "ReduceMean", {f({2, 3, 4})}, {{"axes", ints({5})}}, "Float32[2, 3, 1]"},
      {"axes input", "ReduceSum", {f({2, "n", 4}), v({0})}, {}, "Float32[1, n, 4]"},
      {"axes unknown", "ReduceSum", {f({2, 3, 4}), f({1}, DType::Int64)}, {}, "-"},
      {"empty noop", "ReduceSum", {f({2, 3, 4}), v({})}, {{"noop_with_empty_axes", int_attr(1)}}, "Float32[2, 3, 4]"},
      {"empty all", "ReduceSum", {f({2, 3, 4}), v({})}, {}, "Float32[1, 1, 1]"},
      {"empty all flat", "ReduceSum", {f({2, 3, 4}), v({})}, {{"keepdims", int_attr(0)}}, "Float32[]"},
      {"no axes", "ReduceMax", {f({2, 3})}, {}, "Float32[1, 1]"},
      {"no axes noop", "ReduceMax", {f({2, 3})}, {{"noop_with_empty_axes", int_attr(1)}}, "Float32[2, 3]"},
      {"scalar with axes", "ReduceMax", {f({})}, {{"axes", ints({0})}}, "Float32[]"},
  });
}

}  // namespace
}  // namespace onnx_shape
