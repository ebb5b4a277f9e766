#include "lib/base/fp8.h"

#include <array>
#include <cmath>
#include <limits>

namespace base {
namespace {

struct Format {
  int bias;
  int mantissa_bits;
  float max_finite;
  float min_normal;
  float subnormal_step;
  uint8_t nan_code;
  uint8_t max_code;
};

constexpr Format kE4m3{7, 3, 448.0f, 0x1p-6f, 0x1p-9f, 0x7F, 0x7E};
constexpr Format kE5m2{15, 2, 57344.0f, 0x1p-14f, 0x1p-16f, 0x7E, 0x7B};

const Format& format(Fp8Kind kind) { return kind == Fp8Kind::E4m3 ? kE4m3 : kE5m2; }

// std::nearbyint under the default rounding mode: ties to even.
float round_even(float x) { return std::nearbyint(x); }

float decode_slow(uint8_t code, Fp8Kind kind) {
  const float sign = (code & 0x80) ? -1.0f : 1.0f;
  if (kind == Fp8Kind::E4m3) {
    if ((code & 0x7F) == 0x7F) return std::copysign(std::numeric_limits<float>::quiet_NaN(), sign);
    const int e = (code >> 3) & 15;
    const int m = code & 7;
    if (e == 0) return sign * std::ldexp(static_cast<float>(m), -9);
    return sign * std::ldexp(1.0f + static_cast<float>(m) / 8.0f, e - 7);
  }
  const int e = (code >> 2) & 31;
  const int m = code & 3;
  if (e == 31) {
    return m > 0 ? std::copysign(std::numeric_limits<float>::quiet_NaN(), sign)
                 : sign * std::numeric_limits<float>::infinity();
  }
  if (e == 0) return sign * std::ldexp(static_cast<float>(m), -16);
  return sign * std::ldexp(1.0f + static_cast<float>(m) / 4.0f, e - 15);
}

// Dequantising a page reads every stored byte; a table keeps that a load.
struct DecodeTables {
  std::array<float, 256> e4m3{};
  std::array<float, 256> e5m2{};
  DecodeTables() {
    for (int c = 0; c < 256; ++c) {
      e4m3[c] = decode_slow(static_cast<uint8_t>(c), Fp8Kind::E4m3);
      e5m2[c] = decode_slow(static_cast<uint8_t>(c), Fp8Kind::E5m2);
    }
  }
};

const DecodeTables& tables() {
  static const DecodeTables t;
  return t;
}

}  // namespace

uint8_t encode_fp8(float v, Fp8Kind kind) {
  const Format& f = format(kind);
  const uint8_t sign = std::signbit(v) ? 0x80 : 0x00;
  if (std::isnan(v)) return sign | f.nan_code;
  const float a = std::fabs(v);
  if (a == 0.0f) return sign;
  if (a >= f.max_finite) return sign | f.max_code;  // infinities included
  const int one = 1 << f.mantissa_bits;
  if (a < f.min_normal) {
    // Exact: the step is a power of two and the quotient stays below 2^mb.
    float m = round_even(a / f.subnormal_step);
    if (m > 255.0f) m = 255.0f;
    const int mi = static_cast<int>(m);
    if (mi == 0) return sign;
    if (mi < one) return sign | static_cast<uint8_t>(mi);
    return sign | static_cast<uint8_t>(one);  // rounded up to the smallest normal
  }
  int e2 = 0;
  std::frexp(a, &e2);  // a = fr * 2^e2 with fr in [0.5, 1): floor(log2 a) = e2 - 1
  int e = e2 - 1;
  int q = static_cast<int>(round_even(std::ldexp(a, f.mantissa_bits - e)));
  if (q >= 2 * one) {
    e += 1;
    q = one;
  }
  int code = ((e + f.bias) << f.mantissa_bits) | (q - one);
  if (code > f.max_code) code = f.max_code;
  return sign | static_cast<uint8_t>(code);
}

float decode_fp8(uint8_t code, Fp8Kind kind) { return fp8_decode_table(kind)[code]; }

const float* fp8_decode_table(Fp8Kind kind) {
  const DecodeTables& t = tables();
  return kind == Fp8Kind::E4m3 ? t.e4m3.data() : t.e5m2.data();
}

}  // namespace base
