/*
 * Makes the host-side tensor copies used by the decode path without a runner. `read_cached_value`
 * clones a tensor by reading its elements into a vector and building a new tensor of the same
 * shape. `slice_kv_axis` and `concat_kv_axis` validate the shapes, read the elements in place
 * through `host_elements`, and rebuild a tensor from row-major block copies. Float16 and BFloat16
 * share one 16-bit word path, and `u16_tensor` picks the constructor from the element type.
 */
#include "sabrel-engine/decode/tensors.h"

#include <fmt/format.h>

#include <cstring>

#include "lib/base/display.h"

namespace sabrel::engine {
namespace {

// `read` is a member-function pointer that reads the values out, and `make` builds a new tensor
// from those values and the same shape. Only a failure to build gets the extra context.
template <class Read, class Make>
base::Result<ort::OrtTensor> copy_as(const ort::OrtTensor& tensor, Read read, Make make, const char* type_name) {
  auto values = (tensor.*read)();
  if (!values) return std::unexpected(base::Error(values.error()));
  auto copy = make(std::move(*values), tensor.shape());
  if (!copy) {
    return std::unexpected(base::Error(copy.error()).context(fmt::format("Failed to clone {} ORT value", type_name)));
  }
  return std::move(*copy);
}

// An empty dimension list yields 1, so the outer or inner count of an edge axis is 1. For example,
// shape [2, 8, 5, 64] gives `first(2)` a product of 16.
uint64_t product(std::span<const int64_t> dims) {
  uint64_t p = 1;
  for (int64_t d : dims) p *= static_cast<uint64_t>(d);
  return p;
}

// Per outer index, `length` x inner elements from (o x d + start) x inner.
template <class T>
std::vector<T> slice_elements(std::span<const T> data, std::span<const int64_t> shape, size_t axis, uint64_t start,
                              uint64_t length) {
  // As an example, shape [1, 2, 10, 4] with axis 2, start 0 and length 6 gives outer 2, d 10 and
  // inner 4. Each outer index copies 24 elements from offset o × 40, for 48 elements in total.
  const uint64_t outer = product(shape.first(axis));
  const uint64_t d = static_cast<uint64_t>(shape[axis]);
  const uint64_t inner = product(shape.subspan(axis + 1));
  std::vector<T> out(outer * length * inner);
  T* dst = out.data();
  for (uint64_t o = 0; o < outer; ++o) {
    const T* src = data.data() + (o * d + start) * inner;
    // The guard avoids calling memcpy with a possibly null pointer when the block is empty.
    if (length * inner != 0) std::memcpy(dst, src, length * inner * sizeof(T));
    dst += length * inner;
  }
  return out;
}

template <class T>
std::vector<T> concat_elements(std::span<const T> first, std::span<const int64_t> first_shape,
                               std::span<const T> second, std::span<const int64_t> second_shape, size_t axis) {
  // The outer and inner counts come from the first shape alone, so the shapes must already agree
  // away from `axis`. For example, [1, 2, 3, 4] joined with [1, 2, 5, 4] on axis 2 gives outer 2,
  // a 12, b 20 and 64 elements.
  const uint64_t outer = product(first_shape.first(axis));
  const uint64_t inner = product(first_shape.subspan(axis + 1));
  const uint64_t a = static_cast<uint64_t>(first_shape[axis]) * inner;
  const uint64_t b = static_cast<uint64_t>(second_shape[axis]) * inner;
  std::vector<T> out(outer * (a + b));
  T* dst = out.data();
  for (uint64_t o = 0; o < outer; ++o) {
    // The blocks of each tensor are contiguous per outer index, so the second tensor's offset
    // advances by `b`, not by `a + b`.
    if (a) std::memcpy(dst, first.data() + o * a, a * sizeof(T));
    dst += a;
    if (b) std::memcpy(dst, second.data() + o * b, b * sizeof(T));
    dst += b;
  }
  return out;
}

base::Result<ort::OrtTensor> made(ort::OrtResult<ort::OrtTensor> tensor, const char* what) {
  if (!tensor) return std::unexpected(base::Error(tensor.error()).context(what));
  return std::move(*tensor);
}

ort::OrtResult<ort::OrtTensor> u16_tensor(std::vector<uint16_t> bits, std::span<const int64_t> shape,
                                          ort::ElementType type) {
  // Any type other than Float16 is built as BFloat16, and callers pass only these two types.
  return type == ort::ElementType::Float16 ? ort::OrtTensor::from_f16_bits(std::move(bits), shape)
                                           : ort::OrtTensor::from_bf16_bits(std::move(bits), shape);
}

}  // namespace

base::Result<ort::OrtTensor> read_cached_value(const ort::OrtTensor& tensor) {
  using T = ort::OrtTensor;
  // Float16 and BFloat16 are copied as raw 16-bit words without conversion. Any other element type
  // fails.
  switch (tensor.element_type()) {
    case ort::ElementType::Float32: return copy_as(tensor, &T::to_f32_vec, T::from_f32_vec, "Float32");
    case ort::ElementType::Float16: return copy_as(tensor, &T::to_f16_bits, T::from_f16_bits, "Float16");
    case ort::ElementType::BFloat16:
      return copy_as(tensor, &T::to_bf16_bits, T::from_bf16_bits, "BFloat16");
    case ort::ElementType::Int64: return copy_as(tensor, &T::to_i64_vec, T::from_i64_vec, "Int64");
    default:
      return base::fail(
          fmt::format("unsupported cached ORT value dtype: {}", ort::element_type_name(tensor.element_type())));
  }
}

base::Result<ort::OrtTensor> slice_kv_axis(const ort::OrtTensor& tensor, size_t axis, uint64_t start,
                                           uint64_t length) {
  const ort::Shape& shape = tensor.shape();
  // The extent is rejected if negative before it is cast, so a symbolic dimension cannot wrap into
  // a huge unsigned length.
  if (axis >= shape.size()) return base::fail("KV slice axis is out of bounds");
  if (shape[axis] < 0) return base::fail("KV slice axis length is negative");
  const uint64_t d = static_cast<uint64_t>(shape[axis]);
  // The bound is written as `length > d - start` so that `start + length` cannot overflow. For
  // example, d 10, start 4 and length 7 fails because 7 exceeds 6.
  if (start > d || length > d - start) {
    return base::fail(fmt::format("KV slice [{}..{}) exceeds axis length {}", start, start + length, d));
  }
  // Only the sliced axis changes in the output shape.
  ort::Shape out_shape = shape;
  out_shape[axis] = static_cast<int64_t>(length);
  switch (tensor.element_type()) {
    case ort::ElementType::Float32: {
      auto data = host_elements<float>(tensor);
      if (!data) return std::unexpected(std::move(data.error()));
      return made(ort::OrtTensor::from_f32_vec(slice_elements(*data, shape, axis, start, length), out_shape),
                  "Failed to slice cached KV tensor");
    }
    case ort::ElementType::Float16:
    case ort::ElementType::BFloat16: {
      auto data = host_elements<uint16_t>(tensor);
      if (!data) return std::unexpected(std::move(data.error()));
      return made(u16_tensor(slice_elements(*data, shape, axis, start, length), out_shape, tensor.element_type()),
                  "Failed to slice cached KV tensor");
    }
    default:
      return base::fail(fmt::format("cannot slice cached KV tensor with dtype {}",
                                    ort::element_type_name(tensor.element_type())));
  }
}

std::vector<uint16_t> concat_axis_u16(std::span<const uint16_t> first, std::span<const int64_t> first_shape,
                                      std::span<const uint16_t> second, std::span<const int64_t> second_shape,
                                      size_t axis) {
  return concat_elements(first, first_shape, second, second_shape, axis);
}

base::Result<ort::OrtTensor> concat_kv_axis(const ort::OrtTensor& first, const ort::OrtTensor& second, size_t axis) {
  const ort::Shape& a = first.shape();
  const ort::Shape& b = second.shape();
  // One test covers both a rank mismatch and an axis past the rank; both report the rank message.
  if (a.size() != b.size() || axis >= a.size()) return base::fail("cannot concatenate KV tensors of differing rank");
  for (size_t i = 0; i < a.size(); ++i) {
    // Extents may differ only on `axis`. This is what lets `concat_elements` take its outer and
    // inner counts from the first shape.
    if (i != axis && a[i] != b[i]) {
      return base::fail(fmt::format("cannot concatenate KV tensors: mismatched shape on axis {}", i));
    }
  }
  if (first.element_type() != second.element_type()) {
    return base::fail("cannot concatenate KV tensors of differing dtype");
  }
  ort::Shape shape = a;
  // The joined extent is the sum of the two, for example 3 + 5 = 8 in the example above.
  shape[axis] = a[axis] + b[axis];
  switch (first.element_type()) {
    case ort::ElementType::Float32: {
      auto x = host_elements<float>(first);
      if (!x) return std::unexpected(std::move(x.error()));
      auto y = host_elements<float>(second);
      if (!y) return std::unexpected(std::move(y.error()));
      return made(ort::OrtTensor::from_f32_vec(concat_elements(*x, a, *y, b, axis), shape),
                  "Failed to concatenate cached KV tensor");
    }
    case ort::ElementType::Float16:
    case ort::ElementType::BFloat16: {
      auto x = host_elements<uint16_t>(first);
      if (!x) return std::unexpected(std::move(x.error()));
      auto y = host_elements<uint16_t>(second);
      if (!y) return std::unexpected(std::move(y.error()));
      // The 16-bit path goes through the public word join, so both 16-bit types share one copy
      // routine.
      return made(u16_tensor(concat_axis_u16(*x, a, *y, b, axis), shape, first.element_type()),
                  "Failed to concatenate cached KV tensor");
    }
    default:
      return base::fail(fmt::format("cannot concatenate cached KV tensor with dtype {}",
                                    ort::element_type_name(first.element_type())));
  }
}

}  // namespace sabrel::engine
