/*
 * Converts a raw tensor buffer into the ShapeData form of a scalar or short vector, and builds
 * scalar and vector values directly. from_tensor checks the rank, the element count and the
 * element type, then reads each element with memcpy. Integer types become constant DimExprs in
 * `values`, and the two floating types are widened to doubles in `floats`.
 */
#include "onnx-runtime-shape-inference/shape_data.h"

#include <cstring>

namespace onnx_shape {

using onnx_ir::DType;

namespace {

template <class T>
T read_le(const char* p) {
  T v;
  // memcpy into a local avoids an unaligned typed read from an arbitrary byte offset.
  std::memcpy(&v, p, sizeof(T));  // the build targets little-endian hosts only
  return v;
}

}  // namespace

std::optional<ShapeData> ShapeData::from_tensor(DType dtype, const std::vector<uint64_t>& dims, std::string_view bytes) {
  if (dims.size() >= 2) return std::nullopt;
  // A rank-0 tensor holds exactly one element.
  uint64_t n = dims.empty() ? 1 : dims[0];
  // With n at most 1024 and width at most 8, the n * width product below cannot overflow.
  if (n > kMaxShapeDataElements) return std::nullopt;
  size_t width = 0;
  bool floating = false;
  switch (dtype) {
    case DType::Float32: width = 4; floating = true; break;
    case DType::Float64: width = 8; floating = true; break;
    case DType::Uint8: case DType::Bool: case DType::Int8: width = 1; break;
    case DType::Uint16: case DType::Int16: width = 2; break;
    case DType::Int32: case DType::Uint32: width = 4; break;
    case DType::Int64: case DType::Uint64: width = 8; break;
    default: return std::nullopt;
  }
  // Trailing extra bytes are accepted; only a short buffer is rejected.
  if (bytes.size() < n * width) return std::nullopt;
  ShapeData d;
  d.dtype = dtype;
  // A scalar keeps an empty shape, which is what is_scalar tests.
  if (!dims.empty()) d.shape = {n};
  const char* p = bytes.data();
  // Floating data fills only `floats` and leaves `values` empty; Float32 elements are widened to
  // double.
  if (floating) {
    std::vector<double> f;
    f.reserve(n);
    for (uint64_t i = 0; i < n; ++i)
      f.push_back(dtype == DType::Float32 ? static_cast<double>(read_le<float>(p + i * 4)) : read_le<double>(p + i * 8));
    d.floats = std::move(f);
    return d;
  }
  d.values.reserve(n);
  for (uint64_t i = 0; i < n; ++i) {
    const char* e = p + i * width;
    int64_t v = 0;
    switch (dtype) {
      case DType::Uint8: case DType::Bool: v = read_le<uint8_t>(e); break;
      case DType::Int8: v = read_le<int8_t>(e); break;
      case DType::Uint16: v = read_le<uint16_t>(e); break;
      case DType::Int16: v = read_le<int16_t>(e); break;
      case DType::Int32: v = read_le<int32_t>(e); break;
      // Every unsigned width below 64 bits fits in int64_t unchanged.
      case DType::Uint32: v = read_le<uint32_t>(e); break;
      default: v = read_le<int64_t>(e); break;  // Int64, and Uint64 taken as signed
    }
    d.values.push_back(DimExpr::constant(v));
  }
  return d;
}

// The shape stays empty, so the result is a scalar holding one element.
ShapeData ShapeData::scalar(DType dtype, DimExpr value) {
  ShapeData d;
  d.dtype = dtype;
  d.values.push_back(std::move(value));
  return d;
}

// The shape records the element count, so an empty input gives a vector of shape [0] rather than a
// scalar.
ShapeData ShapeData::vector(DType dtype, std::vector<DimExpr> values) {
  ShapeData d;
  d.dtype = dtype;
  d.shape = {values.size()};
  d.values = std::move(values);
  return d;
}

}  // namespace onnx_shape
