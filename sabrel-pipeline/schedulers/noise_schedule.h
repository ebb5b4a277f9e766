// The four noise schedules of diffusion pipelines: DDIM ("ddim"), Euler
// ("euler"), Euler-ancestral ("euler_ancestral") and DPM++ 2M ("dpmpp_2m").
//
// Each `from_spec` computes the whole schedule once from the scheduler
// configuration and the run's number of steps S; a step turns the current
// sample and the denoiser's noise prediction (epsilon; no other prediction
// type is accepted) into the next sample. Arithmetic is single precision in
// the order written in the sources, so results reproduce bit for bit across
// runs. N is the number of training timesteps (default 1000, at most
// `kMaxTrainTimesteps`).
//
// Samples, model outputs and noise are read as f32 (Float32, or Float16 and
// BFloat16 widened); results are new Float32 tensors with the sample's shape.
// A step index must lie within the schedule (DPM++ 2M and Euler-ancestral
// also read the sigma after it); one outside is an error, never a read past
// the end.
//
// The schedules are immutable except DPM++ 2M's x0 of the previous step,
// which sits behind a lock that a step holds from reading it until the new x0
// is stored; `reset` forgets it and every run begins with a reset.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/poison_mutex.h"
#include "sabrel-pipeline/schedulers/scheduler.h"

namespace sabrel::pipeline {

// The largest N a schedule accepts. Real schedules train over 1000 steps (a
// few over 4000); 2^22 keeps each training table at 16 MiB, where a count
// written into a package could otherwise claim gigabytes.
inline constexpr uint64_t kMaxTrainTimesteps = uint64_t{1} << 22;

// Sigmas (S + 1 values, the last 0) and the training timestep of each but the last.
struct SigmaSchedule {
  std::vector<float> sigmas;
  std::vector<float> timesteps;
  friend bool operator==(const SigmaSchedule&, const SigmaSchedule&) = default;
};

// sqrt((1 - alpha_cumprod[i]) / alpha_cumprod[i]) for i = 0 .. N-1, or
// "unsupported scheduler beta_schedule '{}' (expected 'linear' or
// 'scaled_linear')".
base::Result<std::vector<float>> training_sigmas(uint64_t num_train_timesteps, std::string_view beta_schedule,
                                                 float beta_start, float beta_end);

// "linspace": none; "karras" and "exponential": S + 1 sigmas from the
// largest training sigma down to the smallest, then 0; any other name fails
// with "unsupported sigma spacing '{}' (karras/exponential/linspace)".
base::Result<std::optional<std::vector<float>>> spaced_sigmas(std::string_view spacing, uint64_t num_train_timesteps,
                                                              std::string_view beta_schedule, float beta_start,
                                                              float beta_end, uint64_t num_steps);

// The Euler schedules: checks N >= 2 and S in 1..=N first.
base::Result<SigmaSchedule> sigma_schedule(uint64_t num_train_timesteps, std::string_view beta_schedule,
                                           uint64_t num_steps, std::string_view spacing, float beta_start,
                                           float beta_end);

// The fractional training timestep of each sigma, interpolated in log space
// between the two training sigmas around it.
std::vector<float> sigmas_to_timesteps(std::span<const float> sigmas, std::span<const float> training);

class DdimSchedule final : public DiffusionScheduler {
 public:
  static base::Result<SharedScheduler> from_spec(const metadata::SchedulerSpec& spec, uint64_t num_steps);

  void fmt(std::string& out) const override;
  base::Result<ort::OrtTensor> step(uint64_t step_index, uint64_t num_steps, const ort::OrtTensor& sample,
                                    const ort::OrtTensor& model_output) const override;
  std::optional<std::vector<float>> timesteps() const override { return timesteps_; }

  // (alpha_t, alpha_prev) of each step, in step order.
  const std::vector<std::pair<float, float>>& steps() const { return steps_; }

 private:
  std::vector<std::pair<float, float>> steps_;
  std::vector<float> timesteps_;
};

// What Euler and Euler-ancestral share: a sigma schedule, the sample scaled
// by sqrt(sigma^2 + 1) before the denoiser, and the first sigma as the
// initial noise scale.
class EulerFamily : public DiffusionScheduler {
 public:
  base::Result<std::optional<ort::OrtTensor>> scale_model_input(uint64_t step_index,
                                                                const ort::OrtTensor& sample) const override;
  float init_noise_sigma() const override { return schedule_.sigmas.front(); }
  std::optional<std::vector<float>> timesteps() const override { return schedule_.timesteps; }
  const SigmaSchedule& schedule() const { return schedule_; }

 protected:
  // The schedule of `kind` ("euler" or "euler_ancestral") for `spec`.
  static base::Result<SigmaSchedule> schedule_for(const metadata::SchedulerSpec& spec, std::string_view kind,
                                                  uint64_t num_steps);
  void write_fields(std::string& out, std::string_view type) const;

  SigmaSchedule schedule_;
};

class EulerSchedule final : public EulerFamily {
 public:
  static base::Result<SharedScheduler> from_spec(const metadata::SchedulerSpec& spec, uint64_t num_steps);

  void fmt(std::string& out) const override { write_fields(out, "EulerSchedule"); }
  base::Result<ort::OrtTensor> step(uint64_t step_index, uint64_t num_steps, const ort::OrtTensor& sample,
                                    const ort::OrtTensor& model_output) const override;
};

class EulerAncestral final : public EulerFamily {
 public:
  static base::Result<SharedScheduler> from_spec(const metadata::SchedulerSpec& spec, uint64_t num_steps);

  void fmt(std::string& out) const override { write_fields(out, "EulerAncestral"); }
  // Always fails: this scheduler needs noise at every step.
  base::Result<ort::OrtTensor> step(uint64_t step_index, uint64_t num_steps, const ort::OrtTensor& sample,
                                    const ort::OrtTensor& model_output) const override;
  bool requires_noise() const override { return true; }
  base::Result<ort::OrtTensor> step_with_noise(uint64_t step_index, uint64_t num_steps, const ort::OrtTensor& sample,
                                               const ort::OrtTensor& model_output,
                                               const ort::OrtTensor* noise) const override;
};

class Dpmpp2m final : public DiffusionScheduler {
 public:
  static base::Result<SharedScheduler> from_spec(const metadata::SchedulerSpec& spec, uint64_t num_steps);

  void fmt(std::string& out) const override;
  // First order after a reset, at index 0 and at the last step of short
  // schedules (or when the next sigma is 0); second order otherwise.
  base::Result<ort::OrtTensor> step(uint64_t step_index, uint64_t num_steps, const ort::OrtTensor& sample,
                                    const ort::OrtTensor& model_output) const override;
  void reset() const override;
  std::optional<std::vector<float>> timesteps() const override { return schedule_.timesteps; }
  const SigmaSchedule& schedule() const { return schedule_; }

  // Marks the per-run state as left broken (a step abandoned half-way).
  void poison_for_testing() const { prev_x0_.poison(); }

 private:
  SigmaSchedule schedule_;
  mutable base::PoisonMutex<std::optional<std::vector<float>>> prev_x0_;
};

}  // namespace sabrel::pipeline
