// Token selection on the GPU, from logits that ONNX Runtime left in device memory.
//
// A decode session owns at most one `DeviceSampler`, creates it lazily for the
// CUDA device of its providers, and calls `sample_one` per captured step (or
// `copy_logits_to_host` when the caller wants the logits themselves). A
// creation failure is handled by the session like any other capture set-up
// failure: it switches graph capture off and decodes on the standard path.
//
// The one implementation is `CudaSampler` (cuda_sampler.h): kernels compiled
// at run time with NVRTC and launched through the CUDA driver API. Its
// selection follows the host's stage for stage (temperature, top-k, top-p,
// min-p, one uniform draw), so that the same logits and draw give the token
// the engine's host sampler gives, up to the rounding of sums added in another
// order and two tie rules: top-p keeps every token tied with its last needed
// one, and argmax takes negative infinity over NaN. The same source runs on
// the host in host_selection.h.
//
// Every failure is an `OrtError::Cuda` ("CUDA error: <step>: <cause>").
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

// A CUDA sampler on the device ordinal (`CudaSampler::create`).
OrtResult<std::unique_ptr<DeviceSampler>> create_cuda_sampler(size_t device);

// SABREL_DEVICE_ARGMAX, read once per process: on unless set to exactly "0".
bool device_argmax_enabled();
// SABREL_ARGMAX_CTX_SYNC, read once per process: whether every sampler call
// first waits for all work queued on the device context (ONNX Runtime's
// included); on unless set to "0" or to the empty text.
bool argmax_ctx_sync_enabled();

}  // namespace sabrel::ort
