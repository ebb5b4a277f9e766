/*
 * Wraps the five CUDA runtime calls the binding uses for device memory. Each call sits behind a
 * check that the library loaded, and any nonzero code becomes an invalid-argument error. The
 * library is resolved once into a process-wide cell by `cuda_runtime`, and every helper goes
 * through `loaded` first, so the first helper that needs the library triggers the load.
 * `CudaDeviceGuard` records the calling thread's current device, switches only when it differs,
 * and switches back in its destructor.
 */
#include "sabrel-ort/device/cuda_runtime.h"

#include <fmt/format.h>

#include "sabrel-ort/device/dynamic_library.h"

namespace sabrel::ort {
namespace {

// The loaded library, or the load failure as an error.
OrtResult<const CudaRuntime*> loaded() {
  // A failed load becomes an error on every call, with the load text as its message.
  const auto& cell = cuda_runtime();
  if (!cell) return invalid_argument(cell.error());
  return &*cell;
}

OrtResult<void> checked(int code, std::string_view call) {
  // E.g. code 2 from the memset helper reads "cudaMemset failed with CUDA error code 2".
  if (code != 0) return invalid_argument(fmt::format("{} failed with CUDA error code {}", call, code));
  return {};
}

}  // namespace

std::expected<CudaRuntime, std::string> CudaRuntime::load() { return load(kLibraryNames); }

std::expected<CudaRuntime, std::string> CudaRuntime::load(std::span<const std::string_view> names) {
  CudaRuntime rt;
  auto bind = [&rt](void* library) {
    rt.memcpy = library_symbol<MemcpyFn>(library, "cudaMemcpy");
    rt.memset = library_symbol<MemsetFn>(library, "cudaMemset");
    rt.device_synchronize = library_symbol<SynchronizeFn>(library, "cudaDeviceSynchronize");
    rt.set_device = library_symbol<SetDeviceFn>(library, "cudaSetDevice");
    rt.get_device = library_symbol<GetDeviceFn>(library, "cudaGetDevice");
    return rt.memcpy && rt.memset && rt.device_synchronize && rt.set_device && rt.get_device;
  };
  auto library = open_first_library(
      names, bind, "missing cudaMemcpy/cudaMemset/cudaDeviceSynchronize/cudaSetDevice/cudaGetDevice symbol");
  if (!library) return std::unexpected("could not load CUDA runtime (cudart): " + library.error());
  rt.library = *library;
  return rt;
}

const std::expected<CudaRuntime, std::string>& cuda_runtime() {
  static const std::expected<CudaRuntime, std::string> cell = CudaRuntime::load();  // once, never retried
  return cell;
}

OrtResult<void> cuda_memset_zero(void* device_dst, size_t bytes) {
  // Zero bytes returns before the library is even loaded, so an empty fill succeeds on a machine
  // without CUDA.
  if (bytes == 0) return {};
  OrtResult<const CudaRuntime*> rt = loaded();
  if (!rt) return fail(rt.error());
  return checked((*rt)->memset(device_dst, 0, bytes), "cudaMemset");
}

OrtResult<void> cuda_device_synchronize() {
  OrtResult<const CudaRuntime*> rt = loaded();
  if (!rt) return fail(rt.error());
  return checked((*rt)->device_synchronize(), "cudaDeviceSynchronize");
}

OrtResult<void> cuda_memcpy_host_to_device(void* device_dst, const void* host_src, size_t bytes) {
  if (bytes == 0) return {};
  OrtResult<const CudaRuntime*> rt = loaded();
  if (!rt) return fail(rt.error());
  return checked((*rt)->memcpy(device_dst, host_src, bytes, kCudaMemcpyHostToDevice), "cudaMemcpy (host-to-device)");
}

OrtResult<void> cuda_memcpy_device_to_device(void* device_dst, const void* device_src, size_t bytes) {
  if (bytes == 0) return {};
  OrtResult<const CudaRuntime*> rt = loaded();
  if (!rt) return fail(rt.error());
  return checked((*rt)->memcpy(device_dst, device_src, bytes, kCudaMemcpyDeviceToDevice), "cudaMemcpy (device-to-device)");
}

OrtResult<CudaDeviceGuard> CudaDeviceGuard::create(int32_t device) {
  OrtResult<const CudaRuntime*> rt = loaded();
  if (!rt) return fail(rt.error());
  int current = 0;
  if (int code = (*rt)->get_device(&current); code != 0) {
    return invalid_argument(fmt::format("cudaGetDevice failed with CUDA error code {}", code));
  }
  // Already current: the guard records it but will not restore, so no cudaSetDevice is made at
  // either end.
  if (current == device) return CudaDeviceGuard(current, false);
  if (int code = (*rt)->set_device(device); code != 0) {
    return invalid_argument(fmt::format("cudaSetDevice({}) failed with CUDA error code {}", device, code));
  }
  // Restoring targets the device that was current before: a guard created for 1 while 0 was
  // current sets 0 again when dropped.
  return CudaDeviceGuard(current, true);
}

CudaDeviceGuard::~CudaDeviceGuard() {
  if (!restore_) return;
  const auto& cell = cuda_runtime();
  // restore_ is only true after a successful load, so the cell is already filled and this lookup
  // loads nothing; a failed restore is ignored.
  if (cell) (void)cell->set_device(previous_device_);  // best effort: a destructor cannot report
}

}  // namespace sabrel::ort
