/*
 * Table tests for the data-movement handlers: layout, reshaping, squeezing, joining and splitting,
 * slicing, gather and scatter, expand and trilu. A final graph-level test shows a Shape → Gather →
 * Unsqueeze → Concat chain turning symbolic input dims into a Reshape target. Table rows expect
 * either output facts with optional folded data or an exact error text. Fresh symbols appear as
 * #100 and upward, following run_case's allocator.
 */
#include "onnx-runtime-shape-inference/tests/handler_cases.h"

namespace onnx_shape {
namespace {

using namespace onnx_shape::testing;

// Transpose reverses the axes by default, and negative perm entries are normalized (-1 is axis 2).
// After normalization each axis must appear exactly once, so 0, -3 repeats axis 0. Flatten clamps
// axis into [0, rank]: 7 gives [24, 1] and -9 gives [1, 24]. In Reshape, 0 copies the input dim
// and -1 takes the leftover count: 24 / 2 = 12. A symbolic count 4s / 2 gives 2*s, while 4s / 3
// has no exact quotient and gets a fresh dim. allowzero makes 0 a literal extent, so the count 0
// mismatches 24. A target without constant data yields no output.
TEST(Movement, Layout) {
  run_cases({
      {"transpose default", "Transpose", {f({2, 3, "n"})}, {}, "Float32[n, 3, 2]"},
      {"transpose perm", "Transpose", {f({2, 3, "n"})}, {{"perm", ints({0, -1, 1})}}, "Float32[2, n, 3]"},
      {"transpose range", "Transpose", {f({2, 3, 4})}, {{"perm", ints({0, 3, 1})}}, "op `Transpose`: axis 3 is out of range for rank 3"},
      {"transpose length", "Transpose", {f({2, 3, 4})}, {{"perm", ints({0, 1})}}, "op `Transpose`: perm length 2 != rank 3"},
      {"transpose repeat", "Transpose", {f({2, 3, 4})}, {{"perm", ints({0, -3, 1})}}, "op `Transpose`: perm must contain each axis exactly once"},
      {"transpose scalar", "Transpose", {f({})}, {}, "Float32[]"},
      {"flatten 2", "Flatten", {f({2, 3, 4})}, {{"axis", int_attr(2)}}, "Float32[6, 4]"},
      {"flatten clamp high", "Flatten", {f({2, 3, 4})}, {{"axis", int_attr(7)}}, "Float32[24, 1]"},
      {"flatten clamp low", "Flatten", {f({2, 3, 4})}, {{"axis", int_attr(-9)}}, "Float32[1, 24]"},
      {"flatten scalar", "Flatten", {f({})}, {}, "Float32[1, 1]"},
      {"reshape 0,-1", "Reshape", {f({2, 3, 4}), v({0, -1})}, {}, "Float32[2, 12]"},
      {"reshape -1", "Reshape", {f({2, 3, 4}), v({-1})}, {}, "Float32[24]"},
      {"reshape indivisible", "Reshape", {f({2, 3, 4}), v({5, -1})}, {}, "op `Reshape`: input element count is not divisible by the known target dimensions"},
      {"reshape count", "Reshape", {f({2, 3, 4}), v({2, 3, 5})}, {}, "op `Reshape`: input element count 24 does not match target element count 30"},
      {"reshape two -1", "Reshape", {f({2, 3, 4}), v({-1, -1})}, {}, "op `Reshape`: at most one dimension may be -1, found 2"},
      {"reshape symbolic", "Reshape", {f({"s", 4}), v({-1, 2})}, {}, "Float32[2*s, 2]"},
      {"reshape no quotient", "Reshape", {f({"s", 4}), v({-1, 3})}, {}, "Float32[#100, 3]"},
      {"reshape zero index", "Reshape", {f({"s", 4}), v({0, 0, 0})}, {}, "op `Reshape`: 0 at target index 2 has no corresponding input dimension"},
      {"reshape allowzero", "Reshape", {f({2, 3, 4}), v({0, 4})}, {{"allowzero", int_attr(1)}}, "op `Reshape`: input element count 24 does not match target element count 0"},
      {"reshape allowzero -1", "Reshape", {f({2, 3, 4}), v({0, -1})}, {{"allowzero", int_attr(1)}}, "op `Reshape`: allowzero=1 does not permit 0 and -1 in the same target shape"},
      {"reshape invalid", "Reshape", {f({2}), v({-2})}, {}, "op `Reshape`: target dimension -2 is invalid"},
      {"reshape no target", "Reshape", {f({2, 3}), f({2}, DType::Int64)}, {}, "-"},
  });
}

// Squeeze without axes removes known 1s, but any symbolic dim makes the result unknowable. Listed
// axes are checked in order, so a symbolic axis met first stops inference, while a known non-1
// axis met first is an error. -3 normalizes to 0 and counts as a repeat. Below opset 13 the axes
// come from an attribute, as at opset 11 here. Unsqueeze places axes in the output rank, which is
// input rank plus axes count, so 4 is out of range for rank 3. When the axes contents are unknown
// but their count of 2 is known, all four output dims are fresh.
TEST(Movement, SqueezeUnsqueeze) {
  run_cases({
      {"squeeze all", "Squeeze", {f({1, 3, 1})}, {}, "Float32[3]"},
      {"squeeze symbolic", "Squeeze", {f({1, "s"})}, {}, "-"},
      {"squeeze non-singleton", "Squeeze", {f({1, 3, 1}), v({1})}, {}, "op `Squeeze`: cannot squeeze axis 1 with non-singleton extent 3"},
      {"squeeze repeat", "Squeeze", {f({1, 3, 1}), v({0, -3})}, {}, "op `Squeeze`: axis 0 is specified more than once"},
      {"squeeze stops at symbol", "Squeeze", {f({"s", 3}), v({0, 1})}, {}, "-"},
      {"squeeze fails first", "Squeeze", {f({"s", 3}), v({1, 0})}, {}, "op `Squeeze`: cannot squeeze axis 1 with non-singleton extent 3"},
      {"squeeze empty axes", "Squeeze", {f({1, 3}), v({})}, {}, "Float32[1, 3]"},
      {"squeeze v1 attr", "Squeeze", {f({1, 3})}, {{"axes", ints({0})}}, "Float32[3]", 1, 11},
      {"squeeze data", "Squeeze", {v({"n"}), v({0})}, {}, "Int64[] {n}"},
      {"unsqueeze", "Unsqueeze", {f({3, 4}), v({0, 3})}, {}, "Float32[1, 3, 4, 1]"},
      {"unsqueeze -1", "Unsqueeze", {f({3, 4}), v({-1})}, {}, "Float32[3, 4, 1]"},
      {"unsqueeze range", "Unsqueeze", {f({3, 4}), v({4})}, {}, "op `Unsqueeze`: axis 4 is out of range for output rank 3"},
      {"unsqueeze unknown axes", "Unsqueeze", {f({3, 4}), f({2}, DType::Int64)}, {}, "Float32[#100, #101, #102, #103]"},
      {"unsqueeze rank-2 axes", "Unsqueeze", {f({3, 4}), f({2, 1}, DType::Int64)}, {}, "op `Unsqueeze`: input #1 has invalid rank 2 (input must be a 1-D tensor)"},
      {"unsqueeze scalar data", "Unsqueeze", {scalar("seq"), v({0})}, {}, "Int64[1] {seq}"},
      {"unsqueeze v1", "Unsqueeze", {f({3})}, {{"axes", ints({1})}}, "Float32[3, 1]", 1, 11},
  });
}

// Concat adds the axis extents, and s + t becomes a fresh symbol. On the other axes a constant
// beats a symbol, and of two symbols the smaller id, s, is kept. Folded data concatenates only
// when every input has data. Split into three outputs with no sizes gives 9 → 3 each, but an
// uneven 10 gives fresh dims. With num_outputs the chunk is rounded up: 10 → 4, 4, 2. Splitting 2
// into 4 uses chunk 1, and three chunks already need 3 > 2, which is the error case. Slice clamps
// starts and ends: 2..8 step 2 gives 3, and 9 down to 0 step -3 gives 9, 6, 3. Unknown starts and
// ends of length 2 make the first two axes fresh. Data slicing folds {5,6,7,8}[1:-1] to {6, 7},
// but not when an explicit axes input is given.
TEST(Movement, ConcatSplitSlice) {
  run_cases({
      {"concat 0", "Concat", {f({2, 3}), f({4, 3})}, {{"axis", int_attr(0)}}, "Float32[6, 3]"},
      {"concat differs", "Concat", {f({2, 3}), f({4, 3})}, {{"axis", int_attr(-1)}}, "op `Concat`: non-concat dimension 0 differs: 2 != 4"},
      {"concat symbolic axis", "Concat", {f({"s", 3}), f({"t", 3})}, {{"axis", int_attr(0)}}, "Float32[#100, 3]"},
      {"concat constant wins", "Concat", {f({2, "s"}), f({2, 5})}, {{"axis", int_attr(0)}}, "Float32[4, 5]"},
      {"concat smaller symbol", "Concat", {f({2, "t"}), f({2, "s"})}, {{"axis", int_attr(0)}}, "Float32[4, s]"},
      {"concat rank", "Concat", {f({2}), f({2, 2})}, {{"axis", int_attr(0)}}, "op `Concat`: input #1 has invalid rank 2 (all inputs must have rank 1)"},
      {"concat no axis", "Concat", {f({2})}, {}, "op `Concat`: attribute `axis` is missing or has the wrong type"},
      {"concat data", "Concat", {v({2}), v({3, "n"})}, {{"axis", int_attr(0)}}, "Int64[3] {2, 3, n}"},
      {"concat partial data", "Concat", {v({2}), f({2}, DType::Int64)}, {{"axis", int_attr(0)}}, "Int64[3]"},
      {"split uneven", "Split", {f({10})}, {}, "Float32[#100] | Float32[#101] | Float32[#102]", 3},
      {"split even", "Split", {f({9})}, {}, "Float32[3] | Float32[3] | Float32[3]", 3},
      {"split num_outputs", "Split", {f({10})}, {{"num_outputs", int_attr(3)}}, "Float32[4] | Float32[4] | Float32[2]", 3},
      {"split negative rest", "Split", {f({2})}, {{"num_outputs", int_attr(4)}},
       "op `Split`: cannot split axis extent 2 into 4 parts: the even chunk size 1 leaves a negative final remainder", 4},
      {"split sum", "Split", {f({6})}, {{"split", ints({2, 3})}}, "op `Split`: split sizes sum to 5, but axis extent is 6", 2},
      {"split both", "Split", {f({5})}, {{"split", ints({2, 3})}, {"num_outputs", int_attr(2)}},
       "op `Split`: split input and num_outputs cannot both be specified", 2},
      {"split input sizes", "Split", {f({"n", 6}), v({2, 4})}, {{"axis", int_attr(1)}}, "Float32[n, 2] | Float32[n, 4]", 2},
      {"split unresolved", "Split", {f({6}), f({2}, DType::Int64)}, {}, "Float32[#100] | Float32[#101]", 2},
      {"slice", "Slice", {f({10}), v({2}), v({8})}, {}, "Float32[6]"},
      {"slice step", "Slice", {f({10}), v({2}), v({8}), absent(), v({2})}, {}, "Float32[3]"},
      {"slice reverse", "Slice", {f({10}), v({-1}), v({-11}), absent(), v({-1})}, {}, "Float32[10]"},
      {"slice past end", "Slice", {f({10}), v({20}), v({30})}, {}, "Float32[0]"},
      {"slice step -3", "Slice", {f({10}), v({9}), v({0}), absent(), v({-3})}, {}, "Float32[3]"},
      {"slice symbolic", "Slice", {f({10, "s"}), v({0, 0}), v({5, 5})}, {}, "Float32[5, #100]"},
      {"slice step 0", "Slice", {f({10}), v({0}), v({5}), absent(), v({0})}, {}, "op `Slice`: step cannot be 0"},
      {"slice lengths", "Slice", {f({10, 2}), v({0, 0}), v({5})}, {}, "op `Slice`: starts and ends lengths differ: 2 != 1"},
      {"slice unknown operands", "Slice", {f({10, 4, 3}), f({2}, DType::Int64), f({2}, DType::Int64)}, {}, "Float32[#100, #101, 3]"},
      {"slice data", "Slice", {v({5, 6, 7, 8}), v({1}), v({-1})}, {}, "Int64[2] {6, 7}"},
      {"slice data axis -1", "Slice", {v({5, 6, 7, 8}), v({1}), v({-1}), v({-1})}, {}, "Int64[2]"},
      {"slice attrs below 10", "Slice", {f({10})}, {{"starts", ints({1})}, {"ends", ints({4})}}, "Float32[3]", 1, 9},
  });
}

// Gather output is data[:axis] + indices shape + data[axis+1:], so [5,7] with [3,4] gives [3,4,7]
// at axis 0 and [5,3,4] at axis -1. The axis range is [-rank, rank). Without an indices fact the
// result here is [7], as for a scalar index. Folding picks values from the data: index -1 gives 4
// as scalar data, and an out-of-range 3 keeps the fact but drops the data. GatherElements returns
// the indices shape. ScatterND needs updates rank 2 - 1 + 3 - 2 = 2 and skips that check when the
// index depth is symbolic. GatherND with [2,1] indices keeps [2] and then data[1:], giving
// [2,3,4], or [2] + data[2:] = [2,4] with batch_dims 1.
TEST(Movement, GatherScatter) {
  run_cases({
      {"gather 0", "Gather", {f({5, 7}), f({3, 4}, DType::Int64)}, {}, "Float32[3, 4, 7]"},
      {"gather -1", "Gather", {f({5, 7}), f({3, 4}, DType::Int64)}, {{"axis", int_attr(-1)}}, "Float32[5, 3, 4]"},
      {"gather range", "Gather", {f({5, 7}), f({3}, DType::Int64)}, {{"axis", int_attr(2)}}, "op `Gather`: axis 2 is out of range for rank 2"},
      {"gather range neg", "Gather", {f({5, 7}), f({3}, DType::Int64)}, {{"axis", int_attr(-3)}}, "op `Gather`: axis -3 is out of range for rank 2"},
      {"gather scalar data", "Gather", {f({}), f({}, DType::Int64)}, {}, "op `Gather`: input #0 has invalid rank 0 (Gather data must have rank ≥ 1)"},
      {"gather no indices fact", "Gather", {f({5, 7}), none()}, {}, "Float32[7]"},
      {"gather fold scalar", "Gather", {v({2, 3, 4}), scalar(-1)}, {}, "Int64[] {4}s"},
      {"gather fold vector", "Gather", {v({2, "n", 4}), v({0, 1})}, {}, "Int64[2] {2, n}"},
      {"gather fold out of range", "Gather", {v({2, 3, 4}), scalar(3)}, {}, "Int64[]"},
      {"gather elements", "GatherElements", {f({2, 3}), f({2, 5}, DType::Int64)}, {}, "Float32[2, 5]"},
      {"gather elements rank", "GatherElements", {f({2, 3}), f({2}, DType::Int64)}, {},
       "op `GatherElements`: input #1 has invalid rank 1 (indices rank must equal data rank 2)"},
      {"gather elements axis", "GatherElements", {f({2, 3}), f({2, 5}, DType::Int64)}, {{"axis", int_attr(2)}},
       "op `GatherElements`: axis 2 is outside [-2, 2)"},
      {"scatter updates rank", "ScatterElements", {f({2, 3}), f({2, 3}, DType::Int64), f({2})}, {},
       "op `ScatterElements`: input #2 has invalid rank 1 (input must have the same rank 2 as data)"},
      {"scatter op name", "Scatter", {f({2, 3}), f({2}, DType::Int64)}, {},
       "op `Scatter`: input #1 has invalid rank 1 (input must have the same rank 2 as data)"},
      {"scatternd rank", "ScatterND", {f({4, 5, 6}), f({2, 2}, DType::Int64), f({2})}, {},
       "op `ScatterND`: input #2 has invalid rank 1 (updates rank must be 2)"},
      {"scatternd depth", "ScatterND", {f({4, 5, 6}), f({2, 4}, DType::Int64)}, {}, "op `ScatterND`: indices last dimension 4 exceeds data rank 3"},
      {"scatternd symbolic", "ScatterND", {f({4, 5, 6}), f({2, "n"}, DType::Int64), f({2})}, {}, "Float32[4, 5, 6]"},
      {"gathernd", "GatherND", {f({2, 3, 4}), f({2, 1}, DType::Int64)}, {}, "Float32[2, 3, 4]"},
      {"gathernd batch", "GatherND", {f({2, 3, 4}), f({2, 1}, DType::Int64)}, {{"batch_dims", int_attr(1)}}, "Float32[2, 4]"},
      {"gathernd incompatible", "GatherND", {f({2, 3, 4}), f({2, 1}, DType::Int64)}, {{"batch_dims", int_attr(2)}},
       "op `GatherND`: batch_dims 2 and index depth 1 are incompatible with data rank 3 and indices rank 2"},
      {"gathernd symbolic depth", "GatherND", {f({2, 3, 4}), f({2, "n"}, DType::Int64)}, {}, "-"},
  });
}

// input_ids [batch, sequence] → Shape → Gather(1) → Unsqueeze(0) → Concat
// with constants → Reshape of the hidden states.
TEST(Movement, ShapeArithmeticReachesReshape) {
  // Shape yields the data {batch, sequence}, each Gather with a scalar index picks one of them,
  // and each Unsqueeze wraps it as a 1-element vector. Concat then builds {batch, sequence, 32,
  // 128}, which Reshape checks symbolically against batch*sequence*4096.
  GraphBuilder b;
  ValueId ids = b.input("input_ids", DType::Int64, {"batch", "sequence"});
  ValueId hidden = b.input("hidden", DType::Float32, {"batch", "sequence", 4096});
  ValueId shape = b.op1("Shape", {ids});
  ValueId batch = b.op1("Gather", {shape, b.i64_scalar("zero", 0)});
  ValueId seq = b.op1("Gather", {shape, b.i64_scalar("one", 1)}, {{"axis", int_attr(0)}});
  ValueId axes = b.i64("axes", {0});
  ValueId b1 = b.op1("Unsqueeze", {batch, axes});
  ValueId s1 = b.op1("Unsqueeze", {seq, axes});
  ValueId target = b.op1("Concat", {b1, s1, b.i64("heads", {32}), b.i64("head_dim", {128})}, {{"axis", int_attr(0)}});
  ValueId out = b.op1("Reshape", {hidden, target});
  // perm 0, 2, 1, 3 swaps axes 1 and 2 of the reshaped value.
  ValueId back = b.op1("Transpose", {out}, {{"perm", ints({0, 2, 1, 3})}});
  // The default-constructed registry supplies the built-in handlers, evaluated at default-domain
  // opset 17.
  auto r = infer_shapes(ShapeInferenceRegistry(), b.g, {{"", 17}}, false);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(b.shape(out), "[batch, sequence, 32, 128]");
  EXPECT_EQ(b.g.value(out).dtype, DType::Float32);
  EXPECT_EQ(b.shape(back), "[batch, 32, sequence, 128]");
  // The Concat result's own fact is only its length, 4; the dims it carries live in its data.
  EXPECT_EQ(b.shape(target), "[4]");
  EXPECT_EQ(b.shape(s1), "[1]");
}

}  // namespace
}  // namespace onnx_shape

namespace onnx_shape {
namespace {

using namespace onnx_shape::testing;

// Expand broadcasts the input against the target data from the right: [3,1] with {2,1,6} gives
// [2,3,6], and the symbols n and seq win over 1s. A negative target extent is an error, and a
// target without data yields no output. Opset 7 has no handler. Trilu needs rank ≥ 2 and a scalar
// k, which is why a [4] input and a 1-D k are rejected.
TEST(Movement, ExpandTrilu) {
  run_cases({
      {"expand", "Expand", {f({3, 1}), v({2, 1, 6})}, {}, "Float32[2, 3, 6]"},
      {"expand symbolic", "Expand", {f({"n", 1}), v({1, "seq"})}, {}, "Float32[n, seq]"},
      {"expand mismatch", "Expand", {f({3, 4}), v({3, 5})}, {}, "op `Expand`: incompatible broadcast dims 4 and 5 at axis 1"},
      {"expand negative", "Expand", {f({3}), v({-1})}, {}, "op `Expand`: target extent -1 is outside 0..=isize::MAX"},
      {"expand no target", "Expand", {f({3}), f({2}, DType::Int64)}, {}, "-"},
      {"expand at 7", "Expand", {f({3}), v({3})}, {}, "-", 1, 7},
      {"trilu", "Trilu", {f({"n", 4, 4}), f({}, DType::Int64)}, {}, "Float32[n, 4, 4]"},
      {"trilu vector", "Trilu", {f({4})}, {}, "op `Trilu`: input #0 has invalid rank 1 (input must be a matrix or a batch of matrices)"},
      {"trilu k", "Trilu", {f({4, 4}), f({1}, DType::Int64)}, {}, "op `Trilu`: input #1 has invalid rank 1 (k must be a scalar)"},
  });
}

}  // namespace
}  // namespace onnx_shape
