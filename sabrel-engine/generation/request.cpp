/*
 * Validates per-request generation options and de-duplicates stop conditions. `validate` checks
 * fields in a fixed order and returns the first failing message. Speculation modes are checked by
 * a visitor: prompt-lookup counts are checked here, and the other specs with settings use their
 * own `validate`.
 */
#include "sabrel-engine/generation/request.h"

#include <algorithm>
#include <cmath>

namespace sabrel::engine {

namespace {

// Finite and not negative; -0.0 passes.
bool finite_non_negative(float v) { return std::isfinite(v) && v >= 0.0f; }

std::optional<std::string> check_speculation(const SpeculationMode& mode) {
  struct Visitor {
    // Disabled and DraftModel carry no settings to check here.
    std::optional<std::string> operator()(const speculation::Disabled&) const { return std::nullopt; }
    std::optional<std::string> operator()(const speculation::DraftModel&) const { return std::nullopt; }
    std::optional<std::string> operator()(const speculation::PromptLookup& p) const {
      if (p.ngram == 0) return "prompt-lookup ngram must be greater than zero";
      if (p.max_tokens == 0) return "prompt-lookup max_tokens must be greater than zero";
      return std::nullopt;
    }
    std::optional<std::string> operator()(const MtpSpeculation& m) const { return m.validate(); }
    std::optional<std::string> operator()(const Eagle3ProposerSpec& e) const { return e.validate(); }
    std::optional<std::string> operator()(const SharedKvProposerSpec& s) const { return s.validate(); }
  };
  return std::visit(Visitor{}, mode);
}

}  // namespace

base::Result<void> GenerateOptions::validate() const {
  // Zero is refused, since the loop would then finish at once with no tokens.
  if (max_new_tokens == 0) return base::fail("max_new_tokens must be greater than zero");
  if (!finite_non_negative(temperature)) return base::fail("temperature must be finite and non-negative");
  // Only bounded below: values of 1 or more turn top-p off, so e.g. 5.0 passes.
  if (!finite_non_negative(top_p)) return base::fail("top_p must be finite and non-negative");
  // NaN fails here, since `std::isfinite` is false for it.
  if (!(std::isfinite(min_p) && min_p >= 0.0f && min_p <= 1.0f))
    return base::fail("min_p must be finite and between 0 and 1");
  // Strictly positive: 0 is refused, 0.5 passes.
  if (!(std::isfinite(repetition_penalty) && repetition_penalty > 0.0f))
    return base::fail("repetition_penalty must be finite and greater than zero");
  if (!std::isfinite(frequency_penalty)) return base::fail("frequency_penalty must be finite");
  if (!std::isfinite(presence_penalty)) return base::fail("presence_penalty must be finite");
  if (max_context && *max_context == 0) return base::fail("max_context must be greater than zero when provided");
  if (num_speculative_tokens && *num_speculative_tokens == 0)
    return base::fail("num_speculative_tokens must be greater than zero when provided");
  if (speculation) {
    if (auto message = check_speculation(*speculation)) return base::fail(std::move(*message));
  }
  return {};
}

void add_stop_condition(std::vector<StopCondition>& stop, StopCondition condition) {
  // Order is kept, so a stop condition's index is the position where it was first added; adding an
  // equal condition again changes nothing.
  if (std::find(stop.begin(), stop.end(), condition) == stop.end()) stop.push_back(std::move(condition));
}

}  // namespace sabrel::engine
