#include "sabrel-engine/logits/grammar_constraint.h"

#include <fmt/format.h>

#include "lib/grammar/compile.h"

namespace sabrel::engine {
namespace {

// The special-token form the grammar engine gives the end of sequence.
constexpr std::string_view kEosBytes = "\xFF<eos>";

grammar::SourceKind source_kind(GrammarConstraint::Kind kind) {
  switch (kind) {
    case GrammarConstraint::Kind::JsonSchema: return grammar::SourceKind::JsonSchema;
    case GrammarConstraint::Kind::Regex: return grammar::SourceKind::Regex;
    case GrammarConstraint::Kind::Lark: return grammar::SourceKind::Lark;
  }
  return grammar::SourceKind::Lark;
}

base::Result<std::unique_ptr<grammar::Matcher>> build_matcher(GrammarConstraint::Kind kind, std::string_view text,
                                                             base::Result<std::shared_ptr<const grammar::TokenEnv>> env) {
  if (!env) return std::unexpected(env.error());
  auto g = grammar::compile(source_kind(kind), text);
  if (!g) return std::unexpected(g.error());
  return std::make_unique<grammar::Matcher>(std::move(*g), std::move(*env));
}

}  // namespace

base::Result<std::unique_ptr<TokenConstraint>> GrammarConstraint::create(Kind kind, std::string_view text,
                                                                         const TokenTextDecoder& tokenizer,
                                                                         const TokenPieces& pieces,
                                                                         std::optional<TokenId> eos) {
  // With the tokenizer's own bytes.
  auto first = [&]() -> base::Result<std::unique_ptr<grammar::Matcher>> {
    auto bytes = tokenizer.vocabulary_bytes(pieces.size());
    if (!bytes) return std::unexpected(bytes.error());
    return build_matcher(kind, text, grammar::TokenEnv::make(std::move(*bytes), pieces.size(), eos));
  }();
  if (first) return std::unique_ptr<TokenConstraint>(new GrammarConstraint(kind, std::move(*first)));
  // With the decoded text of each id.
  std::vector<std::string> bytes(pieces.size());
  for (size_t id = 0; id < pieces.size(); ++id)
    if (pieces[id]) bytes[id] = *pieces[id];
  if (eos && *eos < bytes.size()) bytes[*eos] = kEosBytes;
  auto second = build_matcher(kind, text, grammar::TokenEnv::make(std::move(bytes), pieces.size(), eos.value_or(0)));
  if (!second)
    return std::unexpected(second.error().context(
        fmt::format("initialising the grammar engine failed with the model tokenizer ({}) and with the decoded-token "
                    "fallback",
                    first.error().to_string())));
  return std::unique_ptr<TokenConstraint>(new GrammarConstraint(kind, std::move(*second)));
}

GrammarConstraint::GrammarConstraint(Kind kind, std::unique_ptr<grammar::Matcher> matcher)
    : kind_(kind), state_(State{std::move(matcher), 0}) {}

std::string_view GrammarConstraint::name() const {
  switch (kind_) {
    case Kind::JsonSchema: return "json_schema_constraint";
    case Kind::Regex: return "regex_constraint";
    case Kind::Lark: return "lark_constraint";
  }
  return "lark_constraint";
}

void GrammarConstraint::allowed_tokens(const ProcessingContext& context, std::span<const TokenCandidate> candidates,
                                       std::vector<uint8_t>& allowed) const {
  allowed.assign(candidates.size(), 0);
  auto state = state_.lock();
  if (state.poisoned() || context.generated.size() < state->fed) return;
  while (state->fed < context.generated.size()) {
    if (!state->matcher->commit(context.generated[state->fed])) return;  // retried from here next step
    ++state->fed;
  }
  auto step = state->matcher->step();
  if (!step) return;
  if (step->mask) {
    const std::vector<uint64_t>& mask = *step->mask;
    const size_t bits = mask.size() * 64;
    for (size_t i = 0; i < candidates.size(); ++i) {
      const TokenId id = candidates[i].token_id;
      allowed[i] = id < bits && ((mask[id >> 6] >> (id & 63)) & 1);
    }
    return;
  }
  if (!step->forced.empty()) return;
  for (size_t i = 0; i < candidates.size(); ++i) allowed[i] = candidates[i].is_eos;
}

}  // namespace sabrel::engine
