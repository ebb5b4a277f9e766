// Tensors that cross the boundary to ONNX Runtime.
//
// An `OrtTensor` pairs an ONNX Runtime value handle with the memory behind it,
// its shape and its element type. Host tensors own a list whose buffer the
// value describes (the buffer never moves or changes size while the tensor
// lives, so a tensor is move-only); an alias views the first elements of
// another tensor and keeps it alive through a shared reference; a host view
// describes memory its caller owns and keeps in place while the view lives; a
// runtime-owned tensor holds only the value, whose memory (host or device)
// disappears with it. Releasing a tensor releases the value first, then the
// shape, then the storage.
//
// A tensor has no lock: readers may share it; writers need exclusive use.
// Aliases may be released on any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "sabrel-ort/binding/error.h"

struct OrtValue;
struct OrtTensorTypeAndShapeInfo;

namespace sabrel::ort {

class DeviceAllocator;
class MemoryInfo;

// Element types with their ONNX TensorProto numbers.
enum class ElementType : uint8_t {
  Float32,
  Float16,
  BFloat16,
  Float8E4M3,
  Float8E5M2,
  Int8,
  Int16,
  Int32,
  Int64,
  Uint8,
  Uint16,
  Uint32,
  Uint64,
  Bool,
};

// The variant name, e.g. "BFloat16".
std::string_view element_type_name(ElementType t);
int32_t onnx_number(ElementType t);
size_t element_size(ElementType t);
// The element type of an ONNX number, or "unsupported ONNX tensor element data type: {}".
OrtResult<ElementType> element_type_from_onnx(int32_t onnx);

using Shape = std::vector<int64_t>;

// The element type and dimensions of a runtime tensor description (the
// entries GetTensorElementType, GetDimensionsCount and GetDimensions).
OrtResult<std::pair<ElementType, Shape>> describe_tensor_info(const OrtTensorTypeAndShapeInfo* info);

// The element count of a shape: negative dimensions and overflow are errors
// ("tensor shape contains negative dimension: [..]", "tensor shape too large: [..]").
OrtResult<uint64_t> checked_element_count(std::span<const int64_t> shape);

// What holds a tensor's elements, and who owns that memory.
struct OwnedF32 { std::vector<float> data; };
struct OwnedU16 { std::vector<uint16_t> data; };  // binary16 or bfloat16 bits
struct OwnedI64 { std::vector<int64_t> data; };
struct OwnedBytes { std::vector<uint8_t> data; };
class OrtTensor;
struct Alias { std::shared_ptr<OrtTensor> owner; };
struct HostView {};  // memory the tensor's maker owns
struct OrtOwned {};
using TensorStorage = std::variant<OwnedF32, OwnedU16, OwnedI64, OwnedBytes, Alias, HostView, OrtOwned>;

class OrtTensor {
 public:
  // Host tensors over a list (taken over). The list length must equal the
  // shape's element count.
  static OrtResult<OrtTensor> from_f32_vec(std::vector<float> data, std::span<const int64_t> shape);
  static OrtResult<OrtTensor> from_i64_vec(std::vector<int64_t> data, std::span<const int64_t> shape);
  static OrtResult<OrtTensor> from_f16_bits(std::vector<uint16_t> bits, std::span<const int64_t> shape);
  static OrtResult<OrtTensor> from_bf16_bits(std::vector<uint16_t> bits, std::span<const int64_t> shape);
  static OrtResult<OrtTensor> from_f32_slice(std::span<const float> data, std::span<const int64_t> shape);
  static OrtResult<OrtTensor> from_i64_slice(std::span<const int64_t> data, std::span<const int64_t> shape);
  // Float32 copies; Float16 and BFloat16 narrow with round-to-nearest-even.
  static OrtResult<OrtTensor> from_f32_as(std::span<const float> data, std::span<const int64_t> shape, ElementType target);
  // A host view of the owner's elements from `offset` on (its first ones by
  // default) under `shape`, keeping the owner alive.
  static OrtResult<OrtTensor> alias(std::shared_ptr<OrtTensor> owner, std::span<const int64_t> shape,
                                    uint64_t offset = 0);
  // A host view of `data`, which the caller keeps alive and in place while the
  // view lives: buffers reused from one call to the next, described to the
  // runtime as `host` memory. The length must equal the shape's element count.
  static OrtResult<OrtTensor> view_i64(std::span<int64_t> data, std::span<const int64_t> shape, const MemoryInfo& host);
  // A runtime-owned tensor from an allocator; the contents are unspecified.
  static OrtResult<OrtTensor> allocate(std::span<const int64_t> shape, ElementType type, const DeviceAllocator& allocator);
  static OrtResult<OrtTensor> allocate_cpu(std::span<const int64_t> shape, ElementType type);
  // Adopts a value handle on success; on failure the handle stays with the caller.
  static OrtResult<OrtTensor> from_ort_value(OrtValue* value);

  OrtTensor(OrtTensor&& o) noexcept;
  OrtTensor& operator=(OrtTensor&& o) noexcept;
  OrtTensor(const OrtTensor&) = delete;
  OrtTensor& operator=(const OrtTensor&) = delete;
  ~OrtTensor();

  // A deep copy into host memory (Float32, Float16, BFloat16, Int64).
  OrtResult<OrtTensor> clone_owned() const;

  OrtResult<std::vector<float>> to_f32_vec() const;
  OrtResult<std::vector<int64_t>> to_i64_vec() const;
  OrtResult<std::vector<uint16_t>> to_f16_bits() const;
  OrtResult<std::vector<uint16_t>> to_bf16_bits() const;
  // Float32, Float16 or BFloat16 as f32 values.
  OrtResult<std::vector<float>> widen_to_f32() const;
  // The address of the elements as the runtime reports it.
  OrtResult<void*> data_ptr() const;
  // The product of the dimensions (1 for a scalar), wrapping, unchecked.
  uint64_t element_count() const;
  // Whether the runtime reports the elements in device memory (which the
  // host cannot address).
  OrtResult<bool> in_device_memory() const;
  // Success for host memory; "<op> cannot address device memory from the
  // host" otherwise. Every operation that reads or writes elements from the
  // host checks this first.
  OrtResult<void> require_host_memory(std::string_view op) const;

  const Shape& shape() const { return shape_; }
  ElementType element_type() const { return element_type_; }
  OrtValue* value() const { return value_; }
  const TensorStorage& storage() const { return storage_; }
  TensorStorage& storage() { return storage_; }

 private:
  OrtTensor(TensorStorage storage, Shape shape, OrtValue* value, ElementType type)
      : storage_(std::move(storage)), shape_(std::move(shape)), value_(value), element_type_(type) {}
  template <class Storage>
  static OrtResult<OrtTensor> from_host(Storage storage, std::span<const int64_t> shape, ElementType type);
  // The host address and byte count of the elements, checked.
  OrtResult<std::span<const std::byte>> host_bytes(std::string_view op) const;
  template <class T>
  OrtResult<std::vector<T>> read_as(ElementType want, std::string_view message) const;
  void release();

  TensorStorage storage_;
  Shape shape_;
  OrtValue* value_ = nullptr;
  ElementType element_type_ = ElementType::Float32;
};

// A runtime value owned before its type and shape are read, so that taking a
// value back costs no description until one is needed. Move-only; releases
// the value when dropped.
class OrtValueHandle {
 public:
  OrtValueHandle() = default;
  explicit OrtValueHandle(OrtValue* value) : value_(value) {}
  OrtValueHandle(OrtValueHandle&& o) noexcept : value_(std::exchange(o.value_, nullptr)) {}
  OrtValueHandle& operator=(OrtValueHandle&& o) noexcept;
  OrtValueHandle(const OrtValueHandle&) = delete;
  OrtValueHandle& operator=(const OrtValueHandle&) = delete;
  ~OrtValueHandle();

  OrtValue* get() const { return value_; }
  explicit operator bool() const { return value_ != nullptr; }
  // The value as a tensor that owns it (`OrtTensor::from_ort_value`); on
  // failure the handle keeps the value.
  OrtResult<OrtTensor> into_tensor();

 private:
  OrtValue* value_ = nullptr;
};

}  // namespace sabrel::ort
