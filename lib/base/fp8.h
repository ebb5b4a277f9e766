// 8-bit floating point: the OCP formats E4M3 ("fn": no infinities, the
// all-ones magnitude is NaN, largest finite 448) and E5M2 (IEEE-like, largest
// finite 57344).
//
// Encoding rounds to nearest with ties to even and saturates: magnitudes at or
// above the largest finite value, infinities included, become the largest
// finite code, so an encoded value is never infinite. NaN encodes as the
// format's NaN code with the input's sign. Decoding is exact (every code is a
// float). All functions are pure and thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>

namespace base {

enum class Fp8Kind : uint8_t { E4m3, E5m2 };

uint8_t encode_fp8(float v, Fp8Kind kind);
float decode_fp8(uint8_t code, Fp8Kind kind);
// out[i] = encode_fp8(in[i] / divisor, kind) for i < n, four lanes at a time.
void encode_fp8_divided(const float* in, size_t n, float divisor, uint8_t* out, Fp8Kind kind);
// The 256 decoded values of a kind, indexed by code, for bulk decoding.
const float* fp8_decode_table(Fp8Kind kind);

}  // namespace base
