// A generation request and its per-request options.
//
// `GenerateRequest` is the one value every caller (command line, HTTP routes,
// engine driver) hands to the engine: a prompt and `GenerateOptions`. Options
// are plain values, cloned freely. Every generation entry point runs
// `GenerateOptions::validate` first and returns its error unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "lib/base/error.h"
#include "sabrel-engine/speculative/mode.h"

namespace grammar {
struct Grammar;
}

namespace sabrel::engine {

using TokenId = uint32_t;

// The input of a generation: text the engine tokenizes, or token ids used as
// they are.
struct PromptText {
  std::string text;
  friend bool operator==(const PromptText&, const PromptText&) = default;
};
struct PromptTokens {
  std::vector<TokenId> ids;
  friend bool operator==(const PromptTokens&, const PromptTokens&) = default;
};
using Prompt = std::variant<PromptText, PromptTokens>;

// A stop sequence: the generated text ends with these bytes, or the generated
// ids end with this sequence. Empty conditions never match.
struct StopText {
  std::string text;
  friend bool operator==(const StopText&, const StopText&) = default;
};
struct StopTokens {
  std::vector<TokenId> ids;
  friend bool operator==(const StopTokens&, const StopTokens&) = default;
};
using StopCondition = std::variant<StopText, StopTokens>;

// A constraint's text compiled into a grammar, or the error compiling it gave.
using CompiledGrammar = base::Result<std::shared_ptr<const grammar::Grammar>>;

// An output constraint. `Json` carries no text; the others carry the schema
// document, the regular expression or the Lark-style grammar.
struct ConstraintSpec {
  enum class Kind { Json, JsonSchema, Regex, Lark };
  Kind kind = Kind::Json;
  std::string text;
  // `text` compiled before the request reached the engine's thread (the HTTP
  // workers do this, so that no client's grammar is compiled where it holds
  // up the model's other requests); absent: compiled when the request starts.
  std::optional<CompiledGrammar> compiled;

  static ConstraintSpec json() { return {Kind::Json, {}, {}}; }
  static ConstraintSpec json_schema(std::string schema) { return {Kind::JsonSchema, std::move(schema), {}}; }
  static ConstraintSpec regex(std::string pattern) { return {Kind::Regex, std::move(pattern), {}}; }
  static ConstraintSpec lark(std::string grammar) { return {Kind::Lark, std::move(grammar), {}}; }
  friend bool operator==(const ConstraintSpec&, const ConstraintSpec&) = default;
};

struct GenerateOptions {
  // Repetition penalty looks only at the last this-many tokens; absent = all.
  std::optional<size_t> repetition_window;
  // Present: the request's generator is keyed from it (reproducible sampling).
  std::optional<uint64_t> seed;
  // Limit on the sequence's total length (history, prompt and generated).
  std::optional<size_t> max_context;
  // Draft tokens per speculative round, in place of the engine's setting.
  std::optional<size_t> num_speculative_tokens;
  // Present: one log-probability entry per token with up to this many alternatives.
  std::optional<size_t> logprobs;
  std::optional<ConstraintSpec> constraint;
  std::vector<StopCondition> stop;
  // Absent = the engine's default mode.
  std::optional<SpeculationMode> speculation;
  // Absent at request start: the engine fills in the tokenizer's first one.
  std::optional<TokenId> eos_token_id;
  size_t max_new_tokens = 128;
  size_t top_k = 0;                 // 0 = off
  float temperature = 1.0f;         // exactly 0 = greedy
  float top_p = 1.0f;               // >= 1 = off
  float min_p = 0.0f;               // 0 = off
  float repetition_penalty = 1.0f;  // 1 = off
  float frequency_penalty = 0.0f;   // 0 = off
  float presence_penalty = 0.0f;    // 0 = off
  // True: always the most likely token after processing, whatever the temperature.
  bool greedy = true;
  // True: producing eos_token_id ends the generation.
  bool stop_on_eos = true;

  // The first failing check's message, in a fixed order; changes nothing.
  base::Result<void> validate() const;

  // Greedy selection applies: `greedy` set or the temperature exactly 0.
  bool selects_greedily() const { return greedy || temperature == 0.0f; }
  bool json_mode() const { return constraint && constraint->kind == ConstraintSpec::Kind::Json; }
};

struct GenerateRequest {
  Prompt prompt;
  GenerateOptions options;
};

// Appends `condition` unless an equal one (same variant, same bytes or ids) is
// already in `stop`.
void add_stop_condition(std::vector<StopCondition>& stop, StopCondition condition);

}  // namespace sabrel::engine
