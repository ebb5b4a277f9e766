/*
 * Recognises the Gather index error that ONNX Runtime raises past an embedding table and rewrites
 * it for the user. The token-aware map_session_run_error first asks refused_token whether the
 * index is one of the step's fed tokens and lies above the table's last row. If so, the error
 * reads as an invalid token id. Otherwise it falls through to the plain mapping, which gives the
 * context-length message or "ORT session run failed".
 */
#include "sabrel-engine/decode/errors.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <optional>

#include "sabrel-ort/decode/kv.h"

namespace sabrel::engine {
namespace {

constexpr const char* kContextExceeded =
    "model context length exceeded during ORT decode; configure inference metadata `model.max_sequence_length` or "
    "GenerateOptions::max_context to stop cleanly before the context window is exceeded";

// The signed integer at the start of `text`, if any.
std::optional<int64_t> leading_integer(std::string_view text) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // from_chars fails on an empty view, on a leading '+' or space, or on a value too large for
  // int64_t, and each of these gives nullopt.
  if (ec != std::errc() || end == text.data()) return std::nullopt;
  return v;
}

// A token of the step that a Gather refused as past its table: the index of
// "idx=N must be within the inclusive range [-M,L]" when N is above L and is
// one of the tokens fed.
std::optional<int64_t> refused_token(std::string_view text, std::span<const uint32_t> tokens, int64_t& last) {
  const size_t at = text.find("idx=");
  const size_t range = text.find("inclusive range [");
  if (at == std::string_view::npos || range == std::string_view::npos) return std::nullopt;
  auto idx = leading_integer(text.substr(at + 4));
  // Searching from the range's start finds the comma inside "[-M,L]", so L is read as the upper
  // bound. For example, "idx=70 must be within the inclusive range [-64,63]" with tokens {5, 70}
  // yields 70 and sets last to 63; with tokens {5, 6} it yields nothing and the error maps as a
  // context overflow.
  const size_t comma = text.find(',', range);
  if (!idx || comma == std::string_view::npos) return std::nullopt;
  auto hi = leading_integer(text.substr(comma + 1));
  if (!hi || *idx <= *hi) return std::nullopt;
  if (std::find(tokens.begin(), tokens.end(), static_cast<uint64_t>(*idx)) == tokens.end()) return std::nullopt;
  last = *hi;
  return idx;
}

}  // namespace

bool is_context_overflow(std::string_view text) {
  const std::string lower = ort::ascii_lower(text);
  const auto has = [&](std::string_view s) { return lower.find(s) != std::string::npos; };
  return has("gather") && (has("indices element out of data bounds") || (has("idx=") && has("out of")));
}

base::Error map_runner_error(base::Error error) {
  if (!is_context_overflow(error.to_string())) return error;
  return std::move(error).context(kContextExceeded);
}

base::Error map_session_run_error(const ort::OrtError& error) {
  base::Error e(error);
  if (is_context_overflow(error.to_string())) return std::move(e).context(kContextExceeded);
  return std::move(e).context("ORT session run failed");
}

base::Error map_session_run_error(const ort::OrtError& error, std::span<const uint32_t> tokens) {
  const std::string text = error.to_string();
  int64_t last = 0;
  if (is_context_overflow(text)) {
    if (auto token = refused_token(text, tokens, last)) {
      return base::Error(error).context(fmt::format("invalid token id {}: the model's token ids end at {}", *token, last));
    }
  }
  return map_session_run_error(error);
}

}  // namespace sabrel::engine
