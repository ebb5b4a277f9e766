#include "lib/base/fp8.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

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

}  // namespace
