// Feeding whole prompts to batch rows: the argument checks, the grouping of
// rows by neighbouring slots, and the one-step-per-position form that every
// batched decoder can run.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <numeric>

#include "lib/base/display.h"
#include "sabrel-ort/decode/batched.h"
#include "sabrel-ort/decode/batched_prefill.h"

namespace sabrel::ort {

// Rejects a prefill before any step runs. There must be one prompt per listed row, each row inside
// the batch and listed once, and no prompt may be empty. The range check comes before `seen` is
// indexed, so an out-of-range row never reads past it; an empty row list passes.
OrtResult<void> check_prefill_rows(std::span<const size_t> rows, std::span<const std::span<const int64_t>> prompts,
                                   size_t batch_size) {
  if (rows.size() != prompts.size()) {
    return invalid_argument(fmt::format("prefill has {} prompts for {} rows", prompts.size(), rows.size()));
  }
  std::vector<bool> seen(batch_size, false);
  for (size_t j = 0; j < rows.size(); ++j) {
    if (rows[j] >= batch_size) {
      return invalid_argument(fmt::format("row {} out of range for batch {}", rows[j], batch_size));
    }
    if (seen[rows[j]]) return invalid_argument(fmt::format("row {} is listed twice for prefill", rows[j]));
    seen[rows[j]] = true;
    if (prompts[j].empty()) return invalid_argument(fmt::format("prefill of row {} has no tokens", rows[j]));
  }
  return {};
}

// Splits indices into runs of consecutive slots, each run in ascending slot order. For slots {5,
// 2, 3, 9} the sorted indices are 1, 2, 0, 3 and the groups are {1, 2}, {0}, {3}. A repeated slot
// starts a new group, and an empty list gives no groups.
std::vector<std::vector<size_t>> neighbour_groups(std::span<const size_t> slots) {
  std::vector<size_t> order(slots.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return slots[a] < slots[b]; });
  std::vector<std::vector<size_t>> groups;
  for (size_t i : order) {
    if (groups.empty() || slots[groups.back().back()] + 1 != slots[i]) groups.emplace_back();
    groups.back().push_back(i);
  }
  return groups;
}

size_t longest_prompt(std::span<const size_t> group, std::span<const std::span<const int64_t>> prompts) {
  size_t seq = 0;
  for (size_t j : group) seq = std::max(seq, prompts[j].size());
  return seq;
}

// Example: prompts of 3 and 1 tokens with lengths {4, 0} give seq 3, ids [a, b, c, d, 0, 0] and
// positions [4, 5, 6, 0, 1, 2]; `lengths` is indexed by place in the group, not by prompt index.
void PaddedGroup::fill(std::span<const size_t> group, std::span<const std::span<const int64_t>> prompts,
                       std::span<const size_t> lengths) {
  seq = longest_prompt(group, prompts);
  ids.assign(group.size() * seq, 0);
  positions.assign(group.size() * seq, 0);
  for (size_t g = 0; g < group.size(); ++g) {
    const std::span<const int64_t> prompt = prompts[group[g]];
    std::copy(prompt.begin(), prompt.end(), ids.begin() + static_cast<ptrdiff_t>(g * seq));
    for (size_t t = 0; t < seq; ++t) positions[g * seq + t] = static_cast<int64_t>(lengths[g] + t);
  }
}

// The first call fixes the vocabulary size and fills the table with rows × V zeros, so entries
// never set stay zero in `finish`; every later row must have that same size.
OrtResult<void> LastLogits::set(size_t j, std::span<const float> row) {
  if (values_.empty()) {
    vocab_ = row.size();
    values_.resize(rows_ * vocab_);
  }
  if (row.size() != vocab_) return invalid_argument("prefill logits change their vocabulary size");
  std::copy(row.begin(), row.end(), values_.begin() + static_cast<ptrdiff_t>(j * vocab_));
  return {};
}

OrtResult<void> LastLogits::take(const OrtTensor& logits, std::span<const size_t> group,
                                 std::span<const std::span<const int64_t>> prompts) {
  for (size_t g = 0; g < group.size(); ++g) {
    // Reads group row g at its last real token, prompt length − 1, so the logits of the zero
    // padding after it are skipped.
    auto row = logits_row_f32(logits, g, prompts[group[g]].size() - 1);
    if (!row) return fail(row.error());
    if (auto ok = set(group[g], *row); !ok) return ok;
  }
  return {};
}

OrtResult<OrtTensor> LastLogits::finish() && {
  return OrtTensor::from_f32_vec(std::move(values_), std::array{static_cast<int64_t>(rows_), int64_t{1},
                                                               static_cast<int64_t>(vocab_)});
}

// Feeds the prompts one position per `step`, so it works on any decoder whatever its slot layout.
// At step t only rows whose prompt has a token t advance, at position start + t; every other row
// gets token 0 and no advance. Example: prompts of 3 and 1 tokens take 3 steps, and the second row
// advances only at t = 0. A failing step returns at once, with the earlier steps' advances already
// made.
OrtResult<OrtTensor> BatchedDecoder::prefill_rows(std::span<const size_t> rows,
                                                  std::span<const std::span<const int64_t>> prompts) {
  if (auto ok = check_prefill_rows(rows, prompts, batch_size()); !ok) return fail(ok.error());
  const size_t k = rows.size();
  std::vector<size_t> start(k);
  for (size_t j = 0; j < k; ++j) {
    auto len = row_len(rows[j]);
    if (!len) return fail(len.error());
    start[j] = *len;
  }
  std::vector<size_t> all(k);
  std::iota(all.begin(), all.end(), size_t{0});
  const size_t longest = longest_prompt(all, prompts);
  const size_t width = batch_size();
  std::vector<int64_t> ids(width), positions(width);
  std::vector<uint8_t> advance(width);
  LastLogits last(k);
  for (size_t t = 0; t < longest; ++t) {
    std::fill(ids.begin(), ids.end(), 0);
    std::fill(positions.begin(), positions.end(), 0);
    std::fill(advance.begin(), advance.end(), 0);
    for (size_t j = 0; j < k; ++j) {
      if (t >= prompts[j].size()) continue;
      ids[rows[j]] = prompts[j][t];
      positions[rows[j]] = static_cast<int64_t>(start[j] + t);
      advance[rows[j]] = 1;
    }
    auto logits = step(ids, positions, advance);
    if (!logits) return logits;
    // The rows whose prompt ends here take their logits (by row: `step` is in row order).
    for (size_t j = 0; j < k; ++j) {
      // t + 1 equals the prompt length only at the prompt's last token, so each row's entry is set
      // exactly once.
      if (t + 1 != prompts[j].size()) continue;
      auto row = logits_row_f32(*logits, rows[j], 0);
      if (!row) return fail(row.error());
      if (auto ok = last.set(j, *row); !ok) return fail(ok.error());
    }
  }
  return std::move(last).finish();
}

}  // namespace sabrel::ort
