/*
 * Table-driven checks of the shape handlers for index- and selection-style operators:
 * ArgMax/ArgMin, TopK, NonZero, NonMaxSuppression, OneHot and Compress. Each case pairs input
 * facts and attributes with the exact shape text or error the handler must produce. Extents that
 * depend on tensor contents, such as the number of nonzeros or kept elements, show up as fresh
 * dims like #100.
 */
#include "onnx-runtime-shape-inference/tests/handler_cases.h"

namespace onnx_shape {
namespace {

using namespace onnx_shape::testing;

// ArgMax/ArgMin keep the reduced axis as 1 unless keepdims is 0, and -1 normalizes to the last
// axis. TopK reads k from an attribute below opset 10 and from an input from opset 10; a symbolic
// or negative k gives a fresh extent rather than an error. NonZero returns [input rank, fresh],
// which is [0, fresh] for a scalar. OneHot inserts depth at axis within [-2, 2) of the output
// rank, so both 0 and -2 give [10, n]. Compress without an axis flattens to one fresh dim.
TEST(Selection, Handlers) {
  run_cases({
      {"argmax", "ArgMax", {f({2, 3, 4})}, {{"axis", int_attr(1)}}, "Int64[2, 1, 4]"},
      {"argmax flat", "ArgMax", {f({2, 3, 4})}, {{"axis", int_attr(1)}, {"keepdims", int_attr(0)}}, "Int64[2, 4]"},
      {"argmin -1", "ArgMin", {f({2, 3, 4})}, {{"axis", int_attr(-1)}}, "Int64[2, 3, 1]"},
      {"argmin range", "ArgMin", {f({2, 3, 4})}, {{"axis", int_attr(3)}}, "op `ArgMin`: axis 3 is out of range for rank 3"},
      {"argmax scalar", "ArgMax", {f({})}, {}, "-"},
      {"topk v1", "TopK", {f({"n", 10}, DType::Float16)}, {{"k", int_attr(5)}}, "Float16[n, 5] | Int64[n, 5]", 2, 9},
      {"topk v1 no k", "TopK", {f({"n", 10})}, {}, "Float32[n, #100] | Int64[n, #100]", 2, 9},
      {"topk v10", "TopK", {f({"n", 10}), v({3})}, {}, "Float32[n, 3] | Int64[n, 3]", 2},
      {"topk symbolic k", "TopK", {f({"n", 10}), v({"s"})}, {}, "Float32[n, #100] | Int64[n, #100]", 2},
      {"topk negative k", "TopK", {f({"n", 10}), v({-1})}, {}, "Float32[n, #100] | Int64[n, #100]", 2},
      {"topk zero", "TopK", {f({"n", 10}), scalar(0)}, {}, "Float32[n, 0] | Int64[n, 0]", 2},
      {"topk axis", "TopK", {f({10}), v({3})}, {{"axis", int_attr(1)}}, "op `TopK`: axis 1 is out of range for rank 1", 2},
      {"nonzero", "NonZero", {f({2, 3})}, {}, "Int64[2, #100]"},
      {"nonzero scalar", "NonZero", {f({})}, {}, "Int64[0, #100]"},
      {"nms", "NonMaxSuppression", {none(), none()}, {}, "Int64[#100, 3]"},
      {"onehot", "OneHot", {f({"n"}, DType::Int64), scalar(10), f({2})}, {}, "Float32[n, 10]"},
      {"onehot axis 0", "OneHot", {f({"n"}, DType::Int64), scalar(10), f({2})}, {{"axis", int_attr(0)}}, "Float32[10, n]"},
      {"onehot axis -2", "OneHot", {f({"n"}, DType::Int64), scalar(10), f({2})}, {{"axis", int_attr(-2)}}, "Float32[10, n]"},
      {"onehot axis 2", "OneHot", {f({"n"}, DType::Int64), scalar(10), f({2})}, {{"axis", int_attr(2)}}, "op `OneHot`: axis 2 is outside [-2, 2)"},
      {"onehot depth 0", "OneHot", {f({"n"}, DType::Int64), scalar(0), f({2})}, {}, "op `OneHot`: depth must be positive, found 0"},
      {"onehot values 3", "OneHot", {f({"n"}, DType::Int64), scalar(10), f({3})}, {}, "op `OneHot`: values length must be 2, found 3"},
      {"onehot values rank", "OneHot", {f({"n"}, DType::Int64), scalar(10), f({1, 2})}, {},
       "op `OneHot`: input #2 has invalid rank 2 (values must be a rank-1 tensor of length 2)"},
      {"onehot vector depth", "OneHot", {f({"n"}, DType::Int64), v({10}), f({2})}, {}, "op `OneHot`: input #1 has invalid rank 1 (depth must be a scalar)"},
      {"onehot no values", "OneHot", {f({"n"}, DType::Int64), scalar(10), none()}, {}, "-"},
      {"compress", "Compress", {f({4, 5}), f({3}, DType::Bool)}, {}, "Float32[#100]"},
      {"compress axis", "Compress", {f({4, 5}), f({3}, DType::Bool)}, {{"axis", int_attr(1)}}, "Float32[4, #100]"},
      {"compress axis range", "Compress", {f({4, 5})}, {{"axis", int_attr(-3)}}, "op `Compress`: axis -3 is outside [-2, 2)"},
      {"compress condition", "Compress", {f({4, 5}), f({2, 2}, DType::Bool)}, {}, "op `Compress`: input #1 has invalid rank 2 (condition must be rank 1)"},
  });
}

}  // namespace
}  // namespace onnx_shape
