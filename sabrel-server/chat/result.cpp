/*
 * Turns a finished, non-streamed chat generation into a "chat.completion" record. The route drains
 * the event channel with await_generation_result and passes that result, the session count and the
 * request inputs to chat_completion_result. That function checks the session count, then the
 * generation, then builds logprobs, cuts the text at stop strings, extracts tool calls unless
 * tool_choice is "none", and fills usage. finish_reason_text gives the starting finish reason,
 * which tool extraction may replace.
 */
#include "sabrel-server/chat/result.h"

#include <fmt/format.h>

#include <utility>

#include "sabrel-server/api/logprobs.h"
#include "sabrel-server/chat/tools.h"

namespace sabrel::server {

// Only Done and Error end the wait; any other event is dropped and recv blocks again. recv yields
// nothing only once every sender is gone and the queue is empty.
std::expected<engine::GenerationOutput, std::string> await_generation_result(EventReceiver& events) {
  while (auto event = events.recv()) {
    if (auto* done = std::get_if<event::Done>(&*event)) return std::move(done->output);
    if (auto* error = std::get_if<event::Error>(&*event)) return std::unexpected(std::move(error->message));
  }
  return std::unexpected(std::string(kStreamEndedBeforeResult));
}

std::string_view finish_reason_text(engine::FinishReason reason) {
  switch (reason.kind) {
    case engine::FinishReason::Kind::EosToken:
    case engine::FinishReason::Kind::StopCondition:
    case engine::FinishReason::Kind::ValueComplete: return kFinishStop;
    case engine::FinishReason::Kind::MaxNewTokens:
    case engine::FinishReason::Kind::ContextLimit: return kFinishLength;
  }
  // Reached only for a kind outside the listed ones, which is reported as "length".
  return kFinishLength;
}

std::expected<ChatCompletionResponse, ApiError> chat_completion_result(
    ChatResultInputs inputs, std::expected<engine::GenerationOutput, std::string> generation,
    std::optional<base::Result<uint64_t>> session_token_count) {
  std::optional<uint64_t> session_tokens;
  if (session_token_count) {
    if (!*session_token_count) {
      return std::unexpected(
          ApiError::internal(fmt::format("session token count failed: {}", session_token_count->error().message())));
    }
    session_tokens = **session_token_count;
  }

  ChatCompletionResponse response;
  response.id = std::move(inputs.id);
  response.created = inputs.created;
  response.model = std::move(inputs.model);
  response.session_id = std::move(inputs.session_id);
  response.session_token_count = session_tokens;
  ChatCompletionChoice& choice = response.choices.emplace_back();
  choice.message.role = std::string(kAssistantRole);

  // The response filled above is discarded on this path; only the error is returned.
  if (!generation) return std::unexpected(ApiError::internal(fmt::format("generation failed: {}", generation.error())));

  engine::GenerationOutput& output = *generation;
  std::string_view finish = finish_reason_text(output.finish_reason);
  if (inputs.logprobs) {
    if (!inputs.tokenizer) return std::unexpected(ApiError::internal("logprobs conversion failed: tokenizer unavailable"));
    auto logprobs = chat_logprobs(output, *inputs.tokenizer, true, inputs.top_logprobs);
    if (!logprobs) {
      return std::unexpected(
          ApiError::internal(fmt::format("logprobs conversion failed: {}", logprobs.error().message())));
    }
    choice.logprobs = ChatLogprobs{std::move(**logprobs)};
  }

  // As a stream does, the content ends before the stop string.
  output.text.resize(text_before_stop(output.text, inputs.stops).size());
  // Only an explicit "none" skips parsing; a null pointer or an absent tool_choice still runs
  // apply_tool_calls, even when the request lists no tools. Because the stop cut came first, a
  // stop string inside a block leaves it unterminated, so it is not a call.
  const bool tools_off = inputs.tool_choice && *inputs.tool_choice && (*inputs.tool_choice)->is_mode(ToolChoiceMode::None);
  if (tools_off) {
    choice.message.content = ChatMessageContent{std::move(output.text)};
  } else {
    AppliedToolCalls applied = apply_tool_calls(std::move(output.text), finish);
    if (applied.content) choice.message.content = ChatMessageContent{std::move(*applied.content)};
    choice.message.tool_calls = std::move(applied.tool_calls);
    finish = applied.finish_reason;
  }
  choice.finish_reason = finish;
  // Counts every generated token, including those whose text the stop cut removed; for example 12
  // prompt and 5 generated tokens give a total of 17.
  const uint64_t completion = output.tokens.size();
  response.usage = Usage{inputs.prefill_tokens, completion, inputs.prefill_tokens + completion};
  return response;
}

}  // namespace sabrel::server
