/*
 * Runs the sampler kernels' row selection on the host by compiling the shared row code against a
 * sequential lane model. The lane macros turn each per-thread loop into an ordinary loop over the
 * block, always take the leader branch and make barriers empty. The row helpers reuse one set of
 * block-shared arrays for every row, as a single block would. The exported functions dispatch on
 * element type, and host_select_row checks and prepares its arguments before running a one-row
 * kernel.
 */
#include "sabrel-ort/device/host_selection.h"

#include <fmt/format.h>

#include <bit>
#include <cmath>
#include <vector>

#include "sabrel-ort/device/sample_args.h"

namespace sabrel::ort {
namespace {

// The host side of the lane model: lanes run in turn, barriers are no-ops.
#define SABREL_FN inline
// Each lane loop finishes every lane of a stage before the next statement runs, which is why the
// barriers can be no-ops.
#define SABREL_LANES(t) for (int t = 0; t < SABREL_BLOCK; ++t)
#define SABREL_LEADER if (true)
#define SABREL_SYNC() ((void)0)
inline float sabrel_exp(float x) { return std::exp(x); }
inline float sabrel_add(float a, float b) { return a + b; }
inline float sabrel_from_bits(unsigned int u) { return std::bit_cast<float>(u); }

#include "sabrel-ort/device/kernels/row_select.inc"

#undef SABREL_FN
#undef SABREL_LANES
#undef SABREL_LEADER
#undef SABREL_SYNC

// The shared arrays of one block.
struct BlockShared {
  float red_v[SABREL_BLOCK];
  int red_i[SABREL_BLOCK];
};

template <class Row, class Element>
void argmax_rows(const Element* logits, int32_t rows, int32_t vocab, int32_t* out) {
  BlockShared shared;
  for (int32_t r = 0; r < rows; ++r) {
    // The offset is formed in size_t so that r × vocab cannot overflow int32: row 20000 of a
    // 200000-entry vocabulary starts at element 4,000,000,000, which is beyond int32.
    const Element* row = logits + static_cast<size_t>(r) * static_cast<size_t>(vocab);
    sabrel_argmax_row(Row{row}, vocab, shared.red_v, shared.red_i, out + r);
  }
}

template <class Row, class Element>
void sample_rows(const Element* logits, int32_t rows, int32_t vocab, float* work, const SampleArgs& a, int32_t* out) {
  BlockShared shared;
  for (int32_t r = 0; r < rows; ++r) {
    // The same offset addresses both the row's logits and its slice of `work`, so `work` must hold
    // rows × vocab floats.
    const size_t offset = static_cast<size_t>(r) * static_cast<size_t>(vocab);
    sabrel_sample_row(Row{logits + offset}, vocab, work + offset, a.temperature, a.top_k, a.top_p, a.min_p, a.draw,
                      shared.red_v, shared.red_i, out + r);
  }
}

}  // namespace

// The single value is wrapped as a one-element row and entry 0 is read, so the widening is the
// rows' own conversion.
float host_widen_f16(uint16_t bits) { return SabrelRowF16{&bits}(0); }
float host_widen_bf16(uint16_t bits) { return SabrelRowBF16{&bits}(0); }

void host_argmax_kernel(ElementType type, const void* logits, int32_t rows, int32_t vocab, int32_t* out) {
  switch (type) {
    case ElementType::Float32: return argmax_rows<SabrelRowF32>(static_cast<const float*>(logits), rows, vocab, out);
    case ElementType::Float16:
      return argmax_rows<SabrelRowF16>(static_cast<const unsigned short*>(logits), rows, vocab, out);
    case ElementType::BFloat16:
      return argmax_rows<SabrelRowBF16>(static_cast<const unsigned short*>(logits), rows, vocab, out);
    // Other element types write nothing to `out`.
    default: return;
  }
}

void host_sample_kernel(ElementType type, const void* logits, int32_t rows, int32_t vocab, float* work,
                        float temperature, int32_t top_k, float top_p, float min_p, float draw, int32_t* out) {
  const SampleArgs a{temperature, top_k, top_p, min_p, draw};
  switch (type) {
    case ElementType::Float32:
      return sample_rows<SabrelRowF32>(static_cast<const float*>(logits), rows, vocab, work, a, out);
    case ElementType::Float16:
      return sample_rows<SabrelRowF16>(static_cast<const unsigned short*>(logits), rows, vocab, work, a, out);
    case ElementType::BFloat16:
      return sample_rows<SabrelRowBF16>(static_cast<const unsigned short*>(logits), rows, vocab, work, a, out);
    default: return;
  }
}

OrtResult<uint32_t> host_select_row(ElementType type, const void* row, size_t vocab,
                                    const DeviceSamplingParams& params) {
  const std::string_view what = params.greedy ? "device argmax" : "device sample";
  // Only sampling refuses an empty row; argmax goes straight on to the bounds check.
  if (!params.greedy && vocab == 0) return fail(cuda_error("device sample requires vocab > 0"));
  if (!kernel_reads(type)) {
    return fail(cuda_error(fmt::format("{} unsupported logits dtype {}", what, element_type_name(type))));
  }
  if (auto ok = check_kernel_bounds(1, vocab); !ok) return fail(ok.error());
  // The bounds check above keeps vocab within int32, so this cast does not wrap.
  const auto v = static_cast<int32_t>(vocab);
  int32_t token = 0;
  if (params.greedy) {
    host_argmax_kernel(type, row, 1, v, &token);
  } else {
    const SampleArgs a = sample_args(params, vocab);
    // One row needs vocab floats of work, which is rows × vocab with rows = 1.
    std::vector<float> work(vocab);
    host_sample_kernel(type, row, 1, v, work.data(), a.temperature, a.top_k, a.top_p, a.min_p, a.draw, &token);
  }
  return static_cast<uint32_t>(token);
}

}  // namespace sabrel::ort
