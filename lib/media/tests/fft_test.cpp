/*
 * Checks the FFT plan against a direct double-precision DFT, over lengths that take each
 * factorisation path, and checks that length zero is refused with its message.
 */
#include "lib/media/fft.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <random>

namespace {

// The plan must agree with a direct O(n^2) transform in double precision, for
// lengths built from every radix path (4, 2, odd factors, a large prime).
TEST(Fft, MatchesDirectTransform) {
  std::mt19937 gen(7);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  // 1 takes the copy path, 97 is a prime taken whole by the generic butterfly with heap scratch,
  // and 1000 factors as 4, 2, 5, 5, 5.
  for (size_t n : {1u, 2u, 3u, 4u, 5u, 8u, 12u, 25u, 97u, 400u, 1000u, 1024u}) {
    SCOPED_TRACE(n);
    std::vector<media::Complex32> in(n), out(n);
    for (auto& c : in) c = {dist(gen), dist(gen)};
    auto plan = media::Fft::plan(n);
    ASSERT_TRUE(plan.has_value());
    plan->forward(in.data(), out.data());
    double max_err = 0.0, max_mag = 0.0;
    for (size_t k = 0; k < n; ++k) {
      std::complex<double> acc = 0.0;
      for (size_t j = 0; j < n; ++j) {
        // Reducing j * k modulo n keeps the phase within one turn, so the reference loses no
        // precision for large products.
        const double phase = -2.0 * std::numbers::pi * static_cast<double>((j * k) % n) / static_cast<double>(n);
        acc += std::complex<double>(in[j].re, in[j].im) * std::polar(1.0, phase);
      }
      max_err = std::max(max_err, std::abs(acc - std::complex<double>(out[k].re, out[k].im)));
      max_mag = std::max(max_mag, std::abs(acc));
    }
    // The bound scales with the largest output magnitude and with log2(n + 1).
    EXPECT_LT(max_err, 1e-5 * std::max(1.0, max_mag) * std::log2(static_cast<double>(n) + 1.0));
  }
}

TEST(Fft, ZeroLengthIsRefused) {
  auto plan = media::Fft::plan(0);
  ASSERT_FALSE(plan.has_value());
  EXPECT_EQ(plan.error().to_string(), "FFT length must be greater than zero");
}

}  // namespace
