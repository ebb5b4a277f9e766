/*
 * Reads a chat completion request body from JSON through schema tables. Each record type gets a
 * RecordDesc listing its fields and whether each is required, optional or defaulted. Message
 * content, tool choice and stop can each take more than one JSON shape, so they get reader
 * functions registered as untagged types; these try each shape in turn and return error text only
 * when none fits. The rest turns a parsed request into what later stages use: flattened message
 * text, a stop list, whether tools are in play, the function tools on offer, and template messages
 * with tool calls rebuilt as JSON.
 */
#include "sabrel-server/api/chat_request.h"

#include <utility>

#include "lib/json/buffered.h"
#include "lib/json/record_reader.h"
#include "sabrel-genai-config/value_reader.h"

namespace sabrel::server {

// Wire names of ResponseFormatType, given to PlainEnum below.
inline constexpr std::string_view kResponseFormatTypeNames[] = {"text", "json_object"};

namespace {

using json::JsonValue;

// A record of type T read from a buffered value (taken apart); any failure
// only means the form did not match.
template <class T>
bool record_from_buffered(JsonValue&& v, T& out) {
  // The value is consumed. On failure the deserializer's error is dropped and out keeps its old
  // contents, so callers can try another shape.
  auto read = genai::deserialize_from_value<T>(std::move(v));
  if (!read) return false;
  out = std::move(*read);
  return true;
}

// A content part: an object tagged by "type" anywhere among its keys; the
// other keys are the variant's fields.
bool content_part_from_buffered(const JsonValue& v, ChatMessageContentPart& out) {
  // Key order does not matter: "type" is pulled out wherever it sits and every other key is copied
  // into fields. So {"text": "hi", "type": "text"} becomes a TextPart read from {"text": "hi"}.
  if (!v.is_object()) return false;
  const JsonValue* tag = nullptr;
  json::JsonObject fields;
  for (const auto& [key, value] : v.as_object()) {
    if (key == "type") {
      if (tag) return false;  // a tag given twice
      tag = &value;
    } else {
      fields.push_back_new(key, value);
    }
  }
  // A missing or non-string tag, or any tag other than text, image_url and input_audio, means no
  // match.
  if (!tag || !tag->is_string()) return false;
  const std::string& name = tag->as_string();
  // The record reader sees the fields without the tag, so the part records need no type field of
  // their own.
  JsonValue rest(std::move(fields));
  if (name == "text") {
    TextPart part;
    if (!record_from_buffered(std::move(rest), part)) return false;
    out = std::move(part);
  } else if (name == "image_url") {
    ImageUrlPart part;
    if (!record_from_buffered(std::move(rest), part)) return false;
    out = std::move(part);
  } else if (name == "input_audio") {
    InputAudioPart part;
    if (!record_from_buffered(std::move(rest), part)) return false;
    out = std::move(part);
  } else {
    return false;
  }
  return true;
}

// Reader for the untagged content field: slot points at the ChatMessageContent being filled, and
// nullopt means success. A string becomes plain text. An array must have every element match a
// content part, and one bad element fails the whole field; an empty array is accepted as no parts.
std::optional<std::string> content_from_value(const JsonValue& v, void* slot) {
  auto& out = *static_cast<ChatMessageContent*>(slot);
  if (v.is_string()) {
    out.value = v.as_string();
    return std::nullopt;
  }
  if (v.is_array()) {
    std::vector<ChatMessageContentPart> parts;
    parts.reserve(v.as_array().size());
    bool all = true;
    for (const JsonValue& e : v.as_array()) {
      // The part is placed before it is read, so a failed read leaves a default element in parts,
      // which is then dropped unused.
      if (!content_part_from_buffered(e, parts.emplace_back())) {
        all = false;
        break;
      }
    }
    if (all) {
      out.value = std::move(parts);
      return std::nullopt;
    }
  }
  // Any other value gets the untagged-enum error text, including a number, a plain object or a
  // partly valid array.
  return "data did not match any variant of untagged enum ChatMessageContent";
}

// Only the exact strings auto, none and required are modes. Any other value, string or not, is
// tried as a ToolChoiceSpecific object.
std::optional<std::string> tool_choice_from_value(const JsonValue& v, void* slot) {
  auto& out = *static_cast<ToolChoice*>(slot);
  if (v.is_string()) {
    const std::string& s = v.as_string();
    if (s == "auto") {
      out.value = ToolChoiceMode::Auto;
      return std::nullopt;
    }
    if (s == "none") {
      out.value = ToolChoiceMode::None;
      return std::nullopt;
    }
    if (s == "required") {
      out.value = ToolChoiceMode::Required;
      return std::nullopt;
    }
  }
  ToolChoiceSpecific specific;
  // record_from_buffered consumes its value, so v is copied here.
  if (record_from_buffered(JsonValue(v), specific)) {
    out.value = std::move(specific);
    return std::nullopt;
  }
  return "data did not match any variant of untagged enum ToolChoice";
}

// Accepts a single string or an array of strings; an array with any non-string element fails the
// whole field.
std::optional<std::string> stop_from_value(const JsonValue& v, void* slot) {
  auto& out = *static_cast<StopInput*>(slot);
  if (v.is_string()) {
    out.value = v.as_string();
    return std::nullopt;
  }
  if (auto list = string_list_from_buffered(v)) {
    out.value = std::move(*list);
    return std::nullopt;
  }
  return "data did not match any variant of untagged enum StopInput";
}

}  // namespace

// Returns nullopt for a non-array or for any non-string element; an empty array gives an empty
// list.
std::optional<std::vector<std::string>> string_list_from_buffered(const JsonValue& v) {
  if (!v.is_array()) return std::nullopt;
  std::vector<std::string> list;
  list.reserve(v.as_array().size());
  for (const JsonValue& e : v.as_array()) {
    if (!e.is_string()) return std::nullopt;
    list.push_back(e.as_string());
  }
  return list;
}

}  // namespace sabrel::server

namespace json::schema {
namespace s = sabrel::server;

template <>
struct Describe<s::ChatMessageContent> {
  // An untagged TypeDesc whose last entry is the reader that tries each shape; the entries between
  // are left null or empty.
  static constexpr TypeDesc type{Kind::Untagged, "ChatMessageContent", nullptr, {}, nullptr, nullptr, nullptr,
                                 &s::content_from_value};
};
template <>
struct Describe<s::ToolChoice> {
  static constexpr TypeDesc type{Kind::Untagged, "ToolChoice", nullptr, {}, nullptr, nullptr, nullptr,
                                 &s::tool_choice_from_value};
};
// StopInput's description is defined here as a constinit object rather than a specialization, with
// the same untagged reader shape.
constinit const TypeDesc Describe<s::StopInput>::type{Kind::Untagged, "StopInput", nullptr, {}, nullptr, nullptr,
                                                     nullptr, &s::stop_from_value};
template <>
struct Describe<s::ResponseFormatType> : PlainEnum<s::ResponseFormatType, s::kResponseFormatTypeNames> {};

}  // namespace json::schema

namespace sabrel::server {

namespace {

using json::schema::field;
using json::schema::FieldDesc;
using json::schema::RecordDesc;
// Short names for the presence rules used in the field tables.
constexpr auto Req = json::schema::Presence::Required;
constexpr auto Opt = json::schema::Presence::Optional;
constexpr auto Def = json::schema::Presence::Defaulted;

constexpr FieldDesc kImageUrlFields[] = {field<&ImageUrl::url>("url", Req)};
constexpr FieldDesc kInputAudioFields[] = {field<&InputAudio::data>("data", Req),
                                           field<&InputAudio::format>("format", Req)};
constexpr FieldDesc kTextPartFields[] = {field<&TextPart::text>("text", Req)};
constexpr FieldDesc kImageUrlPartFields[] = {field<&ImageUrlPart::image_url>("image_url", Req)};
constexpr FieldDesc kInputAudioPartFields[] = {field<&InputAudioPart::input_audio>("input_audio", Req)};
constexpr FieldDesc kToolCallFunctionFields[] = {field<&ChatMessageToolCallFunction::name>("name", Req),
                                                 field<&ChatMessageToolCallFunction::arguments>("arguments", Req)};
constexpr FieldDesc kToolCallFields[] = {field<&ChatMessageToolCall::id>("id", Req),
                                         field<&ChatMessageToolCall::type>("type", Req),
                                         field<&ChatMessageToolCall::function>("function", Req)};
constexpr FieldDesc kChatMessageFields[] = {field<&ChatMessage::role>("role", Req),
                                            field<&ChatMessage::content>("content", Opt),
                                            field<&ChatMessage::tool_calls>("tool_calls", Opt),
                                            field<&ChatMessage::tool_call_id>("tool_call_id", Opt)};
constexpr FieldDesc kChatToolFunctionFields[] = {field<&ChatToolFunction::name>("name", Req),
                                                 field<&ChatToolFunction::description>("description", Opt),
                                                 field<&ChatToolFunction::parameters>("parameters", Opt)};
constexpr FieldDesc kChatToolFields[] = {field<&ChatTool::type>("type", Req),
                                         field<&ChatTool::function>("function", Req)};
constexpr FieldDesc kToolChoiceFunctionFields[] = {field<&ToolChoiceFunction::name>("name", Req)};
constexpr FieldDesc kToolChoiceSpecificFields[] = {field<&ToolChoiceSpecific::type>("type", Req),
                                                   field<&ToolChoiceSpecific::function>("function", Req)};
constexpr FieldDesc kResponseFormatFields[] = {field<&ResponseFormat::type>("type", Req)};
// Only model and messages are required. max_tokens, temperature, top_p, stream and logprobs are
// Defaulted and the rest Optional; how each is filled when absent is left to json::schema.
constexpr FieldDesc kChatCompletionRequestFields[] = {
    field<&ChatCompletionRequest::model>("model", Req),
    field<&ChatCompletionRequest::messages>("messages", Req),
    field<&ChatCompletionRequest::max_tokens>("max_tokens", Def),
    field<&ChatCompletionRequest::temperature>("temperature", Def),
    field<&ChatCompletionRequest::top_p>("top_p", Def),
    field<&ChatCompletionRequest::stream>("stream", Def),
    field<&ChatCompletionRequest::stop>("stop", Opt),
    field<&ChatCompletionRequest::response_format>("response_format", Opt),
    field<&ChatCompletionRequest::tools>("tools", Opt),
    field<&ChatCompletionRequest::tool_choice>("tool_choice", Opt),
    field<&ChatCompletionRequest::logprobs>("logprobs", Def),
    field<&ChatCompletionRequest::top_logprobs>("top_logprobs", Opt),
};

}  // namespace

const RecordDesc ImageUrl::kSchema{"ImageUrl", kImageUrlFields};
const RecordDesc InputAudio::kSchema{"InputAudio", kInputAudioFields};
// The content part records take the variant names Text, ImageUrl and InputAudio rather than their
// C++ type names.
const RecordDesc TextPart::kSchema{"Text", kTextPartFields};
const RecordDesc ImageUrlPart::kSchema{"ImageUrl", kImageUrlPartFields};
const RecordDesc InputAudioPart::kSchema{"InputAudio", kInputAudioPartFields};
const RecordDesc ChatMessageToolCallFunction::kSchema{"ChatMessageToolCallFunction", kToolCallFunctionFields};
const RecordDesc ChatMessageToolCall::kSchema{"ChatMessageToolCall", kToolCallFields};
const RecordDesc ChatMessage::kSchema{"ChatMessage", kChatMessageFields};
const RecordDesc ChatToolFunction::kSchema{"ChatToolFunction", kChatToolFunctionFields};
const RecordDesc ChatTool::kSchema{"ChatTool", kChatToolFields};
const RecordDesc ToolChoiceFunction::kSchema{"ToolChoiceFunction", kToolChoiceFunctionFields};
const RecordDesc ToolChoiceSpecific::kSchema{"ToolChoiceSpecific", kToolChoiceSpecificFields};
const RecordDesc ResponseFormat::kSchema{"ResponseFormat", kResponseFormatFields};
const RecordDesc ChatCompletionRequest::kSchema{"ChatCompletionRequest", kChatCompletionRequestFields};

// A plain string is returned as is. Parts are joined with no separator: text parts give their
// text, each image part gives image_text, and audio parts give nothing. So [text "a", image, text
// "b"] with image_text "<img>" gives "a<img>b".
std::string ChatMessageContent::text(std::string_view image_text) const {
  if (const auto* s = std::get_if<std::string>(&value)) return *s;
  std::string out;
  for (const auto& part : std::get<std::vector<ChatMessageContentPart>>(value)) {
    if (const auto* t = std::get_if<TextPart>(&part)) out += t->text;
    else if (std::holds_alternative<ImageUrlPart>(part)) out += image_text;
  }
  return out;
}

// Callable only on an rvalue, since the strings are moved out. A single string becomes a
// one-element list.
std::vector<std::string> StopInput::into_vec() && {
  if (auto* s = std::get_if<std::string>(&value)) {
    std::vector<std::string> out;
    out.push_back(std::move(*s));
    return out;
  }
  return std::move(std::get<std::vector<std::string>>(value));
}

// True when the request offers a non-empty tools list or sets tool_choice at all, even to none. It
// is also true when any message carries non-empty tool_calls, a tool_call_id or the role tool. An
// empty tools array on its own does not count.
bool ChatCompletionRequest::uses_tools() const {
  if (tools && !tools->empty()) return true;
  if (tool_choice) return true;
  for (const ChatMessage& m : messages) {
    if (m.tool_calls && !m.tool_calls->empty()) return true;
  }
  for (const ChatMessage& m : messages) {
    if (m.tool_call_id) return true;
  }
  for (const ChatMessage& m : messages) {
    if (m.role == "tool") return true;
  }
  return false;
}

// Parses and checks the whole body against ChatCompletionRequest's schema table in one call.
json::Result<ChatCompletionRequest> read_chat_completion_request(std::string_view body) {
  return json::from_text<ChatCompletionRequest>(body);
}

// Pointers into tools, valid only while that vector lives unchanged; a tool's type must be exactly
// function.
std::vector<const ChatTool*> function_tools(const std::optional<std::vector<ChatTool>>& tools) {
  std::vector<const ChatTool*> out;
  if (!tools) return out;
  for (const ChatTool& t : *tools) {
    if (t.type == "function") out.push_back(&t);
  }
  return out;
}

// Returns every function tool whose name equals the chosen name, so duplicates all come back and
// no match gives an empty list.
std::vector<const ChatTool*> select_tools_by_name(const std::optional<std::vector<ChatTool>>& tools,
                                                  const ToolChoiceSpecific& choice) {
  std::vector<const ChatTool*> out;
  if (!tools) return out;
  for (const ChatTool& t : *tools) {
    if (t.type == "function" && t.function.name == choice.function.name) out.push_back(&t);
  }
  return out;
}

// Rebuilds each call as an object with keys id, type and function, in that order; function holds
// name and then arguments.
json::JsonValue tool_calls_value(const std::vector<ChatMessageToolCall>& calls) {
  JsonValue::Array array;
  array.reserve(calls.size());
  for (const ChatMessageToolCall& c : calls) {
    json::JsonObject function;
    function.push_back_new("name", c.function.name);
    function.push_back_new("arguments", c.function.arguments);
    json::JsonObject call;
    call.push_back_new("id", c.id);
    call.push_back_new("type", c.type);
    call.push_back_new("function", std::move(function));
    array.emplace_back(std::move(call));
  }
  return JsonValue(std::move(array));
}

// One template message per input message, in the same order. Role text goes through
// ort::ChatRole::parse, missing content becomes an empty string, and tool_calls are set only when
// the message has them.
base::Result<std::vector<ort::ChatMessage>> template_messages(const std::vector<ChatMessage>& messages,
                                                              std::string_view image_text) {
  // Building the tool-call array in memory cannot fail, so neither can this;
  // the result type leaves room for a writer that can.
  std::vector<ort::ChatMessage> out;
  out.reserve(messages.size());
  for (const ChatMessage& m : messages) {
    ort::ChatMessage t(ort::ChatRole::parse(m.role), m.content ? m.content->text(image_text) : std::string());
    if (m.tool_calls) t.tool_calls = tool_calls_value(*m.tool_calls);
    out.push_back(std::move(t));
  }
  return out;
}

}  // namespace sabrel::server
