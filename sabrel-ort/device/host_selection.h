// The device sampler's selection, built for the host.
//
// The row selection of the sampler's kernels (device/kernels/row_select.inc)
// is compiled here a second time as ordinary C++: the 1024 lanes of a block
// run one after another between barriers, reductions combine the lanes in the
// kernels' order, and every stage does the kernels' arithmetic. Only the
// exponential may differ from the device's in its last bits. This is what
// lets a machine without a GPU check the tokens the GPU would pick, against
// the engine's host sampler among others.
//
// The kernel functions take the kernels' own arguments over host memory; the
// row functions add the host preparation the sampler does before a launch.
// All are pure functions of their inputs and may run concurrently.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sabrel-ort/binding/error.h"
#include "sabrel-ort/binding/value.h"
#include "sabrel-ort/device/sampler.h"

namespace sabrel::ort {

// The kernels' widening of one 16-bit element to f32.
float host_widen_f16(uint16_t bits);
float host_widen_bf16(uint16_t bits);

// argmax_<type>(logits, rows, vocab, out) for `type` in Float32, Float16,
// BFloat16 (other types are refused by the callers); one block per row.
void host_argmax_kernel(ElementType type, const void* logits, int32_t rows, int32_t vocab, int32_t* out);

// sample_<type>(logits, rows, vocab, work, temperature, top_k, top_p, min_p,
// draw, out); `work` holds rows x vocab floats.
void host_sample_kernel(ElementType type, const void* logits, int32_t rows, int32_t vocab, float* work,
                        float temperature, int32_t top_k, float top_p, float min_p, float draw, int32_t* out);

// One row, as `DeviceSampler::sample_one` selects it: argmax when `greedy` is
// set, else sampling with the prepared arguments. Fails as the sampler does
// on an element type the kernels do not read, a vocabulary of 2^31 or more,
// and (sampling) an empty vocabulary.
OrtResult<uint32_t> host_select_row(ElementType type, const void* row, size_t vocab,
                                    const DeviceSamplingParams& params);

}  // namespace sabrel::ort
