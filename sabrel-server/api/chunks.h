// The records of streamed answers: one chunk per server-sent event.
//
// `CompletionChunk` streams `POST /v1/completions`, `ChatCompletionChunk`
// streams `POST /v1/chat/completions`. Every chunk of one stream carries the
// same id, created and model. `serialize` appends a chunk's compact JSON text
// to a buffer; writing cannot fail on a chunk's contents (non-finite
// log-probabilities are written as `null`). Framing, ordering and the closing
// "[DONE]" event belong to the streaming task.
//
// Chunks own their strings (copies made when they are built); role and
// finish reasons are program constants. A chunk lives on one streaming task.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sabrel-server/api/responses.h"

namespace sabrel::server {

struct CompletionChunkChoice {
  std::string text;
  uint64_t index = 0;
  std::optional<std::string_view> finish_reason;
  std::optional<CompletionLogprobs> logprobs;
};

struct CompletionChunk {
  std::string id;
  uint64_t created = 0;
  std::string model;
  std::vector<CompletionChunkChoice> choices;

  void serialize(std::string& out) const;
};

// A tool call of the answer with its position among the answer's calls.
struct ChatChunkToolCall {
  uint64_t index = 0;
  std::string id;
  std::string type;
  ChatMessageToolCallFunction function;
};

// Numbers the parsed tool calls 0, 1, 2, ... in order.
std::vector<ChatChunkToolCall> number_tool_calls(std::vector<ChatMessageToolCall> calls);

// Every key is omitted when absent; an empty delta is written as {}.
struct ChatChunkDelta {
  std::optional<std::string_view> role;
  std::optional<std::string> content;
  std::optional<std::vector<ChatChunkToolCall>> tool_calls;
};

struct ChatChunkChoice {
  uint64_t index = 0;
  ChatChunkDelta delta;
  std::optional<ChatLogprobs> logprobs;
  std::optional<std::string_view> finish_reason;
};

struct ChatCompletionChunk {
  std::string id;
  uint64_t created = 0;
  std::string model;
  std::vector<ChatChunkChoice> choices;

  void serialize(std::string& out) const;
};

}  // namespace sabrel::server
