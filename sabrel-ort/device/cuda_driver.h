// The CUDA driver library, opened at run time.
//
// The device sampler loads its kernels as modules into a device's primary
// context and launches them through the driver API. The library is not
// linked: it is opened with the dynamic loader on first use, so a machine
// without a CUDA driver starts and runs on the CPU. A process-wide cell holds
// the loaded table or the text of the load failure; it is filled once, under
// a once-only primitive, and never retried. The library stays open for the
// rest of the process.
//
// `CudaDriver` is a plain table of entry points, declared from their
// documented C signatures with handles as opaque pointers, device addresses
// as 64-bit integers and result codes as ints. Tests build tables of their
// own whose entries stand in for a device.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace sabrel::ort {

using CuDevicePtr = uint64_t;

struct CudaDriver {
  using InitFn = int (*)(unsigned flags);
  using DriverGetVersionFn = int (*)(int* version);
  using DeviceGetFn = int (*)(int* device, int ordinal);
  using DeviceGetAttributeFn = int (*)(int* value, int attribute, int device);
  using PrimaryCtxRetainFn = int (*)(void** context, int device);
  using PrimaryCtxReleaseFn = int (*)(int device);
  using CtxSetCurrentFn = int (*)(void* context);
  using CtxSynchronizeFn = int (*)();
  using ModuleLoadDataFn = int (*)(void** module, const void* image);
  using ModuleUnloadFn = int (*)(void* module);
  using ModuleGetFunctionFn = int (*)(void** function, void* module, const char* name);
  using LaunchKernelFn = int (*)(void* function, unsigned grid_x, unsigned grid_y, unsigned grid_z, unsigned block_x,
                                 unsigned block_y, unsigned block_z, unsigned shared_bytes, void* stream,
                                 void** params, void** extra);
  using MemAllocFn = int (*)(CuDevicePtr* address, size_t bytes);
  using MemFreeFn = int (*)(CuDevicePtr address);
  using MemcpyDtoHFn = int (*)(void* host, CuDevicePtr device, size_t bytes);
  using StreamSynchronizeFn = int (*)(void* stream);
  using GetErrorTextFn = int (*)(int result, const char** text);

  InitFn init = nullptr;
  DriverGetVersionFn driver_get_version = nullptr;
  DeviceGetFn device_get = nullptr;
  DeviceGetAttributeFn device_get_attribute = nullptr;
  PrimaryCtxRetainFn primary_ctx_retain = nullptr;
  PrimaryCtxReleaseFn primary_ctx_release = nullptr;
  CtxSetCurrentFn ctx_set_current = nullptr;
  CtxSynchronizeFn ctx_synchronize = nullptr;
  ModuleLoadDataFn module_load_data = nullptr;
  ModuleUnloadFn module_unload = nullptr;
  ModuleGetFunctionFn module_get_function = nullptr;
  LaunchKernelFn launch_kernel = nullptr;
  MemAllocFn mem_alloc = nullptr;
  MemFreeFn mem_free = nullptr;
  MemcpyDtoHFn memcpy_dtoh = nullptr;
  StreamSynchronizeFn stream_synchronize = nullptr;
  GetErrorTextFn get_error_name = nullptr;
  GetErrorTextFn get_error_string = nullptr;
  void* library = nullptr;

  static constexpr int kSuccess = 0;
  static constexpr int kAttributeComputeCapabilityMajor = 75;
  static constexpr int kAttributeComputeCapabilityMinor = 76;

  // The names tried, in order.
  static constexpr std::string_view kLibraryNames[] = {"libcuda.so.1", "libcuda.so"};

  // Opens the first candidate that has every entry point (lazy binding);
  // candidates lacking one are closed again. The error is
  // "could not load CUDA driver (libcuda): <last failure>".
  static std::expected<CudaDriver, std::string> load();
  static std::expected<CudaDriver, std::string> load(std::span<const std::string_view> names);

  // A result code as "<name> (<description>)", e.g.
  // "CUDA_ERROR_NO_DEVICE (no CUDA-capable device is detected)";
  // "CUDA driver error <n>" when the driver does not know the code.
  std::string describe(int result) const;
};

// The process-wide cell, filled on first use.
const std::expected<CudaDriver, std::string>& cuda_driver();

}  // namespace sabrel::ort
