// The CUDA runtime library, opened at run time.
//
// The binding writes, clears and moves CUDA device memory itself between
// session runs through five entry points of the CUDA runtime (cudaMemcpy,
// cudaMemset, cudaDeviceSynchronize, cudaSetDevice, cudaGetDevice). The
// library is not linked: it is opened with the dynamic loader on first use, so
// a machine without CUDA starts and runs on the CPU. A process-wide cell holds
// the loaded library or the text of the load failure; it is filled once, under
// a once-only primitive, and never retried. The library stays open for the
// rest of the process.
//
// Every failure is an `OrtError::InvalidArgument`: the load failure text, or
// "<call> failed with CUDA error code <n>" with the raw code. Zero-length
// copies and fills succeed without touching the library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "sabrel-ort/binding/error.h"

namespace sabrel::ort {

// The entry points, declared from their documented C signatures (error codes
// and copy kinds as plain ints).
struct CudaRuntime {
  using MemcpyFn = int (*)(void* dst, const void* src, size_t count, int kind);
  using MemsetFn = int (*)(void* dst, int value, size_t count);
  using SynchronizeFn = int (*)();
  using SetDeviceFn = int (*)(int device);
  using GetDeviceFn = int (*)(int* device);

  MemcpyFn memcpy = nullptr;
  MemsetFn memset = nullptr;
  SynchronizeFn device_synchronize = nullptr;
  SetDeviceFn set_device = nullptr;
  GetDeviceFn get_device = nullptr;
  void* library = nullptr;

  // The names tried, in order.
  static constexpr std::string_view kLibraryNames[] = {"cudart64_12.dll", "cudart64_120.dll", "cudart", "libcudart.so.12",
                                                       "libcudart.so"};

  // Opens the first candidate that has all five entry points (lazy binding);
  // candidates lacking one are closed again. The error is
  // "could not load CUDA runtime (cudart): <last failure>".
  static std::expected<CudaRuntime, std::string> load();
  static std::expected<CudaRuntime, std::string> load(std::span<const std::string_view> names);
};

// The process-wide cell, filled on first use.
const std::expected<CudaRuntime, std::string>& cuda_runtime();

inline constexpr int kCudaMemcpyHostToDevice = 1;
inline constexpr int kCudaMemcpyDeviceToDevice = 3;

OrtResult<void> cuda_memset_zero(void* device_dst, size_t bytes);
OrtResult<void> cuda_device_synchronize();
OrtResult<void> cuda_memcpy_host_to_device(void* device_dst, const void* host_src, size_t bytes);
OrtResult<void> cuda_memcpy_device_to_device(void* device_dst, const void* device_src, size_t bytes);

// Makes a CUDA device current on the calling thread for one scope and restores
// the previous one when dropped (on the same thread). Creating it loads the
// library on first use; no cudaSetDevice is made when the device already is
// current.
class CudaDeviceGuard {
 public:
  static OrtResult<CudaDeviceGuard> create(int32_t device);

  CudaDeviceGuard(CudaDeviceGuard&& o) noexcept : previous_device_(o.previous_device_), restore_(o.restore_) {
    o.restore_ = false;
  }
  CudaDeviceGuard& operator=(CudaDeviceGuard&&) = delete;
  CudaDeviceGuard(const CudaDeviceGuard&) = delete;
  CudaDeviceGuard& operator=(const CudaDeviceGuard&) = delete;
  ~CudaDeviceGuard();

  int32_t previous_device() const { return previous_device_; }
  bool restore() const { return restore_; }

 private:
  CudaDeviceGuard(int32_t previous, bool restore) : previous_device_(previous), restore_(restore) {}
  int32_t previous_device_;
  bool restore_;
};

}  // namespace sabrel::ort
