// What both batched decoders share when they feed whole prompts to groups of
// neighbouring rows: the group's padded inputs and the gathering of each
// row's last-prompt-token logits. Internal to the batched decoders.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "sabrel-ort/binding/error.h"
#include "sabrel-ort/binding/value.h"

namespace sabrel::ort {

// The longest prompt of a group (indices into `prompts`).
size_t longest_prompt(std::span<const size_t> group, std::span<const std::span<const int64_t>> prompts);

// One group's inputs, [n, seq] row-major: each prompt padded with zeros at its
// end, positions counting on from the row's length through the padding.
struct PaddedGroup {
  size_t seq = 0;
  std::vector<int64_t> ids;
  std::vector<int64_t> positions;
  // `lengths[g]` is the current length of the group's g-th row.
  void fill(std::span<const size_t> group, std::span<const std::span<const int64_t>> prompts,
            std::span<const size_t> lengths);
};

// The logits of every fed row's last prompt token, entry j for rows[j].
class LastLogits {
 public:
  explicit LastLogits(size_t rows) : rows_(rows) {}
  // Entry j's logits.
  OrtResult<void> set(size_t j, std::span<const float> row);
  // Takes each group row's entry from a group run's Float32 logits [n, S, V].
  OrtResult<void> take(const OrtTensor& logits, std::span<const size_t> group,
                       std::span<const std::span<const int64_t>> prompts);
  // Float32 [rows, 1, V].
  OrtResult<OrtTensor> finish() &&;

 private:
  size_t rows_;
  size_t vocab_ = 0;
  std::vector<float> values_;
};

}  // namespace sabrel::ort
