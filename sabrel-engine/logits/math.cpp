/*
 * Computes the softmax terms of a row over its live entries only, and turns NaN into negative
 * infinity. compute takes the row's largest value first, gathers the ascending ids of entries that
 * are neither NaN nor negative infinity, then stores and sums e^(x - m) for just those ids.
 */
#include "sabrel-engine/logits/math.h"

#include <cmath>

namespace sabrel::engine::detail {

namespace {

// Writes the indices of the live entries of x, ascending, to `ids`.
void collect_live(std::span<const float> x, std::vector<uint32_t>& ids) {
  const size_t n = x.size();
  ids.resize(n);
  uint32_t* out = ids.data();
  size_t count = 0, i = 0;
#if defined(__SSE2__)
  const __m128 ninf = _mm_set1_ps(kNegInf);
  for (; i + 4 <= n; i += 4) {
    __m128 v = _mm_loadu_ps(&x[i]);
    // cmpneq alone is also true for NaN, so the ordered test (v equal to itself) is added; a
    // lane's bit is set only when it is neither NaN nor negative infinity.
    unsigned live = static_cast<unsigned>(_mm_movemask_ps(_mm_and_ps(_mm_cmpord_ps(v, v), _mm_cmpneq_ps(v, ninf))));
    while (live) {
      // The lowest set bit is the lowest lane, and clearing it on each pass keeps ids ascending: a
      // mask 0b0101 at i = 8 writes 8, then 10.
      out[count++] = static_cast<uint32_t>(i + std::countr_zero(live));
      live &= live - 1;
    }
  }
#endif
  for (; i < n; ++i) {
    if (!std::isnan(x[i]) && x[i] != kNegInf) out[count++] = static_cast<uint32_t>(i);
  }
  ids.resize(count);
}

}  // namespace

bool LiveSoftmax::compute(std::span<const float> x) {
  m = base::max_ignoring_nan(x);
  ids.clear();
  terms.clear();
  sum = 0.0f;
  // A row whose largest value is not finite has no live terms to sum, so compute reports false.
  if (!std::isfinite(m)) return false;
  collect_live(x, ids);
  terms.resize(ids.size());
  const float shift = m;
  float total = 0.0f;  // a local, so it stays in a register
  float* out = terms.data();
  for (size_t j = 0; j < ids.size(); ++j) {
    out[j] = std::exp(x[ids[j]] - shift);
    total += out[j];
  }
  sum = total;
  return std::isfinite(sum) && sum > 0.0f;
}

void mask_nan(std::span<float> x) {
  for (float& v : x) {
    if (std::isnan(v)) v = kNegInf;
  }
}

}  // namespace sabrel::engine::detail
