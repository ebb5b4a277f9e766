#include "sabrel-ort/device/sampler.h"

#include "sabrel-ort/device/cuda_sampler.h"
#include "sabrel-runtime-config/runtime_config.h"

namespace sabrel::ort {

OrtResult<std::unique_ptr<DeviceSampler>> create_cuda_sampler(size_t device) {
  auto sampler = CudaSampler::create(device);
  if (!sampler) return fail(std::move(sampler.error()));
  return std::unique_ptr<DeviceSampler>(std::move(*sampler));
}

// Both come from the settings snapshot, which reads the environment once per
// process under the static-initialisation guard.
bool device_argmax_enabled() { return runtime_config::runtime_config().device_argmax; }

bool argmax_ctx_sync_enabled() { return runtime_config::runtime_config().argmax_ctx_sync; }

}  // namespace sabrel::ort
