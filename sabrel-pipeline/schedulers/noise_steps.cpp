// The step operations of the four noise schedules. Coefficients are computed
// once per step; each element then takes a few f32 operations in the order
// written, so results reproduce exactly.
#include <fmt/format.h>

#include <cmath>

#include "sabrel-pipeline/schedulers/noise_schedule.h"
#include "sabrel-pipeline/schedulers/scheduler_io.h"

namespace sabrel::pipeline {

// Accepts indices 0 through S, one more than the steps, because `num_steps` is the timestep count
// S and is passed as `last_valid`; `sigmas` holds S + 1 entries, so index S reads the final sigma
// and stays in bounds.
base::Result<std::optional<ort::OrtTensor>> EulerFamily::scale_model_input(uint64_t step_index,
                                                                           const ort::OrtTensor& sample) const {
  const uint64_t num_steps = schedule_.timesteps.size();
  if (auto r = detail::check_step_index(step_index, num_steps, num_steps); !r) return std::unexpected(r.error());
  auto x = detail::read_f32(sample);
  if (!x) return std::unexpected(std::move(x.error()));
  const float sigma = schedule_.sigmas[step_index];
  // For example, sigma 1 gives a divisor of sqrt(2), about 1.414, and sigma 0 gives 1, which
  // leaves the values unchanged but still returns a new Float32 tensor.
  const float denom = std::sqrt(sigma * sigma + 1.0f);
  for (float& v : *x) v = v / denom;
  auto out = detail::f32_like(*x, sample);
  if (!out) return std::unexpected(std::move(out.error()));
  // Always returns a tensor, never the empty optional that the base class returns for "use the
  // sample unchanged".
  return std::optional<ort::OrtTensor>(std::move(*out));
}

// The caller's step count is ignored; the index is checked against the length of `steps_`, so only
// 0 through `steps_.size()` - 1 pass.
base::Result<ort::OrtTensor> DdimSchedule::step(uint64_t step_index, uint64_t, const ort::OrtTensor& sample,
                                                const ort::OrtTensor& model_output) const {
  auto read = detail::read_sample_and_eps(sample, model_output, "scheduler");
  if (!read) return std::unexpected(std::move(read.error()));
  const uint64_t num_steps = steps_.size();
  if (auto r = detail::check_step_index(step_index, num_steps - 1, num_steps); !r) return std::unexpected(r.error());
  auto& [x, eps] = *read;
  const auto [alpha_t, alpha_prev] = steps_[step_index];
  const float noise_scale = std::sqrt(1.0f - alpha_t);
  const float signal_scale = std::sqrt(alpha_t);
  const float prev_signal = std::sqrt(alpha_prev);
  const float prev_noise = std::sqrt(1.0f - alpha_prev);
  for (size_t i = 0; i < x.size(); ++i) {
    // Recovers the clean sample and then re-noises it to the previous alpha without fresh noise.
    // For example, alpha_t 0.25, alpha_prev 1, x 1 and eps 0 give x0 2, and the new value is 1 * 2
    // + 0 * 0 = 2.
    const float x0 = (x[i] - noise_scale * eps[i]) / signal_scale;
    x[i] = prev_signal * x0 + prev_noise * eps[i];
  }
  return detail::f32_like(x, sample);
}

base::Result<ort::OrtTensor> EulerSchedule::step(uint64_t step_index, uint64_t, const ort::OrtTensor& sample,
                                                 const ort::OrtTensor& model_output) const {
  auto read = detail::read_sample_and_eps(sample, model_output, "scheduler");
  if (!read) return std::unexpected(std::move(read.error()));
  const uint64_t num_steps = schedule_.timesteps.size();
  if (auto r = detail::check_step_index(step_index, num_steps - 1, num_steps); !r) return std::unexpected(r.error());
  auto& [x, eps] = *read;
  // Sigmas fall from step to step, so dt is negative. For example, sigmas 14.6 then 7.0 give dt
  // -7.6, and each value moves by -7.6 times its eps. Reading index + 1 is in bounds because there
  // are S + 1 sigmas and the index is at most S - 1.
  const float dt = schedule_.sigmas[step_index + 1] - schedule_.sigmas[step_index];
  for (size_t i = 0; i < x.size(); ++i) x[i] = eps[i] * dt + x[i];
  return detail::f32_like(x, sample);
}

// Rejects every call without looking at its arguments, so a loop that ignores `requires_noise`
// gets an error instead of a noiseless step.
base::Result<ort::OrtTensor> EulerAncestral::step(uint64_t, uint64_t, const ort::OrtTensor&,
                                                  const ort::OrtTensor&) const {
  return base::fail("euler_ancestral is stochastic; the loop must call step_with_noise");
}

base::Result<ort::OrtTensor> EulerAncestral::step_with_noise(uint64_t step_index, uint64_t,
                                                             const ort::OrtTensor& sample,
                                                             const ort::OrtTensor& model_output,
                                                             const ort::OrtTensor* noise) const {
  auto read = detail::read_sample_and_eps(sample, model_output, "scheduler");
  if (!read) return std::unexpected(std::move(read.error()));
  const uint64_t num_steps = schedule_.timesteps.size();
  if (auto r = detail::check_step_index(step_index, num_steps - 1, num_steps); !r) return std::unexpected(r.error());
  auto& [x, eps] = *read;
  const float s = schedule_.sigmas[step_index];
  const float s2 = schedule_.sigmas[step_index + 1];
  // fmax drops a NaN (0/0 when a sigma is 0) in favour of 0.
  const float up = std::sqrt(std::fmax(((s * s - s2 * s2) * (s2 * s2)) / (s * s), 0.0f));
  const float down = std::sqrt(std::fmax(s2 * s2 - up * up, 0.0f));
  const float dt = down - s;
  // Sample, model-output and index errors are reported before a missing noise tensor, because this
  // check comes after them.
  if (!noise) return base::fail("euler_ancestral requires per-step noise");
  auto n = detail::read_f32(*noise);
  if (!n) return std::unexpected(std::move(n.error()));
  if (n->size() != x.size())
    return base::fail(fmt::format("euler_ancestral noise length {} != sample {}", n->size(), x.size()));
  // Adds the Euler move first and the scaled noise last; changing the order can change the f32
  // rounding.
  for (size_t i = 0; i < x.size(); ++i) x[i] = (*n)[i] * up + (eps[i] * dt + x[i]);
  return detail::f32_like(x, sample);
}

base::Result<ort::OrtTensor> Dpmpp2m::step(uint64_t step_index, uint64_t num_steps, const ort::OrtTensor& sample,
                                           const ort::OrtTensor& model_output) const {
  auto read = detail::read_sample_and_eps(sample, model_output, "dpm++");
  if (!read) return std::unexpected(std::move(read.error()));
  // The schedule's own step count bounds the index, while the caller's `num_steps` only decides
  // whether this is the last step.
  const uint64_t schedule_steps = schedule_.timesteps.size();
  if (auto r = detail::check_step_index(step_index, schedule_steps - 1, schedule_steps); !r)
    return std::unexpected(r.error());
  auto& [x, eps] = *read;
  const std::vector<float>& sigmas = schedule_.sigmas;
  const float s = sigmas[step_index];
  // With alpha = 1 / sqrt(s^2 + 1) and sigma = s * alpha, lambda = log(alpha) - log(sigma) comes
  // to -log(s), so h = log(s / s2) and e = s2 / s - 1. For example, s 2 and s2 1 give e -0.5.
  const float alpha_t = 1.0f / std::sqrt(s * s + 1.0f);
  const float sigma_t = s * alpha_t;
  std::vector<float> x0(x.size());
  for (size_t i = 0; i < x.size(); ++i) x0[i] = (x[i] - eps[i] * sigma_t) / alpha_t;
  const float s2 = sigmas[step_index + 1];
  const float alpha_n = 1.0f / std::sqrt(s2 * s2 + 1.0f);
  const float sigma_n = s2 * alpha_n;
  const float lambda_t = std::log(alpha_t) - std::log(sigma_t);
  const float lambda_n = std::log(alpha_n) - std::log(sigma_n);
  const float h = lambda_n - lambda_t;
  const float e = std::exp(-h) - 1.0f;

  // The lock is held for the rest of the step, so the x0 that is read and the x0 that is stored
  // belong to the same step of one run.
  auto prev = prev_x0_.lock();
  if (prev.poisoned()) return base::fail("dpm++ scheduler state poisoned");
  // Index 0 has no earlier sigma: a stored x0 there is left over from a run
  // that was not reset, and the step starts afresh at first order.
  const bool last = step_index + 1 == num_steps;
  // A NaN s2 also fails `s2 > 0`, so it takes the first-order branch on the last step.
  const bool first_order = !*prev || step_index == 0 || (last && (num_steps < 15 || !(s2 > 0.0f)));
  // When s2 is 0, sigma_n is 0, so ratio is 0, lambda_n is +inf and e is -1. With alpha_n 1 the
  // update becomes x = x0, the clean estimate.
  const float ratio = sigma_n / sigma_t;
  if (first_order) {
    const float coefficient = alpha_n * e;
    for (size_t i = 0; i < x.size(); ++i) x[i] = ratio * x[i] - coefficient * x0[i];
  } else {
    const std::vector<float>& p = **prev;
    if (p.size() != x.size())
      return base::fail(fmt::format("dpm++ previous x0 length {} != sample {}", p.size(), x.size()));
    // Here step_index is at least 1, because index 0 always takes the first-order branch, so this
    // read stays inside the sigmas.
    const float sp = sigmas[step_index - 1];
    const float alpha_p = 1.0f / std::sqrt(sp * sp + 1.0f);
    const float sigma_p = sp * alpha_p;
    const float lambda_p = std::log(alpha_p) - std::log(sigma_p);
    // r0 compares the previous log-sigma gap with this one; for evenly spaced lambdas it is 1, and
    // the correction then weighs the x0 difference by half of e * alpha_n.
    const float r0 = (lambda_t - lambda_p) / h;
    const float first = e * alpha_n;
    const float second = e * (0.5f * alpha_n);
    const float inv_r0 = 1.0f / r0;
    for (size_t i = 0; i < x.size(); ++i) x[i] = (ratio * x[i] - x0[i] * first) - (inv_r0 * (x0[i] - p[i])) * second;
  }
  *prev = std::move(x0);
  return detail::f32_like(x, sample);
}

void Dpmpp2m::reset() const {
  auto prev = prev_x0_.lock();
  // Clears a healthy stored x0 only; a poisoned state is left untouched here.
  if (!prev.poisoned()) prev->reset();
}

}  // namespace sabrel::pipeline
