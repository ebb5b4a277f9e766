/*
 * Tests DimExpr, a polynomial whose terms map a Monomial (a sorted list of symbol ids) to an int64
 * coefficient. It also tests ShapeData::from_tensor, which decodes raw tensor bytes into shape
 * data. The tests check the canonical form after arithmetic, exact division, how overflow and
 * undetermined operands propagate, the classification helpers, and the tensor decoding rules. The
 * shared fixtures x, y and U and the short helpers c, add, mul and sub keep each expectation to
 * one line.
 */
#include "onnx-runtime-shape-inference/dim_expr.h"

#include <gtest/gtest.h>

#include "onnx-runtime-shape-inference/shape_data.h"

namespace onnx_shape {
namespace {

// x is symbol 1 and y is symbol 3. A monomial lists its symbol ids, so the product x*y is keyed
// {1, 3}.
const DimExpr x = DimExpr::symbol(1);
const DimExpr y = DimExpr::symbol(3);
DimExpr c(int64_t v) { return DimExpr::constant(v); }
DimExpr add(const DimExpr& a, const DimExpr& b) { return DimExpr::add(a, b); }
DimExpr mul(const DimExpr& a, const DimExpr& b) { return DimExpr::mul(a, b); }
DimExpr sub(const DimExpr& a, const DimExpr& b) { return DimExpr::sub(a, b); }
// U is the undetermined expression. The OverflowAndUndetermined test shows that any arithmetic it
// takes part in stays undetermined.
const DimExpr U = DimExpr::make_undetermined();

TEST(DimExpr, CanonicalArithmetic) {
  // A term whose coefficient cancels to zero is erased, so x - x has an empty term map and reads
  // as the constant 0.
  EXPECT_TRUE(sub(x, x).terms.empty());
  EXPECT_EQ(sub(x, x).as_constant(), 0);
  // Constants live under the empty monomial. 5 + -5 erases that entry, and the resulting empty map
  // compares equal to c(0).
  EXPECT_TRUE(add(c(5), c(-5)).terms.empty());
  EXPECT_EQ(add(c(5), c(-5)), c(0));
  // Factors inside a monomial are kept sorted, so y*x and x*y give the same single key {1, 3}.
  auto xy = mul(y, x);
  ASSERT_EQ(xy.terms.size(), 1u);
  EXPECT_EQ(xy.terms.begin()->first, (Monomial{1, 3}));
  EXPECT_EQ(xy, mul(x, y));
  // (x+1)(x-1) expands to x² - 1. The +x and -x terms cancel, which leaves -1 under {} and 1 under
  // {1, 1}, i.e. x².
  auto sq = mul(add(x, c(1)), sub(x, c(1)));
  EXPECT_EQ(sq.terms, (std::map<Monomial, int64_t>{{{}, -1}, {{1, 1}, 1}}));
  // (x+1)² = x² + 2x + 1. The two cross terms merge into the coefficient 2 on {1}.
  auto sq2 = mul(add(x, c(1)), add(x, c(1)));
  EXPECT_EQ(sq2.terms, (std::map<Monomial, int64_t>{{{}, 1}, {{1}, 2}, {{1, 1}, 1}}));
  // The empty product is 1. Constant factors fold together, so 2 * x * 3 becomes 6x.
  EXPECT_EQ(DimExpr::product({}), c(1));
  EXPECT_EQ(DimExpr::product({c(2), x, c(3)}), mul(c(6), x));
}

TEST(DimExpr, ExactDivision) {
  // Each case divides a by b; a want of nullopt means the division is refused.
  struct Case {
    const char* what;
    DimExpr a, b;
    std::optional<DimExpr> want;
  };
  // Division succeeds only when every term divides evenly. 6xy / 3x gives 2y, but 6x / 4 fails
  // because 6 is not a multiple of 4. (4x+8) / 4 divides each term separately and gives x + 2. A
  // sum divided by a sum, a symbol that does not cancel, division by zero, INT64_MIN / -1 and any
  // undetermined operand all give nullopt. The one exception is 0 / 0, which yields 0.
  const std::vector<Case> cases = {
      {"6xy / 3x", mul(c(6), mul(x, y)), mul(c(3), x), mul(c(2), y)},
      {"6x / 4", mul(c(6), x), c(4), std::nullopt},
      {"x / y", x, y, std::nullopt},
      {"xx / x", mul(x, x), x, x},
      {"(x+y) / x", add(x, y), x, std::nullopt},
      {"(x+2) / (x+1)", add(x, c(2)), add(x, c(1)), std::nullopt},
      {"x / 0", x, c(0), std::nullopt},
      {"0 / 0", c(0), c(0), c(0)},
      {"min / -1", c(INT64_MIN), c(-1), std::nullopt},
      {"(4x+8) / 4", add(mul(c(4), x), c(8)), c(4), add(x, c(2))},
      {"U / 2", U, c(2), std::nullopt},
      {"4 / U", c(4), U, std::nullopt},
  };
  // The streamed label names the failing case in the test output.
  for (const auto& k : cases) EXPECT_EQ(DimExpr::div_exact(k.a, k.b), k.want) << k.what;
}

TEST(DimExpr, OverflowAndUndetermined) {
  // Constant arithmetic that leaves the int64 range yields an undetermined result instead of a
  // wrapped value: INT64_MAX + 1, INT64_MAX * 2 and INT64_MIN - 1 all do.
  EXPECT_TRUE(add(c(INT64_MAX), c(1)).undetermined);
  EXPECT_TRUE(mul(c(INT64_MAX), c(2)).undetermined);
  EXPECT_TRUE(sub(c(INT64_MIN), c(1)).undetermined);
  // Multiplying by zero does not absorb U; 0 * U is still undetermined, and so is any product
  // containing U.
  EXPECT_TRUE(mul(c(0), U).undetermined);
  EXPECT_TRUE(add(U, c(1)).undetermined);
  EXPECT_TRUE(DimExpr::product({c(2), U}).undetermined);
  EXPECT_FALSE(U.as_constant());
  // Undetermined values compare equal to one another but not to the constant 0.
  EXPECT_EQ(U, DimExpr::make_undetermined());
  EXPECT_NE(U, c(0));
  // The canonical form makes the hash independent of operand order, so x + y and y + x hash alike.
  EXPECT_EQ(DimExprHash()(add(x, y)), DimExprHash()(add(y, x)));
}

TEST(DimExpr, Classifications) {
  // as_symbol gives an id only for a single symbol with coefficient 1. 2x, x² and constants give
  // none.
  EXPECT_EQ(x.as_symbol(), 1u);
  EXPECT_FALSE(mul(c(2), x).as_symbol());
  EXPECT_FALSE(mul(x, x).as_symbol());
  EXPECT_FALSE(c(1).as_symbol());
  EXPECT_FALSE(add(x, c(1)).is_constant());
  EXPECT_TRUE(c(1).is_one());
  // from_dim turns a known dim into a constant and a symbolic dim into the symbol with the same
  // id.
  EXPECT_EQ(DimExpr::from_dim(onnx_ir::Dim::known(0)), c(0));
  EXPECT_EQ(DimExpr::from_dim(onnx_ir::Dim::sym(7)), DimExpr::symbol(7));
}

// bytes copies a vector's memory into a string to stand in for a raw tensor payload in host byte
// order.
template <class T>
std::string bytes(std::vector<T> v) {
  return std::string(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(T));
}

TEST(ShapeData, FromTensor) {
  using onnx_ir::DType;
  auto ints = [](std::initializer_list<int64_t> v) {
    std::vector<DimExpr> out;
    for (int64_t e : v) out.push_back(DimExpr::constant(e));
    return out;
  };
  struct Case {
    const char* what;
    DType t;
    std::vector<uint64_t> dims;
    std::string raw;
    std::optional<ShapeData> want;
  };
  // Floating contents are held as doubles in floats. f32 leaves shape at its default for a scalar,
  // while f64 sets shape {4}.
  ShapeData f32;
  f32.dtype = DType::Float32;
  f32.floats = std::vector<double>{2.5};
  ShapeData f64;
  f64.dtype = DType::Float64;
  f64.shape = {4};
  f64.floats = std::vector<double>{1, 2, 3, 4};
  // Integer payloads are widened by dtype: the byte 0xFF is 255 as uint8 but -1 as int8, and an
  // all-ones uint64 reads back as int64 -1. A long buffer is accepted and only the needed leading
  // elements are read, so the int32 scalar takes -7. Rank above 1, more than 1024 elements, a
  // too-short buffer, strings and float16 all give nullopt. An empty vector with empty bytes is
  // accepted.
  const std::vector<Case> cases = {
      {"int64 vector", DType::Int64, {3}, bytes<int64_t>({1, -1, 5}), ShapeData::vector(DType::Int64, ints({1, -1, 5}))},
      {"uint8 255", DType::Uint8, {}, bytes<uint8_t>({255}), ShapeData::scalar(DType::Uint8, DimExpr::constant(255))},
      {"int8 -1", DType::Int8, {}, bytes<uint8_t>({0xFF}), ShapeData::scalar(DType::Int8, DimExpr::constant(-1))},
      {"uint64 all ones", DType::Uint64, {}, bytes<uint64_t>({~0ull}), ShapeData::scalar(DType::Uint64, DimExpr::constant(-1))},
      {"bool", DType::Bool, {2}, bytes<uint8_t>({1, 0}), ShapeData::vector(DType::Bool, ints({1, 0}))},
      {"uint16", DType::Uint16, {1}, bytes<uint16_t>({65535}), ShapeData::vector(DType::Uint16, ints({65535}))},
      {"int32 scalar, long buffer", DType::Int32, {}, bytes<int32_t>({-7, 9}), ShapeData::scalar(DType::Int32, DimExpr::constant(-7))},
      {"float32 scalar", DType::Float32, {}, bytes<float>({2.5f}), f32},
      {"float64 vector", DType::Float64, {4}, bytes<double>({1, 2, 3, 4}), f64},
      {"rank 2", DType::Int64, {2, 2}, bytes<int64_t>({1, 2, 3, 4}), std::nullopt},
      {"1025 elements", DType::Int64, {1025}, std::string(1025 * 8, '\0'), std::nullopt},
      {"short buffer", DType::Int64, {3}, bytes<int64_t>({1, 2}), std::nullopt},
      {"empty vector", DType::Int64, {0}, "", ShapeData::vector(DType::Int64, {})},
      {"string", DType::String, {}, "x", std::nullopt},
      {"float16", DType::Float16, {1}, "ab", std::nullopt},
  };
  for (const auto& k : cases) EXPECT_EQ(ShapeData::from_tensor(k.t, k.dims, k.raw), k.want) << k.what;
  // 1024 elements is still accepted, one fewer than the rejected 1025-element case above.
  auto big = ShapeData::from_tensor(DType::Int64, {1024}, std::string(1024 * 8, '\0'));
  ASSERT_TRUE(big);
  EXPECT_EQ(big->values.size(), 1024u);
}

}  // namespace
}  // namespace onnx_shape
