// The answer of a chat request without "stream", from its finished (or
// failed) generation.
//
// The chat route submits the generation, waits for its final event, asks the
// driver for the session's token count when the request runs in a session,
// counts the prompt tokens in the metrics, and then hands everything to
// `chat_completion_result`, which cuts the content at the request's stop
// strings, maps the finish reason (a JSON-mode answer cut short by the token
// budget keeps its partial text and says "length"), converts
// log-probabilities, extracts tool calls and builds the "chat.completion"
// record. The session count's driver round trip
// stays with the route; `chat_completion_result` is a plain function of its
// inputs.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"
#include "sabrel-engine/generation/output.h"
#include "sabrel-ort/text/tokenizer.h"
#include "sabrel-server/api/chat_request.h"
#include "sabrel-server/api/error.h"
#include "sabrel-server/api/responses.h"
#include "sabrel-server/drivers/driver.h"

namespace sabrel::server {

// What an event channel that closed before its final event reports.
inline constexpr std::string_view kStreamEndedBeforeResult = "generation stream ended before result";

// Waits on a generation's events until its final one: the output of `Done`,
// the text of `Error`, or `kStreamEndedBeforeResult` when the channel closes
// first. Token events are skipped. Blocks the calling thread.
std::expected<engine::GenerationOutput, std::string> await_generation_result(EventReceiver& events);

// EosToken and StopCondition: "stop"; MaxNewTokens and ContextLimit: "length".
std::string_view finish_reason_text(engine::FinishReason reason);

struct ChatResultInputs {
  std::string id;       // "chatcmpl-", the process's random value and a per-process number
  uint64_t created = 0;
  std::string model;    // the request's model text, unchanged
  bool logprobs = false;
  std::optional<uint64_t> top_logprobs;
  const ort::ModelTokenizer* tokenizer = nullptr;  // needed when logprobs are asked for
  const std::optional<ToolChoice>* tool_choice = nullptr;  // the request's
  uint64_t prefill_tokens = 0;  // prompt tokens after placeholder expansion
  std::optional<std::string> session_id;
  std::vector<std::string> stops;  // the request's stop strings: the content ends before the earliest
};

// `generation` is the final output, or the failure text (an error event's
// text or `kStreamEndedBeforeResult`). `session_token_count` is present
// exactly when the request ran in a session: the driver's count, or the error
// of asking for it. Errors, all status 500: "session token count failed: {}"
// (reported even when the generation failed), "generation failed: {}",
// "logprobs conversion failed: {}".
std::expected<ChatCompletionResponse, ApiError> chat_completion_result(
    ChatResultInputs inputs, std::expected<engine::GenerationOutput, std::string> generation,
    std::optional<base::Result<uint64_t>> session_token_count);

}  // namespace sabrel::server
