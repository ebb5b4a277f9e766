/*
 * Wraps ONNX Runtime tensor values in OrtTensor, which pairs a runtime value with a storage
 * variant that keeps the memory behind it alive: owned host vectors, a shared reference to another
 * tensor, an unowned host view, or memory the runtime itself owns. Element types map to ONNX type
 * numbers and byte sizes through one table indexed by the enum. Builders check the shape against
 * the data with overflow-checked counts before wrapping host memory, and readers check the element
 * type and that the memory is addressable from the host before copying bytes out. OrtValueHandle
 * passes its raw value to a tensor through into_tensor.
 */
#include "sabrel-ort/binding/value.h"

#include <fmt/format.h>

#include <cstddef>
#include <cstring>
#include <utility>

#include "lib/base/display.h"
#include "lib/base/half.h"
#include "sabrel-ort/binding/api.h"
#include "sabrel-ort/binding/memory.h"

namespace sabrel::ort {
namespace {

// One row per element type: its display name, the number passed to the runtime as element data
// type, and its size in bytes.
struct TypeRow {
  ElementType type;
  std::string_view name;
  int32_t onnx;
  size_t size;
};

// row() indexes this table by enum value, so the rows must stay in the order ElementType declares
// its enumerators.
constexpr TypeRow kTypes[] = {
    {ElementType::Float32, "Float32", 1, 4},     {ElementType::Float16, "Float16", 10, 2},
    {ElementType::BFloat16, "BFloat16", 16, 2},  {ElementType::Float8E4M3, "Float8E4M3", 17, 1},
    {ElementType::Float8E5M2, "Float8E5M2", 19, 1}, {ElementType::Int8, "Int8", 3, 1},
    {ElementType::Int16, "Int16", 5, 2},         {ElementType::Int32, "Int32", 6, 4},
    {ElementType::Int64, "Int64", 7, 8},         {ElementType::Uint8, "Uint8", 2, 1},
    {ElementType::Uint16, "Uint16", 4, 2},       {ElementType::Uint32, "Uint32", 12, 4},
    {ElementType::Uint64, "Uint64", 13, 8},      {ElementType::Bool, "Bool", 9, 1},
};

// There is no bounds check, so t must be a declared enumerator.
const TypeRow& row(ElementType t) { return kTypes[static_cast<size_t>(t)]; }

std::string shape_text(std::span<const int64_t> shape) { return base::int_list(shape); }

// Element count times element size, checked.
OrtResult<size_t> checked_byte_count(std::span<const int64_t> shape, ElementType type) {
  OrtResult<uint64_t> count = checked_element_count(shape);
  if (!count) return fail(count.error());
  uint64_t bytes = 0;
  if (__builtin_mul_overflow(*count, element_size(type), &bytes) || bytes > SIZE_MAX) {
    return invalid_argument("tensor shape too large: " + shape_text(shape));
  }
  return static_cast<size_t>(bytes);
}

// A value over host memory described by `info`.
OrtResult<OrtValue*> value_over(const MemoryInfo& info, void* data, size_t bytes, std::span<const int64_t> shape,
                                ElementType type) {
  OrtValue* value = nullptr;
  auto r = call<entry::CreateTensorWithDataAsOrtValue>(info.handle(), data, bytes, shape.data(), shape.size(),
                                                       static_cast<ONNXTensorElementDataType>(onnx_number(type)), &value);
  if (!r) return fail(r.error());
  if (!value) return fail(OrtError::null_pointer());
  return value;
}

// A value over host memory described as CPU memory; the memory information is
// released whether or not creation succeeds.
OrtResult<OrtValue*> value_over_host(void* data, size_t bytes, std::span<const int64_t> shape, ElementType type) {
  OrtResult<MemoryInfo> info = MemoryInfo::cpu();
  if (!info) return fail(info.error());
  return value_over(*info, data, bytes, shape, type);
}

// A null data pointer counts as an error here, so a tensor with no element memory fails this call,
// unlike host_bytes.
OrtResult<void*> mutable_data(OrtValue* value) {
  void* data = nullptr;
  if (auto r = call<entry::GetTensorMutableData>(value, &data); !r) return fail(r.error());
  if (!data) return fail(OrtError::null_pointer());
  return data;
}

}  // namespace

std::string_view element_type_name(ElementType t) { return row(t).name; }
int32_t onnx_number(ElementType t) { return row(t).onnx; }
size_t element_size(ElementType t) { return row(t).size; }

// Linear scan of the table; a type number with no row is rejected.
OrtResult<ElementType> element_type_from_onnx(int32_t onnx) {
  for (const TypeRow& r : kTypes)
    if (r.onnx == onnx) return r.type;
  return invalid_argument(fmt::format("unsupported ONNX tensor element data type: {}", onnx));
}

// Asks for the rank first and sizes the buffer from it before reading the dimensions.
OrtResult<std::pair<ElementType, Shape>> describe_tensor_info(const OrtTensorTypeAndShapeInfo* info) {
  ONNXTensorElementDataType onnx{};
  if (auto r = call<entry::GetTensorElementType>(info, &onnx); !r) return fail(r.error());
  OrtResult<ElementType> type = element_type_from_onnx(static_cast<int32_t>(onnx));
  if (!type) return fail(type.error());
  size_t rank = 0;
  if (auto r = call<entry::GetDimensionsCount>(info, &rank); !r) return fail(r.error());
  Shape dims(rank, 0);
  if (auto r = call<entry::GetDimensions>(info, dims.data(), rank); !r) return fail(r.error());
  return std::pair{*type, std::move(dims)};
}

// An empty shape gives 1, a scalar, and any zero dimension gives 0, e.g. [2, 0, 5] gives 0; a
// negative dimension or an overflowing product is rejected.
OrtResult<uint64_t> checked_element_count(std::span<const int64_t> shape) {
  uint64_t product = 1;
  for (int64_t d : shape) {
    if (d < 0) return invalid_argument("tensor shape contains negative dimension: " + shape_text(shape));
    if (__builtin_mul_overflow(product, static_cast<uint64_t>(d), &product)) {
      return invalid_argument("tensor shape too large: " + shape_text(shape));
    }
  }
  return product;
}

namespace {

// A list of `len` elements fits `shape` exactly.
OrtResult<void> check_data_length(size_t len, std::span<const int64_t> shape) {
  OrtResult<uint64_t> count = checked_element_count(shape);
  if (!count) return fail(count.error());
  if (*count != len) {
    return invalid_argument(fmt::format("data length {} doesn't match shape {} (expected {})", len, shape_text(shape), *count));
  }
  return {};
}

}  // namespace

// The value is created over the storage's buffer before the storage moves into the tensor; moving
// a vector keeps its heap buffer, so the value's pointer stays valid.
template <class Storage>
OrtResult<OrtTensor> OrtTensor::from_host(Storage storage, std::span<const int64_t> shape, ElementType type) {
  const size_t len = storage.data.size();
  if (auto r = check_data_length(len, shape); !r) return fail(r.error());
  OrtResult<OrtValue*> value = value_over_host(storage.data.data(), len * element_size(type), shape, type);
  if (!value) return fail(value.error());
  return OrtTensor(std::move(storage), Shape(shape.begin(), shape.end()), *value, type);
}

OrtResult<OrtTensor> OrtTensor::from_f32_vec(std::vector<float> data, std::span<const int64_t> shape) {
  return from_host(OwnedF32{std::move(data)}, shape, ElementType::Float32);
}
OrtResult<OrtTensor> OrtTensor::from_i64_vec(std::vector<int64_t> data, std::span<const int64_t> shape) {
  return from_host(OwnedI64{std::move(data)}, shape, ElementType::Int64);
}
OrtResult<OrtTensor> OrtTensor::from_f16_bits(std::vector<uint16_t> bits, std::span<const int64_t> shape) {
  return from_host(OwnedU16{std::move(bits)}, shape, ElementType::Float16);
}
OrtResult<OrtTensor> OrtTensor::from_bf16_bits(std::vector<uint16_t> bits, std::span<const int64_t> shape) {
  return from_host(OwnedU16{std::move(bits)}, shape, ElementType::BFloat16);
}
// Copies the slice into an owned vector so the tensor does not depend on the caller's memory.
OrtResult<OrtTensor> OrtTensor::from_f32_slice(std::span<const float> data, std::span<const int64_t> shape) {
  return from_f32_vec(std::vector<float>(data.begin(), data.end()), shape);
}
OrtResult<OrtTensor> OrtTensor::from_i64_slice(std::span<const int64_t> data, std::span<const int64_t> shape) {
  return from_i64_vec(std::vector<int64_t>(data.begin(), data.end()), shape);
}

// Float16 and BFloat16 targets are converted into 16-bit patterns first; any other target is
// rejected.
OrtResult<OrtTensor> OrtTensor::from_f32_as(std::span<const float> data, std::span<const int64_t> shape, ElementType target) {
  switch (target) {
    case ElementType::Float32: return from_f32_slice(data, shape);
    case ElementType::Float16:
    case ElementType::BFloat16: {
      std::vector<uint16_t> bits(data.size());
      if (target == ElementType::Float16) {
        base::f32_to_f16(data.data(), bits.data(), data.size());
        return from_f16_bits(std::move(bits), shape);
      }
      base::f32_to_bf16(data.data(), bits.data(), data.size());
      return from_bf16_bits(std::move(bits), shape);
    }
    default: return invalid_argument(fmt::format("cannot build a {} tensor from f32 data", element_type_name(target)));
  }
}

// The offset counts elements; keeping a shared reference to the owner keeps its memory alive for
// as long as the alias exists.
OrtResult<OrtTensor> OrtTensor::alias(std::shared_ptr<OrtTensor> owner, std::span<const int64_t> shape,
                                      uint64_t offset) {
  OrtResult<uint64_t> n = checked_element_count(shape);
  if (!n) return fail(n.error());
  const uint64_t m = owner->element_count();
  // Written as m - n < offset so the sum never overflows; with 10 elements and shape [4], offset 6
  // passes and offset 7 fails.
  if (m < *n || m - *n < offset) {
    if (offset == 0) {
      return invalid_argument(fmt::format("alias shape {} has {} elements, larger than owner shape {} with {} elements",
                                          shape_text(shape), *n, shape_text(owner->shape()), m));
    }
    return invalid_argument(fmt::format("alias shape {} at element {} reaches past owner shape {} with {} elements",
                                        shape_text(shape), offset, shape_text(owner->shape()), m));
  }
  const ElementType type = owner->element_type();
  OrtResult<size_t> bytes = checked_byte_count(shape, type);
  if (!bytes) return fail(bytes.error());
  // The alias is described to the runtime as host memory.
  if (auto r = owner->require_host_memory("alias"); !r) return fail(r.error());
  OrtResult<void*> data = mutable_data(owner->value());
  if (!data) return fail(data.error());
  // Byte offset is the element offset times the element size, e.g. offset 6 of Float32 is 24
  // bytes.
  void* start = static_cast<std::byte*>(*data) + offset * element_size(type);
  OrtResult<OrtValue*> value = value_over_host(start, *bytes, shape, type);
  if (!value) return fail(value.error());
  return OrtTensor(Alias{std::move(owner)}, Shape(shape.begin(), shape.end()), *value, type);
}

// Nothing is owned, so the caller's span must outlive the tensor and every value created from it.
OrtResult<OrtTensor> OrtTensor::view_i64(std::span<int64_t> data, std::span<const int64_t> shape,
                                         const MemoryInfo& host) {
  if (auto r = check_data_length(data.size(), shape); !r) return fail(r.error());
  OrtResult<OrtValue*> value = value_over(host, data.data(), data.size_bytes(), shape, ElementType::Int64);
  if (!value) return fail(value.error());
  return OrtTensor(HostView{}, Shape(shape.begin(), shape.end()), *value, ElementType::Int64);
}

// The byte count is computed only to reject negative or overflowing shapes before the runtime
// allocates; the count itself is discarded.
OrtResult<OrtTensor> OrtTensor::allocate(std::span<const int64_t> shape, ElementType type, const DeviceAllocator& allocator) {
  if (OrtResult<size_t> bytes = checked_byte_count(shape, type); !bytes) return fail(bytes.error());
  OrtValue* value = nullptr;
  auto r = call<entry::CreateTensorAsOrtValue>(allocator.handle(), shape.data(), shape.size(),
                                               static_cast<ONNXTensorElementDataType>(onnx_number(type)), &value);
  if (!r) return fail(r.error());
  if (!value) return fail(OrtError::null_pointer());
  return OrtTensor(OrtOwned{}, Shape(shape.begin(), shape.end()), value, type);
}

OrtResult<OrtTensor> OrtTensor::allocate_cpu(std::span<const int64_t> shape, ElementType type) {
  OrtResult<DeviceAllocator> allocator = DeviceAllocator::cpu_default();
  if (!allocator) return fail(allocator.error());
  return allocate(shape, type, *allocator);
}

// Takes ownership of value only on success; on failure the caller still holds it, which
// into_tensor relies on.
OrtResult<OrtTensor> OrtTensor::from_ort_value(OrtValue* value) {
  if (!value) return fail(OrtError::null_pointer());
  if (auto r = require_entries<entry::GetTensorTypeAndShape, entry::GetTensorElementType, entry::GetDimensionsCount,
                               entry::GetDimensions, entry::ReleaseTensorTypeAndShapeInfo>();
      !r) {
    return fail(r.error());
  }
  OrtTensorTypeAndShapeInfo* info = nullptr;
  if (auto r = call<entry::GetTensorTypeAndShape>(value, &info); !r) return fail(r.error());
  if (!info) return fail(OrtError::null_pointer());
  OrtResult<std::pair<ElementType, Shape>> described = describe_tensor_info(info);
  // Released before the result is checked, so the info handle never outlives this call whether or
  // not description succeeded.
  release_handle<entry::ReleaseTensorTypeAndShapeInfo>(info);
  if (!described) return fail(described.error());
  return OrtTensor(OrtOwned{}, std::move(described->second), value, described->first);
}

// Releases the value already held before taking the other handle's.
OrtValueHandle& OrtValueHandle::operator=(OrtValueHandle&& o) noexcept {
  if (this != &o) {
    release_handle<entry::ReleaseValue>(value_);
    value_ = std::exchange(o.value_, nullptr);
  }
  return *this;
}

OrtValueHandle::~OrtValueHandle() { release_handle<entry::ReleaseValue>(std::exchange(value_, nullptr)); }

// value_ is cleared only on success, so after a failure this handle still releases the value.
OrtResult<OrtTensor> OrtValueHandle::into_tensor() {
  OrtResult<OrtTensor> t = OrtTensor::from_ort_value(value_);
  if (t) value_ = nullptr;  // the tensor owns it now
  return t;
}

OrtTensor::OrtTensor(OrtTensor&& o) noexcept
    : storage_(std::move(o.storage_)),
      shape_(std::move(o.shape_)),
      value_(std::exchange(o.value_, nullptr)),
      element_type_(o.element_type_) {}

// The current value is released before the storage it may point into is replaced.
OrtTensor& OrtTensor::operator=(OrtTensor&& o) noexcept {
  if (this != &o) {
    release();
    shape_ = std::move(o.shape_);
    storage_ = std::move(o.storage_);
    value_ = std::exchange(o.value_, nullptr);
    element_type_ = o.element_type_;
  }
  return *this;
}

// The value goes first; the shape and then the storage follow as members are
// destroyed in reverse order of declaration.
OrtTensor::~OrtTensor() { release(); }

void OrtTensor::release() { release_handle<entry::ReleaseValue>(std::exchange(value_, nullptr)); }

// Multiplies without overflow checks, unlike checked_element_count.
uint64_t OrtTensor::element_count() const {
  uint64_t n = 1;
  for (int64_t d : shape_) n *= static_cast<uint64_t>(d);
  return n;
}

OrtResult<void*> OrtTensor::data_ptr() const { return mutable_data(value_); }

// If either needed entry is missing, or the tensor reports no memory information, the tensor is
// treated as host memory.
OrtResult<bool> OrtTensor::in_device_memory() const {
  OrtResult<Api> api = ort_api();
  if (!api) return fail(api.error());
  auto device_type_of = api->get<entry::MemoryInfoGetDeviceType>();
  if (!api->get<entry::GetTensorMemoryInfo>() || !device_type_of) return false;
  const OrtMemoryInfo* info = nullptr;
  if (auto r = call<entry::GetTensorMemoryInfo>(static_cast<const OrtValue*>(value_), &info); !r) return fail(r.error());
  if (!info) return false;
  // Starts as CPU so that a call leaving the type unset also reads as host memory.
  OrtMemoryInfoDeviceType type = OrtMemoryInfoDeviceType_CPU;
  device_type_of(info, &type);
  return type != OrtMemoryInfoDeviceType_CPU;
}

OrtResult<void> OrtTensor::require_host_memory(std::string_view op) const {
  OrtResult<bool> device = in_device_memory();
  if (!device) return fail(device.error());
  if (*device) return invalid_argument(fmt::format("{} cannot address device memory from the host", op));
  return {};
}

// The byte count comes from the stored shape and element type, not from the runtime.
OrtResult<std::span<const std::byte>> OrtTensor::host_bytes(std::string_view op) const {
  OrtResult<size_t> bytes = checked_byte_count(shape_, element_type_);
  if (!bytes) return fail(bytes.error());
  if (auto r = require_host_memory(op); !r) return fail(r.error());
  void* data = nullptr;
  if (auto r = call<entry::GetTensorMutableData>(value_, &data); !r) return fail(r.error());
  // A tensor without elements may have no element memory at all.
  if (!data && *bytes != 0) return fail(OrtError::null_pointer());
  return std::span<const std::byte>(static_cast<const std::byte*>(data), *bytes);
}

// message must be a format string with one placeholder for the actual type name; it is not a
// compile-time string, hence fmt::runtime.
template <class T>
OrtResult<std::vector<T>> OrtTensor::read_as(ElementType want, std::string_view message) const {
  if (element_type_ != want) return invalid_argument(fmt::format(fmt::runtime(message), element_type_name(element_type_)));
  OrtResult<std::span<const std::byte>> bytes = host_bytes("reading tensor data");
  if (!bytes) return fail(bytes.error());
  // The byte count is divided by the element size and copied with memcpy, which avoids any
  // alignment demands on the source.
  std::vector<T> out(bytes->size() / sizeof(T));
  if (!out.empty()) std::memcpy(out.data(), bytes->data(), out.size() * sizeof(T));
  return out;
}

OrtResult<std::vector<float>> OrtTensor::to_f32_vec() const {
  return read_as<float>(ElementType::Float32, "requested f32 data from {} tensor");
}
OrtResult<std::vector<int64_t>> OrtTensor::to_i64_vec() const {
  return read_as<int64_t>(ElementType::Int64, "requested i64 data from {} tensor");
}
OrtResult<std::vector<uint16_t>> OrtTensor::to_f16_bits() const {
  return read_as<uint16_t>(ElementType::Float16, "requested Float16 data from {} tensor");
}
OrtResult<std::vector<uint16_t>> OrtTensor::to_bf16_bits() const {
  return read_as<uint16_t>(ElementType::BFloat16, "requested BFloat16 data from {} tensor");
}

OrtResult<std::vector<float>> OrtTensor::widen_to_f32() const {
  switch (element_type_) {
    case ElementType::Float32: return to_f32_vec();
    case ElementType::Float16:
    case ElementType::BFloat16: {
      OrtResult<std::span<const std::byte>> bytes = host_bytes("reading tensor data");
      if (!bytes) return fail(bytes.error());
      // Both 16-bit formats take two bytes per element.
      const size_t n = bytes->size() / 2;
      std::vector<float> out(n);
      const auto* bits = reinterpret_cast<const uint16_t*>(bytes->data());
      if (element_type_ == ElementType::Float16) {
        base::f16_to_f32(bits, out.data(), n);
      } else {
        base::bf16_to_f32(bits, out.data(), n);
      }
      return out;
    }
    default: return invalid_argument(fmt::format("cannot widen {} tensor to f32", element_type_name(element_type_)));
  }
}

// Copies through the host readers into a new owned tensor of the same type and shape;
// device-resident tensors fail in host_bytes, and types other than these four are rejected.
OrtResult<OrtTensor> OrtTensor::clone_owned() const {
  switch (element_type_) {
    case ElementType::Float32: {
      auto v = to_f32_vec();
      if (!v) return fail(v.error());
      return from_f32_vec(std::move(*v), shape_);
    }
    case ElementType::Float16: {
      auto v = to_f16_bits();
      if (!v) return fail(v.error());
      return from_f16_bits(std::move(*v), shape_);
    }
    case ElementType::BFloat16: {
      auto v = to_bf16_bits();
      if (!v) return fail(v.error());
      return from_bf16_bits(std::move(*v), shape_);
    }
    case ElementType::Int64: {
      auto v = to_i64_vec();
      if (!v) return fail(v.error());
      return from_i64_vec(std::move(*v), shape_);
    }
    default: return invalid_argument(fmt::format("cannot clone tensor with dtype {}", element_type_name(element_type_)));
  }
}

}  // namespace sabrel::ort
