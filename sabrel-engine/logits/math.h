// Row helpers shared by the processors and token selection, written so that
// a 152k-entry row is swept at memory speed (SSE2 on x86-64, plain loops
// elsewhere). Internal to the engine's logits code.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "lib/base/float_rows.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace sabrel::engine::detail {

inline constexpr float kNegInf = -std::numeric_limits<float>::infinity();

// Index of the first element at or after `from` that equals v (never NaN),
// or that is greater than v; x.size() when there is none.
enum class Find { Equal, Greater };
template <Find kind>
inline size_t find_first(std::span<const float> x, size_t from, float v) {
  const size_t n = x.size();
  size_t i = from;
#if defined(__SSE2__)
  const __m128 t = _mm_set1_ps(v);
  auto hit = [&](size_t at) {
    __m128 e = _mm_loadu_ps(&x[at]);
    return _mm_movemask_ps(kind == Find::Equal ? _mm_cmpeq_ps(e, t) : _mm_cmpgt_ps(e, t));
  };
  for (; i + 8 <= n; i += 8) {
    int hits = hit(i) | hit(i + 4) << 4;
    if (hits) return i + static_cast<size_t>(std::countr_zero(static_cast<unsigned>(hits)));
  }
#endif
  for (; i < n; ++i) {
    if (kind == Find::Equal ? x[i] == v : x[i] > v) return i;
  }
  return n;
}

// Masks (sets to negative infinity) every value that is NaN or below t.
inline void mask_below(std::span<float> x, float t) {
  const size_t n = x.size();
  size_t i = 0;
#if defined(__SSE2__)
  const __m128 threshold = _mm_set1_ps(t), ninf = _mm_set1_ps(kNegInf);
  for (; i + 4 <= n; i += 4) {
    __m128 v = _mm_loadu_ps(&x[i]);
    __m128 drop = _mm_cmpnge_ps(v, threshold);  // true for NaN too
    _mm_storeu_ps(&x[i], _mm_or_ps(_mm_and_ps(drop, ninf), _mm_andnot_ps(drop, v)));
  }
#endif
  for (; i < n; ++i) {
    if (!(x[i] >= t)) x[i] = kNegInf;
  }
}

// The softmax terms of a row over its live entries (neither NaN nor negative
// infinity), which after a filter or a constraint are often a small part of
// the row. Masked entries have probability 0 and add nothing to any sum, so
// sums and walks over the live entries in index order give exactly what the
// same sums and walks over the whole row give.
struct LiveSoftmax {
  std::vector<uint32_t> ids;  // ascending
  std::vector<float> terms;   // e^(x_id - m), per live id
  float m = kNegInf;          // the largest number of the row
  float sum = 0.0f;           // the terms added in index order

  // False when the row has no finite largest number (none at all, or a
  // positive infinity) or the sum is not a finite positive number.
  bool compute(std::span<const float> x);
};

// Sets every NaN to negative infinity.
void mask_nan(std::span<float> x);

}  // namespace sabrel::engine::detail
