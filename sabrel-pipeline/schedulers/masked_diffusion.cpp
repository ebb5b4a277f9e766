/*
 * Implements the masked-diffusion scheduler: `step` turns a token tensor and its logits into a new
 * token tensor with some masked positions filled, and `unconditional_sample` masks each row's
 * prompt. Both find each row's generation start through `starts_for`, which asks
 * `init_generation_start` to fix the starts once per run under `mu_` and then copies them out.
 * `reset` clears those starts, so the next call that reaches `starts_for` fixes them afresh. Noise
 * and random choices come from ChaCha generators seeded from the flat position and the step index,
 * and never from shared generator state.
 */
#include "sabrel-pipeline/schedulers/masked_diffusion.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "lib/base/chacha.h"
#include "lib/base/display.h"

namespace sabrel::pipeline {

namespace {

// The start value for running maxima, so that any finite score beats it.
constexpr float kLowest = std::numeric_limits<float>::lowest();

// The row length (last dimension; the element count for a scalar) and the
// number of rows (at least 1).
std::pair<uint64_t, uint64_t> rows_of(const ort::OrtTensor& tokens, uint64_t count) {
  // The row length comes from the shape and the row count comes from the element count. For
  // example, shape [2, 8] with 16 elements gives (8, 2), and a scalar with 1 element gives (1, 1).
  const ort::Shape& shape = tokens.shape();
  const uint64_t row_len = shape.empty() ? count : static_cast<uint64_t>(shape.back());
  // A zero-length last dimension would divide by zero, so it reports one row instead. The max
  // keeps a count smaller than one row at one row.
  const uint64_t rows = row_len == 0 ? 1 : std::max<uint64_t>(count / row_len, 1);
  return {row_len, rows};
}

// The scores of position `w` at step `step_index`: the logits, less the
// temperature times Gumbel noise from the position's own generator.
void scores_of(std::span<const float> logits, float temperature, uint64_t w, uint64_t step_index,
               std::vector<float>& scores) {
  // The scores start as a copy of the logits, so the caller's logits are never changed.
  scores.assign(logits.begin(), logits.end());
  // A temperature of zero or NaN fails this test, and the scores are then the plain logits.
  if (!(temperature > 0.0f)) return;
  auto rng = base::ChaCha12Rng::seed_from_u64(w + step_index * 0x9e3779b97f4a7c15ULL);
  for (float& s : scores) {
    // The clamp keeps u away from 0 and 1, so both logarithms stay finite.
    const double u = std::clamp(rng.next_f64(), 1e-9, 0.999999999);
    // Subtracting temperature × log(−log u) adds temperature times a Gumbel sample, which is
    // −log(−log u).
    const auto g = static_cast<float>(std::log(-std::log(u)));
    s = s - temperature * g;
  }
}

// A confidence for sorting: NaN sorts last, keeping the order strict.
float sort_key(float c) { return std::isnan(c) ? -std::numeric_limits<float>::infinity() : c; }

}  // namespace

// The checks run in the order stated in the header, and the first failure is returned. A NaN
// temperature passes the `< 0` test.
base::Result<SharedScheduler> MaskedDiffusion::from_spec(const metadata::SchedulerSpec& spec) {
  if (!spec.mask_token_id) return base::fail("masked_diffusion scheduler requires 'mask_token_id'");
  const float temperature = spec.temperature.value_or(0.0f);
  if (temperature < 0.0f) return base::fail("masked_diffusion temperature must be >= 0");
  if (spec.block_length && *spec.block_length == 0) return base::fail("masked_diffusion block_length must be >= 1");
  Remasking remasking = Remasking::LowConfidence;
  // An absent remasking or "low_confidence" keeps LowConfidence. "random" selects Random, and any
  // other text fails.
  if (spec.remasking && *spec.remasking != "low_confidence") {
    if (*spec.remasking != "random") {
      return base::fail(fmt::format("masked_diffusion remasking must be 'low_confidence' or 'random', got '{}'",
                                    *spec.remasking));
    }
    remasking = Remasking::Random;
  }
  auto s = std::make_shared<MaskedDiffusion>();
  s->mask_token_id_ = *spec.mask_token_id;
  s->temperature_ = temperature;
  s->block_length_ = spec.block_length;
  s->remasking_ = remasking;
  return s;
}

void MaskedDiffusion::fmt(std::string& out) const {
  out += fmt::format("MaskedDiffusion {{ mask_token_id: {}, temperature: {}, block_length: {}, remasking: {}, ",
                     mask_token_id_, base::float_debug(temperature_),
                     block_length_ ? fmt::format("Some({})", *block_length_) : std::string("None"),
                     remasking_ == Remasking::LowConfidence ? "LowConfidence" : "Random");
  // Only the generation starts are behind the lock; the other fields are fixed at construction.
  std::lock_guard lock(mu_);
  out += "generation_start: ";
  out += generation_start_ ? "Some(" + base::int_list(*generation_start_) + ")" : std::string("None");
  out += " }";
}

void MaskedDiffusion::init_generation_start(std::span<const int64_t> tokens, uint64_t rows, uint64_t row_len) const {
  std::lock_guard lock(mu_);
  // Only the first call of a run sets the starts. Later calls keep them even if their tokens
  // differ, until `reset`.
  if (generation_start_) return;
  // A row with no mask token keeps `row_len` as its start, and `step` then skips it.
  std::vector<uint64_t> starts(rows, row_len);
  for (uint64_t r = 0; r < rows && row_len > 0; ++r) {
    for (uint64_t c = 0; c < row_len && r * row_len + c < tokens.size(); ++c) {
      if (tokens[r * row_len + c] == mask_token_id_) {
        starts[r] = c;
        break;
      }
    }
  }
  generation_start_ = std::move(starts);
}

base::Result<std::vector<uint64_t>> MaskedDiffusion::starts_for(std::span<const int64_t> tokens, uint64_t rows,
                                                                uint64_t row_len) const {
  init_generation_start(tokens, rows, row_len);
  std::vector<uint64_t> starts;
  {
    std::lock_guard lock(mu_);
    // The starts are copied out under the lock, so the rest of the call works without holding it.
    starts = *generation_start_;
  }
  // The starts belong to the rows of the call that fixed them; other rows
  // would be read past their end.
  if (starts.size() != rows) {
    return base::fail(fmt::format(
        "masked_diffusion: token tensor has {} rows, but this run's generation starts were fixed for {}; reset the "
        "scheduler between runs",
        rows, starts.size()));
  }
  return starts;
}

base::Result<ort::OrtTensor> MaskedDiffusion::step(uint64_t step_index, uint64_t num_steps,
                                                   const ort::OrtTensor& tokens, const ort::OrtTensor& logits) const {
  // The tokens must convert to Int64, and a conversion error is returned as it is.
  auto values = tokens.to_i64_vec();
  if (!values) return std::unexpected(base::Error(values.error()));
  if (logits.shape().empty()) return base::fail("masked_diffusion logits must be rank >= 1");
  const uint64_t count = values->size();
  const int64_t vocab_dim = logits.shape().back();
  const auto vocab = static_cast<uint64_t>(std::max<int64_t>(vocab_dim, 0));
  // The product is formed in 128 bits so that a large count times a large vocabulary cannot wrap
  // and falsely match the logits' element count.
  const unsigned __int128 expected = static_cast<unsigned __int128>(count) * vocab;
  if (count == 0 || vocab == 0 || expected != logits.element_count()) {
    return base::fail(fmt::format("masked_diffusion shape mismatch: tokens {}, logits {}",
                                  base::int_list(tokens.shape()), base::int_list(logits.shape())));
  }
  // Steps are shared out among blocks by division.
  if (num_steps == 0) return base::fail("masked_diffusion num_steps must be >= 1");
  const auto [row_len, rows] = rows_of(tokens, count);
  auto starts = starts_for(*values, rows, row_len);
  if (!starts) return std::unexpected(std::move(starts.error()));
  auto logit_values = logits.to_f32_vec();
  if (!logit_values) return std::unexpected(base::Error(logit_values.error()));
  const std::span<const float> all_logits(*logit_values);
  // The output starts as a copy of the input. Choices are read from `values`, not `out`, so
  // positions filled in this step do not affect other choices in the same step.
  std::vector<int64_t> out = *values;
  std::vector<float> scores;
  std::vector<UnmaskCandidate> candidates;

  for (uint64_t r = 0; r < rows; ++r) {
    const uint64_t start = (*starts)[r];
    if (start >= row_len) continue;
    const uint64_t generation = row_len - start;
    // Without a block_length the whole generation is one block. The min shrinks a larger
    // block_length to the generation length.
    const uint64_t block = std::min(generation, block_length_.value_or(generation));
    if (generation % block != 0) {
      return base::fail(fmt::format("masked_diffusion: generation length {} is not divisible by block_length {}",
                                    generation, block));
    }
    const uint64_t num_blocks = generation / block;
    if (num_steps % num_blocks != 0) {
      return base::fail(fmt::format(
          "masked_diffusion: num_steps {} is not divisible by num_blocks {} (generation_length {} / block_length {})",
          num_steps, num_blocks, generation, block));
    }
    // Worked example: row_len 8 and start 2 give generation 6. With block_length 3 there are 2
    // blocks, and num_steps 4 gives 2 steps per block. Step 3 then has current 1, left 1 and block
    // [5, 8).
    const uint64_t steps_per_block = num_steps / num_blocks;
    const uint64_t current = step_index / steps_per_block;
    const uint64_t left = steps_per_block - step_index % steps_per_block;
    // The min keeps a step_index past num_steps on the last block rather than going beyond the
    // row.
    const uint64_t block_start = start + block * std::min(num_blocks - 1, current);
    const uint64_t block_end = std::min(row_len, block_start + block);

    if (remasking_ == Remasking::LowConfidence) {
      candidates.clear();
      for (uint64_t c = block_start; c < block_end; ++c) {
        const uint64_t w = r * row_len + c;
        if ((*values)[w] != mask_token_id_) continue;
        // Logits are laid out [.., L, V], so flat position w owns the V values that start at w ×
        // vocab.
        const std::span<const float> l = all_logits.subspan(w * vocab, vocab);
        float m = kLowest;
        // If every logit is NaN, m stays at kLowest.
        for (float v : l)
          if (v > m) m = v;  // NaN never compares greater
        float sum = 0.0f;
        // The sum is the softmax denominator, shifted by the maximum so that exp does not
        // overflow.
        for (float v : l) sum += std::exp(v - m);
        scores_of(l, temperature_, w, step_index, scores);
        uint64_t best = 0;
        float best_score = kLowest;
        bool found = false;
        for (uint64_t k = 0; k < vocab; ++k) {
          if (scores[k] > best_score) {
            best = k;
            best_score = scores[k];
            found = true;
          }
        }
        // Token 0 is the fallback when no score beats kLowest, for example when all scores are
        // NaN.
        const uint64_t token = found ? best : 0;
        // The confidence is the softmax probability of the chosen token under the raw logits, not
        // under the noisy scores.
        candidates.push_back(UnmaskCandidate{w, token, std::exp(l[token] - m) / sum});
      }
      if (candidates.size() > 1) {
        // The sort is descending by confidence. Because it is stable, ties keep column order, so
        // the earlier position wins.
        std::stable_sort(candidates.begin(), candidates.end(), [](const UnmaskCandidate& a, const UnmaskCandidate& b) {
          return sort_key(a.confidence) > sort_key(b.confidence);
        });
      }
      // The fill count is ceil(candidates / left). For example, 3 masked positions with 2 steps
      // left fill 2 now, and with 1 step left all of them are filled.
      const uint64_t fill = (candidates.size() + left - 1) / left;
      for (uint64_t k = 0; k < fill; ++k) out[candidates[k].position] = static_cast<int64_t>(candidates[k].token);
    } else {
      // Each masked position is filled with probability 1/left. When left is 1, the rng is skipped
      // and every remaining mask is filled.
      const double p = 1.0 / static_cast<double>(left);
      for (uint64_t c = block_start; c < block_end; ++c) {
        const uint64_t w = r * row_len + c;
        if ((*values)[w] != mask_token_id_) continue;
        if (left > 1) {
          auto rng = base::ChaCha12Rng::seed_from_u64(step_index * 0x2545f4914f6cdd1dULL + 0xa0761d6478bd642fULL +
                                                      w * 0xd1b54a32d192ed03ULL);
          if (!(rng.next_f64() < p)) continue;
        }
        scores_of(all_logits.subspan(w * vocab, vocab), temperature_, w, step_index, scores);
        std::optional<uint64_t> best;
        for (uint64_t k = 0; k < vocab; ++k) {
          // In this branch the mask token itself is never chosen.
          if (static_cast<int64_t>(k) == mask_token_id_) continue;
          if (!best || scores[k] > scores[*best]) best = k;
        }
        out[w] = static_cast<int64_t>(best.value_or(0));
      }
    }
  }
  auto result = ort::OrtTensor::from_i64_slice(out, tokens.shape());
  if (!result) return std::unexpected(base::Error(result.error()));
  return std::move(*result);
}

void MaskedDiffusion::reset() const {
  std::lock_guard lock(mu_);
  generation_start_.reset();
}

base::Result<std::optional<ort::OrtTensor>> MaskedDiffusion::unconditional_sample(const ort::OrtTensor& tokens) const {
  auto values = tokens.to_i64_vec();
  if (!values) return std::unexpected(base::Error(values.error()));
  const auto [row_len, rows] = rows_of(tokens, values->size());
  // An empty last dimension gives no sample, and the run's starts stay unfixed.
  if (row_len == 0) return std::optional<ort::OrtTensor>();
  auto starts = starts_for(*values, rows, row_len);
  if (!starts) return std::unexpected(std::move(starts.error()));
  std::vector<int64_t> out = *values;
  for (uint64_t r = 0; r < rows; ++r) {
    // The positions before the start are the prompt. A row with no mask token has its start at
    // `row_len`, so the whole row is masked.
    const uint64_t prompt = std::min((*starts)[r], row_len);
    for (uint64_t c = 0; c < prompt && r * row_len + c < out.size(); ++c) out[r * row_len + c] = mask_token_id_;
  }
  auto result = ort::OrtTensor::from_i64_slice(out, tokens.shape());
  if (!result) return std::unexpected(base::Error(result.error()));
  return std::optional<ort::OrtTensor>(std::move(*result));
}

}  // namespace sabrel::pipeline
