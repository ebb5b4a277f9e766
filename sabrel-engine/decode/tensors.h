// Host copies, slices and joins of the tensors a decode state keeps.
//
// The decode path without a runner keeps its KV and loop-carried state as
// host tensors it owns: `read_cached_value` copies a runtime output into one,
// `slice_kv_axis` keeps a range of positions of one axis, and
// `concat_kv_axis` joins two tensors along one axis (the sliding window keeps
// its sink positions and its recent positions this way). The sequence axis of
// a KV tensor is its second-to-last axis. Pure functions; tensors are read
// without being changed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "lib/base/error.h"
#include "sabrel-ort/binding/value.h"

namespace sabrel::engine {

// A host-owned copy of the same shape and type: Float32, Float16 and BFloat16
// (as 16-bit words) and Int64.
base::Result<ort::OrtTensor> read_cached_value(const ort::OrtTensor& tensor);

// Positions [start, start + length) of one axis; Float32, Float16, BFloat16.
base::Result<ort::OrtTensor> slice_kv_axis(const ort::OrtTensor& tensor, size_t axis, uint64_t start,
                                           uint64_t length);

// 16-bit words of two row-major tensors whose shapes differ only on `axis`:
// per outer index, the first tensor's block, then the second's. The result
// has the first tensor's shape with the two extents of `axis` summed.
std::vector<uint16_t> concat_axis_u16(std::span<const uint16_t> first, std::span<const int64_t> first_shape,
                                      std::span<const uint16_t> second, std::span<const int64_t> second_shape,
                                      size_t axis);

// Two KV tensors joined along `axis`: equal ranks, equal extents elsewhere,
// equal element types, Float32, Float16 or BFloat16 (16-bit data is moved
// as words, without conversion).
base::Result<ort::OrtTensor> concat_kv_axis(const ort::OrtTensor& first, const ort::OrtTensor& second, size_t axis);

// The elements of a host tensor, read in place; T must match the element size.
template <class T>
base::Result<std::span<const T>> host_elements(const ort::OrtTensor& tensor) {
  const uint64_t count = tensor.element_count();
  if (count == 0) return std::span<const T>();
  auto data = tensor.data_ptr();
  if (!data) return std::unexpected(base::Error(data.error()));
  return std::span<const T>(static_cast<const T*>(*data), count);
}

}  // namespace sabrel::engine
