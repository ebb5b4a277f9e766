// The checks a chat request passes before any work is spent on it, and the
// reader of the `X-Session-Id` header shared by the chat and completions
// routes.
//
// Both are pure functions of their inputs. A failure is an `ApiError` with
// status 400 and one fixed message; the first failing rule wins.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "sabrel-server/api/chat_request.h"
#include "sabrel-server/api/error.h"
#include "sabrel-server/server_config.h"

namespace sabrel::server {

inline constexpr uint64_t kMaxTopLogprobs = 20;
inline constexpr size_t kMaxSessionIdBytes = 128;
inline constexpr std::string_view kSessionHeader = "x-session-id";

// Rules in order: messages not empty; max_tokens above zero and within
// `max_output_tokens` (the server's cap); temperature and top_p finite and
// non-negative; top_logprobs at most 20 and only with logprobs; tool_choice
// against the function tools.
std::expected<void, ApiError> validate_chat_request(const ChatCompletionRequest& request,
                                                    const ServerConfig& config);

// `raw` is the first value of the "x-session-id" header, absent when the
// request has none (then no session and no error). The value must be tab or
// printable ASCII; it is trimmed, must not be empty and may hold at most 128
// bytes.
std::expected<std::optional<std::string>, ApiError> session_header(std::optional<std::string_view> raw);

}  // namespace sabrel::server
