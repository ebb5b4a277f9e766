// Sweeps over rows of 32-bit floats (logits rows, tensor rows) that hot paths
// share, written to run at memory speed: SSE2 on x86-64, plain loops
// elsewhere. Pure functions; any thread may call them.
#pragma once

#include <cstddef>
#include <limits>
#include <span>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace base {

// The largest value of `x` that is a number (NaNs ignored); negative infinity
// when there is none (an empty row, or NaNs and negative infinities only).
// The result does not depend on the order the maximum is taken in, except for
// the sign of a zero maximum.
inline float max_ignoring_nan(std::span<const float> x) {
  const size_t n = x.size();
  const float* p = x.data();
  size_t i = 0;
  float m = -std::numeric_limits<float>::infinity();
#if defined(__SSE2__)
  // max_ps(v, acc) is v > acc ? v : acc, so a NaN v leaves acc alone, like
  // the scalar rule below. Four accumulators keep four maxima in flight.
  __m128 a = _mm_set1_ps(m), b = a, c = a, d = a;
  for (; i + 16 <= n; i += 16) {
    a = _mm_max_ps(_mm_loadu_ps(p + i), a);
    b = _mm_max_ps(_mm_loadu_ps(p + i + 4), b);
    c = _mm_max_ps(_mm_loadu_ps(p + i + 8), c);
    d = _mm_max_ps(_mm_loadu_ps(p + i + 12), d);
  }
  alignas(16) float lanes[4];
  _mm_store_ps(lanes, _mm_max_ps(_mm_max_ps(a, b), _mm_max_ps(c, d)));
  for (float v : lanes) m = v > m ? v : m;
#endif
  for (; i < n; ++i) m = p[i] > m ? p[i] : m;
  return m;
}

}  // namespace base
