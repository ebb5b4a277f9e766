// Element types of tensors, numbered as ONNX numbers its tensor data types.
//
// `DType` is one byte; codes 1 to 26 are the element types a model may use,
// 0 is "undefined". Byte sizes are computed with overflow checks, because the
// element counts they are asked about come from model files.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace onnx_ir {

enum class DType : uint8_t {
  Undefined = 0,
  Float32 = 1,
  Uint8 = 2,
  Int8 = 3,
  Uint16 = 4,
  Int16 = 5,
  Int32 = 6,
  Int64 = 7,
  String = 8,
  Bool = 9,
  Float16 = 10,
  Float64 = 11,
  Uint32 = 12,
  Uint64 = 13,
  Complex64 = 14,
  Complex128 = 15,
  BFloat16 = 16,
  Float8E4M3FN = 17,
  Float8E4M3FNUZ = 18,
  Float8E5M2 = 19,
  Float8E5M2FNUZ = 20,
  Uint4 = 21,
  Int4 = 22,
  Float4E2M1 = 23,
  Float8E8M0 = 24,
  Uint2 = 25,
  Int2 = 26,
};

// The element type of an ONNX data_type number in 1..26; none otherwise
// (0, negative and larger numbers).
std::optional<DType> dtype_from_onnx(int64_t code);

inline int32_t dtype_code(DType t) { return static_cast<int32_t>(t); }

// The variant name: "Float32", "Uint4", ...
std::string_view dtype_name(DType t);

// Bytes that `count` elements occupy: count times the element size, rounded
// up for the packed 4-bit (two per byte) and 2-bit (four per byte) types; 0
// for String. None for Undefined and when the product does not fit in 64 bits;
// callers report that as "storage_bytes overflow".
std::optional<uint64_t> storage_bytes(DType t, uint64_t count);

}  // namespace onnx_ir
