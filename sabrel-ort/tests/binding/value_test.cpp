/*
 * Tests the tensor layer: ONNX element-type numbers, names and sizes; shape validation; host
 * tensors built from f32, i64 and raw 16-bit patterns; narrowing and widening between float
 * formats; aliases over shared owners; cloning into host memory; and adoption of raw runtime
 * values. FakeOrt scopes replace or remove single runtime entry points for the life of the scope.
 * testing::count and testing::calls record how often the wrapped real functions run. Errors are
 * compared as full rendered text, so message wording is part of what these tests fix in place.
 */
#include "sabrel-ort/binding/value.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

#include "lib/base/half.h"
#include "sabrel-ort/binding/memory.h"
#include "sabrel-ort/tests/fake_ort.h"
#include "sabrel-ort/tests/test_util.h"

namespace sabrel::ort {
namespace {

using testing::FakeOrt;
using testing::error_text;
using testing::ok;

// Each row ties a type to its ONNX enum number, display name and byte size. It also checks that
// the number maps back to the same type.
TEST(ElementType, NumbersNamesAndSizes) {
  struct Row {
    ElementType type;
    int32_t onnx;
    const char* name;
    size_t size;
  };
  const Row rows[] = {
      {ElementType::Float32, 1, "Float32", 4},   {ElementType::Float16, 10, "Float16", 2},
      {ElementType::BFloat16, 16, "BFloat16", 2}, {ElementType::Float8E4M3, 17, "Float8E4M3", 1},
      {ElementType::Float8E5M2, 19, "Float8E5M2", 1}, {ElementType::Int8, 3, "Int8", 1},
      {ElementType::Int16, 5, "Int16", 2},       {ElementType::Int32, 6, "Int32", 4},
      {ElementType::Int64, 7, "Int64", 8},       {ElementType::Uint8, 2, "Uint8", 1},
      {ElementType::Uint16, 4, "Uint16", 2},     {ElementType::Uint32, 12, "Uint32", 4},
      {ElementType::Uint64, 13, "Uint64", 8},    {ElementType::Bool, 9, "Bool", 1},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(onnx_number(r.type), r.onnx);
    EXPECT_EQ(element_type_name(r.type), r.name);
    EXPECT_EQ(element_size(r.type), r.size);
    EXPECT_EQ(element_type_from_onnx(r.onnx), r.type);
  }
  // Numbers outside the supported set, including negatives, must fail with the number echoed in
  // the message.
  for (int32_t unsupported : {0, 8, 11, 14, 15, 18, 20, 21, 26, -1}) {
    EXPECT_EQ(error_text(element_type_from_onnx(unsupported)),
              "Invalid argument: unsupported ONNX tensor element data type: " + std::to_string(unsupported));
  }
}

TEST(OrtTensor, ShapeChecks) {
  struct Case {
    Shape shape;
    size_t len;
    const char* message;  // null: accepted
  };
  const int64_t big = int64_t{1} << 40;
  // The empty shape is a scalar with one element, and a zero dimension gives zero elements. big is
  // 2^40, so two such dimensions overflow int64 even before the trailing 0. Dimensions are checked
  // left to right, so the overflow in [big, big, -1] is reported before the -1, while in [-1, big,
  // big] the -1 is found first.
  const Case cases[] = {
      {{}, 1, nullptr},
      {{}, 0, "Invalid argument: data length 0 doesn't match shape [] (expected 1)"},
      {{2, 0, 3}, 0, nullptr},
      {{2, -1}, 2, "Invalid argument: tensor shape contains negative dimension: [2, -1]"},
      {{2, 3}, 5, "Invalid argument: data length 5 doesn't match shape [2, 3] (expected 6)"},
      {{big, big, 0}, 0, "Invalid argument: tensor shape too large: [1099511627776, 1099511627776, 0]"},
      {{big, big, -1}, 0, "Invalid argument: tensor shape too large: [1099511627776, 1099511627776, -1]"},
      {{-1, big, big}, 0, "Invalid argument: tensor shape contains negative dimension: [-1, 1099511627776, 1099511627776]"},
  };
  for (const Case& c : cases) {
    // The data length comes from the case, so only the shape checks can reject it.
    auto t = OrtTensor::from_f32_vec(std::vector<float>(c.len, 1.0f), c.shape);
    if (!c.message) {
      ASSERT_TRUE(t) << error_text(t);
      EXPECT_EQ(t->shape(), c.shape);
      EXPECT_EQ(t->element_count(), c.len);
      EXPECT_EQ(ok(t->to_f32_vec()).size(), c.len);
    } else {
      EXPECT_EQ(error_text(t), c.message);
    }
  }
}

// Each host constructor round-trips its data, and the 16-bit kinds keep their raw bit patterns.
TEST(OrtTensor, HostKindsRoundTrip) {
  const Shape shape{2, 2};
  auto f32 = ok(OrtTensor::from_f32_slice(std::vector<float>{1.5f, -2, 0, 4}, shape));
  EXPECT_EQ(ok(f32.to_f32_vec()), (std::vector<float>{1.5f, -2, 0, 4}));
  EXPECT_TRUE(std::holds_alternative<OwnedF32>(f32.storage()));
  auto i64 = ok(OrtTensor::from_i64_slice(std::vector<int64_t>{1, -2, INT64_MAX, INT64_MIN}, shape));
  EXPECT_EQ(ok(i64.to_i64_vec()), (std::vector<int64_t>{1, -2, INT64_MAX, INT64_MIN}));
  auto f16 = ok(OrtTensor::from_f16_bits({0x3C00, 0xC000, 0x7C00, 0x0001}, shape));
  EXPECT_EQ(ok(f16.to_f16_bits()), (std::vector<uint16_t>{0x3C00, 0xC000, 0x7C00, 0x0001}));
  // 0x0001 widens to 2^-24, the smallest float16 subnormal.
  EXPECT_EQ(ok(f16.widen_to_f32()), (std::vector<float>{1.0f, -2.0f, INFINITY, std::ldexp(1.0f, -24)}));
  auto bf16 = ok(OrtTensor::from_bf16_bits({0x3F80, 0x7F81, 0x0000, 0xC040}, shape));
  EXPECT_EQ(f16.element_type(), ElementType::Float16);
  EXPECT_EQ(bf16.element_type(), ElementType::BFloat16);
  const std::vector<float> wide = ok(bf16.widen_to_f32());
  // Shifting 0x7F81 into the high half gives 0x7F810000, and setting bit 22 gives the expected
  // 0x7FC10000.
  EXPECT_EQ(std::bit_cast<uint32_t>(wide[1]), 0x7FC10000u);  // the NaN got its quiet bit
  EXPECT_EQ(wide[3], -3.0f);

  // A moved tensor keeps describing the same buffer.
  OrtTensor moved = std::move(f32);
  EXPECT_EQ(ok(moved.to_f32_vec()), (std::vector<float>{1.5f, -2, 0, 4}));
}

TEST(OrtTensor, NarrowingFromF32) {
  const std::vector<float> values = {1.0f, 65520.0f, 3.0e38f, std::bit_cast<float>(0x7F800001u)};
  auto half = ok(OrtTensor::from_f32_as(values, Shape{4}, ElementType::Float16));
  EXPECT_EQ(ok(half.to_f16_bits()), (std::vector<uint16_t>{0x3C00, 0x7C00, 0x7C00, 0x7E00}));
  auto bf = ok(OrtTensor::from_f32_as(values, Shape{4}, ElementType::BFloat16));
  EXPECT_EQ(ok(bf.to_bf16_bits()), (std::vector<uint16_t>{0x3F80, 0x4780, 0x7F62, 0x7FC0}));
  auto same = ok(OrtTensor::from_f32_as(values, Shape{2, 2}, ElementType::Float32));
  EXPECT_EQ(ok(same.to_f32_vec())[2], 3.0e38f);
  // The target type is refused before the shape is looked at.
  EXPECT_EQ(error_text(OrtTensor::from_f32_as(values, Shape{-1}, ElementType::Int32)),
            "Invalid argument: cannot build a Int32 tensor from f32 data");
}

// Each typed reader checks the element type first and names both the requested and the actual kind
// in its error.
TEST(OrtTensor, ReadersRefuseOtherTypes) {
  auto i64 = ok(OrtTensor::from_i64_vec({1}, Shape{1}));
  auto f32 = ok(OrtTensor::from_f32_vec({1}, Shape{1}));
  auto i8 = ok(OrtTensor::allocate_cpu(Shape{3}, ElementType::Int8));
  EXPECT_EQ(error_text(i64.to_f32_vec()), "Invalid argument: requested f32 data from Int64 tensor");
  EXPECT_EQ(error_text(f32.to_i64_vec()), "Invalid argument: requested i64 data from Float32 tensor");
  EXPECT_EQ(error_text(f32.to_f16_bits()), "Invalid argument: requested Float16 data from Float32 tensor");
  EXPECT_EQ(error_text(i64.to_bf16_bits()), "Invalid argument: requested BFloat16 data from Int64 tensor");
  EXPECT_EQ(error_text(i8.widen_to_f32()), "Invalid argument: cannot widen Int8 tensor to f32");
  // clone_owned refuses Int8 here, while the clone test below shows it accepts Int64 and the three
  // float kinds.
  EXPECT_EQ(error_text(i8.clone_owned()), "Invalid argument: cannot clone tensor with dtype Int8");
  EXPECT_EQ(i8.element_count(), 3u);
  EXPECT_TRUE(std::holds_alternative<OrtOwned>(i8.storage()));
}

TEST(OrtTensor, AliasSharesTheOwnersElementsAndKeepsItAlive) {
  std::vector<float> data(32);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<float>(i);
  auto owner = std::make_shared<OrtTensor>(ok(OrtTensor::from_f32_vec(data, Shape{1, 4, 8})));
  // An alias may not hold more elements than its owner; here 64 is more than 32.
  EXPECT_EQ(error_text(OrtTensor::alias(owner, Shape{1, 8, 8})),
            "Invalid argument: alias shape [1, 8, 8] has 64 elements, larger than owner shape [1, 4, 8] with 32 elements");
  EXPECT_EQ(error_text(OrtTensor::alias(owner, Shape{1, -2, 8})),
            "Invalid argument: tensor shape contains negative dimension: [1, -2, 8]");
  auto view = ok(OrtTensor::alias(owner, Shape{1, 2, 8}));
  EXPECT_TRUE(std::holds_alternative<Alias>(view.storage()));
  EXPECT_EQ(ok(view.data_ptr()), ok(owner->data_ptr()));
  // Writing the owner's host vector changes what the view reads, because both share one address.
  std::get<OwnedF32>(owner->storage()).data[3] = 99.0f;  // writes through the owner show in the view
  owner.reset();                                          // the view keeps the owner alive
  const std::vector<float> seen = ok(view.to_f32_vec());
  ASSERT_EQ(seen.size(), 16u);
  EXPECT_EQ(seen[3], 99.0f);
  // The 16-element view sees the owner's first 16 elements, so index 15 still holds 15.
  EXPECT_EQ(seen[15], 15.0f);
}

// Copies runtime-allocated Int64 memory into a host OwnedI64 tensor. The later write of -1 into
// the source does not reach the copy.
TEST(OrtTensor, CloneOwnedCopiesIntoHostMemory) {
  auto src = ok(OrtTensor::allocate_cpu(Shape{2, 3}, ElementType::Int64));
  auto* p = static_cast<int64_t*>(ok(src.data_ptr()));
  for (int i = 0; i < 6; ++i) p[i] = i * 10;
  auto copy = ok(src.clone_owned());
  EXPECT_TRUE(std::holds_alternative<OwnedI64>(copy.storage()));
  EXPECT_EQ(copy.shape(), (Shape{2, 3}));
  p[0] = -1;
  EXPECT_EQ(ok(copy.to_i64_vec()), (std::vector<int64_t>{0, 10, 20, 30, 40, 50}));
  for (ElementType t : {ElementType::Float32, ElementType::Float16, ElementType::BFloat16}) {
    // 0.5 and -8 are exact in all three float formats, so the widened clone returns them
    // unchanged.
    auto a = ok(OrtTensor::from_f32_as(std::vector<float>{0.5f, -8.0f}, Shape{2}, t));
    auto b = ok(a.clone_owned());
    EXPECT_EQ(b.element_type(), t);
    EXPECT_EQ(ok(b.widen_to_f32()), (std::vector<float>{0.5f, -8.0f}));
  }
}

TEST(OrtTensor, AdoptsRuntimeValuesOfSupportedTypesOnly) {
  const OrtApi* api = OrtGetApiBase()->GetApi(kOrtApiVersion);
  OrtAllocator* allocator = nullptr;
  ASSERT_EQ(api->GetAllocatorWithDefaultOptions(&allocator), nullptr);
  const int64_t dims[] = {2, 5};
  OrtValue* dbl = nullptr;
  ASSERT_EQ(api->CreateTensorAsOrtValue(allocator, dims, 2, ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE, &dbl), nullptr);
  // A refused adoption leaves ownership with the caller.
  auto refused = OrtTensor::from_ort_value(dbl);
  EXPECT_EQ(error_text(refused), "Invalid argument: unsupported ONNX tensor element data type: 11");
  api->ReleaseValue(dbl);  // still the caller's

  OrtValue* u16 = nullptr;
  ASSERT_EQ(api->CreateTensorAsOrtValue(allocator, dims, 2, ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT16, &u16), nullptr);
  auto adopted = ok(OrtTensor::from_ort_value(u16));
  EXPECT_EQ(adopted.element_type(), ElementType::Uint16);
  EXPECT_EQ(adopted.shape(), (Shape{2, 5}));
  // The adopted tensor holds the same OrtValue pointer it was given.
  EXPECT_EQ(adopted.value(), u16);
  EXPECT_EQ(error_text(OrtTensor::from_ort_value(nullptr)), "Null pointer returned from ORT API");
}

// Adoption first confirms that every entry point it needs is present, so an absent release
// function fails before the type query runs. Once the description exists, it is released even when
// a later query fails.
TEST(OrtTensor, AdoptionChecksEveryEntryFirstAndReleasesTheDescription) {
  auto t = ok(OrtTensor::from_f32_vec({1, 2}, Shape{2}));
  {
    FakeOrt fake;
    fake.remove<entry::ReleaseTensorTypeAndShapeInfo>();
    fake.set<entry::GetTensorTypeAndShape>([](const OrtValue*, OrtTensorTypeAndShapeInfo**) noexcept -> OrtStatus* {
      testing::count("GetTensorTypeAndShape");
      return nullptr;
    });
    EXPECT_EQ(error_text(OrtTensor::from_ort_value(t.value())),
              "ORT API function unavailable: ReleaseTensorTypeAndShapeInfo");
    // Zero calls shows that the availability check runs before any query.
    EXPECT_EQ(testing::calls("GetTensorTypeAndShape"), 0);
  }
  {
    FakeOrt fake;
    // The dimension-count query fails with code 2 after the description was obtained.
    fake.set<entry::GetDimensionsCount>([](const OrtTensorTypeAndShapeInfo*, size_t*) noexcept -> OrtStatus* {
      return FakeOrt::current().status(2, "no dims");
    });
    fake.set<entry::ReleaseTensorTypeAndShapeInfo>([](OrtTensorTypeAndShapeInfo* info) {
      testing::count("ReleaseTensorTypeAndShapeInfo");
      FakeOrt::real<entry::ReleaseTensorTypeAndShapeInfo>()(info);
    });
    EXPECT_EQ(error_text(OrtTensor::from_ort_value(t.value())), "ORT error: no dims (code: 2)");
    // Exactly one release shows the description is freed on this error path.
    EXPECT_EQ(testing::calls("ReleaseTensorTypeAndShapeInfo"), 1);
  }
}

// A build call that reports success but leaves its output null becomes a null-pointer error. The
// CPU memory information made for the build is still released.
TEST(OrtTensor, RuntimeFailuresWhileBuilding) {
  FakeOrt fake;
  fake.set<entry::CreateTensorWithDataAsOrtValue>(
      [](const OrtMemoryInfo*, void*, size_t, const int64_t*, size_t, ONNXTensorElementDataType, OrtValue** out) noexcept -> OrtStatus* {
        *out = nullptr;
        return nullptr;  // success, but no value
      });
  fake.set<entry::ReleaseMemoryInfo>([](OrtMemoryInfo* info) {
    testing::count("ReleaseMemoryInfo");
    FakeOrt::real<entry::ReleaseMemoryInfo>()(info);
  });
  EXPECT_EQ(error_text(OrtTensor::from_f32_vec({1}, Shape{1})), "Null pointer returned from ORT API");
  EXPECT_EQ(testing::calls("ReleaseMemoryInfo"), 1);  // the CPU memory information went back
  // With the entry point removed, the next build fails and names that entry point.
  fake.remove<entry::CreateTensorWithDataAsOrtValue>();
  EXPECT_EQ(error_text(OrtTensor::from_i64_vec({1}, Shape{1})), "ORT API function unavailable: CreateTensorWithDataAsOrtValue");
}

// A null data address fails both the typed reader and the raw pointer accessor.
TEST(OrtTensor, NullDataAddressIsANullPointer) {
  auto t = ok(OrtTensor::from_f32_vec({1, 2}, Shape{2}));
  FakeOrt fake;
  fake.set<entry::GetTensorMutableData>([](OrtValue*, void** out) noexcept -> OrtStatus* {
    *out = nullptr;
    return nullptr;
  });
  EXPECT_EQ(error_text(t.to_f32_vec()), "Null pointer returned from ORT API");
  EXPECT_EQ(error_text(t.data_ptr()), "Null pointer returned from ORT API");
}

TEST(OrtTensor, ReleasesItsValueOnce) {
  FakeOrt fake;
  fake.set<entry::ReleaseValue>([](OrtValue* v) {
    testing::count("ReleaseValue");
    FakeOrt::real<entry::ReleaseValue>()(v);
  });
  {
    auto a = ok(OrtTensor::from_f32_vec({1}, Shape{1}));
    OrtTensor b = std::move(a);
    auto c = ok(OrtTensor::from_f32_vec({2}, Shape{1}));
    c = std::move(b);  // c's own value goes now
    EXPECT_EQ(testing::calls("ReleaseValue"), 1);
  }
  // The second release comes from c's destruction at scope end. The moved-from a and b release
  // nothing, so each value goes back exactly once.
  EXPECT_EQ(testing::calls("ReleaseValue"), 2);
}

}  // namespace
}  // namespace sabrel::ort
