// The body of `POST /v1/chat/completions` and everything nested in it.
//
// `read_chat_completion_request` reads the JSON text of a body into a
// `ChatCompletionRequest`. Reading checks only shapes and types: keys match
// exactly, keys a record does not define are ignored, a defined key given
// twice is refused, `null` means "not given" only for optional fields,
// unsigned fields take integers only, float fields take any number, and a
// value with several forms (content, tool choice, stop) is tried form by form
// in a fixed order. Ranges and cross-field rules belong to the chat route's
// validation. The first failure refuses the whole body; no partial record is
// handed out.
//
// A request owns all its strings, lists and nested records. The operations
// below return new values or references into the request that live as long
// as it does. Records are plain values used by one request task.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lib/base/error.h"
#include "lib/json/error.h"
#include "lib/json/schema.h"
#include "lib/json/value.h"
#include "sabrel-ort/text/chat_template.h"

namespace sabrel::server {

struct ImageUrl {
  // An http(s) URL or a data URI; the media inputs interpret it.
  std::string url;
  static const json::schema::RecordDesc kSchema;
};

struct InputAudio {
  std::string data;    // the encoded audio
  std::string format;  // the audio format's name
  static const json::schema::RecordDesc kSchema;
};

// The variants of a content part, tagged by "type" in JSON.
struct TextPart {
  std::string text;
  static const json::schema::RecordDesc kSchema;
};
struct ImageUrlPart {
  ImageUrl image_url;
  static const json::schema::RecordDesc kSchema;
};
struct InputAudioPart {
  InputAudio input_audio;
  static const json::schema::RecordDesc kSchema;
};
using ChatMessageContentPart = std::variant<TextPart, ImageUrlPart, InputAudioPart>;

// A message's content: a plain text or a list of parts.
struct ChatMessageContent {
  std::variant<std::string, std::vector<ChatMessageContentPart>> value;

  // The text form as it is; the parts form as the concatenation of its text
  // parts, each image part contributing `image_text` at its place (nothing
  // when empty) and audio parts nothing.
  std::string text(std::string_view image_text = {}) const;
};

struct ChatMessageToolCallFunction {
  std::string name;
  // The JSON text of the call's arguments, carried as a JSON string.
  std::string arguments;
  static const json::schema::RecordDesc kSchema;
};

struct ChatMessageToolCall {
  std::string id;
  std::string type;
  ChatMessageToolCallFunction function;
  static const json::schema::RecordDesc kSchema;
};

// The HTTP API message (the chat template has a record of its own).
struct ChatMessage {
  std::string role;
  std::optional<ChatMessageContent> content;
  std::optional<std::vector<ChatMessageToolCall>> tool_calls;
  std::optional<std::string> tool_call_id;
  static const json::schema::RecordDesc kSchema;
};

struct ChatToolFunction {
  std::string name;
  std::optional<std::string> description;
  // Any JSON value, normally a JSON schema; object keys keep their order.
  std::optional<json::JsonValue> parameters;
  static const json::schema::RecordDesc kSchema;
};

struct ChatTool {
  // Any text reads; only "function" tools are used.
  std::string type;
  ChatToolFunction function;
  static const json::schema::RecordDesc kSchema;
};

enum class ToolChoiceMode { Auto, None, Required };

struct ToolChoiceFunction {
  std::string name;
  static const json::schema::RecordDesc kSchema;
};

struct ToolChoiceSpecific {
  // Not required to be "function" here; the route refuses other types.
  std::string type;
  ToolChoiceFunction function;
  static const json::schema::RecordDesc kSchema;
};

struct ToolChoice {
  std::variant<ToolChoiceMode, ToolChoiceSpecific> value;

  bool is_mode(ToolChoiceMode mode) const {
    const auto* m = std::get_if<ToolChoiceMode>(&value);
    return m && *m == mode;
  }
  const ToolChoiceSpecific* specific() const { return std::get_if<ToolChoiceSpecific>(&value); }
};

enum class ResponseFormatType { Text, JsonObject };

struct ResponseFormat {
  ResponseFormatType type = ResponseFormatType::Text;
  static const json::schema::RecordDesc kSchema;
};

// One stop string or a list of them.
struct StopInput {
  std::variant<std::string, std::vector<std::string>> value;

  // A single string becomes a one-element list; a list stays as it is.
  std::vector<std::string> into_vec() &&;
};

struct ChatCompletionRequest {
  std::string model;
  std::vector<ChatMessage> messages;
  uint64_t max_tokens = 256;
  float temperature = 1.0f;
  float top_p = 1.0f;
  bool stream = false;
  std::optional<StopInput> stop;
  std::optional<ResponseFormat> response_format;
  std::optional<std::vector<ChatTool>> tools;
  std::optional<ToolChoice> tool_choice;
  bool logprobs = false;
  std::optional<uint64_t> top_logprobs;
  static const json::schema::RecordDesc kSchema;

  // Whether anything in the request concerns tools: tools given (non-empty),
  // a tool choice (any, "none" included), a message with tool calls, a
  // tool-call id, or the role "tool".
  bool uses_tools() const;
};

json::Result<ChatCompletionRequest> read_chat_completion_request(std::string_view body);

// The tools of type exactly "function", in request order.
std::vector<const ChatTool*> function_tools(const std::optional<std::vector<ChatTool>>& tools);

// The function tools whose name is the choice's, byte for byte, in request
// order (several when names repeat).
std::vector<const ChatTool*> select_tools_by_name(const std::optional<std::vector<ChatTool>>& tools,
                                                  const ToolChoiceSpecific& choice);

// The messages as the chat template takes them: content flattened with
// `image_text` for each image part (absent gives ""), role parsed, tool calls
// attached as a JSON array of {"id","type","function":{"name","arguments"}}
// with string values; the tool-call id is not carried.
base::Result<std::vector<ort::ChatMessage>> template_messages(const std::vector<ChatMessage>& messages,
                                                              std::string_view image_text = {});

// A buffered JSON array of strings as a list; nothing for any other value.
std::optional<std::vector<std::string>> string_list_from_buffered(const json::JsonValue& v);

// The tool calls as the JSON array `template_messages` attaches.
json::JsonValue tool_calls_value(const std::vector<ChatMessageToolCall>& calls);

}  // namespace sabrel::server

// The stop field is read by the completion request too.
namespace json::schema {
template <>
struct Describe<sabrel::server::StopInput> {
  static const TypeDesc type;
};
}  // namespace json::schema
