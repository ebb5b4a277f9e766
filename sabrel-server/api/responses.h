// The non-streamed answers of the generation routes and the records nested in
// them, with their JSON writers.
//
// Every writer follows the same rules: compact JSON, keys in the order the
// records declare them, an absent optional value written as `null` unless the
// key is marked as omitted when absent, non-finite floats as `null`, floats in
// their shortest form that reads back to the same value of their width. The
// log-probability records are also written inside streamed chunks, and the
// request records `ChatMessage`, `ChatMessageToolCall` and `ChatTool` are
// written back here (in answers and in prompt text).
//
// Records own their strings and lists; fixed texts ("list", "chat.completion",
// finish reasons) are program constants referenced by `string_view`. A record
// is built once by a route, written once and dropped; nothing is shared.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lib/json/writer.h"
#include "sabrel-server/api/chat_request.h"
#include "sabrel-server/api/record_response.h"

namespace sabrel::server {

inline constexpr std::string_view kAssistantRole = "assistant";
inline constexpr std::string_view kFinishStop = "stop";
inline constexpr std::string_view kFinishLength = "length";
inline constexpr std::string_view kFinishToolCalls = "tool_calls";

struct Usage {
  uint64_t prompt_tokens = 0;
  uint64_t completion_tokens = 0;
  uint64_t total_tokens = 0;
};

struct TopLogprob {
  std::string token;
  float logprob = 0.0f;
  std::vector<uint8_t> bytes;  // the UTF-8 bytes of `token`
};

struct ChatLogprobContent {
  std::string token;
  float logprob = 0.0f;
  std::vector<uint8_t> bytes;
  std::vector<TopLogprob> top_logprobs;
};

struct ChatLogprobs {
  std::vector<ChatLogprobContent> content;
};

// Four parallel lists, one element per generated token.
struct CompletionLogprobs {
  std::vector<std::string> tokens;
  std::vector<float> token_logprobs;
  // Keys ordered by their UTF-8 bytes (std::string compares bytes as unsigned).
  std::vector<std::map<std::string, float>> top_logprobs;
  std::vector<uint64_t> text_offset;
};

struct CompletionChoice {
  std::string text;
  uint64_t index = 0;
  std::string_view finish_reason = kFinishStop;
  std::optional<CompletionLogprobs> logprobs;
};

struct CompletionResponse {
  std::string id;
  uint64_t created = 0;
  std::string model;
  std::vector<CompletionChoice> choices;
  Usage usage;

  RecordResponse into_response() &&;
};

struct ChatCompletionChoice {
  uint64_t index = 0;
  ChatMessage message;
  std::string_view finish_reason = kFinishStop;
  std::optional<ChatLogprobs> logprobs;
};

struct ChatCompletionResponse {
  std::string id;
  uint64_t created = 0;
  std::string model;
  std::vector<ChatCompletionChoice> choices;
  std::optional<Usage> usage;
  std::optional<std::string> session_id;
  std::optional<uint64_t> session_token_count;

  RecordResponse into_response() &&;
};

// A list of numbers, or the Base64 text of the vector's little-endian bytes.
using EmbeddingVector = std::variant<std::vector<float>, std::string>;

struct EmbeddingData {
  EmbeddingVector embedding;
  uint64_t index = 0;
};

struct EmbeddingUsage {
  uint64_t prompt_tokens = 0;
  uint64_t total_tokens = 0;
};

struct EmbeddingResponse {
  std::vector<EmbeddingData> data;
  std::string model;
  EmbeddingUsage usage;

  RecordResponse into_response() &&;
};

struct TranscriptionResponse {
  std::string text;

  RecordResponse into_response() &&;
};

// The embedding as it is (base64 false), or as standard padded Base64 of its
// floats' IEEE 754 little-endian bytes in order.
EmbeddingVector encode_embedding(std::vector<float> embedding, bool base64);

// Writers of the records above, appending to `w`; the routes' streamed chunks
// and prompt texts use them too.
// "id", "object", "created", "model": the head of answers and chunks.
void write_answer_envelope(json::Writer& w, std::string_view id, std::string_view object, uint64_t created,
                           std::string_view model);
void write_usage(json::Writer& w, const Usage& usage);
void write_chat_logprobs(json::Writer& w, const ChatLogprobs& logprobs);
void write_completion_logprobs(json::Writer& w, const CompletionLogprobs& logprobs);
void write_chat_message(json::Writer& w, const ChatMessage& message);
void write_tool_call(json::Writer& w, const ChatMessageToolCall& call);
void write_tool_call_function(json::Writer& w, const ChatMessageToolCallFunction& function);
void write_chat_tool(json::Writer& w, const ChatTool& tool);

// Compact JSON text of a tool list or a tool-call list, as prompts carry them.
std::string chat_tools_json(std::span<const ChatTool> tools);
std::string tool_calls_json(std::span<const ChatMessageToolCall> calls);

// Each record's JSON text appended to `out`.
void serialize(const CompletionResponse& r, std::string& out);
void serialize(const ChatCompletionResponse& r, std::string& out);
void serialize(const EmbeddingResponse& r, std::string& out);
void serialize(const TranscriptionResponse& r, std::string& out);

}  // namespace sabrel::server
