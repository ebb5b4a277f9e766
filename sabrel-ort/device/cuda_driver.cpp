/*
 * Resolves the CUDA driver entry points the device sampler needs from a library opened at run
 * time, keeps the result in one process-wide cell, and turns driver result codes into readable
 * text. `load` walks the candidate names through `open_first_library`, with a binding step that
 * fills the table and reports whether every entry is present. `cuda_driver` runs the default
 * `load` once and hands the same result to every later caller.
 */
#include "sabrel-ort/device/cuda_driver.h"

#include <fmt/format.h>

#include "sabrel-ort/device/dynamic_library.h"

namespace sabrel::ort {

// Tries kLibraryNames in order, so the versioned soname is preferred over the plain one.
std::expected<CudaDriver, std::string> CudaDriver::load() { return load(kLibraryNames); }

std::expected<CudaDriver, std::string> CudaDriver::load(std::span<const std::string_view> names) {
  CudaDriver d;
  // Runs once per candidate library and overwrites every slot, so entries bound from a rejected
  // candidate are replaced when the next one is tried.
  auto bind = [&d](void* lib) {
    d.init = library_symbol<InitFn>(lib, "cuInit");
    d.driver_get_version = library_symbol<DriverGetVersionFn>(lib, "cuDriverGetVersion");
    d.device_get = library_symbol<DeviceGetFn>(lib, "cuDeviceGet");
    d.device_get_attribute = library_symbol<DeviceGetAttributeFn>(lib, "cuDeviceGetAttribute");
    d.primary_ctx_retain = library_symbol<PrimaryCtxRetainFn>(lib, "cuDevicePrimaryCtxRetain");
    // The versioned name is the current one; drivers before it export only the plain one.
    d.primary_ctx_release = library_symbol<PrimaryCtxReleaseFn>(lib, "cuDevicePrimaryCtxRelease_v2");
    if (!d.primary_ctx_release) {
      d.primary_ctx_release = library_symbol<PrimaryCtxReleaseFn>(lib, "cuDevicePrimaryCtxRelease");
    }
    d.ctx_set_current = library_symbol<CtxSetCurrentFn>(lib, "cuCtxSetCurrent");
    d.ctx_synchronize = library_symbol<CtxSynchronizeFn>(lib, "cuCtxSynchronize");
    d.module_load_data = library_symbol<ModuleLoadDataFn>(lib, "cuModuleLoadData");
    d.module_unload = library_symbol<ModuleUnloadFn>(lib, "cuModuleUnload");
    d.module_get_function = library_symbol<ModuleGetFunctionFn>(lib, "cuModuleGetFunction");
    d.launch_kernel = library_symbol<LaunchKernelFn>(lib, "cuLaunchKernel");
    d.mem_alloc = library_symbol<MemAllocFn>(lib, "cuMemAlloc_v2");
    d.mem_free = library_symbol<MemFreeFn>(lib, "cuMemFree_v2");
    d.memcpy_dtoh = library_symbol<MemcpyDtoHFn>(lib, "cuMemcpyDtoH_v2");
    d.stream_synchronize = library_symbol<StreamSynchronizeFn>(lib, "cuStreamSynchronize");
    d.get_error_name = library_symbol<GetErrorTextFn>(lib, "cuGetErrorName");
    d.get_error_string = library_symbol<GetErrorTextFn>(lib, "cuGetErrorString");
    // True only when all eighteen entry points resolved; a false result rejects this candidate.
    return d.init && d.driver_get_version && d.device_get && d.device_get_attribute && d.primary_ctx_retain &&
           d.primary_ctx_release && d.ctx_set_current && d.ctx_synchronize && d.module_load_data && d.module_unload &&
           d.module_get_function && d.launch_kernel && d.mem_alloc && d.mem_free && d.memcpy_dtoh &&
           d.stream_synchronize && d.get_error_name && d.get_error_string;
  };
  auto library = open_first_library(names, bind, "missing one of the CUDA driver entry points the sampler uses");
  if (!library) return std::unexpected("could not load CUDA driver (libcuda): " + library.error());
  d.library = *library;
  return d;
}

std::string CudaDriver::describe(int result) const {
  const char* name = nullptr;
  // Without a name the text falls back to the raw code, e.g. an unknown 999 gives "CUDA driver
  // error 999".
  if (!get_error_name || get_error_name(result, &name) != kSuccess || !name) {
    return fmt::format("CUDA driver error {}", result);
  }
  const char* text = nullptr;
  // A known name with no description is returned alone rather than as "name ()".
  if (!get_error_string || get_error_string(result, &text) != kSuccess || !text) return name;
  return fmt::format("{} ({})", name, text);
}

const std::expected<CudaDriver, std::string>& cuda_driver() {
  // A failed load is kept as well, so every later call sees the same error text without reopening
  // anything.
  static const std::expected<CudaDriver, std::string> cell = CudaDriver::load();  // once, never retried
  return cell;
}

}  // namespace sabrel::ort
