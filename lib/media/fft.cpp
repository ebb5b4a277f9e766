/*
 * Computes a mixed-radix, decimation-in-time forward DFT from a plan built once. `plan` tabulates
 * all n twiddles e^(-2 pi i j/n) and splits n into (radix, remaining length) pairs. `forward`
 * hands the first pair to `work`, which recurses down the pairs, copies strided inputs at the last
 * level and then combines each level with the butterfly for its radix. Every twiddle lookup
 * indexes the one full-length table by a multiple of fstride, which works because fstride * p * m
 * equals n at every level.
 */
#include "lib/media/fft.h"

#include <cmath>
#include <numbers>

namespace media {
namespace {

inline Complex32 mul(Complex32 a, Complex32 b) {
  return {a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re};
}
inline Complex32 add(Complex32 a, Complex32 b) { return {a.re + b.re, a.im + b.im}; }
inline Complex32 sub(Complex32 a, Complex32 b) { return {a.re - b.re, a.im - b.im}; }

}  // namespace

base::Result<Fft> Fft::plan(size_t n) {
  if (n == 0) return base::fail("FFT length must be greater than zero");
  if (n > UINT32_MAX) return base::fail("FFT length is too large");
  Fft f;
  f.n_ = n;
  f.twiddles_.resize(n);
  for (size_t i = 0; i < n; ++i) {
    const double phase = -2.0 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(n);
    f.twiddles_[i] = {static_cast<float>(std::cos(phase)), static_cast<float>(std::sin(phase))};
  }
  // Radix 4 first, then 2, then odd factors; a remaining prime above sqrt(n) is taken whole.
  size_t rest = n;
  // Example n = 12: 4 divides, giving the pair (4, 3); 3 is not divisible by 4, so p steps to 2,
  // and since 2 * 2 > 3, p becomes 3, giving (3, 1). n = 1 skips the loop and gets the pair (1,
  // 1), which `forward` never reads.
  size_t p = 4;
  if (rest == 1) f.factors_ = {1, 1};
  while (rest > 1) {
    while (rest % p != 0) {
      // p steps 4, 2, 3, 5, 7, 9 and on. An odd composite never divides, because p only advances
      // once rest no longer divides by it, so its prime factors are already gone. Once p * p
      // exceeds rest, rest has no smaller factor and is taken whole.
      p = p == 4 ? 2 : p == 2 ? 3 : p + 2;
      if (p * p > rest) p = rest;
    }
    rest /= p;
    f.factors_.push_back(static_cast<uint32_t>(p));
    f.factors_.push_back(static_cast<uint32_t>(rest));
  }
  return f;
}

void Fft::forward(const Complex32* in, Complex32* out) const {
  if (n_ == 1) {
    out[0] = in[0];
    return;
  }
  work(out, in, 1, factors_.data());
}

// Fills out[k * m .. k * m + m) with the transform of the k-th decimated subsequence (every p-th
// input from k, in the caller's stride), then merges the p sub-transforms in place.
void Fft::work(Complex32* out, const Complex32* in, size_t fstride, const uint32_t* factors) const {
  const size_t p = factors[0];
  const size_t m = factors[1];
  if (m == 1) {
    for (size_t k = 0; k < p; ++k) out[k] = in[k * fstride];
  } else {
    for (size_t k = 0; k < p; ++k) work(out + k * m, in + k * fstride, fstride * p, factors + 2);
  }
  switch (p) {
    case 2: butterfly2(out, fstride, m); break;
    case 4: butterfly4(out, fstride, m); break;
    default: butterfly_generic(out, fstride, p, m); break;
  }
}

void Fft::butterfly2(Complex32* out, size_t fstride, size_t m) const {
  for (size_t k = 0; k < m; ++k) {
    // twiddles_[k * fstride] is e^(-2 pi i k / (2m)), since fstride * 2m = n.
    const Complex32 t = mul(out[m + k], twiddles_[k * fstride]);
    out[m + k] = sub(out[k], t);
    out[k] = add(out[k], t);
  }
}

void Fft::butterfly4(Complex32* out, size_t fstride, size_t m) const {
  for (size_t k = 0; k < m; ++k) {
    const Complex32 s0 = mul(out[k + m], twiddles_[k * fstride]);
    const Complex32 s1 = mul(out[k + 2 * m], twiddles_[2 * k * fstride]);
    const Complex32 s2 = mul(out[k + 3 * m], twiddles_[3 * k * fstride]);
    const Complex32 s5 = sub(out[k], s1);
    const Complex32 s0p = add(out[k], s1);
    const Complex32 s3 = add(s0, s2);
    const Complex32 s4 = sub(s0, s2);
    out[k + 2 * m] = sub(s0p, s3);
    out[k] = add(s0p, s3);
    // These are s5 - i * s4 and s5 + i * s4: multiplying by -i or i swaps the parts and changes
    // one sign, so no table lookup is needed.
    out[k + m] = {s5.re + s4.im, s5.im - s4.re};
    out[k + 3 * m] = {s5.re - s4.im, s5.im + s4.re};
  }
}

void Fft::butterfly_generic(Complex32* out, size_t fstride, size_t p, size_t m) const {
  Complex32 small[32];
  std::vector<Complex32> large;
  Complex32* scratch = small;
  // Radices above 32, such as a large prime taken whole, use a heap scratch buffer of p values.
  if (p > 32) {
    large.resize(p);
    scratch = large.data();
  }
  for (size_t u = 0; u < m; ++u) {
    for (size_t q = 0, k = u; q < p; ++q, k += m) scratch[q] = out[k];
    for (size_t q1 = 0, k = u; q1 < p; ++q1, k += m) {
      size_t tw = 0;
      Complex32 acc = scratch[0];
      for (size_t q = 1; q < p; ++q) {
        // For output index k = u + q1 * m, tw runs through q * k * fstride modulo n. Since fstride
        // * k stays below fstride * p * m = n, one subtraction keeps tw in range.
        tw += fstride * k;
        if (tw >= n_) tw -= n_;
        acc = add(acc, mul(scratch[q], twiddles_[tw]));
      }
      out[k] = acc;
    }
  }
}

}  // namespace media
