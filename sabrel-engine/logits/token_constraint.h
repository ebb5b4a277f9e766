// Output constraints and the processor that applies one.
//
// A `TokenConstraint` decides, at each step, which vocabulary entries the
// request may produce next; `ConstraintProcessor` asks it once per host step
// and masks (sets to negative infinity) every logit it does not allow.
// Candidates view the per-id texts held by the processor, so building them
// copies no text; the candidate list and the flags are kept between steps.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "sabrel-engine/generation/request.h"
#include "sabrel-engine/generation/token_text.h"
#include "sabrel-engine/logits/processor.h"

namespace sabrel::engine {

struct TokenCandidate {
  std::string_view text;  // empty when the id has no text
  TokenId token_id = 0;
  bool is_eos = false;
};

class TokenConstraint {
 public:
  virtual ~TokenConstraint() = default;
  // Fills `allowed` with one flag per candidate, in candidate order (1 =
  // allowed). Fewer flags than candidates disallow the rest.
  virtual void allowed_tokens(const ProcessingContext& context, std::span<const TokenCandidate> candidates,
                              std::vector<uint8_t>& allowed) const = 0;
  virtual std::string_view name() const = 0;
  // Set once the constraint can no longer judge tokens at all (it passed a
  // limit of its own): the request must end with this error.
  virtual std::optional<base::Error> failure() const { return std::nullopt; }
};

class ConstraintProcessor final : public LogitsProcessor {
 public:
  ConstraintProcessor(std::shared_ptr<const TokenPieces> pieces, std::optional<TokenId> eos,
                      std::unique_ptr<TokenConstraint> constraint);

  void process(std::span<float> logits, const ProcessingContext& context) override;
  std::string_view name() const override { return constraint_->name(); }
  std::optional<base::Error> failure() const override { return constraint_->failure(); }

  const TokenConstraint& constraint() const { return *constraint_; }

 private:
  std::shared_ptr<const TokenPieces> pieces_;
  std::optional<TokenId> eos_;
  std::unique_ptr<TokenConstraint> constraint_;
  std::vector<TokenCandidate> candidates_;  // rebuilt when the row length changes
  std::vector<uint8_t> allowed_;
};

}  // namespace sabrel::engine
