/*
 * Converts scheduler inputs to f32 vectors and results back to Float32 tensors, changing the
 * tensor library's errors into `base::Error`. Each step in the schedulers reads through `read_f32`
 * or `read_sample_and_eps`, updates the vector in place and returns through `f32_like`. It also
 * checks step indices and formats float lists for diagnostics.
 */
#include "sabrel-pipeline/schedulers/scheduler_io.h"

#include <fmt/format.h>

#include "lib/base/display.h"

namespace sabrel::pipeline::detail {

base::Result<std::vector<float>> read_f32(const ort::OrtTensor& t) {
  auto values = t.widen_to_f32();
  // Wraps the tensor library's error as a `base::Error`, so callers deal with a single error type.
  if (!values) return std::unexpected(base::Error(values.error()));
  return std::move(*values);
}

base::Result<std::pair<std::vector<float>, std::vector<float>>> read_sample_and_eps(const ort::OrtTensor& sample,
                                                                                   const ort::OrtTensor& eps,
                                                                                   std::string_view who) {
  auto x = read_f32(sample);
  if (!x) return std::unexpected(std::move(x.error()));
  auto e = read_f32(eps);
  if (!e) return std::unexpected(std::move(e.error()));
  // Lengths are compared only after both reads succeed, so a read failure of either tensor is
  // reported first.
  if (x->size() != e->size())
    return base::fail(fmt::format("{} sample/eps length mismatch: {} vs {}", who, x->size(), e->size()));
  return std::pair{std::move(*x), std::move(*e)};
}

base::Result<ort::OrtTensor> f32_like(std::span<const float> values, const ort::OrtTensor& like) {
  auto t = ort::OrtTensor::from_f32_slice(values, like.shape());
  if (!t) return std::unexpected(base::Error(t.error()));
  return std::move(*t);
}

base::Result<void> check_step_index(uint64_t step_index, uint64_t last_valid, uint64_t num_steps) {
  // `last_valid` is inclusive. For example, with `last_valid` 9 and 10 steps, indices 0 to 9 pass
  // and 10 fails; the message names the step count, not `last_valid`.
  if (step_index <= last_valid) return {};
  return base::fail(fmt::format("scheduler step index {} is outside the schedule of {} steps", step_index, num_steps));
}

std::string float_list(std::span<const float> values) {
  std::string out = "[";
  for (size_t i = 0; i < values.size(); ++i) {
    // Puts a separator before every value but the first, so an empty span gives "[]".
    if (i) out += ", ";
    out += base::float_debug(values[i]);
  }
  return out + "]";
}

}  // namespace sabrel::pipeline::detail
