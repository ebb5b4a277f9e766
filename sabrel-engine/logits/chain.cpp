#include "sabrel-engine/logits/chain.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "sabrel-engine/logits/grammar_constraint.h"
#include "sabrel-engine/logits/json_mode.h"
#include "sabrel-engine/logits/math.h"
#include "sabrel-engine/logits/token_constraint.h"

namespace sabrel::engine {

namespace {

using detail::kNegInf;

// Penalties are off for 0 of either sign and for values that are not finite.
bool additive_penalty_active(float p) { return p != 0.0f && std::isfinite(p); }

}  // namespace

void IdSet::reset(size_t n) {
  if (stamp_.size() < n) stamp_.resize(n, 0);
  if (++epoch_ == 0) {  // wrapped: old stamps could collide
    std::fill(stamp_.begin(), stamp_.end(), 0);
    epoch_ = 1;
  }
}

bool IdSet::insert(TokenId id) {
  if (stamp_[id] == epoch_) return false;
  stamp_[id] = epoch_;
  return true;
}

void RepetitionPenaltyProcessor::penalize(std::span<float> logits, std::span<const TokenId> ids) {
  const size_t n = logits.size();
  for (TokenId id : ids) {
    if (id >= n || !seen_.insert(id)) continue;
    float& x = logits[id];
    x = x > 0.0f ? x / penalty_ : x * penalty_;
  }
}

void RepetitionPenaltyProcessor::process(std::span<float> logits, const ProcessingContext& context) {
  const float p = penalty_;
  if (!(std::isfinite(p) && p > 0.0f && p != 1.0f)) return;
  // The joined sequence is context_tokens followed by generated; a window
  // skips the first max(0, length - window) of its entries.
  std::span<const TokenId> head = context.context_tokens;
  std::span<const TokenId> tail = context.generated;
  if (window_) {
    size_t total = head.size() + tail.size();
    size_t skip = total > *window_ ? total - *window_ : 0;
    if (skip >= head.size()) {
      tail = tail.subspan(skip - head.size());
      head = {};
    } else {
      head = head.subspan(skip);
    }
  }
  seen_.reset(logits.size());
  penalize(logits, head);
  penalize(logits, tail);
}

void FrequencyPenaltyProcessor::process(std::span<float> logits, const ProcessingContext& context) {
  if (!additive_penalty_active(penalty_)) return;
  const size_t n = logits.size();
  if (counts_.size() < n) counts_.resize(n, 0);
  met_.clear();
  for (TokenId id : context.generated) {
    if (id >= n) continue;
    if (counts_[id]++ == 0) met_.push_back(id);
  }
  for (TokenId id : met_) {
    logits[id] -= static_cast<float>(counts_[id]) * penalty_;
    counts_[id] = 0;
  }
}

void PresencePenaltyProcessor::process(std::span<float> logits, const ProcessingContext& context) {
  if (!additive_penalty_active(penalty_)) return;
  seen_.reset(logits.size());
  for (TokenId id : context.generated) {
    if (id < logits.size() && seen_.insert(id)) logits[id] -= penalty_;
  }
}

std::optional<size_t> StopSequenceProcessor::should_stop(const ProcessingContext& context) const {
  for (size_t i = 0; i < conditions_.size(); ++i) {
    const StopCondition& condition = conditions_[i];
    if (const auto* t = std::get_if<StopText>(&condition)) {
      if (!t->text.empty() && context.text.ends_with(t->text)) return i;
    } else {
      const auto& ids = std::get<StopTokens>(condition).ids;
      const auto& gen = context.generated;
      if (!ids.empty() && ids.size() <= gen.size() && std::equal(ids.begin(), ids.end(), gen.end() - ids.size()))
        return i;
    }
  }
  return std::nullopt;
}

void TemperatureProcessor::process(std::span<float> logits, const ProcessingContext&) {
  const float t = temperature_;
  if (!(std::isfinite(t) && t > 0.0f && t != 1.0f) || logits.empty()) return;
  for (float& x : logits) x /= t;
}

void TopKProcessor::process(std::span<float> logits, const ProcessingContext&) {
  const size_t n = logits.size();
  if (k_ == 0 || k_ >= n) return;
  // The threshold is the value at position min(k, count) - 1 of the numbers
  // sorted descending, i.e. the k-th largest number (or the smallest when
  // there are fewer than k): the top of a min-heap of the k largest.
  scratch_.clear();
  auto greater = std::greater<float>();
  size_t i = 0;
  for (; i < n && scratch_.size() < k_; ++i) {
    if (std::isnan(logits[i])) continue;
    scratch_.push_back(logits[i]);
    std::push_heap(scratch_.begin(), scratch_.end(), greater);
  }
  if (scratch_.empty()) return;
  // Once the heap is full only values above its top change it; the sweep
  // skips to them.
  while ((i = detail::find_first<detail::Find::Greater>(logits, i, scratch_.front())) < n) {
    std::pop_heap(scratch_.begin(), scratch_.end(), greater);
    scratch_.back() = logits[i++];
    std::push_heap(scratch_.begin(), scratch_.end(), greater);
  }
  detail::mask_below(logits, scratch_.front());
}

namespace {

// Probabilities are non-negative floats, whose bit patterns order like their
// values; a bucket is a range of patterns, higher buckets holding larger
// probabilities.
constexpr int kBucketShift = 18;
constexpr size_t kBuckets = (0x7f800000u >> kBucketShift) + 1;
inline size_t bucket_of(float prob) { return std::bit_cast<uint32_t>(prob) >> kBucketShift; }

// Descending probability, equal probabilities in ascending id order.
struct RanksBefore {
  bool operator()(const std::pair<float, TokenId>& a, const std::pair<float, TokenId>& b) const {
    return a.first != b.first ? a.first > b.first : a.second < b.second;
  }
};
constexpr RanksBefore ranks_before;

}  // namespace

void TopPProcessor::process(std::span<float> logits, const ProcessingContext&) {
  const float p = top_p_;
  if (logits.empty() || p >= 1.0f || !std::isfinite(p)) return;
  if (!softmax_.compute(logits)) return;
  const float target = std::max(p, 0.0f);
  const std::vector<uint32_t>& ids = softmax_.ids;
  std::vector<float>& prob = softmax_.terms;
  for (float& e : prob) e /= softmax_.sum;

  // Only the most likely tokens need sorting. A histogram of the
  // probabilities says roughly how far down the nucleus reaches; the tokens
  // of the buckets above that point are gathered and sorted exactly, and the
  // walk runs over them in exact order. Should the walk not reach top_p there
  // (rounding), the next buckets are gathered and the walk goes on, so the
  // kept prefix is always the one a full stable sort would give.
  // Four interleaved histograms, so that runs of similar probabilities do not
  // wait on each other's additions.
  bucket_mass_.assign(4 * kBuckets, 0.0);
  for (size_t j = 0; j < prob.size(); ++j) {
    if (prob[j] != 0.0f) bucket_mass_[(j & 3) * kBuckets + bucket_of(prob[j])] += prob[j];
  }
  for (size_t b = 0; b < kBuckets; ++b) {
    bucket_mass_[b] += bucket_mass_[kBuckets + b] + bucket_mass_[2 * kBuckets + b] + bucket_mass_[3 * kBuckets + b];
  }
  float running = 0.0f;
  size_t upper = kBuckets;  // buckets at or above `upper` have been walked
  double mass_seen = 0.0;
  std::pair<float, TokenId> last{};
  bool reached = false;
  while (!reached && upper > 0) {
    // Lower the bound until the gathered mass clearly passes top_p.
    size_t lower = upper;
    while (lower > 0) {
      mass_seen += bucket_mass_[--lower];
      if (mass_seen >= static_cast<double>(target) + 1e-3) break;
    }
    order_.clear();
    for (size_t j = 0; j < ids.size(); ++j) {
      size_t b = bucket_of(prob[j]);
      if (b >= lower && b < upper) order_.emplace_back(prob[j], ids[j]);
    }
    std::sort(order_.begin(), order_.end(), ranks_before);
    for (const auto& entry : order_) {
      running += entry.first;
      if (running >= target) {
        last = entry;
        reached = true;
        break;
      }
    }
    upper = lower;
  }
  // Masked and NaN entries have probability 0 and come after every live one:
  // when the sum never reached top_p, everything is kept.
  if (!reached) return;
  kept_.clear();
  for (size_t j = 0; j < ids.size(); ++j) {
    if (!ranks_before(last, {prob[j], ids[j]})) kept_.emplace_back(ids[j], logits[ids[j]]);
  }
  std::fill(logits.begin(), logits.end(), kNegInf);
  for (const auto& [id, value] : kept_) logits[id] = value;
}

void MinPProcessor::process(std::span<float> logits, const ProcessingContext&) {
  const float p = min_p_;
  if (!(std::isfinite(p) && p > 0.0f) || logits.empty()) return;
  if (!softmax_.compute(logits)) return;
  const float s = softmax_.sum;
  const float threshold = (1.0f / s) * std::min(p, 1.0f);
  detail::mask_nan(logits);  // probability 0: below any threshold
  for (size_t j = 0; j < softmax_.ids.size(); ++j) {
    float prob = softmax_.terms[j] / s;
    if (prob < threshold || !std::isfinite(prob)) logits[softmax_.ids[j]] = kNegInf;
  }
}

namespace {

base::Result<std::unique_ptr<LogitsProcessor>> build_constraint(const ConstraintSpec& spec,
                                                                std::optional<TokenId> eos,
                                                                const TokenTextDecoder* tokenizer) {
  if (!tokenizer) return base::fail("constrained decoding requires a tokenizer");
  auto pieces = tokenizer->token_pieces();
  GrammarConstraint::Kind kind;
  switch (spec.kind) {
    case ConstraintSpec::Kind::Json:
      return std::make_unique<ConstraintProcessor>(std::move(pieces), eos, std::make_unique<JsonModeConstraint>());
    case ConstraintSpec::Kind::JsonSchema: kind = GrammarConstraint::Kind::JsonSchema; break;
    case ConstraintSpec::Kind::Regex: kind = GrammarConstraint::Kind::Regex; break;
    case ConstraintSpec::Kind::Lark: kind = GrammarConstraint::Kind::Lark; break;
    default: return base::fail("unknown constraint kind");
  }
  auto constraint =
      GrammarConstraint::create(kind, spec.text, *tokenizer, *pieces, eos, spec.compiled ? &*spec.compiled : nullptr);
  if (!constraint) return std::unexpected(std::move(constraint.error()));
  return std::make_unique<ConstraintProcessor>(std::move(pieces), eos, std::move(*constraint));
}

}  // namespace

base::Result<ProcessorChain> build_logits_processors(const GenerateOptions& options,
                                                     const TokenTextDecoder* tokenizer) {
  ProcessorChain chain;
  if (options.repetition_penalty != 1.0f)
    chain.push_back(std::make_unique<RepetitionPenaltyProcessor>(options.repetition_window, options.repetition_penalty));
  if (options.frequency_penalty != 0.0f)
    chain.push_back(std::make_unique<FrequencyPenaltyProcessor>(options.frequency_penalty));
  if (options.presence_penalty != 0.0f)
    chain.push_back(std::make_unique<PresencePenaltyProcessor>(options.presence_penalty));
  if (!options.stop.empty()) chain.push_back(std::make_unique<StopSequenceProcessor>(options.stop));
  if (options.constraint) {
    auto constraint = build_constraint(*options.constraint, options.eos_token_id, tokenizer);
    if (!constraint) return std::unexpected(std::move(constraint.error()));
    chain.push_back(std::move(*constraint));
  }
  if (options.temperature > 0.0f && options.temperature != 1.0f)
    chain.push_back(std::make_unique<TemperatureProcessor>(options.temperature));
  if (options.top_k != 0) chain.push_back(std::make_unique<TopKProcessor>(options.top_k));
  if (options.top_p < 1.0f) chain.push_back(std::make_unique<TopPProcessor>(options.top_p));
  if (options.min_p > 0.0f) chain.push_back(std::make_unique<MinPProcessor>(options.min_p));
  return chain;
}

}  // namespace sabrel::engine
