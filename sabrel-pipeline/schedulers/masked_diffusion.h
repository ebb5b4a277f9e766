// The scheduler of masked-diffusion language models ("masked_diffusion").
//
// The sample is an Int64 tensor of token ids whose last dimension is a row;
// every position still to be generated holds the mask token. Each row's
// positions after its prompt (everything before its first mask token) are cut
// into blocks of `block_length` positions, the steps are shared evenly among
// the blocks, and each step fills some masked positions of the current block:
// the most confident ones ("low_confidence") or a random share ("random"); the
// last step of a block fills all that remain. A positive temperature perturbs
// the token choice with Gumbel noise. All randomness comes from ChaCha
// generators seeded from the position and the step index, so equal inputs
// give equal outputs whatever order positions are visited in.
//
// The only per-run state is each row's generation start, fixed by the first
// step (or unconditional sample) of a run and held behind a lock; one
// instance serves one run at a time, and a run begins with `reset`.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "sabrel-pipeline/schedulers/scheduler.h"

namespace sabrel::pipeline {

enum class Remasking : uint8_t { LowConfidence = 0, Random = 1 };

struct UnmaskCandidate {
  uint64_t position = 0;  // index into the flattened token tensor
  uint64_t token = 0;     // vocabulary index
  float confidence = 0.0f;
};

class MaskedDiffusion final : public DiffusionScheduler {
 public:
  // Checks, in order: "masked_diffusion scheduler requires 'mask_token_id'",
  // "masked_diffusion temperature must be >= 0", "masked_diffusion
  // block_length must be >= 1", "masked_diffusion remasking must be
  // 'low_confidence' or 'random', got '{}'".
  static base::Result<SharedScheduler> from_spec(const metadata::SchedulerSpec& spec);

  void fmt(std::string& out) const override;
  // Tokens [.., L] and logits [.., L, V]: a new token tensor with some masked
  // positions of each row's current block filled.
  base::Result<ort::OrtTensor> step(uint64_t step_index, uint64_t num_steps, const ort::OrtTensor& tokens,
                                    const ort::OrtTensor& logits) const override;
  void reset() const override;
  // The tokens with each row's prompt masked; none when rows are empty.
  base::Result<std::optional<ort::OrtTensor>> unconditional_sample(const ort::OrtTensor& tokens) const override;

  // Sets each row's generation start (the column of its first mask token, or
  // `row_len` when it has none) unless the run has fixed them already.
  void init_generation_start(std::span<const int64_t> tokens, uint64_t rows, uint64_t row_len) const;

  int64_t mask_token_id() const { return mask_token_id_; }
  float temperature() const { return temperature_; }
  std::optional<uint64_t> block_length() const { return block_length_; }
  Remasking remasking() const { return remasking_; }

 private:
  // The run's starts after `init_generation_start`, checked against the rows.
  base::Result<std::vector<uint64_t>> starts_for(std::span<const int64_t> tokens, uint64_t rows,
                                                 uint64_t row_len) const;

  int64_t mask_token_id_ = 0;
  float temperature_ = 0.0f;
  std::optional<uint64_t> block_length_;
  Remasking remasking_ = Remasking::LowConfidence;
  mutable std::mutex mu_;
  mutable std::optional<std::vector<uint64_t>> generation_start_;  // guarded by mu_
};

}  // namespace sabrel::pipeline
