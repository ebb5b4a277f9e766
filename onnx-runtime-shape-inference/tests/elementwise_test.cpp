/*
 * Table tests for elementwise handlers, run through run_cases. Each row gives the input slots,
 * attributes and expected output text, and optionally an output count, opset, domain and strict
 * flag. The first test checks the output facts: dtype taken from the inputs, multidirectional
 * broadcasting, and which opsets and domains have a handler. The second checks how constant shape
 * data is folded through arithmetic.
 */
#include "onnx-runtime-shape-inference/tests/handler_cases.h"

namespace onnx_shape {
namespace {

using namespace onnx_shape::testing;

// A lenient broadcast mismatch (3 vs 4) yields a fresh dim printed #100, while strict mode reports
// it as an error. A missing fact yields no output, except in Sum, where the other inputs still
// decide. Gelu has no default-domain handler at opset 18 but does in com.microsoft. Mod and
// LessOrEqual have none at opset 9, while Acosh does.
TEST(Elementwise, FactsAndBroadcasting) {
  run_cases({
      {"relu", "Relu", {f({"n", 4})}, {}, "Float32[n, 4]"},
      {"clip with bounds", "Clip", {f({"n", 4}), f({}), f({})}, {}, "Float32[n, 4]"},
      {"unary without fact", "Relu", {none()}, {}, "-"},
      {"not", "Not", {f({3}, DType::Bool)}, {}, "Bool[3]"},
      {"equal", "Equal", {f({2, 1}, DType::Int64), f({5}, DType::Int64)}, {}, "Bool[2, 5]"},
      {"add", "Add", {f({"n", 1}, DType::Float16), f({4})}, {}, "Float16[n, 4]"},
      {"add lenient", "Add", {f({3}), f({4})}, {}, "Float32[#100]"},
      {"add strict", "Add", {f({3}), f({4})}, {}, "op `Add`: incompatible broadcast dims 3 and 4", 1, 21, "", true},
      {"pow no data", "Pow", {v({2}), v({3})}, {}, "Int64[1]"},
      {"sum", "Sum", {none(), f({2, 3}, DType::Float16), f({3})}, {}, "Float16[2, 3]"},
      {"where", "Where", {f({1, 4}, DType::Bool), f({3, 1}, DType::Int32), f({1}, DType::Int32)}, {}, "Int32[3, 4]"},
      {"where missing", "Where", {none(), f({3}), f({3})}, {}, "-"},
      {"gelu below 20", "Gelu", {f({2})}, {}, "-", 1, 18},
      {"gelu ms", "Gelu", {f({2})}, {}, "Float32[2]", 1, 18, "com.microsoft"},
      {"mod at 9", "Mod", {f({2}), f({2})}, {}, "-", 1, 9},
      {"lessorequal at 9", "LessOrEqual", {f({2}), f({2})}, {}, "-", 1, 9},
      {"acosh at 9", "Acosh", {f({2})}, {}, "Float32[2]", 1, 9},
  });
}

// A scalar operand is broadcast over a vector's values: {n, 3} + 1 gives {1 + n, 4}. In the
// printed sums the constant term comes first, so 10 - n shows as "10 + -1*n". Div folds only when
// every value divides exactly. Mismatched lengths drop the data and leave a fresh length. Min
// folds constant pairs, but not a symbol, and not three inputs. Sum keeps no data. Overflow leaves
// an undetermined "?" value.
TEST(Elementwise, FoldsShapeData) {
  run_cases({
      {"add scalar", "Add", {v({"n", 3}), scalar(1)}, {}, "Int64[2] {1 + n, 4}"},
      {"sub scalar first", "Sub", {scalar(10), v({3, "n"})}, {}, "Int64[2] {7, 10 + -1*n}"},
      {"div exact", "Div", {v({6, "2*n"}), scalar(2)}, {}, "Int64[2] {3, n}"},
      {"div inexact", "Div", {v({7}), scalar(2)}, {}, "Int64[1]"},
      {"mul lengths", "Mul", {v({1, 2}), v({1, 2, 3})}, {}, "Int64[#100]"},
      {"mul symbols", "Mul", {scalar("seq"), scalar("batch")}, {}, "Int64[] {batch*seq}s"},
      {"min", "Min", {v({4, 9}), v({5, 3})}, {}, "Int64[2] {4, 3}"},
      {"max symbolic", "Max", {v({4, "n"}), v({5, 3})}, {}, "Int64[2]"},
      {"min three", "Min", {v({4}), v({5}), v({6})}, {}, "Int64[1]"},
      {"sum two", "Sum", {v({4}), v({5})}, {}, "Int64[1]"},
      {"overflow", "Add", {scalar(9223372036854775807), scalar(1)}, {}, "Int64[] {?}s"},
  });
}

}  // namespace
}  // namespace onnx_shape
