/*
 * Table-driven checks of shape inference for Resize, DepthToSpace and SpaceToDepth. Each case
 * gives an operator, its input facts and attributes, and the exact text the handler must produce:
 * a typed shape, an `op ...` error, or "-". run_cases checks them in one batch. Resize is tested
 * in two forms: the opset 10 form, which takes a scales input, and the opset 11 form, which adds
 * scales/sizes inputs, axes and keep_aspect_ratio_policy. Extents near INT64_MAX are used to reach
 * the overflow errors, and names like #100 in the expected text stand for extents the handler
 * could not determine.
 */
#include <cmath>

#include "onnx-runtime-shape-inference/tests/handler_cases.h"

namespace onnx_shape {
namespace {

using namespace onnx_shape::testing;

// 2^62 is half the int64 range, so doubling it gives 2^63, one past INT64_MAX, while multiplying
// it by 1.5 still fits.
constexpr int64_t kHuge = int64_t{1} << 62;

TEST(ResizeBlocks, ResizeScalesAtOpset10) {
  // Decimal text of 2^62, written where a dim is given as text.
  const std::string huge = std::to_string(kHuge);
  // Builds a Resize case with no attributes and the two trailing HandlerCase fields fixed to 1 and
  // 10.
  auto v10 = [](std::string what, std::vector<In> in, std::string want) {
    return HandlerCase{std::move(what), "Resize", std::move(in), {}, std::move(want), 1, 10};
  };
  // Worked overflow cases: 2^62 × 1.5 = 6917529027641081856 fits, but 2^62 × 2.5 =
  // 11529215046068469760 exceeds INT64_MAX and the message quotes it. 3 × 2^62 also overflows, and
  // its message carries no number, while 1 × 2^62 fits. A scale is only validated when it meets a
  // known extent: scale 0 on the symbol "s" gives a fresh dim, not an error. When the scales are
  // not constant, every output dim is fresh.
  run_cases({
      v10("up", {f({1, 3, 10, 10}), fl({1, 1, 2, 2})}, "Float32[1, 3, 20, 20]"),
      // 0.3 is stored just below 0.3, so 10 × 0.3 floors to 2.
      v10("exact product", {f({1, 3, 10, 10}), fl({1, 1, 0.3, 0.3})}, "Float32[1, 3, 2, 2]"),
      v10("largest extent", {f({"9223372036854775807"}), fl({1.0})}, "Float32[9223372036854775807]"),
      v10("large extent, small scale", {f({huge.c_str()}), fl({1.5})}, "Float32[6917529027641081856]"),
      v10("count", {f({1, 3, 10, 10}), fl({1, 2, 2})}, "op `Resize`: scales has 3 values but input rank is 4"),
      v10("not constant", {f({1, 3, 10, 10}), f({4})}, "Float32[#100, #101, #102, #103]"),
      v10("scale 0", {f({1, 3}), fl({1, 0})}, "op `Resize`: invalid scale 0"),
      v10("negative scale", {f({1, 3}), fl({1, -1.5})}, "op `Resize`: invalid scale -1.5"),
      v10("NaN scale", {f({1, 3}), fl({1, std::nan("")})}, "op `Resize`: invalid scale NaN"),
      v10("infinite scale", {f({1, 3}), fl({1, INFINITY})}, "op `Resize`: invalid scale inf"),
      v10("bad scale on a symbol never examined", {f({1, "s"}), fl({1, 0})}, "Float32[1, #100]"),
      v10("beyond isize::MAX", {f({huge.c_str()}), fl({2.5})}, "op `Resize`: inferred extent 11529215046068469760 exceeds isize::MAX"),
      v10("huge scale", {f({3}), fl({0x1p62})}, "op `Resize`: inferred extent exceeds isize::MAX"),
      v10("huge scale that fits", {f({1}), fl({0x1p62})}, "Float32[4611686018427387904]"),
      v10("scales rank", {f({1, 3}), f({2, 1})}, "op `Resize`: input #1 has invalid rank 2 (input must be a 1-D tensor)"),
      v10("no fact", {none(), fl({1, 2})}, "-"),
  });
}

// Under opset 11 rules, an empty scales input next to sizes counts as absent. A sizes input known
// to hold 0 values also counts as absent, so the scales are used.
TEST(ResizeBlocks, ResizeFromOpset11) {
  // Axes 2 and 3 select the two trailing dims, so sizes holds just two values.
  const auto axes23 = std::pair<std::string, Attribute>{"axes", ints({2, 3})};
  // Builds the keep_aspect_ratio_policy attribute; text other than the known policies, such as
  // "fit", is an error.
  auto policy = [](const char* p) { return std::pair<std::string, Attribute>{"keep_aspect_ratio_policy", str_attr(p)}; };
  // The leading dim of X is the symbol n. A policy that touches n makes every output dim fresh,
  // while a scale applied to n makes only that dim fresh (n × 1 becomes #100).
  const In X = f({"n", 3, 10, 20});
  // Policies on [10, 20] with sizes [20, 30]: not_larger takes the smaller ratio, min(2, 1.5) =
  // 1.5, giving 15 and 30. not_smaller takes the larger ratio, 2, giving 20 and 40. Rounding is
  // half up: [2, 5] with sizes [3, 100] gives scale 1.5, and 5 × 1.5 = 7.5 becomes 8. [2, 4] with
  // sizes [4, 9] gives scale 2.25, and 2 × 2.25 = 4.5 becomes 5.
  run_cases({
      {"sizes on axes", "Resize", {X, absent(), absent(), v({20, 30})}, {axes23}, "Float32[n, 3, 20, 30]"},
      {"not_larger", "Resize", {X, absent(), absent(), v({20, 30})}, {axes23, policy("not_larger")}, "Float32[n, 3, 15, 30]"},
      {"not_smaller", "Resize", {X, absent(), absent(), v({20, 30})}, {axes23, policy("not_smaller")}, "Float32[n, 3, 20, 40]"},
      {"half rounds up", "Resize", {f({2, 5}), absent(), absent(), v({3, 100})}, {policy("not_larger")}, "Float32[3, 8]"},
      {"not_smaller rounds half up", "Resize", {f({2, 4}), absent(), absent(), v({4, 9})}, {policy("not_smaller")},
       "Float32[5, 9]"},
      {"policy on a symbolic extent", "Resize", {X, absent(), absent(), v({20, 30})}, {policy("not_larger"), {"axes", ints({0, 2})}},
       "Float32[#100, #101, #102, #103]"},
      {"size 0 under stretch", "Resize", {f({1, 3, 4, 4}), absent(), absent(), v({1, 3, 0, 8})}, {}, "Float32[1, 3, #100, 8]"},
      {"scales", "Resize", {f({1, 3, 8, 6}), absent(), fl({1, 1, 1.5, 2})}, {}, "Float32[1, 3, 12, 12]"},
      {"scales on a symbol", "Resize", {X, absent(), fl({1, 1, 2, 2})}, {}, "Float32[#100, 3, 20, 40]"},
      {"scales on axes", "Resize", {X, absent(), fl({0.5})}, {{"axes", ints({-1})}}, "Float32[n, 3, 10, 10]"},
      {"empty scales with sizes", "Resize", {X, absent(), fl({}), v({1, 3, 5, 5})}, {}, "Float32[1, 3, 5, 5]"},
      {"known-empty sizes", "Resize", {X, absent(), fl({1, 1, 2, 2}), f({0}, DType::Int64)}, {}, "Float32[#100, 3, 20, 40]"},
      {"both", "Resize", {X, absent(), fl({1, 1, 2, 2}), v({1, 3, 20, 40})}, {},
       "op `Resize`: scales and sizes cannot both be provided"},
      {"scales need stretch", "Resize", {X, absent(), fl({1, 1, 2, 2})}, {policy("not_larger")},
       "op `Resize`: scales requires keep_aspect_ratio_policy=stretch"},
      {"unknown policy", "Resize", {X, absent(), absent(), v({20, 30})}, {axes23, policy("fit")},
       "op `Resize`: unknown keep_aspect_ratio_policy fit"},
      {"axes repeated", "Resize", {X, absent(), fl({2, 2})}, {{"axes", ints({1, -3})}}, "op `Resize`: axis 1 appears more than once"},
      {"axes out of range", "Resize", {X}, {{"axes", ints({4})}}, "op `Resize`: axis 4 is out of range for rank 4"},
      {"scales count", "Resize", {X, absent(), fl({2, 2})}, {}, "op `Resize`: scales has 2 values but 4 resize axes were selected"},
      {"sizes count", "Resize", {X, absent(), absent(), v({2, 2})}, {}, "op `Resize`: sizes has 2 values but 4 resize axes were selected"},
      {"neither", "Resize", {f({1, 3, 10, 10}), absent()}, {}, "Float32[#100, #101, #102, #103]"},
      {"scales unknown", "Resize", {X, absent(), f({4})}, {}, "Float32[#100, #101, #102, #103]"},
      {"sizes unknown", "Resize", {X, absent(), absent(), f({2}, DType::Int64)}, {axes23}, "Float32[#100, #101, #102, #103]"},
      {"roi checked for crop", "Resize", {X, f({2, 4})}, {{"coordinate_transformation_mode", str_attr("tf_crop_and_resize")}},
       "op `Resize`: input #1 has invalid rank 2 (input must be a 1-D tensor)"},
      {"roi ignored otherwise", "Resize", {f({2}), f({2, 4}), fl({3})}, {}, "Float32[6]"},
      {"sizes rank", "Resize", {X, absent(), absent(), f({2, 2}, DType::Int64)}, {},
       "op `Resize`: input #3 has invalid rank 2 (input must be a 1-D tensor)"},
      {"scale error", "Resize", {f({4}), absent(), fl({-1})}, {}, "op `Resize`: invalid scale -1"},
      {"no handler below 10", "Resize", {f({4}), fl({2})}, {}, "-", 1, 9},
  });
}

// With blocksize 2, [1, 8, 2, 3] becomes [1, 8/4, 2×2, 3×2] = [1, 2, 4, 6], and the symbolic
// channel 4*s divides to s. Blocksize 2^32 squares to 2^64, which overflows int64. A height of
// 2^62 times 2 is 2^63, which is past INT64_MAX. A symbolic channel with no known factor of 4
// becomes fresh rather than an error.
TEST(ResizeBlocks, DepthToSpace) {
  const std::string huge = std::to_string(kHuge);
  const auto b2 = std::pair<std::string, Attribute>{"blocksize", int_attr(2)};
  run_cases({
      {"constant", "DepthToSpace", {f({1, 8, 2, 3})}, {b2}, "Float32[1, 2, 4, 6]"},
      {"symbolic", "DepthToSpace", {f({"n", "4*s", "t", 3}, DType::Float16)}, {b2, {"mode", str_attr("CRD")}},
       "Float16[n, s, 2*t, 6]"},
      {"channels not a multiple", "DepthToSpace", {f({1, "s", 2, 3})}, {b2}, "Float32[1, #100, 4, 6]"},
      {"indivisible", "DepthToSpace", {f({1, 6, 2, 3})}, {b2},
       "op `DepthToSpace`: channel dimension 6 is not divisible by blocksize² (4)"},
      {"no blocksize", "DepthToSpace", {f({1, 8, 2, 3})}, {}, "op `DepthToSpace`: attribute `blocksize` is missing or has the wrong type"},
      {"blocksize 0", "DepthToSpace", {f({1, 8, 2, 3})}, {{"blocksize", int_attr(0)}},
       "op `DepthToSpace`: blocksize must be positive, found 0"},
      {"blocksize squared", "DepthToSpace", {f({1, 8, 2, 3})}, {{"blocksize", int_attr(int64_t{1} << 32)}},
       "op `DepthToSpace`: blocksize² overflows i64 for blocksize 4294967296"},
      {"lower-case mode", "DepthToSpace", {f({1, 8, 2, 3})}, {b2, {"mode", str_attr("dcr")}},
       "op `DepthToSpace`: mode must be DCR or CRD, found dcr"},
      {"mode not text", "DepthToSpace", {f({1, 8, 2, 3})}, {b2, {"mode", int_attr(0)}},
       "op `DepthToSpace`: mode must be the string DCR or CRD"},
      {"rank", "DepthToSpace", {f({8, 2, 3})}, {b2}, "op `DepthToSpace`: input #0 has invalid rank 3 (input must have shape [N, C, H, W])"},
      {"height overflow", "DepthToSpace", {f({1, 4, huge.c_str(), 1})}, {b2},
       "op `DepthToSpace`: height dimension 4611686018427387904 times blocksize (2) exceeds isize::MAX"},
      {"no fact, no check", "DepthToSpace", {none()}, {}, "-"},
      {"opset 1", "DepthToSpace", {f({1, 8, 2, 3})}, {b2}, "Float32[1, 2, 4, 6]", 1, 1},
  });
}

// SpaceToDepth is the inverse: [1, 2, 4, 6] becomes [1, 2×4, 4/2, 6/2] = [1, 8, 2, 3]. Height and
// width must divide by the blocksize. "2*t" halves to t, while the plain symbol "s" as width is
// not known to divide, so it becomes #100. A channel count of 2^62 times 4 overflows.
TEST(ResizeBlocks, SpaceToDepth) {
  const std::string huge = std::to_string(kHuge);
  const auto b2 = std::pair<std::string, Attribute>{"blocksize", int_attr(2)};
  run_cases({
      {"constant", "SpaceToDepth", {f({1, 2, 4, 6})}, {b2}, "Float32[1, 8, 2, 3]"},
      {"symbolic", "SpaceToDepth", {f({"n", "s", "2*t", "s"})}, {b2}, "Float32[n, 4*s, t, #100]"},
      {"height", "SpaceToDepth", {f({1, 2, 5, 6})}, {b2}, "op `SpaceToDepth`: height dimension 5 is not divisible by blocksize (2)"},
      {"width", "SpaceToDepth", {f({1, 2, 4, 7})}, {b2}, "op `SpaceToDepth`: width dimension 7 is not divisible by blocksize (2)"},
      {"negative blocksize", "SpaceToDepth", {f({1, 2, 4, 6})}, {{"blocksize", int_attr(-2)}},
       "op `SpaceToDepth`: blocksize must be positive, found -2"},
      {"channel overflow", "SpaceToDepth", {f({1, huge.c_str(), 2, 2})}, {b2},
       "op `SpaceToDepth`: channel dimension 4611686018427387904 times blocksize² (4) exceeds isize::MAX"},
      {"rank", "SpaceToDepth", {f({1, 2, 4, 6, 1})}, {b2},
       "op `SpaceToDepth`: input #0 has invalid rank 5 (input must have shape [N, C, H, W])"},
  });
}

}  // namespace
}  // namespace onnx_shape
