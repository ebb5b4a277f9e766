/*
 * Table-driven tests for the default-domain data operators: Shape, Size, Constant,
 * ConstantOfShape, Cast, quantization, Tile and Range. Rows follow the same form as the other
 * handler tables, where a trailing "{...}" in the expected text lists the constant data carried
 * with a fact and a final "s" marks scalar data. FloatRange goes through infer_shapes over a built
 * graph instead, because floating contents come from initializers.
 */
#include "onnx-runtime-shape-inference/tests/handler_cases.h"

namespace onnx_shape {
namespace {

using namespace onnx_shape::testing;

// Builds a tensor attribute from raw bytes; the dims must agree with the byte length for
// ShapeData::from_tensor to accept it.
Attribute tensor_attr(DType t, std::vector<uint64_t> dims, std::string raw) {
  onnx_ir::TensorData td;
  td.dtype = t;
  td.dims = std::move(dims);
  td.raw_data = std::move(raw);
  return Attribute::make<AK::Tensor>(std::move(td));
}
// Reinterprets the int64 values as raw bytes in host order, which matches the little-endian
// reading in ShapeData.
std::string i64_bytes(std::vector<int64_t> v) { return std::string(reinterpret_cast<const char*>(v.data()), v.size() * 8); }

// The Shape start and end values are clamped: -100 becomes 0 and -1 becomes 2, giving {n, 4},
// while start 2 with end 1 gives an empty vector. Size multiplies the extents to 4*n, and 2^32 *
// 2^32 overflows. A Constant whose value is not a tensor falls through to value_int.
TEST(DataOps, ShapeSizeConstant) {
  run_cases({
      {"shape", "Shape", {f({"n", 4, "s"})}, {}, "Int64[3] {n, 4, s}"},
      {"shape -100..-1", "Shape", {f({"n", 4, "s"})}, {{"start", int_attr(-100)}, {"end", int_attr(-1)}}, "Int64[2] {n, 4}"},
      {"shape 2..1", "Shape", {f({"n", 4, "s"})}, {{"start", int_attr(2)}, {"end", int_attr(1)}}, "Int64[0] {}"},
      {"shape without fact", "Shape", {none()}, {}, "-"},
      {"size scalar", "Size", {f({})}, {}, "Int64[] {1}s"},
      {"size symbolic", "Size", {f({"n", 4})}, {}, "Int64[] {4*n}s"},
      {"size overflow", "Size", {f({4294967296, 4294967296})}, {}, "op `Size`: input element count exceeds isize::MAX"},
      {"constant tensor", "Constant", {}, {{"value", tensor_attr(DType::Int64, {2}, i64_bytes({5, -1}))}}, "Int64[2] {5, -1}"},
      {"constant value_int", "Constant", {}, {{"value_int", int_attr(7)}}, "Int64[] {7}s"},
      {"constant value_ints", "Constant", {}, {{"value_ints", ints({1, 2, 3})}}, "Int64[3] {1, 2, 3}"},
      {"value_float as an int", "Constant", {}, {{"value_float", int_attr(1)}}, "Float32[]"},
      {"non-tensor value falls through", "Constant", {}, {{"value", int_attr(3)}, {"value_int", int_attr(4)}}, "Int64[] {4}s"},
  });
}

// ConstantOfShape carries data only while the element count stays within the 1024-element limit,
// so 2 * 3 = 6 sevens are listed but [2000] has none. Cast keeps integer data for the Int32 target
// and drops it for Float32. A `to` of 4294967297 is rejected rather than truncated to 32 bits.
TEST(DataOps, ConstantOfShapeCastIdentity) {
  Attribute seven = tensor_attr(DType::Int64, {1}, i64_bytes({7}));
  // One Float32 element given as raw bytes, used to check that the fill's type sets the output
  // type and that no data is carried.
  Attribute fone = tensor_attr(DType::Float32, {1}, std::string("\0\0\x80\x3f", 4));
  run_cases({
      {"fill 7", "ConstantOfShape", {v({2, 3})}, {{"value", seven}}, "Int64[2, 3] {7, 7, 7, 7, 7, 7}"},
      {"large fill has no data", "ConstantOfShape", {v({2000})}, {{"value", seven}}, "Int64[2000]"},
      {"float fill", "ConstantOfShape", {v({2})}, {{"value", fone}}, "Float32[2]"},
      {"default type", "ConstantOfShape", {v({"n"})}, {}, "Float32[n]"},
      {"negative extent", "ConstantOfShape", {v({-1})}, {}, "op `ConstantOfShape`: shape extent -1 is outside 0..=isize::MAX"},
      {"no data", "ConstantOfShape", {f({2}, DType::Int64)}, {}, "-"},
      {"rank 2 shape", "ConstantOfShape", {f({2, 2}, DType::Int64)}, {},
       "op `ConstantOfShape`: input #0 has invalid rank 2 (shape input must be a 1-D tensor)"},
      {"cast keeps data", "Cast", {v({"n", 3})}, {{"to", int_attr(6)}}, "Int32[2] {n, 3}"},
      {"cast to float drops data", "Cast", {v({"n", 3})}, {{"to", int_attr(1)}}, "Float32[2]"},
      {"cast to 0", "Cast", {v({1})}, {{"to", int_attr(0)}}, "op `Cast`: unknown target dtype 0"},
      {"cast to huge", "Cast", {v({1})}, {{"to", int_attr(4294967297)}}, "op `Cast`: unknown target dtype 4294967297"},
      {"cast without to", "Cast", {v({1})}, {}, "op `Cast`: attribute `to` is missing or has the wrong type"},
      {"castlike", "CastLike", {f({"n"}), f({}, DType::Float16)}, {}, "Float16[n]"},
      {"identity", "Identity", {v({"s", 2})}, {}, "Int64[2] {s, 2}"},
      {"cumsum", "CumSum", {f({"n", 2}), f({})}, {}, "Float32[n, 2]"},
  });
}

// The zero point's type sets the output type, and an explicit output_dtype must agree with it.
// Blocked scales need ceil(extent / block_size) entries, so 64 / 32 = 2 and 65 gives 3. At opset
// 19 block_size is not used, so the rank-2 scale is rejected; in that row, 1 is the output count
// and 19 the opset version.
TEST(DataOps, Quantization) {
  run_cases({
      {"default uint8", "QuantizeLinear", {f({2, 4}), f({})}, {}, "Uint8[2, 4]"},
      {"zero point type", "QuantizeLinear", {f({2, 4}), f({}), f({}, DType::Int8)}, {}, "Int8[2, 4]"},
      {"zero point unknown", "QuantizeLinear", {f({2, 4}), f({}), none()}, {}, "-"},
      {"output_dtype mismatch", "QuantizeLinear", {f({2, 4}), f({}), f({}, DType::Uint8)}, {{"output_dtype", int_attr(3)}},
       "op `QuantizeLinear`: output_dtype does not match y_zero_point dtype"},
      {"bad output_dtype", "QuantizeLinear", {f({2}), f({})}, {{"output_dtype", int_attr(40)}}, "op `QuantizeLinear`: unknown output_dtype 40"},
      {"blocked ok", "DequantizeLinear", {f({4, 64}, DType::Int8), f({4, 2})}, {{"block_size", int_attr(32)}}, "Float32[4, 64]"},
      {"blocked mismatch", "DequantizeLinear", {f({4, 64}, DType::Int8), f({4, 3})}, {{"block_size", int_attr(32)}},
       "op `DequantizeLinear`: blocked scale dimension 1 is 3, expected 2"},
      {"blocked ceil", "DequantizeLinear", {f({4, 65}, DType::Int8), f({4, 3})}, {{"block_size", int_attr(32)}}, "Float32[4, 65]"},
      {"block_size ignored at 19", "DequantizeLinear", {f({4, 64}, DType::Int8), f({4, 2})}, {{"block_size", int_attr(32)}},
       "op `DequantizeLinear`: scale rank 2 must be 0, 1, or the input rank 2", 1, 19},
      {"per-axis mismatch", "DequantizeLinear", {f({2, 4}, DType::Int8), f({3})}, {},
       "op `DequantizeLinear`: per-axis scale length 3 does not match input axis 1 extent 4"},
      {"scalar input", "QuantizeLinear", {f({}), f({3})}, {}, "op `QuantizeLinear`: non-scalar scale cannot quantize a scalar input"},
      {"dynamic", "DynamicQuantizeLinear", {f({"n", 8})}, {}, "Uint8[n, 8] | Float32[] | Uint8[]", 3},
  });
}

// Tile multiplies each extent by its repeat, 3 * 2 = 6 and n * 2 = 2*n, and gives a fresh symbol
// for a negative repeat or for repeats with no data. 2^62 * 4 overflows. Range counts ceil((limit
// - start) / delta): 10 / 3 gives 4 either way round, and a delta pointing away from the limit
// gives 0. A zero delta or a symbolic bound gives a fresh symbol.
TEST(DataOps, TileAndRange) {
  run_cases({
      {"tile", "Tile", {f({3, "n"}), v({2, 0})}, {}, "Float32[6, 0]"},
      {"tile symbolic", "Tile", {f({3, "n"}), v({1, 2})}, {}, "Float32[3, 2*n]"},
      {"tile negative repeat", "Tile", {f({3, "n"}), v({2, -1})}, {}, "Float32[6, #100]"},
      {"tile length", "Tile", {f({3, "n"}), v({1, 1, 1})}, {}, "op `Tile`: repeats has 3 values but input rank is 2"},
      {"tile no repeats", "Tile", {f({3, "n"}), f({2}, DType::Int64)}, {}, "Float32[#100, #101]"},
      {"tile overflow", "Tile", {f({4611686018427387904}), v({4})}, {}, "op `Tile`: output extent 4611686018427387904 * 4 exceeds isize::MAX"},
      {"range up", "Range", {scalar(0), scalar(10), scalar(3)}, {}, "Int64[4]"},
      {"range down", "Range", {scalar(10), scalar(0), scalar(-3)}, {}, "Int64[4]"},
      {"range empty", "Range", {scalar(0), scalar(10), scalar(-1)}, {}, "Int64[0]"},
      {"range delta 0", "Range", {scalar(0), scalar(10), scalar(0)}, {}, "Int64[#100]"},
      {"range symbolic", "Range", {scalar(0), scalar("n"), scalar(1)}, {}, "Int64[#100]"},
  });
}

// A Float64 Range of 0 to 1 by 0.3 gives ceil(1 / 0.3) = 4, while an infinite Float32 delta leaves
// the single extent unknown.
TEST(DataOps, FloatRange) {
  // Float contents come from initializers; build them through the driver.
  GraphBuilder b;
  ValueId s = b.constant<double>("s", DType::Float64, {}, {0.0});
  ValueId l = b.constant<double>("l", DType::Float64, {}, {1.0});
  ValueId d = b.constant<double>("d", DType::Float64, {}, {0.3});
  ValueId out = b.op1("Range", {s, l, d});
  ValueId fs = b.constant<float>("fs", DType::Float32, {}, {0.0f});
  ValueId fl = b.constant<float>("fl", DType::Float32, {}, {1.0f});
  ValueId fd = b.constant<float>("fd", DType::Float32, {}, {std::numeric_limits<float>::infinity()});
  ValueId fout = b.op1("Range", {fs, fl, fd});
  // infer_shapes is run at default-domain opset 17, not strict; the assertion only requires a
  // report rather than an error.
  ASSERT_TRUE(infer_shapes(ShapeInferenceRegistry(), b.g, {{"", 17}}, false));
  EXPECT_EQ(b.shape(out), "[4]");
  EXPECT_EQ(b.g.value(fout).shape.size(), 1u);
  // The rank is still inferred as 1 even though the extent itself cannot be computed.
  EXPECT_FALSE(b.g.value(fout).shape[0].is_known());
}

}  // namespace
}  // namespace onnx_shape
