/*
 * Applies one token constraint to a logits row. The per-id candidate list is built from the shared
 * token pieces, the constraint fills one flag per candidate, and every logit that is not flagged
 * becomes negative infinity.
 */
#include "sabrel-engine/logits/token_constraint.h"

#include <limits>

namespace sabrel::engine {

ConstraintProcessor::ConstraintProcessor(std::shared_ptr<const TokenPieces> pieces, std::optional<TokenId> eos,
                                         std::unique_ptr<TokenConstraint> constraint)
    : pieces_(std::move(pieces)), eos_(eos), constraint_(std::move(constraint)) {}

void ConstraintProcessor::process(std::span<float> logits, const ProcessingContext& context) {
  // The list is rebuilt only when the row length changes, so text views are not remade each step;
  // ids past the pieces table, or with no piece, get empty text.
  if (candidates_.size() != logits.size()) {
    candidates_.resize(logits.size());
    const TokenPieces& pieces = *pieces_;
    for (size_t id = 0; id < logits.size(); ++id) {
      TokenCandidate& c = candidates_[id];
      c.token_id = static_cast<TokenId>(id);
      c.text = (id < pieces.size() && pieces[id]) ? std::string_view(*pieces[id]) : std::string_view();
      c.is_eos = eos_ && *eos_ == c.token_id;
    }
  }
  allowed_.clear();
  constraint_->allowed_tokens(context, candidates_, allowed_);
  const float neg_inf = -std::numeric_limits<float>::infinity();
  for (size_t i = 0; i < logits.size(); ++i) {
    if (i >= allowed_.size() || !allowed_[i]) logits[i] = neg_inf;
  }
}

}  // namespace sabrel::engine
