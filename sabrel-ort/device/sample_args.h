// What the sampler hands its kernels, prepared on the host the same way for
// the device launch and for the host build of the selection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "sabrel-ort/binding/error.h"
#include "sabrel-ort/binding/value.h"
#include "sabrel-ort/device/sampler.h"

namespace sabrel::ort {

// The kernels' sampling arguments after the row bounds are checked.
struct SampleArgs {
  float temperature;
  int32_t top_k;  // lowered to the vocabulary when larger
  float top_p;
  float min_p;
  float draw;  // in [0, 1): NaN and negatives give 0, 1 and above the largest float below 1
};

// The draw as the kernels take it.
float clamp_draw(float uniform);

// `vocab` must already be below 2^31 (check_kernel_bounds).
SampleArgs sample_args(const DeviceSamplingParams& params, size_t vocab);

// "row count {} exceeds i32", "vocab {} exceeds i32".
OrtResult<void> check_kernel_bounds(size_t rows, size_t vocab);

// Float32, Float16 and BFloat16 are the element types the kernels read.
bool kernel_reads(ElementType type);

OrtError cuda_error(std::string message);

}  // namespace sabrel::ort
