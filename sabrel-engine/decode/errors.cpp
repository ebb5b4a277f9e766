#include "sabrel-engine/decode/errors.h"

#include "sabrel-ort/decode/kv.h"

namespace sabrel::engine {
namespace {

constexpr const char* kContextExceeded =
    "model context length exceeded during ORT decode; configure inference metadata `model.max_sequence_length` or "
    "GenerateOptions::max_context to stop cleanly before the context window is exceeded";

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

}  // namespace sabrel::engine
