#include "lib/base/half.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

// GCC's _Float16 converts with IEEE rounding and serves as the oracle for every
// value that is not a NaN; NaN handling follows our own rules and is checked
// separately.
namespace {

bool f16_is_nan(uint16_t h) { return (h & 0x7C00u) == 0x7C00u && (h & 0x3FFu) != 0; }

float oracle_widen(uint16_t h) { return static_cast<float>(std::bit_cast<_Float16>(h)); }
uint16_t oracle_narrow(float f) { return std::bit_cast<uint16_t>(static_cast<_Float16>(f)); }

TEST(Half, F16WideningIsExactForEveryPattern) {
  for (uint32_t i = 0; i <= 0xFFFF; ++i) {
    const auto h = static_cast<uint16_t>(i);
    const uint32_t got = std::bit_cast<uint32_t>(base::f16_to_f32(h));
    if (f16_is_nan(h)) {
      const uint32_t want = (static_cast<uint32_t>(h & 0x8000u) << 16) | 0x7FC00000u | ((h & 0x3FFu) << 13);
      ASSERT_EQ(got, want) << std::hex << i;
    } else {
      ASSERT_EQ(got, std::bit_cast<uint32_t>(oracle_widen(h))) << std::hex << i;
    }
  }
  EXPECT_TRUE(std::signbit(base::f16_to_f32(0x8000)));
  EXPECT_EQ(std::bit_cast<uint32_t>(base::f16_to_f32(0x7C01)), 0x7FC02000u);  // quiet, payload kept
}

TEST(Half, F16NarrowingRoundsToNearestEven) {
  // Every f16 value, the midpoints between neighbours and one f32 ulp either
  // side of each midpoint: the places where rounding can go wrong.
  std::vector<float> probes;
  for (uint32_t i = 0; i < 0x7C00; ++i) {
    const float lo = oracle_widen(static_cast<uint16_t>(i));
    const float hi = oracle_widen(static_cast<uint16_t>(i + 1));
    const float mid = static_cast<float>((static_cast<double>(lo) + hi) / 2);
    for (float v : {lo, mid, std::nextafter(mid, 0.0f), std::nextafter(mid, 1e9f)}) {
      probes.push_back(v);
      probes.push_back(-v);
    }
  }
  for (uint64_t bits = 0; bits <= 0xFFFFFFFFull; bits += 4099) {
    const float f = std::bit_cast<float>(static_cast<uint32_t>(bits));
    if (!std::isnan(f)) probes.push_back(f);
  }
  for (float f : probes) ASSERT_EQ(base::f32_to_f16(f), oracle_narrow(f)) << std::hexfloat << f;

  struct Case {
    float in;
    uint16_t out;
  };
  const Case cases[] = {
      {65504.0f, 0x7BFF},                     // largest finite
      {65519.99f, 0x7BFF},                    // just below the rounding edge
      {65520.0f, 0x7C00},                     // rounds beyond 65504: infinity
      {-65520.0f, 0xFC00},
      {std::ldexp(1.0f, -25), 0x0000},        // exactly half the smallest subnormal: tie to even zero
      {std::nextafter(std::ldexp(1.0f, -25), 1.0f), 0x0001},
      {-std::ldexp(1.0f, -26), 0x8000},       // below half the smallest subnormal keeps its sign
      {std::numeric_limits<float>::infinity(), 0x7C00},
      {std::bit_cast<float>(0x7F800001u), 0x7E00},  // signalling NaN: quiet, upper bits kept
      {std::bit_cast<float>(0xFFC12345u), 0xFE09},  // sign and upper ten mantissa bits (0x209) plus 0x200
  };
  for (const Case& c : cases) EXPECT_EQ(base::f32_to_f16(c.in), c.out) << c.in;
}

TEST(Half, Bf16WideningSetsTheQuietBitOfNaNs) {
  for (uint32_t i = 0; i <= 0xFFFF; ++i) {
    const auto b = static_cast<uint16_t>(i);
    const bool nan = (b & 0x7FFFu) > 0x7F80u;
    const uint32_t want = (static_cast<uint32_t>(nan ? (b | 0x40u) : b)) << 16;
    ASSERT_EQ(std::bit_cast<uint32_t>(base::bf16_to_f32(b)), want) << std::hex << i;
  }
}

TEST(Half, Bf16NarrowingRoundsToNearestEven) {
  struct Case {
    uint32_t in;
    uint16_t out;
  };
  const Case cases[] = {
      {0x3F808000u, 0x3F80},  // halfway, last kept bit 0: stays
      {0x3F818000u, 0x3F82},  // halfway, last kept bit 1: rounds up to even
      {0x3F808001u, 0x3F81},  // just above halfway: up
      {0x3F807FFFu, 0x3F80},  // just below: down
      {0x7F7FFFFFu, 0x7F80},  // the largest finite single rounds to infinity
      {0x7F800001u, 0x7FC0},  // signalling NaN becomes quiet
      {0xFF800001u, 0xFFC0},  // and keeps its sign
      {0xFF800000u, 0xFF80},  // infinity stays
      {0x80000000u, 0x8000},
  };
  for (const Case& c : cases) EXPECT_EQ(base::f32_to_bf16(std::bit_cast<float>(c.in)), c.out) << std::hex << c.in;

  // Against the definition: the nearer neighbour, ties to the even pattern.
  for (uint64_t bits = 0; bits <= 0xFFFFFFFFull; bits += 7919) {
    const auto x = static_cast<uint32_t>(bits);
    const float f = std::bit_cast<float>(x);
    if (std::isnan(f) || std::isinf(f)) continue;
    const uint16_t lo = static_cast<uint16_t>(x >> 16);
    const uint16_t hi = static_cast<uint16_t>(lo + 1);
    // Rounding past the largest finite value goes to infinity, which sits
    // where 2^128 would be.
    auto value = [](uint16_t b) {
      const float v = base::bf16_to_f32(b);
      return std::isinf(v) ? std::copysign(std::ldexp(1.0, 128), v) : static_cast<double>(v);
    };
    const double dlo = std::fabs(static_cast<double>(f) - value(lo));
    const double dhi = std::fabs(value(hi) - f);
    const uint16_t want = dlo < dhi ? lo : dhi < dlo ? hi : ((lo & 1) ? hi : lo);
    ASSERT_EQ(base::f32_to_bf16(f), want) << std::hex << x;
  }
}

TEST(Half, BulkWideningMatchesTheScalarFormForEveryPattern) {
  // The bulk forms may use vector instructions; they must agree bit for bit,
  // NaN payloads included, also in the tail after the last full vector.
  std::vector<uint16_t> all(0x10000 + 5);
  for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<uint16_t>(i);
  std::vector<float> h(all.size()), b(all.size());
  base::f16_to_f32(all.data(), h.data(), all.size());
  base::bf16_to_f32(all.data(), b.data(), all.size());
  for (size_t i = 0; i < all.size(); ++i) {
    ASSERT_EQ(std::bit_cast<uint32_t>(h[i]), std::bit_cast<uint32_t>(base::f16_to_f32(all[i]))) << std::hex << all[i];
    ASSERT_EQ(std::bit_cast<uint32_t>(b[i]), std::bit_cast<uint32_t>(base::bf16_to_f32(all[i]))) << std::hex << all[i];
  }
}

TEST(Half, BulkFormsMatchTheScalarOnes) {
  const std::vector<float> in = {0.0f, -1.5f, 3.14159f, 1e-7f, 70000.0f, std::numeric_limits<float>::quiet_NaN()};
  std::vector<uint16_t> h(in.size()), b(in.size());
  std::vector<float> wh(in.size()), wb(in.size());
  base::f32_to_f16(in.data(), h.data(), in.size());
  base::f32_to_bf16(in.data(), b.data(), in.size());
  base::f16_to_f32(h.data(), wh.data(), in.size());
  base::bf16_to_f32(b.data(), wb.data(), in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    EXPECT_EQ(h[i], base::f32_to_f16(in[i]));
    EXPECT_EQ(b[i], base::f32_to_bf16(in[i]));
    EXPECT_EQ(std::bit_cast<uint32_t>(wh[i]), std::bit_cast<uint32_t>(base::f16_to_f32(h[i])));
    EXPECT_EQ(std::bit_cast<uint32_t>(wb[i]), std::bit_cast<uint32_t>(base::bf16_to_f32(b[i])));
  }
}

}  // namespace
