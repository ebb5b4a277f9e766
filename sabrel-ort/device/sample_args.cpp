/*
 * Builds the kernels' sampling arguments from a step's parameters and checks that row and
 * vocabulary counts fit 32-bit indices. check_kernel_bounds must pass before sample_args, because
 * the top_k cast is only lossless once vocab fits in i32.
 */
#include "sabrel-ort/device/sample_args.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace sabrel::ort {

float clamp_draw(float uniform) {
  // NaN compares false with everything, so it needs its own test; a draw of exactly 1.0 or
  // +infinity falls to the branch below, which keeps the draw in the half-open range.
  if (std::isnan(uniform) || uniform < 0.0f) return 0.0f;
  if (uniform >= 1.0f) return 0x1.fffffep-1f;  // the largest float below 1
  return uniform;
}

SampleArgs sample_args(const DeviceSamplingParams& params, size_t vocab) {
  // A top_k of 0 stays 0 (off); for example, top_k 50000 with vocab 32000 becomes 32000.
  return SampleArgs{params.temperature, static_cast<int32_t>(std::min(params.top_k, vocab)), params.top_p,
                    params.min_p, clamp_draw(params.uniform)};
}

OrtResult<void> check_kernel_bounds(size_t rows, size_t vocab) {
  constexpr size_t kLimit = static_cast<size_t>(std::numeric_limits<int32_t>::max());
  if (rows > kLimit) return fail(cuda_error(fmt::format("row count {} exceeds i32", rows)));
  if (vocab > kLimit) return fail(cuda_error(fmt::format("vocab {} exceeds i32", vocab)));
  return {};
}

bool kernel_reads(ElementType type) {
  return type == ElementType::Float32 || type == ElementType::Float16 || type == ElementType::BFloat16;
}

OrtError cuda_error(std::string message) { return OrtError::cuda(std::move(message)); }

}  // namespace sabrel::ort
