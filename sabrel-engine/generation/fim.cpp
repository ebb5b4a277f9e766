/*
 * Detects fill-in-the-middle sentinel tokens in a model's tokenizer configuration and builds
 * infill prompts from them. `load` reads `tokenizer_config.json`, checks that it is valid UTF-8,
 * parses it and passes the value to `detect`. `detect` tries the two families in `kFamilies` in
 * order and returns the first whose three sentinels all appear as string values. `format_prompt`
 * joins the sentinels and the two texts.
 */
#include "sabrel-engine/generation/fim.h"

#include <array>
#include <system_error>

#include "lib/base/mmap_file.h"
#include "lib/base/utf8.h"
#include "lib/json/reader.h"
#include "sabrel-ort/binding/env.h"

namespace sabrel::engine {

namespace {

// prefix, suffix, middle: the order in which a family is checked.
constexpr std::array<std::array<std::string_view, 3>, 2> kFamilies = {{
    {"<|fim_prefix|>", "<|fim_suffix|>", "<|fim_middle|>"},
    {"<PRE>", "<SUF>", "<MID>"},
}};

// Walks the value recursively and compares strings exactly. Object keys are skipped, and numbers,
// booleans and null never match.
bool occurs(const json::JsonValue& value, std::string_view text) {
  if (value.is_string()) return value.as_string() == text;
  if (value.is_array()) {
    for (const json::JsonValue& v : value.as_array())
      if (occurs(v, text)) return true;
    return false;
  }
  if (value.is_object()) {
    for (const auto& [key, v] : value.as_object())
      if (occurs(v, text)) return true;
  }
  return false;
}

}  // namespace

std::optional<FimTokens> FimTokens::detect(const json::JsonValue& config) {
  // The first complete family wins, so a file naming both families gets the "<|fim_" one.
  for (const auto& family : kFamilies) {
    bool complete = true;
    for (std::string_view sentinel : family)
      if (!occurs(config, sentinel)) {
        complete = false;
        break;
      }
    // The family is stored as prefix, suffix, middle, but `FimTokens` orders its fields prefix,
    // middle, suffix, hence the indices 0, 2, 1.
    if (complete) return FimTokens{std::string(family[0]), std::string(family[2]), std::string(family[1]), false};
  }
  return std::nullopt;
}

base::Result<std::optional<FimTokens>> FimTokens::load(const std::filesystem::path& model_dir) {
  const std::filesystem::path path = model_dir / "tokenizer_config.json";
  std::error_code ec;
  // A missing path, a non-regular file, or an error from the check itself (kept in `ec`) gives no
  // tokens rather than an error.
  if (!std::filesystem::is_regular_file(path, ec)) return std::optional<FimTokens>();
  const std::string shown = ort::path_display(path);
  auto text = base::read_file(path.string());
  if (!text) return std::unexpected(base::Error(base::os_error_text(text.error())).context("failed to read " + shown));
  if (!base::is_valid_utf8(*text))
    return std::unexpected(base::Error("stream did not contain valid UTF-8").context("failed to read " + shown));
  auto value = json::parse(*text);
  if (!value) return std::unexpected(base::Error(value.error()).context("invalid JSON in " + shown));
  return detect(*value);
}

std::string FimTokens::format_prompt(std::string_view prefix_text, std::string_view suffix_text) const {
  std::string out;
  out.reserve(prefix.size() + middle.size() + suffix.size() + prefix_text.size() + suffix_text.size());
  // With the "<PRE>" family, prefix_text "a" and suffix_text "b", the default layout gives
  // "<PRE>a<SUF>b<MID>", and the suffix-first layout gives "<SUF>b<PRE>a<MID>".
  if (suffix_first) {
    out.append(suffix).append(suffix_text).append(prefix).append(prefix_text);
  } else {
    out.append(prefix).append(prefix_text).append(suffix).append(suffix_text);
  }
  out.append(middle);
  return out;
}

}  // namespace sabrel::engine
