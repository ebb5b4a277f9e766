#include "sabrel-ort/device/sampler.h"

#include <fmt/format.h>

#include <cstdlib>
#include <string_view>

namespace sabrel::ort {

OrtResult<std::unique_ptr<DeviceSampler>> create_cuda_sampler(size_t device) {
  return fail(OrtError::cuda(fmt::format(
      "create CUDA sampler for device {}: on-device sampling kernels are not built into this version", device)));
}

bool device_argmax_enabled() {
  static const bool enabled = [] {
    const char* raw = std::getenv("SABREL_DEVICE_ARGMAX");
    return raw == nullptr || std::string_view(raw) != "0";
  }();
  return enabled;
}

}  // namespace sabrel::ort
