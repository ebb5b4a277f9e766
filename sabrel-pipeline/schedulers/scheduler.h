// The noise schedulers of iterative pipelines and the registry that builds
// them by kind.
//
// An iterative pipeline (diffusion, masked diffusion) advances a sample over a
// fixed number of denoising steps; the arithmetic between two denoiser runs
// belongs to a `DiffusionScheduler`. Step indices count from 0 (the noisiest
// step) to `num_steps` - 1, and `num_steps` is the same in every call of a
// run. Tensors passed in are only read; every tensor returned is new and
// belongs to the caller.
//
// Schedulers are shared between threads as read-only objects. One that keeps
// per-run state (DPM++ 2M, masked diffusion) keeps it behind its own lock and
// serves one run at a time; a run starts with `reset`. A scheduler whose
// `requires_noise` is true is stepped only through `step_with_noise`, with a
// fresh noise tensor of the sample's element count at every step.
//
// `SchedulerRegistry` maps a kind name (whole, case-sensitive) to a shared
// constructor. It is filled once and only read afterwards; constructors may be
// called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "inference-metadata/pipeline.h"
#include "lib/base/error.h"
#include "sabrel-ort/binding/value.h"

namespace sabrel::pipeline {

class DiffusionScheduler {
 public:
  virtual ~DiffusionScheduler() = default;

  // Appends the diagnostic text: the type, then its fields in declaration
  // order, as TypeName { field: value, ... }.
  virtual void fmt(std::string& out) const = 0;
  // The next sample from the current one and the denoiser's output.
  virtual base::Result<ort::OrtTensor> step(uint64_t step_index, uint64_t num_steps, const ort::OrtTensor& sample,
                                            const ort::OrtTensor& model_output) const = 0;
  // Forgets the per-run state.
  virtual void reset() const {}
  virtual bool requires_noise() const { return false; }
  // A step that may use a noise tensor; by default the noise is ignored.
  virtual base::Result<ort::OrtTensor> step_with_noise(uint64_t step_index, uint64_t num_steps,
                                                       const ort::OrtTensor& sample, const ort::OrtTensor& model_output,
                                                       const ort::OrtTensor* noise) const {
    (void)noise;
    return step(step_index, num_steps, sample, model_output);
  }
  // The sample as the denoiser should see it; none: use it unchanged.
  virtual base::Result<std::optional<ort::OrtTensor>> scale_model_input(uint64_t step_index,
                                                                        const ort::OrtTensor& sample) const {
    (void)step_index;
    (void)sample;
    return std::optional<ort::OrtTensor>();
  }
  virtual float init_noise_sigma() const { return 1.0f; }
  virtual std::optional<std::vector<float>> timesteps() const { return std::nullopt; }
  // The sample for the unconditional pass of classifier-free guidance; none
  // when the scheduler has no such sample.
  virtual base::Result<std::optional<ort::OrtTensor>> unconditional_sample(const ort::OrtTensor& sample) const {
    (void)sample;
    return std::optional<ort::OrtTensor>();
  }
};

// The diagnostic text of a scheduler.
std::string describe(const DiffusionScheduler& scheduler);

using SharedScheduler = std::shared_ptr<const DiffusionScheduler>;
using SchedulerConstructor =
    std::shared_ptr<const std::function<base::Result<SharedScheduler>(const metadata::SchedulerSpec&, uint64_t)>>;

class SchedulerRegistry {
 public:
  using Map = std::unordered_map<std::string, SchedulerConstructor>;

  // The five built-in kinds: "ddim", "euler", "euler_ancestral", "dpmpp_2m"
  // and "masked_diffusion".
  static SchedulerRegistry with_builtins();

  // Registers (or replaces) the constructor of a kind.
  void insert(std::string kind, SchedulerConstructor constructor);

  // The constructor's result for `spec.kind`, or "unknown scheduler kind
  // '{kind}' (registered: ["a", "b", ...])" in the map's iteration order.
  base::Result<SharedScheduler> create(const metadata::SchedulerSpec& spec, uint64_t num_steps) const;

  const Map& constructors() const { return constructors_; }

 private:
  Map constructors_;
};

}  // namespace sabrel::pipeline
