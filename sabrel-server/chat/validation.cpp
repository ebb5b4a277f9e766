/*
 * Rejects a chat request with a 400 before work is spent on it, and reads the X-Session-Id header.
 * validate_chat_request returns at the first rule that fails. session_header checks the raw bytes,
 * then trims, then checks emptiness and length on the trimmed text.
 */
#include "sabrel-server/chat/validation.h"

#include <fmt/format.h>

#include <cmath>

#include "lib/base/utf8.h"

namespace sabrel::server {

namespace {

// Finite and not below zero; -0.0 passes.
bool finite_non_negative(float v) { return std::isfinite(v) && v >= 0.0f; }

// Returns std::unexpected so it converts into the expected type of either function.
std::unexpected<ApiError> bad_request(std::string message) {
  return std::unexpected(ApiError::bad_request(std::move(message)));
}

}  // namespace

std::expected<void, ApiError> validate_chat_request(const ChatCompletionRequest& request,
                                                    const ServerConfig& config) {
  const uint64_t max_output_tokens = config.max_output_tokens;
  if (request.messages.empty()) return bad_request("messages must not be empty");
  if (request.max_tokens == 0) return bad_request("max_tokens must be greater than zero");
  // A value equal to the cap passes.
  if (request.max_tokens > max_output_tokens) {
    return bad_request(fmt::format("max_tokens must be less than or equal to the server cap of {}", max_output_tokens));
  }
  if (!finite_non_negative(request.temperature)) return bad_request("temperature must be finite and non-negative");
  if (!finite_non_negative(request.top_p)) return bad_request("top_p must be finite and non-negative");
  if (request.top_logprobs) {
    // Checked before logprobs, so top_logprobs 25 without logprobs reports the range error.
    if (*request.top_logprobs > kMaxTopLogprobs) {
      return bad_request(fmt::format("top_logprobs must be between 0 and {}", kMaxTopLogprobs));
    }
    if (!request.logprobs) return bad_request("top_logprobs requires logprobs to be true");
  }
  // auto and none need no tools; only required and a specific choice are checked against the
  // function tools.
  if (const auto& choice = request.tool_choice) {
    if (choice->is_mode(ToolChoiceMode::Required)) {
      if (function_tools(request.tools).empty()) {
        return bad_request("tool_choice required requires at least one function tool");
      }
    } else if (const ToolChoiceSpecific* specific = choice->specific()) {
      if (specific->type != "function") return bad_request("specific tool_choice type must be function");
      if (select_tools_by_name(request.tools, *specific).empty()) {
        return bad_request(fmt::format("tool_choice function '{}' was not provided in tools", specific->function.name));
      }
    }
  }
  return {};
}

std::expected<std::optional<std::string>, ApiError> session_header(std::optional<std::string_view> raw) {
  // An absent header is a success holding no session.
  if (!raw) return std::optional<std::string>();
  for (char c : *raw) {
    const auto b = static_cast<unsigned char>(c);
    // Tab is the only control byte allowed; other bytes below 0x20, 0x7F and every byte above it
    // are refused before trimming.
    if (b != '\t' && (b < 0x20 || b > 0x7E)) return bad_request("X-Session-Id must be valid UTF-8");
  }
  const std::string_view trimmed = base::trim_whitespace(*raw);
  if (trimmed.empty()) return bad_request("X-Session-Id must not be empty");
  // The limit applies after trimming, so 128 bytes padded with spaces passes.
  if (trimmed.size() > kMaxSessionIdBytes) {
    return bad_request(fmt::format("X-Session-Id must be at most {} bytes", kMaxSessionIdBytes));
  }
  return std::optional<std::string>(std::string(trimmed));
}

}  // namespace sabrel::server
