/*
 * Checks output extents and error text for the pooling, convolution, global pooling and Pad
 * handlers through run_cases tables. Each extent comes from windows slid over the padded input,
 * and the comments below trace the cases by hand. The error cases push operands near 2^63 to show
 * that overflow is reported with the offending value instead of wrapping.
 */
#include "onnx-runtime-shape-inference/tests/handler_cases.h"

namespace onnx_shape {
namespace {

using namespace onnx_shape::testing;

// 2^62 and 2^63 + 1: operands that overflow signed 64-bit window arithmetic.
constexpr int64_t kHuge = int64_t{1} << 62;

// Floor gives (32 - 3) / 2 + 1 = 15. Ceil rounds 29 / 2 up to 15, giving 16. Pads of 1 widen the
// input to 34, giving 16 with floor and 17 with ceil.
TEST(Pooling, MaxPoolExtents) {
  const auto k33 = std::pair<std::string, Attribute>{"kernel_shape", ints({3, 3})};
  const auto s22 = std::pair<std::string, Attribute>{"strides", ints({2, 2})};
  // With input 5, kernel 2, stride 2, pads 1 and ceil, four windows would fit. The fourth starts
  // at padded offset 6, inside the right pad, so only 3 remain.
  const auto ceil = std::pair<std::string, Attribute>{"ceil_mode", int_attr(1)};
  const auto p1 = std::pair<std::string, Attribute>{"pads", ints({1, 1, 1, 1})};
  // SAME_UPPER and SAME_LOWER give ceil(7 / 2) = 4 whatever the kernel. Explicit pads override
  // auto_pad, giving (7 - 5) / 2 + 1 = 2. The unrecognized text 'same' counts as unset, giving 7 -
  // 3 + 1 = 5. Dilations 2 and 3 widen a kernel of 2 to 3 and 4, so 10 and 11 both give 8. A
  // kernel of 5 over an extent of 2 clamps to 0.
  run_cases({
      {"floor", "MaxPool", {f({1, 3, 32, 32})}, {k33, s22}, "Float32[1, 3, 15, 15]"},
      {"ceil", "MaxPool", {f({1, 3, 32, 32})}, {k33, s22, ceil}, "Float32[1, 3, 16, 16]"},
      {"pads floor", "MaxPool", {f({1, 3, 32, 32})}, {k33, s22, p1}, "Float32[1, 3, 16, 16]"},
      {"pads ceil", "MaxPool", {f({1, 3, 32, 32})}, {k33, s22, p1, ceil}, "Float32[1, 3, 17, 17]"},
      {"last window in right padding dropped", "MaxPool", {f({1, 1, 5})},
       {{"kernel_shape", ints({2})}, {"strides", ints({2})}, {"pads", ints({1, 1})}, ceil}, "Float32[1, 1, 3]"},
      {"pads floor 1-D", "MaxPool", {f({1, 1, 5})}, {{"kernel_shape", ints({2})}, {"strides", ints({2})}, {"pads", ints({1, 1})}},
       "Float32[1, 1, 3]"},
      {"same upper ignores kernel", "MaxPool", {f({1, 1, 7})},
       {{"kernel_shape", ints({5})}, {"strides", ints({2})}, {"auto_pad", str_attr("SAME_UPPER")}}, "Float32[1, 1, 4]"},
      {"same lower", "AveragePool", {f({1, 1, 7})},
       {{"kernel_shape", ints({5})}, {"strides", ints({2})}, {"auto_pad", str_attr("SAME_LOWER")}}, "Float32[1, 1, 4]"},
      {"pads attribute beats auto_pad", "MaxPool", {f({1, 1, 7})},
       {{"kernel_shape", ints({5})}, {"strides", ints({2})}, {"pads", ints({0, 0})}, {"auto_pad", str_attr("SAME_UPPER")}},
       "Float32[1, 1, 2]"},
      {"valid with ceil", "AveragePool", {f({1, 1, 7})},
       {{"kernel_shape", ints({3})}, {"strides", ints({2})}, {"auto_pad", str_attr("VALID")}, ceil}, "Float32[1, 1, 3]"},
      {"unknown auto_pad text is not set", "MaxPool", {f({1, 1, 7})},
       {{"kernel_shape", ints({3})}, {"auto_pad", str_attr("same")}}, "Float32[1, 1, 5]"},
      {"dilations", "MaxPool", {f({1, 1, 10, 11})}, {{"kernel_shape", ints({2, 2})}, {"dilations", ints({2, 3})}},
       "Float32[1, 1, 8, 8]"},
      {"window larger than input", "MaxPool", {f({1, 1, 2})}, {{"kernel_shape", ints({5})}}, "Float32[1, 1, 0]"},
      {"negative pads", "MaxPool", {f({1, 1, 4})}, {{"kernel_shape", ints({1})}, {"pads", ints({-1, -1})}}, "Float32[1, 1, 2]"},
      {"symbolic extent and indices", "MaxPool", {f({"n", 3, "s", 8})}, {{"kernel_shape", ints({2, 2})}},
       "Float32[n, 3, #100, 7] | Int64[n, 3, #100, 7]", 2},
      {"symbolic under valid", "MaxPool", {f({1, 3, "s"})}, {{"kernel_shape", ints({2})}, {"auto_pad", str_attr("VALID")}},
       "Float32[1, 3, #100]"},
      {"rank 2 keeps N and C", "MaxPool", {f({"n", 3})}, {{"kernel_shape", ints({})}}, "Float32[n, 3]"},
      {"Float16 kept", "AveragePool", {f({1, 2, 6}, DType::Float16)}, {{"kernel_shape", ints({3})}}, "Float16[1, 2, 4]"},
      {"no fact", "MaxPool", {none()}, {{"kernel_shape", ints({3})}}, "-"},
  });
}

// Kernel 3 with dilation 2^62 widens to 2 * 2^62 + 1 = 2^63 + 1, and pads of 2^62 on each side
// total 2^63; both are one or two past the signed 64-bit maximum. An extent of 2^62 with a begin
// pad of 2^62 - 1 reaches exactly 2^63 - 1 and is accepted.
TEST(Pooling, MaxPoolErrors) {
  // Decimal text of 2^62, passed where an extent is expected.
  const std::string huge = std::to_string(kHuge);
  // Kernel, strides and dilations must be positive, and kernel_shape must be an integer list. The
  // lengths of strides and pads are checked against the spatial rank.
  run_cases({
      {"rank 1", "MaxPool", {f({3})}, {{"kernel_shape", ints({})}},
       "op `MaxPool`: input #0 has invalid rank 1 (expected [N, C, D1, …])"},
      {"strides length", "MaxPool", {f({1, 1, 4, 4})}, {{"kernel_shape", ints({2, 2})}, {"strides", ints({2})}},
       "op `MaxPool`: attribute strides has 1 values but spatial rank is 2"},
      {"pads length", "AveragePool", {f({1, 1, 4, 4})}, {{"kernel_shape", ints({2, 2})}, {"pads", ints({1, 1})}},
       "op `AveragePool`: attribute pads has 2 values but spatial rank is 4"},
      {"kernel missing", "MaxPool", {f({1, 1, 4})}, {}, "op `MaxPool`: attribute `kernel_shape` is missing or has the wrong type"},
      {"kernel of another kind", "MaxPool", {f({1, 1, 4})}, {{"kernel_shape", int_attr(2)}},
       "op `MaxPool`: attribute `kernel_shape` is missing or has the wrong type"},
      {"kernel 0", "MaxPool", {f({1, 1, 4})}, {{"kernel_shape", ints({0})}},
       "op `MaxPool`: kernel_shape, strides, and dilations must be positive"},
      {"stride 0", "AveragePool", {f({1, 1, "s"})}, {{"kernel_shape", ints({2})}, {"strides", ints({0})}},
       "op `AveragePool`: kernel_shape, strides, and dilations must be positive"},
      {"effective kernel", "MaxPool", {f({1, 1, 4})}, {{"kernel_shape", ints({3})}, {"dilations", ints({kHuge})}},
       "op `MaxPool`: effective kernel 9223372036854775809 exceeds isize::MAX"},
      {"padding extent", "MaxPool", {f({1, 1, "s"})}, {{"kernel_shape", ints({1})}, {"pads", ints({kHuge, kHuge})}},
       "op `MaxPool`: padding extent 9223372036854775808 exceeds isize::MAX"},
      {"padded input extent", "MaxPool", {f({1, 1, huge.c_str()})}, {{"kernel_shape", ints({1})}, {"pads", ints({kHuge, 0})}},
       "op `MaxPool`: padded input extent 9223372036854775808 exceeds isize::MAX"},
      {"largest extent fits", "MaxPool", {f({1, 1, huge.c_str()})},
       {{"kernel_shape", ints({1})}, {"pads", ints({kHuge - 1, 0})}}, "Float32[1, 1, 9223372036854775807]"},
  });
}

// Output channels come from the weight's first extent and the kernel from its trailing extents:
// (224 + 6 - 7) / 2 + 1 = 112. Without weights, kernel_shape gives the kernel but not the channel
// count. With neither, the kernel is 1, giving (230 - 1) / 2 + 1 = 115.
TEST(Pooling, Conv) {
  // Strides {2} on two axes extend to {2, 1}, giving 4 and 8. Pads {1, 2, 9, 9} on one axis keep
  // only {1, 2}, giving 10 + 3 - 3 + 1 = 11.
  const std::string huge = std::to_string(kHuge);
  // A negative overhang divides toward zero: (1 - 3) / 2 is -1, giving 0, while (1 - 3) / 4 is 0,
  // giving 1. Unlike MaxPool, ceil keeps the last window: (5 + 2 - 2) / 2 rounds up to 3, giving
  // 4. VALID overrides pads {4, 4}, giving 7 - 3 + 1 = 5.
  run_cases({
      {"weights give channels and kernel", "Conv", {f({1, 3, 224, 224}), f({64, 3, 7, 7})},
       {{"strides", ints({2, 2})}, {"pads", ints({3, 3, 3, 3})}}, "Float32[1, 64, 112, 112]"},
      {"kernel_shape without weights", "Conv", {f({1, 3, 224, 224}), none()},
       {{"kernel_shape", ints({7, 7})}, {"strides", ints({2, 2})}, {"pads", ints({3, 3, 3, 3})}}, "Float32[1, #100, 112, 112]"},
      {"kernel 1 without either", "Conv", {f({1, 3, 224, 224})}, {{"strides", ints({2, 2})}, {"pads", ints({3, 3, 3, 3})}},
       "Float32[1, #100, 115, 115]"},
      {"short strides extended with 1", "Conv", {f({1, 3, 10, 10}), f({8, 3, 3, 3})}, {{"strides", ints({2})}},
       "Float32[1, 8, 4, 8]"},
      {"long pads cut", "Conv", {f({1, 3, 10}), f({8, 3, 3})}, {{"pads", ints({1, 2, 9, 9})}}, "Float32[1, 8, 11]"},
      {"symbolic weight kernel dim is 1", "Conv", {f({1, 3, 10, 10}), f({8, 3, "s", 3})}, {}, "Float32[1, 8, 10, 8]"},
      {"overhang under a stride gives 0", "Conv", {f({1, 1, 1}), f({2, 1, 3})}, {{"strides", ints({2})}}, "Float32[1, 2, 0]"},
      {"overhang within a stride gives 1", "Conv", {f({1, 1, 1}), f({2, 1, 3})}, {{"strides", ints({4})}}, "Float32[1, 2, 1]"},
      {"ceil", "Conv", {f({1, 1, 5}), f({2, 1, 2})}, {{"strides", ints({2})}, {"pads", ints({1, 1})}, {"ceil_mode", int_attr(1)}},
       "Float32[1, 2, 4]"},
      {"same upper", "Conv", {f({1, 2, 7}), f({5, 2, 3})}, {{"strides", ints({2})}, {"auto_pad", str_attr("SAME_UPPER")}},
       "Float32[1, 5, 4]"},
      {"auto_pad applies despite pads", "Conv", {f({1, 2, 7}), f({5, 2, 3})},
       {{"pads", ints({4, 4})}, {"auto_pad", str_attr("VALID")}}, "Float32[1, 5, 5]"},
      {"symbolic extent and M drawn first", "Conv", {f({"n", 3, "s"})}, {}, "Float32[n, #100, #101]"},
      {"Float16", "Conv", {f({1, 2, 6}, DType::Float16), f({4, 2, 3}, DType::Float16)}, {}, "Float16[1, 4, 4]"},
      {"no input fact", "Conv", {none(), f({4, 2, 3})}, {}, "-"},
      {"rank 2", "Conv", {f({1, 3})}, {}, "op `Conv`: input #0 has invalid rank 2 (expected [N, C, D1, …])"},
  });
}

// Conv arithmetic is exact: what would wrap or divide by zero is an error
// naming the attribute.
TEST(Pooling, ConvArithmeticGuards) {
  // Pads of 2^62 on an extent of 10 reach 2^63 + 10. A dilation of -2^62 makes the effective
  // kernel 1 - 2^63, so 10 minus that plus 1 is also 2^63 + 10. Both are reported, not wrapped.
  // Stride errors name the spatial axis, even on a symbolic extent.
  const std::string huge = std::to_string(kHuge);
  run_cases({
      {"stride 0", "Conv", {f({1, 1, 8}), f({2, 1, 3})}, {{"strides", ints({0})}},
       "op `Conv`: strides must be positive, found 0 at spatial axis 0"},
      {"negative stride on a symbolic extent", "Conv", {f({1, 1, 4, "s"}), f({2, 1, 3, 3})}, {{"strides", ints({1, -2})}},
       "op `Conv`: strides must be positive, found -2 at spatial axis 1"},
      {"effective kernel", "Conv", {f({1, 1, 8}), f({2, 1, 3})}, {{"dilations", ints({kHuge})}},
       "op `Conv`: effective kernel 9223372036854775809 of kernel_shape and dilations is outside i64"},
      {"padded extent", "Conv", {f({1, 1, 10}), f({2, 1, 3})}, {{"pads", ints({kHuge, kHuge})}},
       "op `Conv`: padded input extent 9223372036854775818 exceeds isize::MAX"},
      {"negative dilation widening the output", "Conv", {f({1, 1, 10}), f({2, 1, 3})}, {{"dilations", ints({-kHuge})}},
       "op `Conv`: inferred extent 9223372036854775818 exceeds isize::MAX"},
      {"large but valid", "Conv", {f({1, 1, huge.c_str()}), f({2, 1, 1})}, {{"pads", ints({kHuge - 1, 0})}},
       "Float32[1, 2, 9223372036854775807]"},
  });
}

// Global pools set every extent after N and C to 1. Rank 2 passes through unchanged, while rank 1,
// unlike MaxPool, gives '-' rather than an error.
TEST(Pooling, GlobalPools) {
  run_cases({
      {"average", "GlobalAveragePool", {f({"n", 3, 7, 9})}, {}, "Float32[n, 3, 1, 1]"},
      {"max", "GlobalMaxPool", {f({2, 3, "s"}, DType::Float16)}, {}, "Float16[2, 3, 1]"},
      {"rank 2", "GlobalAveragePool", {f({"n", 3})}, {}, "Float32[n, 3]"},
      {"rank 1", "GlobalMaxPool", {f({3})}, {}, "-"},
      {"no fact", "GlobalMaxPool", {none()}, {}, "-"},
  });
}

// Pads list all begin values and then all end values: {1, 0, 1, 2} on [2, 3] gives 1 + 2 + 1 = 4
// and 0 + 3 + 2 = 5. An extent below 0 is an error. A padded symbolic extent loses its name n,
// while an unpadded one keeps it.
TEST(Pooling, Pad) {
  const std::string huge = std::to_string(kHuge);
  // The pads attribute is used at opset 2 and wins over a pads input. Axes wrap, so -1 is axis 1.
  // They must be unique after wrapping, so 0 and -2 collide at rank 2. They also fix the pads
  // length at twice their count. Unknown pads or axes values leave the affected extents unnamed.
  run_cases({
      {"pads data", "Pad", {f({2, 3}), v({1, 0, 1, 2})}, {}, "Float32[4, 5]"},
      {"negative to zero", "Pad", {f({2, 3}), v({0, 0, -2, 0})}, {}, "Float32[0, 3]"},
      {"negative below zero", "Pad", {f({2, 3}), v({0, 0, -3, 0})}, {}, "op `Pad`: inferred extent -1 is outside 0..=isize::MAX"},
      {"symbolic padded", "Pad", {f({"n", 3}), v({1, 0, 1, 0})}, {}, "Float32[#100, 3]"},
      {"symbolic unpadded kept", "Pad", {f({"n", 3}), v({0, 1, 0, 1})}, {}, "Float32[n, 5]"},
      {"attribute form", "Pad", {f({2, 3})}, {{"pads", ints({0, 2, 1, 0})}}, "Float32[3, 5]", 1, 2},
      {"attribute wins over input", "Pad", {f({2, 3}), v({0, 0, 0, 0})}, {{"pads", ints({1, 1, 1, 1})}}, "Float32[4, 5]"},
      {"axes", "Pad", {f({2, 3}), v({1, 1}), absent(), v({-1})}, {}, "Float32[2, 5]"},
      {"axes repeated", "Pad", {f({2, 3}), v({1, 1, 1, 1}), absent(), v({0, -2})}, {}, "op `Pad`: axis 0 appears more than once"},
      {"axes out of range", "Pad", {f({2, 3}), v({1, 1}), absent(), v({2})}, {}, "op `Pad`: axis 2 is out of range for rank 2"},
      {"axes unknown", "Pad", {f({2, 3}), v({1, 1}), absent(), f({1}, DType::Int64)}, {}, "Float32[#100, #101]"},
      {"pads unknown", "Pad", {f({2, 3}), f({4}, DType::Int64)}, {}, "Float32[#100, #101]"},
      {"pads unknown on selected axes", "Pad", {f({2, 3}), f({2}, DType::Int64), absent(), v({1})}, {}, "Float32[2, #100]"},
      {"pads length", "Pad", {f({2, 3}), v({1, 1})}, {}, "op `Pad`: pads has 2 entries but 2 selected axes require 4"},
      {"pads rank", "Pad", {f({2, 3}), f({2, 2}, DType::Int64)}, {}, "op `Pad`: input #1 has invalid rank 2 (pads must be a 1-D tensor)"},
      {"axes rank", "Pad", {f({2, 3}), v({1, 1}), absent(), f({1, 1}, DType::Int64)}, {},
       "op `Pad`: input #3 has invalid rank 2 (axes must be a 1-D tensor)"},
      {"total padding", "Pad", {f({"n"}), v({kHuge, kHuge})}, {}, "op `Pad`: total padding 9223372036854775808 exceeds isize::MAX"},
      {"extent overflow", "Pad", {f({huge.c_str()}), v({kHuge, 0})}, {},
       "op `Pad`: inferred extent 9223372036854775808 is outside 0..=isize::MAX"},
      {"no fact", "Pad", {none(), v({1, 1})}, {}, "-"},
  });
}

}  // namespace
}  // namespace onnx_shape
