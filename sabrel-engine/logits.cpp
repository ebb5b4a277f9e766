/*
 * Implements the logits processors that rewrite a vocabulary-sized span of scores in place before
 * sampling, and assembles them into a chain from the generation options. Each processor checks its
 * own parameter and returns untouched when that parameter is off or the scores have no usable
 * maximum. Masked entries become negative infinity. Processors keep scratch buffers (seen-id sets,
 * counts, probabilities, orderings) as members, reused on every call. build_logits_processors
 * fixes the order: penalties, stop detection, constraint, temperature, then top-k, top-p and min-p
 * truncation.
 */
#include "sabrel-engine/logits.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "sabrel-engine/json_mode.h"
#include "sabrel-engine/token_constraint.h"

namespace sabrel::engine {

namespace {

// Masked scores get negative infinity, which the shifted exponentials below turn into a
// probability of 0.
constexpr float kNegInf = -std::numeric_limits<float>::infinity();

// Penalties are off for 0 of either sign and for values that are not finite.
bool additive_penalty_active(float p) { return p != 0.0f && std::isfinite(p); }

// The largest value that is a number; negative infinity when there is none.
float max_number(std::span<const float> x) {
  // NaN fails every comparison, so it can never become the maximum.
  float m = kNegInf;
  for (float v : x) {
    if (v > m) m = v;
  }
  return m;
}

// e^(x_i - m) per entry (0 for NaN) into `out`; returns their sum in index order.
float exp_shifted(std::span<const float> x, float m, std::vector<float>& out) {
  out.resize(x.size());
  float s = 0.0f;
  for (size_t i = 0; i < x.size(); ++i) {
    // Shifting by the maximum keeps every exponent at or below 0, so no term overflows and the
    // largest term is exactly 1.
    float e = std::isnan(x[i]) ? 0.0f : std::exp(x[i] - m);
    out[i] = e;
    s += e;
  }
  return s;
}

bool finite_positive(float s) { return std::isfinite(s) && s > 0.0f; }

}  // namespace

void IdSet::reset(size_t n) {
  if (stamp_.size() < n) stamp_.resize(n, 0);
  // Bumping the epoch empties the set in constant time, because only stamps equal to the current
  // epoch count as present. stamp_ only grows, and insert expects an id below its size.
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
    // Both branches lower the score for a penalty above 1: with penalty 2, a logit of 3 becomes
    // 1.5 and −3 becomes −6. seen_ makes each id count once per call.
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
    // With 5 context tokens, 3 generated tokens and a window of 4, skip is 4, leaving one context
    // token and all generated ones. With a window of 2, skip is 6, which passes the context and
    // keeps only the last 2 generated tokens.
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
    // Only generated tokens count. Each distinct id is listed once in met_, so its count can be
    // reset afterwards without clearing the whole array.
    if (counts_[id]++ == 0) met_.push_back(id);
  }
  for (TokenId id : met_) {
    // A token generated 3 times with penalty 0.5 loses 1.5; a negative penalty raises it instead.
    logits[id] -= static_cast<float>(counts_[id]) * penalty_;
    counts_[id] = 0;
  }
}

void PresencePenaltyProcessor::process(std::span<float> logits, const ProcessingContext& context) {
  if (!additive_penalty_active(penalty_)) return;
  seen_.reset(logits.size());
  for (TokenId id : context.generated) {
    // The penalty is subtracted once per distinct generated id, however often that id occurs.
    if (id < logits.size() && seen_.insert(id)) logits[id] -= penalty_;
  }
}

std::optional<size_t> StopSequenceProcessor::should_stop(const ProcessingContext& context) const {
  // Conditions are tested in list order, and the index of the first one matching the end of the
  // text or of the generated ids is returned; empty conditions never match.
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
  scratch_.clear();
  for (float v : logits) {
    if (!std::isnan(v)) scratch_.push_back(v);
  }
  if (scratch_.empty()) return;
  // The threshold is the value at position min(k, count) - 1 of the numbers
  // sorted descending; selecting it needs no full sort.
  const size_t pos = std::min(k_, scratch_.size()) - 1;
  std::nth_element(scratch_.begin(), scratch_.begin() + pos, scratch_.end(), std::greater<float>());
  const float threshold = scratch_[pos];
  for (float& x : logits) {
    if (std::isnan(x) || x < threshold) x = kNegInf;
  }
}

void TopPProcessor::process(std::span<float> logits, const ProcessingContext&) {
  const size_t n = logits.size();
  const float p = top_p_;
  if (n == 0 || p >= 1.0f || !std::isfinite(p)) return;
  const float m = max_number(logits);
  // An all-NaN or all-negative-infinity span, or a positive infinity, leaves the scores as they
  // are.
  if (std::isinf(m)) return;
  const float s = exp_shifted(logits, m, exp_);
  if (!finite_positive(s)) return;

  order_.resize(n);
  for (size_t i = 0; i < n; ++i) order_[i] = {exp_[i] / s, static_cast<TokenId>(i)};
  // Descending probability, equal probabilities in ascending id order: a
  // strict order, so sorting only as far as the walk needs gives the same
  // prefix as sorting everything.
  auto before = [](const std::pair<float, TokenId>& a, const std::pair<float, TokenId>& b) {
    return a.first != b.first ? a.first > b.first : a.second < b.second;
  };
  const float target = std::max(p, 0.0f);
  float running = 0.0f;
  size_t sorted = 0, kept = 0;
  bool reached = false;
  // The sorted prefix grows by chunks of 64, 512, 4096 and so on, each taken from the remaining
  // entries, so a small nucleus costs little.
  for (size_t chunk = 64; !reached && sorted < n; chunk *= 8) {
    size_t end = std::min(n, sorted + chunk);
    std::partial_sort(order_.begin() + sorted, order_.begin() + end, order_.end(), before);
    for (size_t i = sorted; i < end; ++i) {
      running += order_[i].first;
      // The smallest prefix whose cumulative probability reaches the target is kept: probabilities
      // 0.6, 0.3 and 0.1 with top_p 0.8 keep two tokens. A top_p at or below 0 gives a target of 0
      // and keeps only the most probable token.
      if (running >= target) {
        kept = i + 1;
        reached = true;
        break;
      }
    }
    sorted = end;
  }
  if (!reached) return;  // the sum never reached top_p: keep everything
  for (size_t i = kept; i < n; ++i) logits[order_[i].second] = kNegInf;
}

void MinPProcessor::process(std::span<float> logits, const ProcessingContext&) {
  const float p = min_p_;
  if (!(std::isfinite(p) && p > 0.0f) || logits.empty()) return;
  const float m = max_number(logits);
  if (std::isinf(m)) return;
  const float s = exp_shifted(logits, m, exp_);
  if (!finite_positive(s)) return;
  // The most probable entry has probability 1/s, so the cut is min_p times the top probability:
  // min_p 0.1 with a top probability of 0.5 masks everything under 0.05. A min_p above 1 keeps
  // only entries tied with the top.
  const float threshold = (1.0f / s) * std::min(p, 1.0f);
  for (size_t i = 0; i < logits.size(); ++i) {
    float prob = exp_[i] / s;
    if (prob < threshold || !std::isfinite(prob)) logits[i] = kNegInf;
  }
}

namespace {

base::Result<std::unique_ptr<LogitsProcessor>> build_constraint(const ConstraintSpec& spec,
                                                                std::optional<TokenId> eos,
                                                                const TokenTextDecoder* tokenizer) {
  // The tokenizer check runs before the kind check, so even unsupported kinds report a missing
  // tokenizer first.
  if (!tokenizer) return base::fail("constrained decoding requires a tokenizer");
  switch (spec.kind) {
    case ConstraintSpec::Kind::Json:
      return std::make_unique<ConstraintProcessor>(tokenizer->token_pieces(), eos,
                                                   std::make_unique<JsonModeConstraint>());
    case ConstraintSpec::Kind::JsonSchema:
    case ConstraintSpec::Kind::Regex:
    case ConstraintSpec::Kind::Lark:
      break;
  }
  const char* what = spec.kind == ConstraintSpec::Kind::JsonSchema ? "JSON schema"
                     : spec.kind == ConstraintSpec::Kind::Regex    ? "regular expression"
                                                                   : "Lark grammar";
  return base::fail(fmt::format(
      "{} constraints are not available: this build has no grammar-constrained decoding engine; "
      "use JSON mode or drop the constraint",
      what));
}

}  // namespace

base::Result<ProcessorChain> build_logits_processors(const GenerateOptions& options,
                                                     const TokenTextDecoder* tokenizer) {
  ProcessorChain chain;
  // Penalties come before temperature, so they act on unscaled scores. Top-k runs before top-p and
  // min-p, whose probabilities then treat its masked entries as 0. These add conditions are looser
  // than each processor's own guard, so an added processor may still do nothing.
  if (options.repetition_penalty != 1.0f)
    chain.push_back(std::make_unique<RepetitionPenaltyProcessor>(options.repetition_window, options.repetition_penalty));
  if (options.frequency_penalty != 0.0f)
    chain.push_back(std::make_unique<FrequencyPenaltyProcessor>(options.frequency_penalty));
  if (options.presence_penalty != 0.0f)
    chain.push_back(std::make_unique<PresencePenaltyProcessor>(options.presence_penalty));
  if (!options.stop.empty()) chain.push_back(std::make_unique<StopSequenceProcessor>(options.stop));
  if (options.constraint) {
    auto constraint = build_constraint(*options.constraint, options.eos_token_id, tokenizer);
    // A constraint that cannot be built fails the whole chain.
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
