// Output constraints that follow a JSON schema, a regular expression or a
// Lark grammar, through the grammar engine of lib/grammar.
//
// The engine sees the vocabulary as bytes: first as the model tokenizer's own
// byte view, and when that cannot be had, as the decoded text of each id (the
// end-of-sequence id then stands for a special token no text matches). The
// matcher only moves forward: each generated token is committed once, and a
// step whose commit or mask fails allows no token at all. A matcher whose
// parser passed its limits (grammar::ParserLimits, per token and per output)
// is spent: the constraint then reports the error as its `failure`, which
// ends the request alone.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "lib/base/poison_mutex.h"
#include "lib/grammar/compile.h"
#include "lib/grammar/matcher.h"
#include "sabrel-engine/logits/token_constraint.h"

namespace sabrel::engine {

// The grammar of a JsonSchema, Regex or Lark constraint, compiled as the
// engine compiles it; any thread.
grammar::Compiled compile_constraint(ConstraintSpec::Kind kind, std::string_view text);

class GrammarConstraint final : public TokenConstraint {
 public:
  enum class Kind { JsonSchema, Regex, Lark };

  // `compiled`, when given, is `text` compiled already (see ConstraintSpec).
  static base::Result<std::unique_ptr<TokenConstraint>> create(Kind kind, std::string_view text,
                                                               const TokenTextDecoder& tokenizer,
                                                               const TokenPieces& pieces, std::optional<TokenId> eos,
                                                               const CompiledGrammar* compiled = nullptr);

  void allowed_tokens(const ProcessingContext& context, std::span<const TokenCandidate> candidates,
                      std::vector<uint8_t>& allowed) const override;
  std::string_view name() const override;
  std::optional<base::Error> failure() const override;

  struct State {
    std::unique_ptr<grammar::Matcher> matcher;
    size_t fed = 0;  // generated tokens committed to the matcher
    std::optional<base::Error> failure;
  };

 private:
  GrammarConstraint(Kind kind, std::unique_ptr<grammar::Matcher> matcher);

  Kind kind_;
  mutable base::PoisonMutex<State> state_;
  mutable std::atomic<bool> failed_{false};  // State::failure is set
};

}  // namespace sabrel::engine
