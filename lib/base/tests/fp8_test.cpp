#include "lib/base/fp8.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

namespace {

using base::Fp8Kind;
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

TEST(Fp8, EncodeRoundsToEvenAndSaturates) {
  struct Case {
    Fp8Kind kind;
    float in;
    uint8_t code;
  } cases[] = {
      {Fp8Kind::E4m3, 0.0f, 0x00},
      {Fp8Kind::E4m3, -0.0f, 0x80},
      {Fp8Kind::E4m3, 1.0f, 0x38},
      {Fp8Kind::E4m3, -2.0f, 0xC0},
      {Fp8Kind::E4m3, 1.0625f, 0x38},    // halfway 1.0 / 1.125: even mantissa 0
      {Fp8Kind::E4m3, 1.1875f, 0x3A},    // halfway 1.125 / 1.25: even mantissa 2
      {Fp8Kind::E4m3, 1.96875f, 0x40},   // rounds up into the next binade
      {Fp8Kind::E4m3, 448.0f, 0x7E},
      {Fp8Kind::E4m3, 449.0f, 0x7E},
      {Fp8Kind::E4m3, 1e30f, 0x7E},
      {Fp8Kind::E4m3, kInf, 0x7E},
      {Fp8Kind::E4m3, -kInf, 0xFE},
      {Fp8Kind::E4m3, kNaN, 0x7F},
      {Fp8Kind::E4m3, -kNaN, 0xFF},
      {Fp8Kind::E4m3, 0.5f * 0x1p-9f, 0x00},  // half a subnormal step: ties to even 0
      {Fp8Kind::E4m3, 1.5f * 0x1p-9f, 0x02},  // ties to even 2
      {Fp8Kind::E4m3, 2.5f * 0x1p-9f, 0x02},
      {Fp8Kind::E4m3, 0x1p-9f, 0x01},
      {Fp8Kind::E4m3, 7.5f * 0x1p-9f, 0x08},  // rounds up to the smallest normal
      {Fp8Kind::E4m3, 0x1p-6f, 0x08},
      {Fp8Kind::E4m3, 0x1p-12f, 0x00},
      {Fp8Kind::E5m2, 1.0f, 0x3C},
      {Fp8Kind::E5m2, 57344.0f, 0x7B},
      {Fp8Kind::E5m2, 60000.0f, 0x7B},
      {Fp8Kind::E5m2, kInf, 0x7B},
      {Fp8Kind::E5m2, -kInf, 0xFB},
      {Fp8Kind::E5m2, kNaN, 0x7E},
      {Fp8Kind::E5m2, -kNaN, 0xFE},
      {Fp8Kind::E5m2, 0x1p-16f, 0x01},
      {Fp8Kind::E5m2, 0.5f * 0x1p-16f, 0x00},
      {Fp8Kind::E5m2, 1.5f * 0x1p-16f, 0x02},
      {Fp8Kind::E5m2, 3.5f * 0x1p-16f, 0x04},  // smallest normal
      {Fp8Kind::E5m2, 1.125f, 0x3C},            // halfway 1.0 / 1.25: even
      {Fp8Kind::E5m2, 1.375f, 0x3E},            // halfway 1.25 / 1.5: even mantissa 2
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::encode_fp8(c.in, c.kind), c.code)
        << (c.kind == Fp8Kind::E4m3 ? "e4m3 " : "e5m2 ") << c.in;
  }
}

TEST(Fp8, DecodeSpecialCodes) {
  EXPECT_EQ(base::decode_fp8(0x7E, Fp8Kind::E4m3), 448.0f);
  EXPECT_EQ(base::decode_fp8(0x01, Fp8Kind::E4m3), 0x1p-9f);
  EXPECT_EQ(base::decode_fp8(0x08, Fp8Kind::E4m3), 0x1p-6f);
  EXPECT_EQ(base::decode_fp8(0xB8, Fp8Kind::E4m3), -1.0f);
  EXPECT_TRUE(std::isnan(base::decode_fp8(0x7F, Fp8Kind::E4m3)));
  EXPECT_TRUE(std::isnan(base::decode_fp8(0xFF, Fp8Kind::E4m3)));
  EXPECT_EQ(base::decode_fp8(0x7B, Fp8Kind::E5m2), 57344.0f);
  EXPECT_EQ(base::decode_fp8(0x7C, Fp8Kind::E5m2), kInf);
  EXPECT_EQ(base::decode_fp8(0xFC, Fp8Kind::E5m2), -kInf);
  EXPECT_TRUE(std::isnan(base::decode_fp8(0x7D, Fp8Kind::E5m2)));
  EXPECT_EQ(base::decode_fp8(0x01, Fp8Kind::E5m2), 0x1p-16f);
  EXPECT_TRUE(std::signbit(base::decode_fp8(0x80, Fp8Kind::E5m2)));
}

// Every finite code is a value the encoder must map back to that same code.
TEST(Fp8, EveryFiniteCodeRoundTrips) {
  for (Fp8Kind kind : {Fp8Kind::E4m3, Fp8Kind::E5m2}) {
    for (int c = 0; c < 256; ++c) {
      const float v = base::decode_fp8(static_cast<uint8_t>(c), kind);
      if (!std::isfinite(v)) continue;
      EXPECT_EQ(base::encode_fp8(v, kind), c) << "code " << c;
    }
  }
}

// The encoding rule written plainly with a logarithm-free exponent and
// std::nearbyint, to hold the bit-level encoder to.
uint8_t reference_encode(float v, Fp8Kind kind) {
  const bool e4m3 = kind == Fp8Kind::E4m3;
  const int bias = e4m3 ? 7 : 15, mb = e4m3 ? 3 : 2;
  const float max = e4m3 ? 448.0f : 57344.0f, min_normal = e4m3 ? 0x1p-6f : 0x1p-14f;
  const float step = e4m3 ? 0x1p-9f : 0x1p-16f;
  const int max_code = e4m3 ? 0x7E : 0x7B;
  const uint8_t s = std::signbit(v) ? 0x80 : 0;
  if (std::isnan(v)) return s | (e4m3 ? 0x7F : 0x7E);
  const float a = std::fabs(v);
  if (a == 0.0f) return s;
  if (a >= max) return s | max_code;
  if (a < min_normal) {
    const int m = static_cast<int>(std::min(std::nearbyint(a / step), 255.0f));
    if (m == 0) return s;
    return s | (m < (1 << mb) ? m : (1 << mb));
  }
  int e2 = 0;
  std::frexp(a, &e2);
  int e = e2 - 1;
  int q = static_cast<int>(std::nearbyint(std::ldexp(a, mb - e)));
  if (q == (2 << mb)) {
    e += 1;
    q = 1 << mb;
  }
  return s | std::min(((e + bias) << mb) | (q - (1 << mb)), max_code);
}

TEST(Fp8, EncoderAgreesWithThePlainRuleAcrossTheFloats) {
  std::vector<float> probes;
  // Every code's value, the midpoints between neighbours and the floats
  // either side of each midpoint: where rounding decides.
  for (Fp8Kind kind : {Fp8Kind::E4m3, Fp8Kind::E5m2}) {
    for (int c = 0; c < 0x7F; ++c) {
      const float lo = base::decode_fp8(static_cast<uint8_t>(c), kind);
      const float hi = base::decode_fp8(static_cast<uint8_t>(c + 1), kind);
      if (!std::isfinite(lo) || !std::isfinite(hi)) continue;
      const float mid = lo + (hi - lo) / 2;
      for (float p : {lo, mid, std::nextafter(mid, 0.0f), std::nextafter(mid, kInf), hi}) {
        probes.push_back(p);
        probes.push_back(-p);
      }
    }
  }
  // And a sweep over the float bit patterns.
  for (uint64_t bits = 0; bits < (uint64_t{1} << 32); bits += 4099) {
    float f;
    const auto b = static_cast<uint32_t>(bits);
    std::memcpy(&f, &b, sizeof f);
    probes.push_back(f);
  }
  for (Fp8Kind kind : {Fp8Kind::E4m3, Fp8Kind::E5m2}) {
    for (float p : probes) {
      ASSERT_EQ(base::encode_fp8(p, kind), reference_encode(p, kind))
          << (kind == Fp8Kind::E4m3 ? "e4m3 " : "e5m2 ") << std::hexfloat << p;
    }
    // The four-lane row encoder, with its scalar tail (an odd count), gives
    // the same codes, dividing first.
    for (float divisor : {1.0f, 3.0f, 0x1p-20f, 448.0f}) {
      std::vector<uint8_t> row(probes.size());
      base::encode_fp8_divided(probes.data(), probes.size() - 1, divisor, row.data(), kind);
      for (size_t i = 0; i + 1 < probes.size(); ++i) {
        ASSERT_EQ(row[i], reference_encode(probes[i] / divisor, kind))
            << (kind == Fp8Kind::E4m3 ? "e4m3 " : "e5m2 ") << std::hexfloat << probes[i] << " / " << divisor;
      }
    }
  }
}

}  // namespace

// NaN and infinity fill whole four-lane blocks here, with the largest NaN
// payload: the lane arithmetic must not overflow on them.
TEST(Fp8, RowEncoderTakesNaNAndInfinityInEveryLane) {
  uint32_t max_nan_bits = 0x7FFFFFFFu;
  float max_nan;
  std::memcpy(&max_nan, &max_nan_bits, sizeof max_nan);
  const std::vector<float> specials = {kInf, -kInf, max_nan, -max_nan,
                                       std::numeric_limits<float>::quiet_NaN(), kInf, max_nan, -kInf};
  for (Fp8Kind kind : {Fp8Kind::E4m3, Fp8Kind::E5m2}) {
    std::vector<uint8_t> row(specials.size());
    base::encode_fp8_divided(specials.data(), specials.size(), 1.0f, row.data(), kind);
    for (size_t i = 0; i < specials.size(); ++i) {
      EXPECT_EQ(row[i], reference_encode(specials[i], kind)) << i;
    }
  }
}
