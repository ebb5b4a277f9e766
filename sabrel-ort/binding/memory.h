// Memory descriptions and allocators of ONNX Runtime.
//
// `MemoryInfo` owns a memory information handle: host memory ("Cpu"), a named
// device such as "Cuda" with its ordinal, or the WebGPU buffer kind.
// `DeviceAllocator` pairs an allocator handle with the memory it serves; it
// owns the allocator when it created it for a session (and must then be
// released before that session), never the runtime's default host allocator.
// Both are move-only, release their handles when dropped, and are used by one
// thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "sabrel-ort/binding/error.h"

struct OrtMemoryInfo;
struct OrtAllocator;
struct OrtSession;

namespace sabrel::ort {

class MemoryInfo {
 public:
  // Host memory: arena allocator, default memory type.
  static OrtResult<MemoryInfo> cpu();
  // A named device memory ("Cuda") and ordinal; a name with NUL fails first.
  static OrtResult<MemoryInfo> device(std::string_view name, int32_t ordinal);
  // The WebGPU buffer memory kind (GPU device 0, default memory type).
  static OrtResult<MemoryInfo> webgpu_buffer();

  MemoryInfo(MemoryInfo&& o) noexcept;
  MemoryInfo& operator=(MemoryInfo&& o) noexcept;
  MemoryInfo(const MemoryInfo&) = delete;
  MemoryInfo& operator=(const MemoryInfo&) = delete;
  ~MemoryInfo();

  const std::string& name() const { return name_; }
  OrtMemoryInfo* handle() const { return handle_; }
  int32_t device_id() const { return device_id_; }
  // Whether the host can address this memory directly.
  bool is_host() const { return name_ == "Cpu"; }

 private:
  MemoryInfo(std::string name, OrtMemoryInfo* handle, int32_t device_id)
      : name_(std::move(name)), handle_(handle), device_id_(device_id) {}
  void reset();

  std::string name_;
  OrtMemoryInfo* handle_ = nullptr;
  int32_t device_id_ = 0;
};

class DeviceAllocator {
 public:
  // The runtime's default host allocator (not owned) with CPU memory information.
  static OrtResult<DeviceAllocator> cpu_default();
  // An allocator of `session` for the given memory (owned); the memory
  // information is taken over, and released on failure.
  static OrtResult<DeviceAllocator> create(OrtSession* session, MemoryInfo memory_info);

  DeviceAllocator(DeviceAllocator&& o) noexcept;
  DeviceAllocator& operator=(DeviceAllocator&& o) noexcept;
  DeviceAllocator(const DeviceAllocator&) = delete;
  DeviceAllocator& operator=(const DeviceAllocator&) = delete;
  ~DeviceAllocator();

  const MemoryInfo& memory_info() const { return memory_info_; }
  OrtAllocator* handle() const { return handle_; }
  bool owned() const { return owned_; }

 private:
  DeviceAllocator(MemoryInfo info, OrtAllocator* handle, bool owned)
      : memory_info_(std::move(info)), handle_(handle), owned_(owned) {}
  void reset();

  MemoryInfo memory_info_;
  OrtAllocator* handle_ = nullptr;
  bool owned_ = false;
};

}  // namespace sabrel::ort
