/*
 * Tests the host tensor-row helpers: filling and prefix-writing Int64 tensors, taking the argmax
 * of the last logits row in three float formats, zeroing one batch row of a rank-3 cache tensor
 * and packing chosen rows to the front. Each test builds small tensors from vectors, calls one
 * helper, then reads the data back or compares the exact error text, so the messages are part of
 * what is checked. FakeOrt swaps or removes single runtime API entries, showing which paths need
 * the element address or the memory-location query. Device-memory tensors are refused by every
 * host helper, and the device write variants validate their arguments before any device work.
 */
#include "sabrel-ort/decode/tensor_rows.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "lib/base/display.h"
#include "lib/base/half.h"
#include "sabrel-ort/binding/api.h"
#include "sabrel-ort/tests/fake_ort.h"
#include "sabrel-ort/tests/test_util.h"

namespace sabrel::ort {
namespace {

using testing::error_text;
using testing::FakeOrt;
using testing::ok;

// Special values for the argmax cases, which pin down how NaN, infinities and signed zeros rank.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Unwraps through ok, so every case below starts from a tensor that was built successfully.
OrtTensor i64_tensor(std::vector<int64_t> v, Shape shape) { return ok(OrtTensor::from_i64_vec(std::move(v), shape)); }

TEST(TensorRows, FillI64Range) {
  auto t = i64_tensor({0, 0, 0, 0}, {2, 2});
  // Arguments are (tensor, start, count, value): positions 1 and 2 of the flattened 2x2 data
  // become 7, giving {0, 7, 7, 0}.
  EXPECT_TRUE(fill_i64_range(t, 1, 2, 7));
  EXPECT_EQ(ok(t.to_i64_vec()), (std::vector<int64_t>{0, 7, 7, 0}));
  // Start 2 plus count 3 gives end 5, past the 4 elements; the message reports that computed end.
  EXPECT_EQ(error_text(fill_i64_range(t, 2, 3, 1)), "Invalid argument: fill_i64_range end 5 exceeds tensor capacity 4");
  // UINT64_MAX + 2 wraps around, so the overflow is reported instead of a capacity comparison on a
  // wrapped sum.
  EXPECT_EQ(error_text(fill_i64_range(t, UINT64_MAX, 2, 1)), "Invalid argument: fill_i64_range range overflows usize");
  auto f = ok(OrtTensor::from_f32_vec({0}, Shape{1}));
  EXPECT_EQ(error_text(fill_i64_range(f, 0, 1, 1)), "Invalid argument: fill_i64_range requires an Int64 tensor, got Float32");
  // Length 0 needs no element address at all.
  FakeOrt fake;
  // With the data-pointer entry removed, an empty fill at start 4 still succeeds, which also shows
  // that an end equal to the capacity is accepted.
  fake.remove<entry::GetTensorMutableData>();
  EXPECT_TRUE(fill_i64_range(t, 4, 0, 1));
  // Any nonzero count needs the element address, so the removed entry surfaces as its own error.
  EXPECT_EQ(error_text(fill_i64_range(t, 0, 1, 1)), "ORT API function unavailable: GetTensorMutableData");
}

TEST(TensorRows, WriteI64Prefix) {
  auto t = i64_tensor({9, 9, 9}, {1, 3});
  const std::vector<int64_t> three = {1, 2, 3}, four = {1, 2, 3, 4};
  // A two-element span overwrites only the first two cells; the third keeps its 9.
  EXPECT_TRUE(write_i64_prefix(t, std::span(three).first(2)));
  EXPECT_EQ(ok(t.to_i64_vec()), (std::vector<int64_t>{1, 2, 9}));
  EXPECT_TRUE(write_i64_prefix(t, three));
  EXPECT_EQ(ok(t.to_i64_vec()), three);
  // Four values against a capacity of 3 are refused; the length, not an end offset, is reported.
  EXPECT_EQ(error_text(write_i64_prefix(t, four)), "Invalid argument: write_i64_prefix length 4 exceeds tensor capacity 3");
  // An empty span is a successful no-op.
  EXPECT_TRUE(write_i64_prefix(t, {}));
  auto b = ok(OrtTensor::allocate_cpu(Shape{3}, ElementType::Int32));
  // A runtime-allocated Int32 tensor fails the dtype check and names its actual element type.
  EXPECT_EQ(error_text(write_i64_prefix(b, three)), "Invalid argument: write_i64_prefix requires an Int64 tensor, got Int32");
}

TEST(TensorRows, ArgmaxLastRowF32) {
  // last_row holds four logits placed after two decoy rows; want is the index the argmax must
  // return.
  struct Case {
    std::vector<float> last_row;
    uint32_t want;
  };
  // Ties pick the lowest index ({1, 7, 7, 3} gives 1), NaN is passed over ({NaN, 2, NaN, 2} gives
  // 1), an all-NaN or all -inf row gives 0, -inf beats NaN (index 1), -0 and +0 compare equal so
  // index 0 wins, and +inf is the maximum.
  const Case cases[] = {
      {{1, 7, 7, 3}, 1},
      {{kNaN, 2, kNaN, 2}, 1},
      {{kNaN, kNaN, kNaN, kNaN}, 0},
      {{-kInf, -kInf, -kInf, -kInf}, 0},
      {{kNaN, -kInf, kNaN, -kInf}, 1},
      {{-0.0f, 0.0f, -1, -2}, 0},
      {{-5, -4, -3, kInf}, 3},
  };
  for (const Case& c : cases) {
    std::vector<float> data(8, 100.0f);  // the first row is larger everywhere and must be ignored
    // Appending the case after two rows of 100 makes a [1, 3, 4] tensor whose final row is the
    // case.
    data.insert(data.end(), c.last_row.begin(), c.last_row.end());
    // The trailing dim 4 is the row size, so only elements 8 to 11 are scanned.
    EXPECT_EQ(argmax_last_row(ok(OrtTensor::from_f32_vec(data, Shape{1, 3, 4}))), c.want);
  }
  // A zero trailing dim leaves no row to scan.
  EXPECT_EQ(error_text(argmax_last_row(ok(OrtTensor::from_f32_vec({}, Shape{1, 0})))),
            "Invalid argument: argmax_last_row requires a positive trailing dim, got shape [1, 0]");
  // A rank-0 shape has no trailing dim at all and is refused the same way, although it holds one
  // value.
  EXPECT_EQ(error_text(argmax_last_row(ok(OrtTensor::from_f32_vec({1}, Shape{})))),
            "Invalid argument: argmax_last_row requires a positive trailing dim, got shape []");
  // Shape [0, 5] has a positive trailing dim but no elements, so the row-size check against the
  // length fails.
  EXPECT_EQ(error_text(argmax_last_row(ok(OrtTensor::from_f32_vec({}, Shape{0, 5})))),
            "Invalid argument: argmax_last_row row size 5 exceeds tensor length 0");
  // Integer tensors are not accepted as logits.
  EXPECT_EQ(error_text(argmax_last_row(ok(OrtTensor::allocate_cpu(Shape{2, 4}, ElementType::Int32)))),
            "Invalid argument: argmax_last_row does not support Int32 logits");
}

// A runtime value of Float32 elements, owned by a handle.
OrtValueHandle f32_value(const std::vector<float>& data, const Shape& shape) {
  // Builds the value through the ORT C API directly, bypassing OrtTensor; a null OrtStatus means
  // each call succeeded.
  const OrtApi* api = OrtGetApiBase()->GetApi(kOrtApiVersion);
  OrtAllocator* allocator = nullptr;
  EXPECT_EQ(api->GetAllocatorWithDefaultOptions(&allocator), nullptr);
  OrtValue* v = nullptr;
  EXPECT_EQ(api->CreateTensorAsOrtValue(allocator, shape.data(), shape.size(), ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &v),
            nullptr);
  void* p = nullptr;
  EXPECT_EQ(api->GetTensorMutableData(v, &p), nullptr);
  // Copies data.size() floats, so the caller must pass exactly as many values as the shape holds.
  std::copy(data.begin(), data.end(), static_cast<float*>(p));
  return OrtValueHandle(v);
}

// Without reading the shape: the declared vocabulary, and either every row of
// the step or only the last.
TEST(TensorRows, ArgmaxLastRowOfAValueOfDeclaredWidth) {
  // Two rows of 4: a decoy row of 9s, then {1, 5, 2, 5}, whose argmax is 1 because the tie with 3
  // goes to the lower index.
  const std::vector<float> two_rows = {9, 9, 9, 9, 1, 5, 2, 5};
  // The overload takes element type, row count and vocabulary; 8 values equal 2 x 4, so the last
  // row is scanned.
  EXPECT_EQ(argmax_last_row(f32_value(two_rows, {1, 2, 4}), ElementType::Float32, 2, 4), 1u);
  // Four values equal one vocabulary, so the value is taken as the last row alone even though 3
  // rows were declared; the maximum 7 is at index 2.
  EXPECT_EQ(argmax_last_row(f32_value({1, 5, 7, 5}, {1, 1, 4}), ElementType::Float32, 3, 4), 2u);
  // 8 values match neither 3 x 4 = 12 nor the single row of 4.
  EXPECT_EQ(error_text(argmax_last_row(f32_value(two_rows, {1, 2, 4}), ElementType::Float32, 3, 4)),
            "Invalid argument: argmax_last_row expected 3 rows of 4 logits or the last one, got 8 values");
  // The declared 1 x 5 expects 5 values; the shape [1, 8] is not consulted.
  EXPECT_EQ(error_text(argmax_last_row(f32_value(two_rows, {1, 8}), ElementType::Float32, 1, 5)),
            "Invalid argument: argmax_last_row expected 1 rows of 5 logits or the last one, got 8 values");
  // The element type comes from the argument, so Int32 is refused although the value holds floats.
  EXPECT_EQ(error_text(argmax_last_row(f32_value(two_rows, {1, 8}), ElementType::Int32, 1, 8)),
            "Invalid argument: argmax_last_row does not support Int32 logits");
}

TEST(TensorRows, ArgmaxLastRowHalfAcrossChunks) {
  // 10000 entries span three 4096-entry chunks; the maximum appears at 5000 and 9000.
  for (ElementType t : {ElementType::Float16, ElementType::BFloat16, ElementType::Float32}) {
    std::vector<float> row(10000);
    // The pattern tops out at 96 / 8 = 12, so the two 30s below are the only maxima.
    for (size_t i = 0; i < row.size(); ++i) row[i] = static_cast<float>(i % 97) / 8.0f;
    row[5000] = 30.0f;
    row[9000] = 30.0f;
    row[1] = kNaN;
    // from_f32_as converts the row to type t; of the equal maxima in chunks two and three, the
    // earlier index 5000 must be returned, and the NaN at index 1 must be skipped.
    EXPECT_EQ(argmax_last_row(ok(OrtTensor::from_f32_as(row, Shape{1, 1, 10000}, t))), 5000u) << element_type_name(t);
    // A NaN-only first chunk, then -inf only: the first -inf wins.
    std::fill(row.begin(), row.begin() + 4096, kNaN);
    std::fill(row.begin() + 4096, row.end(), -kInf);
    // Index 4096 is the first element of the second chunk.
    EXPECT_EQ(argmax_last_row(ok(OrtTensor::from_f32_as(row, Shape{10000}, t))), 4096u) << element_type_name(t);
    std::fill(row.begin(), row.end(), kNaN);
    // An all-NaN row of many chunks gives 0, as a short one does.
    EXPECT_EQ(argmax_last_row(ok(OrtTensor::from_f32_as(row, Shape{10000}, t))), 0u) << element_type_name(t);
  }
  // A larger value in a later chunk replaces the earlier candidate; an equal one does not.
  std::vector<uint16_t> bits(9000, base::f32_to_f16(1.0f));
  // Index 10 lies in the first 4096-entry chunk and 8000 in the second, so the equal later maximum
  // must not replace the earlier one.
  bits[10] = base::f32_to_f16(2.0f);
  bits[8000] = base::f32_to_f16(2.0f);
  EXPECT_EQ(argmax_last_row(ok(OrtTensor::from_f16_bits(bits, Shape{9000}))), 10u);
  // 2.5 at 8001 is strictly larger, so the later chunk's candidate replaces index 10.
  bits[8001] = base::f32_to_f16(2.5f);
  EXPECT_EQ(argmax_last_row(ok(OrtTensor::from_f16_bits(bits, Shape{9000}))), 8001u);
}

// Rows A, B, C of a [3, 2, 2] tensor, each row filled with its own value.
std::vector<float> abc() { return {1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3}; }

TEST(TensorRows, ZeroRank3Row) {
  auto f32 = ok(OrtTensor::from_f32_vec(abc(), Shape{3, 2, 2}));
  // Row 1 of [3, 2, 2] is elements 4 to 7; rows 0 and 2 keep their values.
  EXPECT_TRUE(zero_rank3_row(f32, 1));
  EXPECT_EQ(ok(f32.to_f32_vec()), (std::vector<float>{1, 1, 1, 1, 0, 0, 0, 0, 3, 3, 3, 3}));
  // BFloat16 data are read back through widen_to_f32.
  auto half = ok(OrtTensor::from_f32_as(abc(), Shape{3, 2, 2}, ElementType::BFloat16));
  EXPECT_TRUE(zero_rank3_row(half, 2));
  EXPECT_EQ(ok(half.widen_to_f32()), (std::vector<float>{1, 1, 1, 1, 2, 2, 2, 2, 0, 0, 0, 0}));
  // A runtime-allocated Float16 tensor is filled through its raw pointer with 16-bit patterns and
  // is accepted as an owned tensor.
  auto owned = ok(OrtTensor::allocate_cpu(Shape{2, 1, 3}, ElementType::Float16));
  std::fill_n(static_cast<uint16_t*>(ok(owned.data_ptr())), 6, base::f32_to_f16(4.0f));
  EXPECT_TRUE(zero_rank3_row(owned, 0));
  EXPECT_EQ(ok(owned.widen_to_f32()), (std::vector<float>{0, 0, 0, 4, 4, 4}));

  auto big = ok(OrtTensor::from_f32_vec(std::vector<float>(4 * 8 * 16), Shape{4, 8, 16}));
  // Valid rows are 0 to 3 for a first dim of 4, so row 4 is already out of range.
  EXPECT_EQ(error_text(zero_rank3_row(big, 4)), "Invalid argument: row 4 out of range for batch 4");
  EXPECT_EQ(error_text(zero_rank3_row(big, 9)), "Invalid argument: row 9 out of range for batch 4");
  auto flat = ok(OrtTensor::from_f32_vec({1, 2}, Shape{2}));
  // The rank check reports the shape it got.
  EXPECT_EQ(error_text(zero_rank3_row(flat, 0)), "Invalid argument: zero_rank3_row requires rank-3 tensor, got [2]");
  auto i64 = i64_tensor({1, 2}, {2, 1, 1});
  // An Int64 tensor is refused as non-owned or non-KV before any dtype check.
  EXPECT_EQ(error_text(zero_rank3_row(i64, 0)), "Invalid argument: cannot zero row for non-owned or non-KV tensor");
  auto i32 = ok(OrtTensor::allocate_cpu(Shape{2, 1, 1}, ElementType::Int32));
  // An allocated Int32 tensor gets past that check and is refused by its dtype.
  EXPECT_EQ(error_text(zero_rank3_row(i32, 0)), "Invalid argument: cannot zero static-cache row for dtype Int32");
  auto owner = std::make_shared<OrtTensor>(ok(OrtTensor::from_f32_vec(abc(), Shape{3, 2, 2})));
  auto view = ok(OrtTensor::alias(owner, Shape{1, 2, 2}));
  // A view made by alias is refused, although its owner would be accepted.
  EXPECT_EQ(error_text(zero_rank3_row(view, 0)), "Invalid argument: cannot zero row for non-owned or non-KV tensor");
}

TEST(TensorRows, PackRank3RowsToPrefix) {
  struct Case {
    std::vector<uint64_t> sources;
    // The first value of each row, which for abc() is the value filling the whole row.
    std::vector<float> want;  // the first value of each row
  };
  const Case cases[] = {
      {{2, 0}, {3, 1, 3}}, {{0}, {1, 2, 3}}, {{}, {1, 2, 3}}, {{1, 1, 1}, {2, 2, 2}}, {{2, 1, 0}, {3, 2, 1}},
  };
  for (ElementType type : {ElementType::Float32, ElementType::Float16}) {
    for (const Case& c : cases) {
      auto t = ok(OrtTensor::from_f32_as(abc(), Shape{3, 2, 2}, type));
      ASSERT_TRUE(pack_rank3_rows_to_prefix(t, c.sources));
      const std::vector<float> got = ok(t.widen_to_f32());
      for (size_t row = 0; row < 3; ++row) {
        // int_list prints the sources on failure so the failing case is visible.
        for (size_t k = 0; k < 4; ++k) EXPECT_EQ(got[row * 4 + k], c.want[row]) << base::int_list(std::span<const uint64_t>(c.sources));
      }
    }
  }
  auto t = ok(OrtTensor::from_f32_vec(abc(), Shape{3, 2, 2}));
  const std::vector<uint64_t> out_of_range = {0, 3}, too_many = {0, 1, 2, 0};
  // Source 3 is past the last row of a batch of 3.
  EXPECT_EQ(error_text(pack_rank3_rows_to_prefix(t, out_of_range)),
            "Invalid argument: row pack sources [0, 3] out of range for batch 3");
  // Four sources cannot fit in three destination rows, even when each is in range.
  EXPECT_EQ(error_text(pack_rank3_rows_to_prefix(t, too_many)),
            "Invalid argument: row pack has 4 sources, more than the 3 rows of the batch");
  // Both refusals leave the data as built, so validation precedes any copy.
  EXPECT_EQ(ok(t.to_f32_vec()), abc());  // untouched
  auto i64 = i64_tensor({1, 2}, {2, 1, 1});
  // Even with no sources, the Int64 tensor is refused, so the type checks run before an empty pack
  // returns.
  EXPECT_EQ(error_text(pack_rank3_rows_to_prefix(i64, {})), "Invalid argument: cannot pack rows for non-owned or non-KV tensor");
  auto u8 = ok(OrtTensor::allocate_cpu(Shape{2, 1, 1}, ElementType::Uint8));
  EXPECT_EQ(error_text(pack_rank3_rows_to_prefix(u8, {})), "Invalid argument: cannot pack static-cache rows for dtype Uint8");
  auto flat = ok(OrtTensor::from_f32_vec({1}, Shape{1}));
  // Rank is checked for a Float32 tensor with an empty source list as well.
  EXPECT_EQ(error_text(pack_rank3_rows_to_prefix(flat, {})),
            "Invalid argument: pack_rank3_rows_to_prefix requires rank-3 tensor, got [1]");
}

TEST(TensorRows, HostOperationsRefuseDeviceMemory) {
  auto ids = i64_tensor({1, 2, 3}, {3});
  auto logits = ok(OrtTensor::from_f32_vec({1, 2}, Shape{1, 2}));
  auto kv = ok(OrtTensor::allocate_cpu(Shape{2, 1, 2}, ElementType::Float32));
  FakeOrt fake;
  // From here every memory info reports GPU, so each tensor looks device-resident.
  fake.set<entry::MemoryInfoGetDeviceType>([](const OrtMemoryInfo*, OrtMemoryInfoDeviceType* out) noexcept {
    *out = OrtMemoryInfoDeviceType_GPU;
  });
  const std::vector<int64_t> one = {5};
  EXPECT_EQ(error_text(fill_i64_range(ids, 0, 1, 0)), "Invalid argument: fill_i64_range cannot address device memory from the host");
  EXPECT_EQ(error_text(write_i64_prefix(ids, one)), "Invalid argument: write_i64_prefix cannot address device memory from the host");
  EXPECT_EQ(error_text(argmax_last_row(logits)), "Invalid argument: argmax_last_row cannot address device memory from the host");
  EXPECT_EQ(error_text(zero_rank3_row(kv, 0)), "Invalid argument: zero_rank3_row cannot address device memory from the host");
  EXPECT_EQ(error_text(pack_rank3_rows_to_prefix(kv, std::vector<uint64_t>{1})),
            "Invalid argument: pack_rank3_rows_to_prefix cannot address device memory from the host");
  // Reading back data is refused the same way, not only the mutating helpers.
  EXPECT_EQ(error_text(ids.to_i64_vec()), "Invalid argument: reading tensor data cannot address device memory from the host");
  EXPECT_EQ(error_text(logits.widen_to_f32()), "Invalid argument: reading tensor data cannot address device memory from the host");
  auto owner = std::make_shared<OrtTensor>(std::move(kv));
  // Aliasing goes through the same check on the owner.
  EXPECT_EQ(error_text(OrtTensor::alias(owner, Shape{1})), "Invalid argument: alias cannot address device memory from the host");
  EXPECT_TRUE(ok(logits.in_device_memory()));
  // A runtime that cannot say where memory lives is taken at its word for host memory.
  fake.remove<entry::GetTensorMemoryInfo>();
  // Without the memory-info entry, in_device_memory reports false instead of failing.
  EXPECT_FALSE(ok(logits.in_device_memory()));
  // The argmax then reads the host buffer: {1, 2} gives 1.
  EXPECT_EQ(argmax_last_row(logits), 1u);
}

TEST(TensorRows, DeviceWritesCheckBeforeTouchingTheDevice) {
  // Every call below either fails validation or has nothing to write, and the last argument is 0
  // throughout.
  auto t = i64_tensor({0, 0, 0, 0}, {4});
  auto f = ok(OrtTensor::from_f32_vec({0}, Shape{1}));
  const std::vector<int64_t> five = {1, 2, 3, 4, 5};
  EXPECT_EQ(error_text(fill_i64_range_device(f, 0, 1, 1, 0)),
            "Invalid argument: fill_i64_range_device requires an Int64 tensor, got Float32");
  // Start 3 plus count 2 gives end 5, past the capacity of 4, exactly as the host helper reports
  // it.
  EXPECT_EQ(error_text(fill_i64_range_device(t, 3, 2, 1, 0)),
            "Invalid argument: fill_i64_range_device end 5 exceeds tensor capacity 4");
  // Start 1 plus UINT64_MAX wraps, so overflow is reported instead of capacity.
  EXPECT_EQ(error_text(fill_i64_range_device(t, 1, UINT64_MAX, 1, 0)),
            "Invalid argument: fill_i64_range_device range overflows usize");
  EXPECT_EQ(error_text(write_i64_prefix_device(f, five, 0)),
            "Invalid argument: write_i64_prefix_device requires an Int64 tensor, got Float32");
  // Five values against four slots fail before any device copy.
  EXPECT_EQ(error_text(write_i64_prefix_device(t, five, 0)),
            "Invalid argument: write_i64_prefix_device length 5 exceeds tensor capacity 4");
  EXPECT_TRUE(fill_i64_range_device(t, 4, 0, 1, 0));  // nothing to write: no device needed
  EXPECT_TRUE(write_i64_prefix_device(t, {}, 0));
}

}  // namespace
}  // namespace sabrel::ort
