/*
 * Tests the page storage's dtype parsing, its per-tensor region layout, and the helpers that
 * quantize one head's row into a page and read it back. Each test builds a page with
 * PageStorage::create from a slot count, per-layer shapes and one dtype per tensor, key then value
 * for each layer. Rows are written with quantize_row and read with dequantize_value or
 * dequantize_rows. Both are addressed by slot count, head size, tensor index, head and slot.
 * Quantized dtypes keep one float scale per row beside the codes. The tests check how the scale is
 * chosen, how values round, how non-finite values saturate, that reset zeroes a page, and that a
 * write touches only its own slot and tensor.
 */
#include "sabrel-kv/page_storage.h"

#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <limits>
#include <random>
#include <vector>

namespace {

using namespace sabrel::kv;
// Non-finite inputs, which the quantizers must not let set a row's scale.
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Parsing trims surrounding whitespace, including the ideographic space and tab, and ignores case.
// Every 16-bit float name maps to F32 here, so those caches are stored at full precision.
TEST(KvCacheDtypeParse, NamesAndErrors) {
  struct Case {
    const char* in;
    KvCacheDtype dtype;
  } ok[] = {
      {"fp32", KvCacheDtype::F32},          {"FP16", KvCacheDtype::F32},
      {"half", KvCacheDtype::F32},          {"BF16", KvCacheDtype::F32},
      {"float32", KvCacheDtype::F32},       {"Float16", KvCacheDtype::F32},
      {"bfloat16", KvCacheDtype::F32},      {"int8", KvCacheDtype::Int8},
      {" FP8-E4M3FN ", KvCacheDtype::Fp8E4m3}, {"fp8_e4m3", KvCacheDtype::Fp8E4m3},
      {"float8_e4m3", KvCacheDtype::Fp8E4m3}, {"\u3000float8-e4m3fn\t", KvCacheDtype::Fp8E4m3},
      {"Float8-E5M2", KvCacheDtype::Fp8E5m2}, {"fp8_e5m2", KvCacheDtype::Fp8E5m2},
  };
  for (const auto& c : ok) {
    auto r = parse_kv_cache_dtype(c.in);
    ASSERT_TRUE(r.has_value()) << c.in;
    EXPECT_EQ(*r, c.dtype) << c.in;
  }
  // Bare "fp8" names neither fp8 format and is rejected, as are near misses. The error carries the
  // raw input untrimmed, as the message check below shows with its two spaces.
  for (const char* bad : {"fp8", "f32", " fp8 ", "", "int4", "fp8__e4m3", "\xff"}) {
    auto r = parse_kv_cache_dtype(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error(), KvError::unsupported_dtype(bad));
  }
  EXPECT_EQ(parse_kv_cache_dtype(" fp8 ").error().to_string(), "Unsupported KV dtype:  fp8 ");
}

// Each dtype has its own backing array of floats, int8 codes or fp8 bytes, and that array's offset
// advances only when a region of that dtype is laid out. Scales are one per slot per head and are
// consumed only by quantized regions.
TEST(PageLayout, RegionsAdvanceOnlyTheirOwnArray) {
  const LayerShape layers[] = {{1, 2}, {2, 3}};
  const KvCacheDtype dtypes[] = {KvCacheDtype::F32, KvCacheDtype::Int8, KvCacheDtype::Fp8E4m3,
                                 KvCacheDtype::F32};
  PageStorage page = PageStorage::create(2, layers, dtypes);
  // Worked layout with P = 2. The second F32 region starts at float 4, after the first layer's 4
  // floats. Its scale offset 6 is just the running scale total (2 + 4), since F32 regions add no
  // scales.
  const std::vector<TensorRegion> expected = {
      {0, 0, KvCacheDtype::F32},     // 2 slots * 1 head * 2 = 4 floats
      {0, 0, KvCacheDtype::Int8},    // 4 bytes, 2 scales
      {0, 2, KvCacheDtype::Fp8E4m3}, // 2 * 2 * 3 = 12 bytes, 4 scales
      {4, 6, KvCacheDtype::F32},     // 12 floats
  };
  ASSERT_EQ(page.regions().size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(page.regions()[i], expected[i]) << i;
  EXPECT_EQ(page.layout()->f32_count, 16u);
  EXPECT_EQ(page.layout()->i8_count, 4u);
  EXPECT_EQ(page.layout()->fp8_count, 12u);
  EXPECT_EQ(page.layout()->scale_count, 6u);
}

// One quantize-then-read case: scale is the value expected in the scale array, and readback holds
// the exact dequantized values.
struct RowCase {
  const char* name;
  KvCacheDtype dtype;
  std::vector<float> row;
  float scale;
  std::vector<float> readback;  // NaN where NaN is expected
};

// One tensor of one head, P = 2, D = row size (or 2 for the truncation case).
TEST(Quantize, RowsRoundTripWithTheirScale) {
  // For int8 the scale is the finite absmax over 127, or 1 when that is zero. For fp8 it is absmax
  // over the format's largest finite value, so 896 / 448 = 2 for e4m3 and 57344 / 57344 = 1 for
  // e5m2. The fp8 formats keep NaN as NaN, while int8 stores it as code 0. In the denormal rows,
  // 1e-45 divided by the maximum underflows to zero, so the scale falls back to 1 and the value
  // rounds to code 0.
  const RowCase cases[] = {
      {"zeros int8", KvCacheDtype::Int8, {0, 0, 0}, 1.0f, {0, 0, 0}},
      {"zeros e4m3", KvCacheDtype::Fp8E4m3, {0, 0, 0}, 1.0f, {0, 0, 0}},
      {"zeros e5m2", KvCacheDtype::Fp8E5m2, {0, -0.0f, 0}, 1.0f, {0, 0, 0}},
      // absmax 254: scale 2; 1.0 -> 0.5 rounds away to 1 -> 2.0; 3.0 -> 1.5 -> 2 -> 4.0
      {"int8 ties away", KvCacheDtype::Int8, {1.0f, -254.0f, 3.0f, -1.0f}, 2.0f, {2.0f, -254.0f, 4.0f, -2.0f}},
      // non-finite values do not set the scale; NaN stores 0, infinities saturate
      {"int8 non-finite", KvCacheDtype::Int8, {kNaN, kInf, 127.0f, -63.5f, -kInf}, 1.0f,
       {0.0f, 127.0f, 127.0f, -64.0f, -127.0f}},
      {"e4m3 non-finite", KvCacheDtype::Fp8E4m3, {kNaN, kInf, 448.0f, -kInf}, 1.0f,
       {kNaN, 448.0f, 448.0f, -448.0f}},
      {"e5m2 non-finite", KvCacheDtype::Fp8E5m2, {kNaN, kInf, 57344.0f}, 1.0f, {kNaN, 57344.0f, 57344.0f}},
      {"e4m3 scaled", KvCacheDtype::Fp8E4m3, {896.0f, 1.0f, -2.0f}, 2.0f, {896.0f, 1.0f, -2.0f}},
      {"all non-finite", KvCacheDtype::Int8, {kNaN, kInf}, 1.0f, {0.0f, 127.0f}},
      // a scale that would underflow to zero must not turn zeros into NaN
      {"e4m3 denormal row", KvCacheDtype::Fp8E4m3, {1e-45f, 0.0f}, 1.0f, {0.0f, 0.0f}},
      {"int8 denormal row", KvCacheDtype::Int8, {1e-45f, 0.0f}, 1.0f, {0.0f, 0.0f}},
      {"f32 exact", KvCacheDtype::F32, {1.25f, kNaN, -kInf}, 1.0f, {1.25f, kNaN, -kInf}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t D = c.row.size();
    const LayerShape layers[] = {{1, D}};
    const KvCacheDtype dtypes[] = {c.dtype, c.dtype};
    PageStorage page = PageStorage::create(2, layers, dtypes);
    // Writes tensor 1, the layer's value tensor, at head 0 and slot 1. Slot 0 and tensor 0 stay as
    // created, so any stray write shows up as a nonzero read.
    quantize_row(page, 2, D, 1, 0, 1, c.row);
    if (is_quantized(c.dtype)) {
      // Head 0, slot 1 puts this row's scale one past the region's scale offset.
      EXPECT_EQ(page.scales()[page.regions()[1].scale_offset + 1], c.scale);
    }
    for (size_t i = 0; i < D; ++i) {
      const float v = dequantize_value(page, 2, D, 1, 0, 1, i);
      if (std::isnan(c.readback[i])) {
        EXPECT_TRUE(std::isnan(v)) << i;
      } else {
        EXPECT_EQ(v, c.readback[i]) << i;
      }
      // The neighbouring slot and the other tensor stay untouched.
      EXPECT_EQ(dequantize_value(page, 2, D, 1, 0, 0, i), 0.0f);
      EXPECT_EQ(dequantize_value(page, 2, D, 0, 0, 1, i), 0.0f);
    }
  }
}

// Int8 codes against round-half-away-from-zero and clamping computed plainly,
// for exact halves around every code and for random rows and scales.
TEST(Quantize, Int8CodesAreRoundedHalfAwayFromZero) {
  // Rebuilds the expected scale and codes independently: the finite absmax over 127 (1 for an
  // all-zero row), then x / scale rounded and clamped to plus or minus 127, with NaN giving 0.
  // With P = 1 and tensor 0, the row's codes are the first D int8 entries and its scale is
  // scales()[0].
  auto check_row = [](const std::vector<float>& row) {
    const size_t D = row.size();
    const LayerShape layers[] = {{1, D}};
    const KvCacheDtype dtypes[] = {KvCacheDtype::Int8, KvCacheDtype::Int8};
    PageStorage page = PageStorage::create(1, layers, dtypes);
    quantize_row(page, 1, D, 0, 0, 0, row);
    float absmax = 0;
    for (float x : row) {
      if (std::isfinite(x)) absmax = std::max(absmax, std::fabs(x));
    }
    const float scale = absmax == 0.0f ? 1.0f : absmax / 127.0f;
    ASSERT_EQ(page.scales()[0], scale);
    for (size_t i = 0; i < D; ++i) {
      const float v = row[i] / scale;
      // std::round rounds halves away from zero, and the clamp sends infinities to the end codes,
      // matching the row cases above.
      const int want = std::isnan(v) ? 0 : static_cast<int>(std::clamp(std::round(v), -127.0f, 127.0f));
      ASSERT_EQ(page.i8_values()[i], want) << std::hexfloat << row[i] << " / " << scale;
    }
  };
  std::vector<float> halves = {127.0f};  // absmax 127: scale 1, values stay exact
  // Every k + 0.5 from -126.5 to 126.5 is included, along with its nearest float on each side and
  // k itself. This checks ties and near-ties at every code.
  for (int k = -127; k < 127; ++k) {
    const float half = static_cast<float>(k) + 0.5f;
    for (float v : {half, std::nextafter(half, -1000.0f), std::nextafter(half, 1000.0f), static_cast<float>(k)}) {
      halves.push_back(v);
    }
  }
  check_row(halves);
  std::mt19937 gen(11);
  std::uniform_real_distribution<float> mag(-6.0f, 6.0f);
  // 2000 rows of 16 values whose magnitude spans 10^-6 to 10^6, so the scales cover twelve
  // decades.
  for (int r = 0; r < 2000; ++r) {
    std::vector<float> row(16);
    const float unit = std::pow(10.0f, mag(gen));
    for (float& x : row) x = std::uniform_real_distribution<float>(-1.0f, 1.0f)(gen) * unit;
    check_row(row);
    // An ASSERT inside the lambda only returns from the lambda, so this stops the loop after the
    // first failing row.
    if (::testing::Test::HasFatalFailure()) return;
  }
}

// The row has 3 values but D = 2. Only the first two are stored, yet 254 still sets the scale to
// 254 / 127 = 2. So 1.0 becomes 0.5, rounds to code 1 and reads as 2.0, and 2.0 becomes code 1 and
// reads as 2.0.
TEST(Quantize, StoresAtMostDValuesButScalesByTheWholeRow) {
  const LayerShape layers[] = {{1, 2}};
  const KvCacheDtype dtypes[] = {KvCacheDtype::Int8, KvCacheDtype::Int8};
  PageStorage page = PageStorage::create(1, layers, dtypes);
  const float row[] = {1.0f, 2.0f, 254.0f};
  quantize_row(page, 1, 2, 0, 0, 0, row);
  EXPECT_EQ(page.scales()[0], 2.0f);
  EXPECT_EQ(dequantize_value(page, 1, 2, 0, 0, 0, 0), 2.0f);
  EXPECT_EQ(dequantize_value(page, 1, 2, 0, 0, 0, 1), 2.0f);
  // Four int8 codes: P * heads * D = 1 * 1 * 2 for the key tensor, and the same for the value
  // tensor.
  EXPECT_EQ(page.i8_values().size(), 4u);
  EXPECT_EQ(page.i8_values()[2], 0);  // the value tensor was not reached
}

// A new page and a reset page hold zero codes and unit scales, so every dtype reads back 0 in
// every slot. The write in between proves that reset really clears data.
TEST(Quantize, FreshAndResetPagesReadZeros) {
  for (KvCacheDtype dtype : {KvCacheDtype::F32, KvCacheDtype::Int8, KvCacheDtype::Fp8E4m3, KvCacheDtype::Fp8E5m2}) {
    const LayerShape layers[] = {{2, 3}};
    const KvCacheDtype dtypes[] = {dtype, dtype};
    PageStorage page = PageStorage::create(4, layers, dtypes);
    std::vector<float> rows(4 * 3);
    // Reads tensor 1, head 1, slots 0 to 3 into a P * D buffer.
    dequantize_rows(page, 4, 3, 1, 1, 0, 4, rows.data());
    for (float v : rows) EXPECT_EQ(v, 0.0f);
    const float row[] = {5.0f, -7.0f, 9.0f};
    quantize_row(page, 4, 3, 1, 1, 2, row);
    EXPECT_NE(dequantize_value(page, 4, 3, 1, 1, 2, 0), 0.0f);
    page.reset();
    for (float v : page.f32_values()) EXPECT_EQ(v, 0.0f);
    for (int8_t v : page.i8_values()) EXPECT_EQ(v, 0);
    for (uint8_t v : page.fp8_values()) EXPECT_EQ(v, 0);
    for (float s : page.scales()) EXPECT_EQ(s, 1.0f);
    dequantize_rows(page, 4, 3, 1, 1, 0, 4, rows.data());
    for (float v : rows) EXPECT_EQ(v, 0.0f);
  }
}

// The rows differ by slot and head, so every scale differs. A bulk read of tensor 1, head 1, slots
// 1 and 2 must match the element reads bit for bit, one row after another in the output.
TEST(Quantize, BulkReadEqualsElementReads) {
  for (KvCacheDtype dtype : {KvCacheDtype::F32, KvCacheDtype::Int8, KvCacheDtype::Fp8E4m3, KvCacheDtype::Fp8E5m2}) {
    const size_t P = 3, D = 4;
    const LayerShape layers[] = {{2, D}};
    const KvCacheDtype dtypes[] = {dtype, dtype};
    PageStorage page = PageStorage::create(P, layers, dtypes);
    for (size_t s = 0; s < P; ++s) {
      for (size_t h = 0; h < 2; ++h) {
        std::vector<float> row(D);
        for (size_t i = 0; i < D; ++i) row[i] = static_cast<float>((s + 1) * (h + 2)) * (i % 2 ? -0.37f : 1.91f);
        quantize_row(page, P, D, 1, h, s, row);
      }
    }
    std::vector<float> bulk(2 * D);
    dequantize_rows(page, P, D, 1, 1, 1, 2, bulk.data());
    for (size_t s = 0; s < 2; ++s) {
      for (size_t i = 0; i < D; ++i) EXPECT_EQ(bulk[s * D + i], dequantize_value(page, P, D, 1, 1, 1 + s, i));
    }
  }
}

}  // namespace
