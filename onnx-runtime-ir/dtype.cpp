/*
 * Looks up per-type names and element sizes in a table indexed by the numeric `DType` code. It
 * also converts ONNX type numbers into `DType` and computes how many bytes a given element count
 * occupies.
 */
#include "onnx-runtime-ir/dtype.h"

#include <array>

namespace onnx_ir {

namespace {

// One row per `DType`, with exactly one of `bytes` and `per_byte` nonzero for sized types and both
// zero for String and Undefined.
struct DTypeRow {
  std::string_view name;
  uint8_t bytes;    // per element; 0 for String and Undefined
  uint8_t per_byte; // elements packed into one byte (2 or 4), else 0
};

// Row i must describe the enumerator whose code is i, so adding a type means appending a row in
// code order and growing the size.
constexpr std::array<DTypeRow, 27> kRows = {{
    {"Undefined", 0, 0}, {"Float32", 4, 0},        {"Uint8", 1, 0},          {"Int8", 1, 0},
    {"Uint16", 2, 0},    {"Int16", 2, 0},          {"Int32", 4, 0},          {"Int64", 8, 0},
    {"String", 0, 0},    {"Bool", 1, 0},           {"Float16", 2, 0},        {"Float64", 8, 0},
    {"Uint32", 4, 0},    {"Uint64", 8, 0},         {"Complex64", 8, 0},      {"Complex128", 16, 0},
    {"BFloat16", 2, 0},  {"Float8E4M3FN", 1, 0},   {"Float8E4M3FNUZ", 1, 0}, {"Float8E5M2", 1, 0},
    {"Float8E5M2FNUZ", 1, 0}, {"Uint4", 0, 2},     {"Int4", 0, 2},           {"Float4E2M1", 0, 2},
    {"Float8E8M0", 1, 0}, {"Uint2", 0, 4},         {"Int2", 0, 4},
}};

}  // namespace

std::optional<DType> dtype_from_onnx(int64_t code) {
  if (code < 1 || code > 26) return std::nullopt;
  return static_cast<DType>(code);
}

std::string_view dtype_name(DType t) {
  auto i = static_cast<size_t>(t);
  // A code past the table, possible only through a cast, is named "Undefined" rather than indexing
  // out of bounds.
  return i < kRows.size() ? kRows[i].name : std::string_view("Undefined");
}

std::optional<uint64_t> storage_bytes(DType t, uint64_t count) {
  auto i = static_cast<size_t>(t);
  if (t == DType::Undefined || i >= kRows.size()) return std::nullopt;
  const DTypeRow& row = kRows[i];
  // Packed types round up and cannot overflow: 5 Uint4 elements give 5/2 + 1 = 3 bytes, and 9
  // Uint2 elements give 9/4 + 1 = 3 bytes.
  if (row.per_byte != 0) return count / row.per_byte + (count % row.per_byte != 0 ? 1 : 0);
  uint64_t out = 0;
  // String rows have zero bytes, so any count gives 0. For Complex128, a count of 2^60 times 16
  // exceeds 64 bits and yields none.
  if (__builtin_mul_overflow(count, static_cast<uint64_t>(row.bytes), &out)) return std::nullopt;
  return out;
}

}  // namespace onnx_ir
