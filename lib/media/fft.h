// Planned forward complex FFT of any fixed length, in single precision.
//
// `Fft::plan(n)` factors n once (radices 4 and 2 get dedicated butterflies,
// every other factor the generic one) and precomputes the twiddles in double
// precision, rounded to float. `forward` computes the unnormalised transform
// X[k] = sum_j x[j] e^(-2 pi i jk/n) out of place. A plan is immutable: one plan
// may be shared by any number of threads, each with its own buffers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "lib/base/error.h"

namespace media {

struct Complex32 {
  float re = 0.0f;
  float im = 0.0f;
};

class Fft {
 public:
  // n must be at least 1 ("FFT length must be greater than zero").
  static base::Result<Fft> plan(size_t n);

  size_t size() const { return n_; }

  // Reads n values from `in`, writes n values to `out`; the two must not overlap.
  void forward(const Complex32* in, Complex32* out) const;

 private:
  void work(Complex32* out, const Complex32* in, size_t fstride, const uint32_t* factors) const;
  void butterfly2(Complex32* out, size_t fstride, size_t m) const;
  void butterfly4(Complex32* out, size_t fstride, size_t m) const;
  void butterfly_generic(Complex32* out, size_t fstride, size_t p, size_t m) const;

  size_t n_ = 0;
  std::vector<uint32_t> factors_;  // (radix, remaining length) pairs
  std::vector<Complex32> twiddles_;
};

}  // namespace media
