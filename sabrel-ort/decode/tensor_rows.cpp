/*
 * Host-side helpers for a decoding loop. They pick the highest logit of the last row, fill or
 * prefix-write Int64 index tensors on the host or through a CUDA host-to-device copy, and zero or
 * compact rows of rank-3 cache tensors. The argmax path widens half-precision rows in fixed chunks
 * and scans with SSE2 when it is available; in every precision, ties go to the lowest index.
 * Rank-3 row edits go through kv_rows, which locates the element bytes for host-owned float and
 * 16-bit storage and for runtime-owned host tensors. Each operation checks element type, range and
 * overflow before it reads or writes element data.
 */
#include "sabrel-ort/decode/tensor_rows.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "lib/base/display.h"
#include "lib/base/float_rows.h"
#include "lib/base/half.h"
#include "sabrel-ort/binding/api.h"
#include "sabrel-ort/device/cuda_runtime.h"

namespace sabrel::ort {
namespace {

std::string shape_text(std::span<const int64_t> shape) { return base::int_list(shape); }

// The element address, refusing device memory.
OrtResult<void*> host_address(const OrtTensor& t, std::string_view op) {
  // The op name is passed so the host-memory error names the caller, and the data pointer is taken
  // only after that check passes.
  if (auto r = t.require_host_memory(op); !r) return fail(r.error());
  return t.data_ptr();
}

// --- argmax ------------------------------------------------------------------

// The first index holding a value numerically equal to v (so -0 matches +0), or n.
size_t first_equal(const float* p, size_t n, float v) {
  size_t i = 0;
#if defined(__SSE2__)
  const __m128 target = _mm_set1_ps(v);
  // Compares 16 floats per iteration as four 4-lane equality tests, with each movemask
  // contributing 4 bits shifted into place. Bit k of mask thus stands for p[i+k], and ctz finds
  // the first match; a match only at p[i+5] sets bit 5 and returns i+5. The scalar loop handles
  // the remaining n mod 16 elements, or all of them without SSE2, using the same IEEE equality.
  for (; i + 16 <= n; i += 16) {
    const int mask = _mm_movemask_ps(_mm_cmpeq_ps(_mm_loadu_ps(p + i), target)) |
                     (_mm_movemask_ps(_mm_cmpeq_ps(_mm_loadu_ps(p + i + 4), target)) << 4) |
                     (_mm_movemask_ps(_mm_cmpeq_ps(_mm_loadu_ps(p + i + 8), target)) << 8) |
                     (_mm_movemask_ps(_mm_cmpeq_ps(_mm_loadu_ps(p + i + 12), target)) << 12);
    if (mask != 0) return i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
  }
#endif
  for (; i < n; ++i)
    if (p[i] == v) return i;
  return n;
}

uint32_t argmax_f32(const float* row, size_t n) {
  // If the maximum equals no element, first_equal returns n and the result falls back to index 0.
  const size_t at = first_equal(row, n, base::max_ignoring_nan({row, n}));
  return at == n ? 0 : static_cast<uint32_t>(at);
}

// Half-precision rows are widened a chunk at a time into a fixed block.
constexpr size_t kChunk = 4096;

template <void (*Widen)(const uint16_t*, float*, size_t)>
uint32_t argmax_half(const uint16_t* row, size_t n) {
  // The stack block holds 4096 floats (16384 bytes), so memory use stays fixed whatever the
  // vocabulary size.
  float scratch[kChunk];
  bool have = false;
  float best_value = 0;
  size_t best = 0;
  // Only a strictly greater chunk maximum replaces the best, so equal maxima at indices 10 and
  // 5000 give 10, matching argmax_f32's first-index rule. If no chunk ever finds its maximum, best
  // stays 0.
  for (size_t start = 0; start < n; start += kChunk) {
    const size_t len = std::min(kChunk, n - start);
    Widen(row + start, scratch, len);
    const float m = base::max_ignoring_nan({scratch, len});
    if (have && !(m > best_value)) continue;  // only a strictly greater chunk can win
    const size_t at = first_equal(scratch, len, m);
    if (at == len) continue;  // NaN only
    have = true;
    best_value = m;
    best = start + at;
  }
  return static_cast<uint32_t>(best);
}

// --- rank-3 rows -------------------------------------------------------------

struct Rows {
  // Start of the tensor's elements; null when the tensor has no elements.
  std::byte* base;
  // 2 for Float16 and BFloat16, 4 for Float32.
  size_t element_bytes;
  uint64_t batch;
  // dims[1] * dims[2], the element count of one batch row.
  uint64_t row_elements;
};

// Where the rows of a rank-3 KV tensor live and how long they are.
OrtResult<Rows> kv_rows(OrtTensor& t, std::string_view op, std::string_view dtype_message, std::string_view kind_message) {
  // checked_element_count is called only for its error, so an invalid or overflowing shape is
  // refused first. Dims 0 to 2 are indexed, so callers must have checked rank 3.
  if (auto count = checked_element_count(t.shape()); !count) return fail(count.error());
  const uint64_t batch = static_cast<uint64_t>(t.shape()[0]);
  uint64_t e = 0;
  if (__builtin_mul_overflow(static_cast<uint64_t>(t.shape()[1]), static_cast<uint64_t>(t.shape()[2]), &e)) {
    return invalid_argument("tensor shape too large: " + shape_text(t.shape()));
  }
  TensorStorage& storage = t.storage();
  // Storage held as OwnedF32 or OwnedU16 is addressed directly, at 4 or 2 bytes per element.
  if (auto* f = std::get_if<OwnedF32>(&storage)) return Rows{reinterpret_cast<std::byte*>(f->data.data()), 4, batch, e};
  if (auto* h = std::get_if<OwnedU16>(&storage)) return Rows{reinterpret_cast<std::byte*>(h->data.data()), 2, batch, e};
  // For runtime-owned storage, the element size comes from the element type and the address from
  // host_address.
  if (std::holds_alternative<OrtOwned>(storage)) {
    size_t size = 0;
    switch (t.element_type()) {
      case ElementType::Float16:
      case ElementType::BFloat16: size = 2; break;
      case ElementType::Float32: size = 4; break;
      default: return invalid_argument(fmt::format(fmt::runtime(dtype_message), element_type_name(t.element_type())));
    }
    if (e == 0 || batch == 0) return Rows{nullptr, size, batch, e};  // nothing to address
    OrtResult<void*> base = host_address(t, op);
    if (!base) return fail(base.error());
    return Rows{static_cast<std::byte*>(*base), size, batch, e};
  }
  return invalid_argument(std::string(kind_message));
}

}  // namespace

// Writes `value` to elements [start, start + length); start 3 and length 2 on an 8-element tensor
// fill indices 3 and 4. The capacity check runs before the zero-length return, so an empty range
// past the end is still refused.
OrtResult<void> fill_i64_range(OrtTensor& tensor, uint64_t start, uint64_t length, int64_t value) {
  if (tensor.element_type() != ElementType::Int64) {
    return invalid_argument(fmt::format("fill_i64_range requires an Int64 tensor, got {}", element_type_name(tensor.element_type())));
  }
  uint64_t end = 0;
  if (__builtin_add_overflow(start, length, &end)) return invalid_argument("fill_i64_range range overflows usize");
  const uint64_t capacity = tensor.element_count();
  if (end > capacity) return invalid_argument(fmt::format("fill_i64_range end {} exceeds tensor capacity {}", end, capacity));
  if (length == 0) return {};
  OrtResult<void*> data = host_address(tensor, "fill_i64_range");
  if (!data) return fail(data.error());
  std::fill_n(static_cast<int64_t*>(*data) + start, length, value);
  return {};
}

// Overwrites the first values.size() elements and leaves the rest unchanged. host_address is
// called even for empty input, so an empty write to a device tensor still fails.
OrtResult<void> write_i64_prefix(OrtTensor& tensor, std::span<const int64_t> values) {
  if (tensor.element_type() != ElementType::Int64) {
    return invalid_argument(fmt::format("write_i64_prefix requires an Int64 tensor, got {}", element_type_name(tensor.element_type())));
  }
  const uint64_t capacity = tensor.element_count();
  if (values.size() > capacity) {
    return invalid_argument(fmt::format("write_i64_prefix length {} exceeds tensor capacity {}", values.size(), capacity));
  }
  OrtResult<void*> data = host_address(tensor, "write_i64_prefix");
  if (!data) return fail(data.error());
  if (!values.empty()) std::memcpy(*data, values.data(), values.size() * sizeof(int64_t));
  return {};
}

// Same range rules as fill_i64_range, but the tensor's data is reached through a host-to-device
// copy from a host staging vector on CUDA device `device`. The byte offset start * 8 and the
// target address are overflow-checked before the copy.
OrtResult<void> fill_i64_range_device(OrtTensor& tensor, uint64_t start, uint64_t length, int64_t value, int32_t device) {
  if (tensor.element_type() != ElementType::Int64) {
    return invalid_argument(
        fmt::format("fill_i64_range_device requires an Int64 tensor, got {}", element_type_name(tensor.element_type())));
  }
  uint64_t end = 0;
  if (__builtin_add_overflow(start, length, &end)) return invalid_argument("fill_i64_range_device range overflows usize");
  const uint64_t capacity = tensor.element_count();
  if (end > capacity) {
    return invalid_argument(fmt::format("fill_i64_range_device end {} exceeds tensor capacity {}", end, capacity));
  }
  if (length == 0) return {};
  OrtResult<void*> data = tensor.data_ptr();
  if (!data) return fail(data.error());
  uintptr_t offset = 0, target = 0;
  if (__builtin_mul_overflow(start, uint64_t{8}, &offset) ||
      __builtin_add_overflow(reinterpret_cast<uintptr_t>(*data), offset, &target)) {
    return invalid_argument("fill_i64_range_device offset overflows usize");
  }
  const std::vector<int64_t> staging(length, value);  // zero-filled when value is 0
  // The guard is created for `device` before the copy and lives until the copy returns.
  OrtResult<CudaDeviceGuard> guard = CudaDeviceGuard::create(device);
  if (!guard) return fail(guard.error());
  return cuda_memcpy_host_to_device(reinterpret_cast<void*>(target), staging.data(), length * sizeof(int64_t));
}

OrtResult<void> write_i64_prefix_device(OrtTensor& tensor, std::span<const int64_t> values, int32_t device) {
  if (tensor.element_type() != ElementType::Int64) {
    return invalid_argument(
        fmt::format("write_i64_prefix_device requires an Int64 tensor, got {}", element_type_name(tensor.element_type())));
  }
  const uint64_t capacity = tensor.element_count();
  if (values.size() > capacity) {
    return invalid_argument(fmt::format("write_i64_prefix_device length {} exceeds tensor capacity {}", values.size(), capacity));
  }
  // Unlike the host version, an empty input returns before the data pointer or the device is
  // touched.
  if (values.empty()) return {};
  OrtResult<void*> data = tensor.data_ptr();
  if (!data) return fail(data.error());
  OrtResult<CudaDeviceGuard> guard = CudaDeviceGuard::create(device);
  if (!guard) return fail(guard.error());
  return cuda_memcpy_host_to_device(*data, values.data(), values.size() * sizeof(int64_t));
}

namespace {

OrtResult<void> check_logits_type(ElementType type) {
  if (type != ElementType::Float32 && type != ElementType::Float16 && type != ElementType::BFloat16) {
    return invalid_argument(fmt::format("argmax_last_row does not support {} logits", element_type_name(type)));
  }
  return {};
}

// The argmax of the `v` elements from `offset` on.
uint32_t argmax_row_at(const void* data, ElementType type, size_t offset, size_t v) {
  // Any type other than Float32 and Float16 is read as BFloat16, so check_logits_type must run
  // first.
  switch (type) {
    case ElementType::Float32: return argmax_f32(static_cast<const float*>(data) + offset, v);
    case ElementType::Float16: return argmax_half<base::f16_to_f32>(static_cast<const uint16_t*>(data) + offset, v);
    default: return argmax_half<base::bf16_to_f32>(static_cast<const uint16_t*>(data) + offset, v);
  }
}

}  // namespace

// The last row is the final `v` elements, whatever the leading dims are. Shape [2, 5, 100] has
// 1000 elements, so the row starts at 900 and the result lies in 0..99.
OrtResult<uint32_t> argmax_last_row(const OrtTensor& logits) {
  const Shape& shape = logits.shape();
  if (shape.empty() || shape.back() <= 0) {
    return invalid_argument("argmax_last_row requires a positive trailing dim, got shape " + shape_text(shape));
  }
  const uint64_t v = static_cast<uint64_t>(shape.back());
  OrtResult<uint64_t> total = checked_element_count(shape);
  if (!total) return fail(total.error());
  if (*total < v) return invalid_argument(fmt::format("argmax_last_row row size {} exceeds tensor length {}", v, *total));
  const ElementType type = logits.element_type();
  if (auto r = check_logits_type(type); !r) return fail(r.error());
  OrtResult<void*> data = host_address(logits, "argmax_last_row");
  if (!data) return fail(data.error());
  return argmax_row_at(*data, type, *total - v, v);
}

// Sizes the runtime value by its byte count, and the value must hold exactly `vocab` logits (the
// last row only) or rows * vocab. For example, rows 3, vocab 100 and 1200 bytes of Float32 give
// 300 values, and the scan covers 200..299.
OrtResult<uint32_t> argmax_last_row(const OrtValueHandle& logits, ElementType type, uint64_t rows, uint64_t vocab) {
  if (auto r = check_logits_type(type); !r) return fail(r.error());
  size_t bytes = 0;
  if (auto r = call<entry::GetTensorSizeInBytes>(static_cast<const OrtValue*>(logits.get()), &bytes); !r) {
    return fail(r.error());
  }
  const uint64_t total = bytes / element_size(type);
  uint64_t all_rows = 0;
  if (vocab == 0 || (total != vocab && (__builtin_mul_overflow(rows, vocab, &all_rows) || total != all_rows))) {
    return invalid_argument(
        fmt::format("argmax_last_row expected {} rows of {} logits or the last one, got {} values", rows, vocab, total));
  }
  void* data = nullptr;
  if (auto r = call<entry::GetTensorMutableData>(logits.get(), &data); !r) return fail(r.error());
  if (!data) return fail(OrtError::null_pointer());
  return argmax_row_at(data, type, total - vocab, vocab);
}

// The row is range-checked only when the batch dim is known (non-negative). For shape [4, 1024,
// 64], row 2 clears 65536 elements starting at element 131072.
OrtResult<void> zero_rank3_row(OrtTensor& tensor, uint64_t row) {
  const Shape& shape = tensor.shape();
  if (shape.size() != 3) return invalid_argument("zero_rank3_row requires rank-3 tensor, got " + shape_text(shape));
  if (shape[0] >= 0 && row >= static_cast<uint64_t>(shape[0])) {
    return invalid_argument(fmt::format("row {} out of range for batch {}", row, shape[0]));
  }
  OrtResult<Rows> rows = kv_rows(tensor, "zero_rank3_row", "cannot zero static-cache row for dtype {}",
                                 "cannot zero row for non-owned or non-KV tensor");
  if (!rows) return fail(rows.error());
  uint64_t offset = 0;
  if (__builtin_mul_overflow(row, rows->row_elements, &offset)) return invalid_argument("row offset overflow");
  // This returns before the memset so an empty row never uses a base that may be null.
  if (rows->row_elements == 0) return {};
  std::memset(rows->base + offset * rows->element_bytes, 0, rows->row_elements * rows->element_bytes);
  return {};
}

// Moves the rows named by `sources` into rows 0..k-1 in order. Sources {2, 0} on a 3-row batch put
// old row 2 into row 0 and old row 0 into row 1, and row 2 keeps its contents. A dynamic batch
// counts as 0, so every source is then refused.
OrtResult<void> pack_rank3_rows_to_prefix(OrtTensor& tensor, std::span<const uint64_t> sources) {
  const Shape& shape = tensor.shape();
  if (shape.size() != 3) return invalid_argument("pack_rank3_rows_to_prefix requires rank-3 tensor, got " + shape_text(shape));
  const uint64_t batch = shape[0] < 0 ? 0 : static_cast<uint64_t>(shape[0]);
  for (uint64_t s : sources) {
    if (s >= batch) {
      return invalid_argument(fmt::format("row pack sources {} out of range for batch {}", base::int_list(sources), shape[0]));
    }
  }
  if (sources.size() > batch) {
    return invalid_argument(fmt::format("row pack has {} sources, more than the {} rows of the batch", sources.size(), batch));
  }
  OrtResult<Rows> rows = kv_rows(tensor, "pack_rank3_rows_to_prefix", "cannot pack static-cache rows for dtype {}",
                                 "cannot pack rows for non-owned or non-KV tensor");
  if (!rows) return fail(rows.error());
  const size_t row_bytes = rows->row_elements * rows->element_bytes;
  if (sources.empty() || row_bytes == 0) return {};
  // Every read precedes every write, so sources may repeat or equal their destination.
  std::vector<std::byte> scratch(row_bytes * sources.size());
  for (size_t k = 0; k < sources.size(); ++k) {
    std::memcpy(scratch.data() + k * row_bytes, rows->base + sources[k] * row_bytes, row_bytes);
  }
  std::memcpy(rows->base, scratch.data(), scratch.size());
  return {};
}

}  // namespace sabrel::ort
