// In-place operations on decoder tensors between session runs.
//
// The Int64 writers fill ranges and prefixes of step inputs (token ids,
// positions, masks), on the host or, through the CUDA runtime, in device
// memory; `argmax_last_row` picks the greedy token from the last row of the
// logits; `zero_rank3_row` and `pack_rank3_rows_to_prefix` clear and compact
// the batch rows of [B, L, D] KV tensors. None of them reallocates or
// reshapes. Checks run before anything is written: the first failing check
// decides the error and leaves the tensor untouched. Host operations refuse a
// tensor in device memory. Writers need exclusive use of the tensor; device
// writes have completed when they return.
#pragma once

#include <cstdint>
#include <span>

#include "sabrel-ort/binding/error.h"
#include "sabrel-ort/binding/value.h"

namespace sabrel::ort {

// Elements [start, start + length) become `value`.
OrtResult<void> fill_i64_range(OrtTensor& tensor, uint64_t start, uint64_t length, int64_t value);
// The first values.size() elements become `values`.
OrtResult<void> write_i64_prefix(OrtTensor& tensor, std::span<const int64_t> values);
// The same on CUDA device memory of the given device.
OrtResult<void> fill_i64_range_device(OrtTensor& tensor, uint64_t start, uint64_t length, int64_t value, int32_t device);
OrtResult<void> write_i64_prefix_device(OrtTensor& tensor, std::span<const int64_t> values, int32_t device);

// The index of the first largest non-NaN value in the last row (the trailing
// dimension) of Float32, Float16 or BFloat16 logits; 0 for a row of NaN only.
// Makes no allocation.
OrtResult<uint32_t> argmax_last_row(const OrtTensor& logits);
// The same for a host value whose shape is not read: logits of element type
// `type` in rows of `vocab` (the declared last dimension, greater than 0),
// holding either `rows` of them or only the last. Any other size is refused.
OrtResult<uint32_t> argmax_last_row(const OrtValueHandle& logits, ElementType type, uint64_t rows, uint64_t vocab);

// Clears batch row `row` of a [B, L, D] tensor.
OrtResult<void> zero_rank3_row(OrtTensor& tensor, uint64_t row);
// Row k becomes source row sources[k], for k < sources.size(); later rows are
// kept. Sources may repeat or equal their destination; more sources than rows
// are refused.
OrtResult<void> pack_rank3_rows_to_prefix(OrtTensor& tensor, std::span<const uint64_t> sources);

}  // namespace sabrel::ort
