#include "lib/base/fp8.h"

#include <array>
#include <cmath>
#include <cstring>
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
  uint32_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  const uint8_t sign = (bits >> 31) ? 0x80 : 0x00;
  const uint32_t magnitude = bits & 0x7FFFFFFFu;
  if (magnitude > 0x7F800000u) return sign | f.nan_code;
  float a;
  std::memcpy(&a, &magnitude, sizeof a);
  if (a >= f.max_finite) return sign | f.max_code;  // infinities included
  if (a < f.min_normal) {
    // a / step is exact (a power-of-two step) and below 2^mb + 1; adding and
    // removing 2^23 rounds it to an integer with ties to even.
    const float m = (a / f.subnormal_step + 0x1p23f) - 0x1p23f;
    // m = 2^mb means the value rounded up to the smallest normal, whose code
    // is exactly 2^mb.
    return sign | static_cast<uint8_t>(m);
  }
  // Round the float's 23 mantissa bits to mb with ties to even. A carry out of
  // the mantissa moves into the exponent, which is the "q reaches 2^(mb+1)"
  // case. The float exponent (bias 127) is then rebiased.
  const int shift = 23 - f.mantissa_bits;
  const uint32_t lsb = (magnitude >> shift) & 1u;
  const uint32_t rounded = (magnitude + ((1u << (shift - 1)) - 1u) + lsb) >> shift;
  const uint32_t rebias = static_cast<uint32_t>(127 - f.bias) << f.mantissa_bits;
  uint32_t code = rounded - rebias;
  if (code > f.max_code) code = f.max_code;
  return sign | static_cast<uint8_t>(code);
}

namespace {

using f32x4 = float __attribute__((vector_size(16)));
using u32x4 = uint32_t __attribute__((vector_size(16)));
using u8x4 = uint8_t __attribute__((vector_size(4)));

}  // namespace

// The scalar rule with every case computed and the right one selected per
// lane, so that it runs as SIMD without branches. The lane arithmetic is
// unsigned: a NaN's magnitude plus the rounding bias passes 2^31, and lanes
// that are not selected may wrap below zero.
void encode_fp8_divided(const float* in, size_t n, float divisor, uint8_t* out, Fp8Kind kind) {
  const Format& f = format(kind);
  const int shift = 23 - f.mantissa_bits;
  const uint32_t round_bias = (1u << (shift - 1)) - 1u;
  const uint32_t rebias = static_cast<uint32_t>(127 - f.bias) << f.mantissa_bits;
  const uint32_t max_code = f.max_code;
  const uint32_t nan_code = f.nan_code;
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    f32x4 v;
    std::memcpy(&v, in + i, sizeof v);
    v = v / divisor;
    const u32x4 bits = reinterpret_cast<u32x4>(v);
    const u32x4 sign = (bits >> 24) & 0x80u;
    const u32x4 magnitude = bits & 0x7FFFFFFFu;
    const f32x4 a = reinterpret_cast<f32x4>(magnitude);
    // normal range: round the mantissa to mb bits, ties to even
    const u32x4 lsb = (magnitude >> shift) & 1u;
    u32x4 code = ((magnitude + round_bias + lsb) >> shift) - rebias;
    code = code > max_code ? max_code : code;
    // below the smallest normal: a / step rounded to an integer, ties to even
    const f32x4 small = a < f.min_normal ? a : 0.0f;  // keeps other lanes (NaN included) in range
    const f32x4 m = (small / f.subnormal_step + 0x1p23f) - 0x1p23f;
    code = a < f.min_normal ? __builtin_convertvector(m, u32x4) : code;
    code = a >= f.max_finite ? max_code : code;
    code = magnitude > 0x7F800000u ? nan_code : code;
    const u8x4 bytes = __builtin_convertvector(code | sign, u8x4);
    std::memcpy(out + i, &bytes, sizeof bytes);
  }
  for (; i < n; ++i) out[i] = encode_fp8(in[i] / divisor, kind);
}

float decode_fp8(uint8_t code, Fp8Kind kind) { return fp8_decode_table(kind)[code]; }

const float* fp8_decode_table(Fp8Kind kind) {
  const DecodeTables& t = tables();
  return kind == Fp8Kind::E4m3 ? t.e4m3.data() : t.e5m2.data();
}

}  // namespace base
