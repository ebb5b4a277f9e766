// Reading scheduler inputs and building their results, shared by the
// scheduler types. Internal to the schedulers.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"
#include "sabrel-ort/binding/value.h"

namespace sabrel::pipeline::detail {

// The sample and the model output as f32, or "{who} sample/eps length
// mismatch: {x count} vs {eps count}" (who: "scheduler", "dpm++").
base::Result<std::pair<std::vector<float>, std::vector<float>>> read_sample_and_eps(const ort::OrtTensor& sample,
                                                                                   const ort::OrtTensor& eps,
                                                                                   std::string_view who);

// A tensor's values as f32 (Float32, Float16, BFloat16).
base::Result<std::vector<float>> read_f32(const ort::OrtTensor& t);

// A new Float32 tensor of `values` with the shape of `like`.
base::Result<ort::OrtTensor> f32_like(std::span<const float> values, const ort::OrtTensor& like);

// "scheduler step index {} is outside the schedule of {num_steps} steps"
// when the index is above `last_valid`.
base::Result<void> check_step_index(uint64_t step_index, uint64_t last_valid, uint64_t num_steps);

// [1.0, 0.5]: each value in its shortest form.
std::string float_list(std::span<const float> values);

}  // namespace sabrel::pipeline::detail
