/*
 * Creates and owns the runtime's memory-information and allocator handles. Each factory checks the
 * call's status and then the out-handle, so a success that leaves a null handle becomes a
 * null-pointer error. The name given to the MemoryInfo constructor is what is_host later compares
 * against "Cpu". The move operations null the source handle, so only one object ever releases a
 * given handle.
 */
#include "sabrel-ort/binding/memory.h"

#include <utility>

#include "sabrel-ort/binding/api.h"

namespace sabrel::ort {

OrtResult<MemoryInfo> MemoryInfo::cpu() {
  OrtMemoryInfo* handle = nullptr;
  if (auto r = call<entry::CreateCpuMemoryInfo>(OrtArenaAllocator, OrtMemTypeDefault, &handle); !r) return fail(r.error());
  if (!handle) return fail(OrtError::null_pointer());
  // The stored name "Cpu" is what makes is_host true; the device id is 0.
  return MemoryInfo("Cpu", handle, 0);
}

OrtResult<MemoryInfo> MemoryInfo::device(std::string_view name, int32_t ordinal) {
  // The NUL check comes before any runtime call, so a bad name creates no handle.
  OrtResult<std::string> c_name = to_c_string(name, "memory device name contains NUL");
  if (!c_name) return fail(c_name.error());
  OrtMemoryInfo* handle = nullptr;
  if (auto r = call<entry::CreateMemoryInfo>(c_name->c_str(), OrtDeviceAllocator, ordinal, OrtMemTypeDefault, &handle); !r) {
    return fail(r.error());
  }
  if (!handle) return fail(OrtError::null_pointer());
  // The caller's name is stored as given, so is_host depends only on whether that text is exactly
  // "Cpu".
  return MemoryInfo(std::string(name), handle, ordinal);
}

OrtResult<MemoryInfo> MemoryInfo::webgpu_buffer() {
  OrtMemoryInfo* handle = nullptr;
  auto r = call<entry::CreateMemoryInfo_V2>("WebGPU_Buffer", OrtMemoryInfoDeviceType_GPU, uint32_t{0}, int32_t{0},
                                            OrtDeviceMemoryType_DEFAULT, size_t{0}, OrtDeviceAllocator, &handle);
  if (!r) return fail(r.error());
  if (!handle) return fail(OrtError::null_pointer());
  return MemoryInfo("WebGPU_Buffer", handle, 0);
}

MemoryInfo::MemoryInfo(MemoryInfo&& o) noexcept
    : name_(std::move(o.name_)), handle_(std::exchange(o.handle_, nullptr)), device_id_(o.device_id_) {}

MemoryInfo& MemoryInfo::operator=(MemoryInfo&& o) noexcept {
  if (this != &o) {
    // This object's own handle is released first, so assigning over a live MemoryInfo does not
    // leak it.
    reset();
    name_ = std::move(o.name_);
    handle_ = std::exchange(o.handle_, nullptr);
    device_id_ = o.device_id_;
  }
  return *this;
}

MemoryInfo::~MemoryInfo() { reset(); }

void MemoryInfo::reset() {
  release_handle<entry::ReleaseMemoryInfo>(std::exchange(handle_, nullptr));
}

OrtResult<DeviceAllocator> DeviceAllocator::cpu_default() {
  OrtAllocator* handle = nullptr;
  if (auto r = call<entry::GetAllocatorWithDefaultOptions>(&handle); !r) return fail(r.error());
  if (!handle) return fail(OrtError::null_pointer());
  OrtResult<MemoryInfo> info = MemoryInfo::cpu();
  if (!info) return fail(info.error());
  // Passed as not owned, so reset never releases the runtime's default allocator; the CPU memory
  // information is still owned and released.
  return DeviceAllocator(std::move(*info), handle, false);
}

OrtResult<DeviceAllocator> DeviceAllocator::create(OrtSession* session, MemoryInfo memory_info) {
  OrtAllocator* handle = nullptr;
  // memory_info is held by value here, so on any failed return it is destroyed and its handle
  // released.
  if (auto r = call<entry::CreateAllocator>(session, memory_info.handle(), &handle); !r) return fail(r.error());
  if (!handle) return fail(OrtError::null_pointer());
  return DeviceAllocator(std::move(memory_info), handle, true);
}

DeviceAllocator::DeviceAllocator(DeviceAllocator&& o) noexcept
    : memory_info_(std::move(o.memory_info_)), handle_(std::exchange(o.handle_, nullptr)), owned_(o.owned_) {}

DeviceAllocator& DeviceAllocator::operator=(DeviceAllocator&& o) noexcept {
  if (this != &o) {
    reset();
    memory_info_ = std::move(o.memory_info_);
    handle_ = std::exchange(o.handle_, nullptr);
    owned_ = o.owned_;
  }
  return *this;
}

DeviceAllocator::~DeviceAllocator() { reset(); }

void DeviceAllocator::reset() {
  OrtAllocator* handle = std::exchange(handle_, nullptr);
  // After a move, owned_ is copied but the handle is null, so the moved-from object releases
  // nothing.
  if (owned_) release_handle<entry::ReleaseAllocator>(handle);
  // The memory information is released by its own destructor, after the allocator.
}

}  // namespace sabrel::ort
