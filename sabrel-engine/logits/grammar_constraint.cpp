/*
 * Builds constraints from a JSON schema, regex or Lark grammar and computes which candidate tokens
 * each step allows. `create` compiles the grammar once (or reuses a precompiled one) and tries two
 * token environments in turn: first the tokenizer's vocabulary bytes, then each id's decoded
 * piece. `allowed_tokens` holds the state lock throughout. Under it, it commits each newly
 * generated token to the matcher in order, then reads the next step's mask. A spent matcher's
 * error is stored once and published through `failed_`, which `failure()` checks before taking the
 * lock.
 */
#include "sabrel-engine/logits/grammar_constraint.h"

#include <fmt/format.h>

#include "lib/grammar/compile.h"

namespace sabrel::engine {
namespace {

// The special-token form the grammar engine gives the end of sequence.
constexpr std::string_view kEosBytes = "\xFF<eos>";

// Any value outside the three enumerators falls through the switch and maps to Lark.
grammar::SourceKind source_kind(GrammarConstraint::Kind kind) {
  switch (kind) {
    case GrammarConstraint::Kind::JsonSchema: return grammar::SourceKind::JsonSchema;
    case GrammarConstraint::Kind::Regex: return grammar::SourceKind::Regex;
    case GrammarConstraint::Kind::Lark: return grammar::SourceKind::Lark;
  }
  return grammar::SourceKind::Lark;
}

// The environment is checked before the grammar, so when both failed the environment's error is
// the one returned.
base::Result<std::unique_ptr<grammar::Matcher>> build_matcher(const CompiledGrammar& grammar,
                                                             base::Result<std::shared_ptr<const grammar::TokenEnv>> env) {
  if (!env) return std::unexpected(env.error());
  if (!grammar) return std::unexpected(grammar.error());
  return std::make_unique<grammar::Matcher>(*grammar, std::move(*env));
}

}  // namespace

// JSON mode is scanned by its own constraint, so that kind yields a failed result instead of a
// grammar.
grammar::Compiled compile_constraint(ConstraintSpec::Kind kind, std::string_view text) {
  switch (kind) {
    case ConstraintSpec::Kind::JsonSchema: return grammar::compile_source(grammar::SourceKind::JsonSchema, text);
    case ConstraintSpec::Kind::Regex: return grammar::compile_source(grammar::SourceKind::Regex, text);
    case ConstraintSpec::Kind::Lark: return grammar::compile_source(grammar::SourceKind::Lark, text);
    case ConstraintSpec::Kind::Json: break;
  }
  return {base::fail("JSON mode has no grammar")};
}

base::Result<std::unique_ptr<TokenConstraint>> GrammarConstraint::create(Kind kind, std::string_view text,
                                                                         const TokenTextDecoder& tokenizer,
                                                                         const TokenPieces& pieces,
                                                                         std::optional<TokenId> eos,
                                                                         const CompiledGrammar* compiled) {
  // Both attempts share one grammar: it does not depend on the vocabulary.
  const CompiledGrammar grammar = compiled ? *compiled : grammar::compile(source_kind(kind), text);
  // With the tokenizer's own bytes.
  auto first = [&]() -> base::Result<std::unique_ptr<grammar::Matcher>> {
    auto bytes = tokenizer.vocabulary_bytes(pieces.size());
    if (!bytes) return std::unexpected(bytes.error());
    return build_matcher(grammar, grammar::TokenEnv::make(std::move(*bytes), pieces.size(), eos));
  }();
  // On success the decoded-piece fallback is never built.
  if (first) return std::unique_ptr<TokenConstraint>(new GrammarConstraint(kind, std::move(*first)));
  // With the decoded text of each id.
  std::vector<std::string> bytes(pieces.size());
  // Ids without a piece keep an empty byte string.
  for (size_t id = 0; id < pieces.size(); ++id)
    if (pieces[id]) bytes[id] = *pieces[id];
  // An eos id beyond the vocabulary size is left unmapped.
  if (eos && *eos < bytes.size()) bytes[*eos] = kEosBytes;
  auto second = build_matcher(grammar, grammar::TokenEnv::make(std::move(bytes), pieces.size(), eos.value_or(0)));
  // The returned error is the fallback's, with the first attempt's message added as context, so
  // both causes are reported.
  if (!second)
    return std::unexpected(second.error().context(
        fmt::format("initialising the grammar engine failed with the model tokenizer ({}) and with the decoded-token "
                    "fallback",
                    first.error().to_string())));
  return std::unique_ptr<TokenConstraint>(new GrammarConstraint(kind, std::move(*second)));
}

GrammarConstraint::GrammarConstraint(Kind kind, std::unique_ptr<grammar::Matcher> matcher)
    : kind_(kind), state_(State{std::move(matcher), 0, std::nullopt}) {}

std::string_view GrammarConstraint::name() const {
  switch (kind_) {
    case Kind::JsonSchema: return "json_schema_constraint";
    case Kind::Regex: return "regex_constraint";
    case Kind::Lark: return "lark_constraint";
  }
  return "lark_constraint";
}

std::optional<base::Error> GrammarConstraint::failure() const {
  // Acquire pairs with the release store in `allowed_tokens`, so a set flag guarantees `failure`
  // is already written.
  if (!failed_.load(std::memory_order_acquire)) return std::nullopt;
  return state_.lock()->failure;
}

void GrammarConstraint::allowed_tokens(const ProcessingContext& context, std::span<const TokenCandidate> candidates,
                                       std::vector<uint8_t>& allowed) const {
  allowed.assign(candidates.size(), 0);
  auto state = state_.lock();
  // Fewer generated tokens than already committed cannot be matched, because the matcher cannot go
  // back, so every candidate stays disallowed.
  if (state.poisoned() || context.generated.size() < state->fed) return;
  // Any other error only disallows this step; a spent matcher fails the request.
  auto note = [&](base::Error error) {
    // Only a spent matcher's first error is kept; other errors leave `failure` unset and the
    // request continues.
    if (!state->matcher->spent() || state->failure) return;
    state->failure = std::move(error);
    failed_.store(true, std::memory_order_release);
  };
  // `fed` advances only after a successful commit, so each token is committed exactly once and a
  // failed one is retried next call.
  while (state->fed < context.generated.size()) {
    auto committed = state->matcher->commit(context.generated[state->fed]);
    if (!committed) return note(std::move(committed.error()));  // otherwise retried from here next step
    ++state->fed;
  }
  auto step = state->matcher->step();
  if (!step) return note(std::move(step.error()));
  if (step->mask) {
    const std::vector<uint64_t>& mask = *step->mask;
    const size_t bits = mask.size() * 64;
    for (size_t i = 0; i < candidates.size(); ++i) {
      const TokenId id = candidates[i].token_id;
      // Ids at or beyond the mask's width are disallowed; for id 70 the test reads word 1, bit 6.
      allowed[i] = id < bits && ((mask[id >> 6] >> (id & 63)) & 1);
    }
    return;
  }
  // Without a mask, forced tokens leave every candidate disallowed; otherwise only end-of-sequence
  // candidates are allowed.
  if (!step->forced.empty()) return;
  for (size_t i = 0; i < candidates.size(); ++i) allowed[i] = candidates[i].is_eos;
}

}  // namespace sabrel::engine
