// Token embedders and lm-heads of the draft heads: f32 tables, views of the
// target's Float32, Float16 and BFloat16 initializers, their shape checks and
// the raw f32 weight files.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "inference-metadata/tests/temp_dir.h"
#include "sabrel-engine/speculative/weights.h"
#include "sabrel-engine/tests/decode_fixtures.h"

namespace sabrel::engine {
namespace {

using testing::error_text;
using testing::ok;

// An initializer over `bytes`, which the returned value keeps alive.
TargetInitializer initializer(std::string name, std::vector<int64_t> dims, int32_t type, std::vector<uint8_t> bytes) {
  // The shared pointer travels inside the initializer, so the data pointer taken from it stays
  // valid after this function returns.
  auto owned = std::make_shared<const std::vector<uint8_t>>(std::move(bytes));
  // The `true` flag is the one the "gone" case below clears, together with null bytes and no
  // owner.
  TargetInitializer init{std::move(name), std::move(dims), type, owned->data(), owned->size(), true, owned};
  return init;
}

// Four bytes per value in host byte order, which is the layout read_f32_weights and the Float32
// initializers read back.
std::vector<uint8_t> f32_bytes(const std::vector<float>& values) {
  std::vector<uint8_t> out(values.size() * 4);
  std::memcpy(out.data(), values.data(), out.size());
  return out;
}

// Low byte first: 0x3F80 becomes the bytes 0x80 and 0x3F.
std::vector<uint8_t> u16_bytes(const std::vector<uint16_t>& values) {
  std::vector<uint8_t> out;
  for (uint16_t v : values) {
    out.push_back(static_cast<uint8_t>(v & 0xFF));
    out.push_back(static_cast<uint8_t>(v >> 8));
  }
  return out;
}

// Table of vocab 4 by hidden 3; row 2 starts at element 2 * 3 = 6.
TEST(EmbeddingTable, RowsAndTheirChecks) {
  EmbeddingTable table = ok(EmbeddingTable::create(testing::iota(12), 4, 3));
  std::vector<float> row(3);
  ASSERT_TRUE(table.embed_token(2, row));
  EXPECT_EQ(row, (std::vector<float>{6, 7, 8}));
  // 11 values cannot fill the required 4 * 3 = 12.
  EXPECT_EQ(error_text(EmbeddingTable::create(testing::iota(11), 4, 3)), "embedder weight length 11 != vocab 4 * hidden 3");
  std::vector<float> wrong(2);
  // The token is checked before the buffer.
  EXPECT_EQ(error_text(table.embed_token(4, wrong)), "token 4 out of range for vocab 4");
  // Token 1 is in range, so this time the buffer length check is reached.
  EXPECT_EQ(error_text(table.embed_token(1, wrong)), "embed output length 2 != hidden 3");
}

// Each output is the sum over i of x[i] * W[i][j]. For example, out[0] = 1*1 + (-1)*4 = -3, and
// out[1] and out[2] also come to -3.
TEST(LmHeadWeights, ProjectsInIncreasingOrder) {
  // W [2 x 3] = [[1, 2, 3], [4, 5, 6]]; x = [1, -1].
  LmHeadWeights w = ok(LmHeadWeights::create({1, 2, 3, 4, 5, 6}, 2, 3));
  std::vector<float> out(3);
  ASSERT_TRUE(w.project(std::vector<float>{1, -1}, out));
  EXPECT_EQ(out, (std::vector<float>{-3, -3, -3}));
  EXPECT_EQ(error_text(LmHeadWeights::create({1, 2, 3}, 2, 3)), "lm-head weight length 3 != hidden 2 * vocab 3");
  std::vector<float> short_out(2);
  // Both lengths are wrong here, and the input length is the one reported, so input is checked
  // before output.
  EXPECT_EQ(error_text(w.project(std::vector<float>{1}, short_out)), "lm-head input length 1 != hidden 2");
  EXPECT_EQ(error_text(w.project(std::vector<float>{1, 1}, short_out)), "lm-head output length 2 != vocab 3");
}

// Element types are given by number: 1 reads as Float32, 10 as Float16, 16 as BFloat16 and 11 as
// Float64, as the messages below show.
TEST(InitializerMatrix, ElementTypesConvertExactly) {
  // Float16: 2^-24 (smallest subnormal), +infinity; BFloat16: 1.0 and a
  // signalling NaN that reads quiet.
  InitializerMatrix half = ok(InitializerMatrix::create(initializer("h", {1, 2}, 10, u16_bytes({0x0001, 0x7C00})), 1, 2));
  EXPECT_EQ(ok(half.get(0, 0)), std::ldexp(1.0f, -24));
  EXPECT_TRUE(std::isinf(ok(half.get(0, 1))));
  InitializerMatrix bf = ok(InitializerMatrix::create(initializer("b", {1, 2}, 16, u16_bytes({0x3F80, 0x7F81})), 1, 2));
  EXPECT_EQ(ok(bf.get(0, 0)), 1.0f);
  // BFloat16 widens into the high half of a float, giving 0x7F810000. The expected value has the
  // quiet bit 0x00400000 set, and the bits are compared because a NaN never equals itself.
  const float nan = ok(bf.get(0, 1));
  uint32_t bits;
  std::memcpy(&bits, &nan, 4);
  EXPECT_EQ(bits, 0x7FC10000u);
  // Rows index tokens: in the [2, 2] matrix, row 1 holds the third and fourth values.
  InitializerMatrix f = ok(InitializerMatrix::create(initializer("f", {2, 2}, 1, f32_bytes({1.5f, -2, 3, 4})), 2, 2));
  std::vector<float> row(2);
  ASSERT_TRUE(f.embed_token(1, row));
  EXPECT_EQ(row, (std::vector<float>{3, 4}));
  EXPECT_EQ(error_text(f.embed_token(2, row)), "token 2 out of range for target initializer vocabulary 2");

  // "big" fails because rows ~0 times 2 columns overflows 64 bits. "short" fails because 2 * 2
  // Float16 elements need 8 bytes, not 6.
  struct Case {
    TargetInitializer init;
    uint64_t rows, cols;
    std::string error;
  } cases[] = {
      {initializer("d", {1, 1}, 11, std::vector<uint8_t>(8)), 1, 1,
       "MTP target initializer dtype Float64 is not supported; Phase 1 supports Float32, Float16, and BFloat16 shared "
       "weights"},
      {TargetInitializer{"gone", {1, 1}, 1, nullptr, 0, false, nullptr}, 1, 1, "target initializer bytes are not available"},
      {initializer("big", {1, 1}, 1, std::vector<uint8_t>(4)), ~uint64_t(0), 2, "target initializer element count overflow"},
      {initializer("short", {2, 2}, 10, std::vector<uint8_t>(6)), 2, 2,
       "target initializer byte length 6 != expected 8 for [2, 2] Float16"},
  };
  // Each case's initializer is moved into create.
  for (Case& c : cases) EXPECT_EQ(error_text(InitializerMatrix::create(std::move(c.init), c.rows, c.cols)), c.error);
}

// Hidden is 2 and vocab is taken from the embedding's first dimension. An lm-head stored as
// [hidden, vocab] is used as is, while [vocab, hidden] is marked transposed.
TEST(TargetInitializers, ShapesDecideTheLmHeadOrientation) {
  // Embedding [3 x 2]; lm-head [2 x 3] (as stored) or [3 x 2] (transposed).
  const std::vector<float> embed = {1, 0, 0, 1, 1, 1};
  const std::vector<float> lm = {1, 2, 3, 4, 5, 6};
  auto plain = ok(target_initializers_from(initializer("e", {3, 2}, 1, f32_bytes(embed)),
                                           initializer("l", {2, 3}, 1, f32_bytes(lm)), 2));
  EXPECT_FALSE(plain.lm_head_transposed);
  EXPECT_EQ(plain.vocab_size, 3u);
  auto transposed = ok(target_initializers_from(initializer("e", {3, 2}, 1, f32_bytes(embed)),
                                                initializer("l", {3, 2}, 1, f32_bytes(lm)), 2));
  EXPECT_TRUE(transposed.lm_head_transposed);
  std::vector<float> out(3);
  // Transposed storage rows [1, 2], [3, 4] and [5, 6] dotted with [1, 1] give 3, 7 and 11.
  InitializerLmHead head(std::move(transposed.lm_head), 2, 3, true);
  ASSERT_TRUE(head.project(std::vector<float>{1, 1}, out));
  EXPECT_EQ(out, (std::vector<float>{3, 7, 11}));  // out[j] uses row j
  // As stored, each output sums a column: 1+4, 2+5 and 3+6.
  InitializerLmHead straight(std::move(plain.lm_head), 2, 3, false);
  ASSERT_TRUE(straight.project(std::vector<float>{1, 1}, out));
  EXPECT_EQ(out, (std::vector<float>{5, 7, 9}));
  // A square lm-head is taken as stored.
  auto square = ok(target_initializers_from(initializer("e", {2, 2}, 1, f32_bytes({1, 2, 3, 4})),
                                            initializer("l", {2, 2}, 1, f32_bytes({1, 2, 3, 4})), 2));
  // A [2, 2] shape fits both forms; the stored form is checked first, so it wins.
  EXPECT_FALSE(square.lm_head_transposed);

  // A rank-3 embedding is refused even though its element count matches.
  EXPECT_EQ(error_text(target_initializers_from(initializer("e", {3, 2, 1}, 1, f32_bytes(embed)),
                                                initializer("l", {2, 3}, 1, f32_bytes(lm)), 2)),
            "target embedding initializer 'e' shape [3, 2, 1] must be [vocab, 2]");
  // [2, 4] matches neither [hidden, vocab] nor [vocab, hidden].
  EXPECT_EQ(error_text(target_initializers_from(initializer("e", {3, 2}, 1, f32_bytes(embed)),
                                                initializer("l", {2, 4}, 1, f32_bytes(lm)), 2)),
            "target LM-head initializer 'l' shape [2, 4] must be [2, 3] or [3, 2]");
}

TEST(F32Weights, FilesOfWholeFloats) {
  sabrel::testing::TempDir dir;
  const float values[] = {1.0f, -0.5f};
  // Two floats written as raw host-order bytes, 8 bytes in all.
  const auto good = dir.write("w.f32", std::string_view(reinterpret_cast<const char*>(values), sizeof values));
  EXPECT_EQ(ok(read_f32_weights(good)), (std::vector<float>{1.0f, -0.5f}));
  // 10 bytes leaves 2 beyond the last whole float, so the file is refused.
  const auto odd = dir.write("odd.f32", std::string(10, '\0'));
  EXPECT_EQ(error_text(read_f32_weights(odd)),
            "f32 weight file '" + odd.string() + "' has byte length 10, which is not divisible by 4");
  // A file that cannot be read yields an error whose message names the full path.
  auto missing = read_f32_weights(dir / "missing.f32");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Failed to read f32 weights from '" + (dir / "missing.f32").string() + "'");
}

}  // namespace
}  // namespace sabrel::engine
