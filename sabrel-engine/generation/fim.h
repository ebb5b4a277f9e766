// Fill-in-the-middle prompts: whether a model declares a known family of
// sentinel tokens, and the prompt built from a prefix and a suffix.
//
// The engine loads `FimTokens` once from the model directory's
// `tokenizer_config.json` and keeps it; the infill path formats the prompt
// with it and the engine adds the sentinels as stop tokens. Two families are
// recognised, tried in this order: "<|fim_prefix|>", "<|fim_suffix|>",
// "<|fim_middle|>", then "<PRE>", "<SUF>", "<MID>". A sentinel counts when
// some string value anywhere in the file equals it (member names and longer
// strings do not count). Values; any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/json/value.h"

namespace sabrel::engine {

struct FimTokens {
  std::string prefix;
  std::string middle;
  std::string suffix;
  // Suffix-first layout; `detect` always gives false.
  bool suffix_first = false;

  // None when the directory has no regular `tokenizer_config.json` or it names
  // no complete family; an error when the file cannot be read ("failed to read
  // {path}") or is not JSON ("invalid JSON in {path}"), with the cause behind.
  static base::Result<std::optional<FimTokens>> load(const std::filesystem::path& model_dir);
  static std::optional<FimTokens> detect(const json::JsonValue& config);

  // The five parts joined with nothing between them.
  std::string format_prompt(std::string_view prefix_text, std::string_view suffix_text) const;

  friend bool operator==(const FimTokens&, const FimTokens&) = default;
};

}  // namespace sabrel::engine
