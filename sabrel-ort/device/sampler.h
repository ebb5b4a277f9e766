// Token selection on the GPU, from logits that ONNX Runtime left in device memory.
//
// A decode session owns at most one `DeviceSampler`, creates it lazily for the
// CUDA device of its providers, and calls `sample_one` per captured step (or
// `copy_logits_to_host` when the caller wants the logits themselves). The
// sampler is used by the one thread that drives its session.
//
// The CUDA implementation (kernels compiled with NVRTC and launched through
// the driver API) is not part of this build yet: `create_cuda_sampler` fails
// with an error saying so, which a decode session treats like any other
// sampler failure (it switches graph capture off and decodes on the standard
// path).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "sabrel-ort/binding/error.h"
#include "sabrel-ort/binding/value.h"

namespace sabrel::ort {

// The host's sampling stages for one step, as the device mirrors them.
struct DeviceSamplingParams {
  size_t top_k = 0;  // 0 = off
  float temperature = 1.0f;
  float top_p = 1.0f;
  float min_p = 0.0f;
  float uniform = 0.0f;  // the step's uniform draw
  bool greedy = false;   // argmax only; the other fields are ignored

  static DeviceSamplingParams greedy_params() { return DeviceSamplingParams{0, 1.0f, 1.0f, 0.0f, 0.0f, true}; }
};

class DeviceSampler {
 public:
  virtual ~DeviceSampler() = default;
  // One token id per row: the index of the row's largest value.
  virtual OrtResult<std::vector<uint32_t>> argmax_rows(ElementType type, const void* logits, size_t rows,
                                                       size_t vocab) = 0;
  virtual OrtResult<std::vector<uint32_t>> sample_rows(ElementType type, const void* logits, size_t rows,
                                                       size_t vocab, const DeviceSamplingParams& params) = 0;
  virtual OrtResult<uint32_t> sample_one(ElementType type, const void* logits, size_t vocab,
                                         const DeviceSamplingParams& params) = 0;
  // Copies `count` elements, byte for byte, to host memory of `dest_bytes` bytes.
  virtual OrtResult<void> copy_logits_to_host(ElementType type, const void* logits, size_t count, void* dest,
                                              size_t dest_bytes) = 0;
  virtual const char* name() const = 0;
};

// A CUDA sampler on the device ordinal.
OrtResult<std::unique_ptr<DeviceSampler>> create_cuda_sampler(size_t device);

// SABREL_DEVICE_ARGMAX, read once per process: on unless set to exactly "0".
bool device_argmax_enabled();

}  // namespace sabrel::ort
