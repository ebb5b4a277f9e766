// Half-precision conversions: IEEE 754 binary16 and bfloat16 to and from
// 32-bit floats, on raw 16-bit patterns.
//
// Widening is exact. Narrowing rounds to nearest, ties to even. NaNs keep their
// sign and the upper mantissa bits and come out quiet:
// - binary16 -> f32: the payload is kept and the quiet bit set;
// - bfloat16 -> f32: a NaN first gets bit 0x0040 (its quiet bit);
// - f32 -> binary16: sign, the upper ten mantissa bits, plus bit 0x0200;
// - f32 -> bfloat16: the upper 16 bits plus bit 0x0040.
// Magnitudes beyond the largest finite value after rounding become infinity;
// binary16 magnitudes below half the smallest subnormal become signed zero.
// All functions are pure and thread-safe.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

namespace base {

inline float f16_to_f32(uint16_t h) {
  const uint32_t sign = static_cast<uint32_t>(h & 0x8000u) << 16;
  const uint32_t exp = (h >> 10) & 0x1Fu;
  const uint32_t man = h & 0x3FFu;
  uint32_t bits;
  if (exp == 0x1F) {
    bits = sign | 0x7F800000u | (man << 13) | (man != 0 ? 0x00400000u : 0u);
  } else if (exp != 0) {
    bits = sign | ((exp + 112) << 23) | (man << 13);
  } else if (man == 0) {
    bits = sign;
  } else {
    // Subnormal: normalise the mantissa; the value is man * 2^-24.
    // shift = 10 - (index of the highest set bit), so the value is 1.m * 2^(-14 - shift).
    const int shift = std::countl_zero(man) - 21;
    const uint32_t m = (man << shift) & 0x3FFu;
    bits = sign | (static_cast<uint32_t>(113 - shift) << 23) | (m << 13);
  }
  return std::bit_cast<float>(bits);
}

inline uint16_t f32_to_f16(float f) {
  const uint32_t x = std::bit_cast<uint32_t>(f);
  const uint32_t sign = (x >> 16) & 0x8000u;
  const uint32_t exp = x & 0x7F800000u;
  const uint32_t man = x & 0x007FFFFFu;
  if (exp == 0x7F800000u) {
    return static_cast<uint16_t>(sign | 0x7C00u | (man != 0 ? 0x0200u : 0u) | (man >> 13));
  }
  const int half_exp = static_cast<int>(exp >> 23) - 127 + 15;
  if (half_exp >= 0x1F) return static_cast<uint16_t>(sign | 0x7C00u);
  if (half_exp <= 0) {
    // Subnormal or zero in binary16.
    const int shift = 14 - half_exp;
    if (shift > 24) return static_cast<uint16_t>(sign);
    const uint32_t m = man | 0x00800000u;
    uint32_t half_man = m >> shift;
    const uint32_t round_bit = 1u << (shift - 1);
    // Round up when above halfway, or exactly halfway with an odd result.
    if ((m & round_bit) != 0 && (m & (3 * round_bit - 1)) != 0) ++half_man;
    return static_cast<uint16_t>(sign | half_man);
  }
  const uint32_t out = sign | (static_cast<uint32_t>(half_exp) << 10) | (man >> 13);
  const uint32_t round_bit = 0x1000u;
  // A carry out of the mantissa moves into the exponent, up to infinity.
  if ((man & round_bit) != 0 && (man & (3 * round_bit - 1)) != 0) return static_cast<uint16_t>(out + 1);
  return static_cast<uint16_t>(out);
}

inline float bf16_to_f32(uint16_t b) {
  if ((b & 0x7FFFu) > 0x7F80u) b |= 0x0040u;
  return std::bit_cast<float>(static_cast<uint32_t>(b) << 16);
}

inline uint16_t f32_to_bf16(float f) {
  const uint32_t x = std::bit_cast<uint32_t>(f);
  if ((x & 0x7FFFFFFFu) > 0x7F800000u) return static_cast<uint16_t>((x >> 16) | 0x0040u);
  const uint32_t upper = x >> 16;
  const bool round_up = (x & 0x8000u) != 0 && (x & 0x17FFFu) != 0;  // bit 15, and bits 0-14 or bit 16
  return static_cast<uint16_t>(upper + (round_up ? 1u : 0u));
}

// Bulk forms over equally long arrays.
void f16_to_f32(const uint16_t* in, float* out, size_t n);
void bf16_to_f32(const uint16_t* in, float* out, size_t n);
void f32_to_f16(const float* in, uint16_t* out, size_t n);
void f32_to_bf16(const float* in, uint16_t* out, size_t n);

}  // namespace base
