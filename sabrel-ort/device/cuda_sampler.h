// The CUDA device sampler: argmax and sampling kernels for Float32, Float16
// and BFloat16 logits rows, compiled with NVRTC for the device's compute
// capability when the sampler is created and launched through the CUDA
// driver API on the device's primary context (the context the CUDA runtime,
// and so ONNX Runtime's CUDA provider, uses: device addresses of ONNX Runtime
// tensors are valid in it).
//
// One block of 1024 threads per row; the host gets back only one 32-bit id
// per row. Two device scratches live as long as the sampler and only grow, to
// exactly the size a call needs: the argmax scratch (one id per row, the
// output of both kernels) and the sample work scratch (rows x vocab floats).
//
// Concurrency: every operation first binds the sampler's context to the
// calling thread, so any thread may call. All device work of one sampler is
// serialised by the argmax scratch lock, which every launch and copy holds
// throughout; sampling then takes the sample work scratch lock, and nothing
// takes the two in the other order. A lock whose holder left by an exception
// is a broken invariant: the next operation ends the process.
//
// Failures are `OrtError::Cuda` texts naming the step, e.g. "launch argmax:
// CUDA_ERROR_LAUNCH_FAILED (unspecified launch failure)". Nothing is retried;
// a grown scratch stays grown after a later failure, a failed growth keeps
// the previous buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "lib/base/poison_mutex.h"
#include "sabrel-ort/device/cuda_driver.h"
#include "sabrel-ort/device/nvrtc.h"
#include "sabrel-ort/device/sampler.h"

namespace sabrel::ort {

class CudaSampler final : public DeviceSampler {
 public:
  // On the process's CUDA driver and NVRTC, with SABREL_ARGMAX_CTX_SYNC.
  static OrtResult<std::unique_ptr<CudaSampler>> create(size_t device);
  // On the given tables, which must outlive the sampler. NVRTC is needed
  // only once the context exists, so a missing compiler is reported after a
  // missing device. `ctx_sync`: synchronise the whole context before each
  // operation.
  static OrtResult<std::unique_ptr<CudaSampler>> create(const std::expected<CudaDriver, std::string>& driver,
                                                        const std::expected<Nvrtc, std::string>& nvrtc,
                                                        size_t device, bool ctx_sync);

  CudaSampler(const CudaSampler&) = delete;
  CudaSampler& operator=(const CudaSampler&) = delete;
  // Binds the context; when that works, frees both scratches (each under its
  // lock, unless the lock is poisoned) and unloads the modules. Always gives
  // back the context reference.
  ~CudaSampler() override;

  OrtResult<std::vector<uint32_t>> argmax_rows(ElementType type, const void* logits, size_t rows,
                                               size_t vocab) override;
  OrtResult<std::vector<uint32_t>> sample_rows(ElementType type, const void* logits, size_t rows, size_t vocab,
                                               const DeviceSamplingParams& params) override;
  OrtResult<uint32_t> sample_one(ElementType type, const void* logits, size_t vocab,
                                 const DeviceSamplingParams& params) override;
  OrtResult<void> copy_logits_to_host(ElementType type, const void* logits, size_t count, void* dest,
                                      size_t dest_bytes) override;
  const char* name() const override { return "cuda_sampler"; }

  // The two launch paths: `rows` ids into `dest`. No device work when `rows`
  // is 0.
  OrtResult<void> argmax(ElementType type, const void* logits, size_t rows, size_t vocab, uint32_t* dest);
  OrtResult<void> sample(ElementType type, const void* logits, size_t rows, size_t vocab,
                         const DeviceSamplingParams& params, uint32_t* dest);

 private:
  struct Scratch {
    CuDevicePtr address = 0;
    size_t capacity = 0;  // elements of 4 bytes
  };
  struct Kernels {
    void* f32 = nullptr;
    void* f16 = nullptr;
    void* bf16 = nullptr;
    void* pick(ElementType type) const;
  };

  CudaSampler(const CudaDriver& driver, bool ctx_sync) : driver_(driver), ctx_sync_(ctx_sync) {}

  OrtResult<void> build(const std::expected<Nvrtc, std::string>& nvrtc, int device);
  // Compiles one program, loads it as `module` and looks up its three kernels.
  OrtResult<void> load_program(const std::expected<Nvrtc, std::string>& nvrtc, std::string_view source,
                               std::string_view what, const std::vector<std::string>& options, void*& module,
                               Kernels& kernels);
  // Binds the context and, when asked for, synchronises it.
  OrtResult<void> enter() const;
  OrtResult<void> grow(Scratch& scratch, size_t elements, const char* overflow, std::string_view what) const;
  OrtResult<void> launch_and_collect(void* kernel, size_t rows, void** params, CuDevicePtr out, uint32_t* dest,
                                     std::string_view launch, std::string_view copy) const;
  std::unexpected<OrtError> driver_failure(std::string_view step, int result) const;

  const CudaDriver& driver_;
  const bool ctx_sync_;
  int device_ = 0;
  void* context_ = nullptr;  // the retained primary context
  void* stream_ = nullptr;   // the context's default stream
  void* argmax_module_ = nullptr;
  void* sample_module_ = nullptr;
  Kernels argmax_kernels_;
  Kernels sample_kernels_;
  base::PoisonMutex<Scratch> argmax_scratch_;
  base::PoisonMutex<Scratch> sample_scratch_;
};

}  // namespace sabrel::ort
