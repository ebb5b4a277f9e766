/*
 * Writes the answer records as compact JSON through `json::Writer` and wraps the text in a
 * `RecordResponse`. Each `serialize` overload opens an object, writes the shared envelope or its
 * own head, then choices or data and usage through the shared writers, which streamed chunks and
 * prompt texts also call. `into_response` serializes into a buffer that starts at
 * `kRecordBufferStart` and hands it to `json_record_response` with status 200. Embeddings can
 * instead be carried as Base64 text of their float bytes.
 */
#include "sabrel-server/api/responses.h"

#include <bit>
#include <utility>

namespace sabrel::server {

namespace {

// `serialize` is picked by overload on `R`, so every record type needs one.
template <class R>
RecordResponse record_response(const R& record) {
  std::string body;
  body.reserve(kRecordBufferStart);
  serialize(record, body);
  return json_record_response(std::move(body));
}

// Written as an array of numbers 0–255, not a string: for example, "hé" gives [104,195,169].
void write_bytes(json::Writer& w, std::string_view key, const std::vector<uint8_t>& bytes) {
  w.key(key);
  w.begin_array();
  for (uint8_t b : bytes) w.u64(b);
  w.end_array();
}

// The part variant has three alternatives, so anything that is neither text nor an image URL is
// read as input audio by `std::get`.
void write_content_part(json::Writer& w, const ChatMessageContentPart& part) {
  w.begin_object();
  if (const auto* t = std::get_if<TextPart>(&part)) {
    w.field("type", "text");
    w.field("text", t->text);
  } else if (const auto* i = std::get_if<ImageUrlPart>(&part)) {
    w.field("type", "image_url");
    w.key("image_url");
    w.begin_object();
    w.field("url", i->image_url.url);
    w.end_object();
  } else {
    const auto& a = std::get<InputAudioPart>(part);
    w.field("type", "input_audio");
    w.key("input_audio");
    w.begin_object();
    w.field("data", a.input_audio.data);
    w.field("format", a.input_audio.format);
    w.end_object();
  }
  w.end_object();
}

void write_tool_call_list(json::Writer& w, std::span<const ChatMessageToolCall> calls) {
  w.begin_array();
  for (const auto& c : calls) write_tool_call(w, c);
  w.end_array();
}

// The standard Base64 alphabet: a 6-bit value 0..63 selects its character.
constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Each float becomes 4 bytes, and then each 3 bytes become 4 characters. For example, 1.0f has
// bits 0x3F800000, stored as 00 00 80 3F; the group 00 00 80 gives "AACA", and the lone 3F gives
// "Pw==", so the result is "AACAPw==".
std::string base64_of_floats(const std::vector<float>& values) {
  std::string bytes;
  bytes.resize(values.size() * 4);
  for (size_t i = 0; i < values.size(); ++i) {
    const uint32_t bits = std::bit_cast<uint32_t>(values[i]);
    // The shifts take the bits from low to high, so the byte order is little-endian whatever the
    // host's order.
    for (int k = 0; k < 4; ++k) bytes[i * 4 + k] = static_cast<char>((bits >> (8 * k)) & 0xFF);
  }
  std::string out;
  // The output length is ceil(bytes/3)*4, padding included.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t n = (uint32_t{static_cast<uint8_t>(bytes[i])} << 16) |
                       (uint32_t{static_cast<uint8_t>(bytes[i + 1])} << 8) | static_cast<uint8_t>(bytes[i + 2]);
    out += kBase64Alphabet[(n >> 18) & 63];
    out += kBase64Alphabet[(n >> 12) & 63];
    out += kBase64Alphabet[(n >> 6) & 63];
    out += kBase64Alphabet[n & 63];
  }
  // One leftover byte gives two characters and "=="; two leftover bytes give three characters and
  // "=".
  const size_t rest = bytes.size() - i;
  if (rest > 0) {
    uint32_t n = uint32_t{static_cast<uint8_t>(bytes[i])} << 16;
    if (rest == 2) n |= uint32_t{static_cast<uint8_t>(bytes[i + 1])} << 8;
    out += kBase64Alphabet[(n >> 18) & 63];
    out += kBase64Alphabet[(n >> 12) & 63];
    out += rest == 2 ? kBase64Alphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

}  // namespace

// Writes only the four keys, into an object the caller has opened and will close.
void write_answer_envelope(json::Writer& w, std::string_view id, std::string_view object, uint64_t created,
                           std::string_view model) {
  w.field("id", id);
  w.field("object", object);
  w.field("created", created);
  w.field("model", model);
}

void write_usage(json::Writer& w, const Usage& usage) {
  w.begin_object();
  w.field("prompt_tokens", usage.prompt_tokens);
  w.field("completion_tokens", usage.completion_tokens);
  w.field("total_tokens", usage.total_tokens);
  w.end_object();
}

// The `content` array and each entry's `top_logprobs` array are written even when they are empty.
void write_chat_logprobs(json::Writer& w, const ChatLogprobs& logprobs) {
  w.begin_object();
  w.key("content");
  w.begin_array();
  for (const auto& entry : logprobs.content) {
    w.begin_object();
    w.field("token", entry.token);
    w.field("logprob", entry.logprob);
    write_bytes(w, "bytes", entry.bytes);
    w.key("top_logprobs");
    w.begin_array();
    for (const auto& top : entry.top_logprobs) {
      w.begin_object();
      w.field("token", top.token);
      w.field("logprob", top.logprob);
      write_bytes(w, "bytes", top.bytes);
      w.end_object();
    }
    w.end_array();
    w.end_object();
  }
  w.end_array();
  w.end_object();
}

// Each alternative becomes an object key; the `std::map` has already merged identical texts and
// orders the keys by byte.
void write_completion_logprobs(json::Writer& w, const CompletionLogprobs& logprobs) {
  w.begin_object();
  w.field("tokens", logprobs.tokens);
  w.field("token_logprobs", logprobs.token_logprobs);
  w.key("top_logprobs");
  w.begin_array();
  for (const auto& map : logprobs.top_logprobs) {
    w.begin_object();
    for (const auto& [text, logprob] : map) w.field(text, logprob);
    w.end_object();
  }
  w.end_array();
  w.field("text_offset", logprobs.text_offset);
  w.end_object();
}

void write_tool_call_function(json::Writer& w, const ChatMessageToolCallFunction& function) {
  w.begin_object();
  w.field("name", function.name);
  w.field("arguments", function.arguments);
  w.end_object();
}

void write_tool_call(json::Writer& w, const ChatMessageToolCall& call) {
  w.begin_object();
  w.field("id", call.id);
  w.field("type", call.type);
  w.key("function");
  write_tool_call_function(w, call.function);
  w.end_object();
}

// `content` is `null` when absent, a string, or an array of parts; `tool_calls` and `tool_call_id`
// are left out when absent.
void write_chat_message(json::Writer& w, const ChatMessage& message) {
  w.begin_object();
  w.field("role", message.role);
  w.key("content");
  if (!message.content) {
    w.null();
  } else if (const auto* text = std::get_if<std::string>(&message.content->value)) {
    w.string(*text);
  } else {
    w.begin_array();
    for (const auto& part : std::get<std::vector<ChatMessageContentPart>>(message.content->value))
      write_content_part(w, part);
    w.end_array();
  }
  if (message.tool_calls) {
    w.key("tool_calls");
    write_tool_call_list(w, *message.tool_calls);
  }
  if (message.tool_call_id) w.field("tool_call_id", *message.tool_call_id);
  w.end_object();
}

// `description` and `parameters` are omitted when absent rather than written as `null`.
void write_chat_tool(json::Writer& w, const ChatTool& tool) {
  w.begin_object();
  w.field("type", tool.type);
  w.key("function");
  w.begin_object();
  w.field("name", tool.function.name);
  w.optional_field("description", tool.function.description, json::Absent::Omit);
  w.optional_field("parameters", tool.function.parameters, json::Absent::Omit);
  w.end_object();
  w.end_object();
}

// Builds a fresh string holding only the array, for use inside prompt text.
std::string chat_tools_json(std::span<const ChatTool> tools) {
  std::string out;
  json::Writer w(out);
  w.begin_array();
  for (const auto& t : tools) write_chat_tool(w, t);
  w.end_array();
  return out;
}

std::string tool_calls_json(std::span<const ChatMessageToolCall> calls) {
  std::string out;
  json::Writer w(out);
  write_tool_call_list(w, calls);
  return out;
}

// Index 0 keeps the floats as numbers; index 1 holds the Base64 text, which the embedding writer
// emits as a single JSON string.
EmbeddingVector encode_embedding(std::vector<float> embedding, bool base64) {
  if (!base64) return EmbeddingVector(std::in_place_index<0>, std::move(embedding));
  return EmbeddingVector(std::in_place_index<1>, base64_of_floats(embedding));
}

// The `logprobs` key is always written, as `null` when absent, and `usage` always follows the
// choices.
void serialize(const CompletionResponse& r, std::string& out) {
  json::Writer w(out);
  w.begin_object();
  write_answer_envelope(w, r.id, "text_completion", r.created, r.model);
  w.key("choices");
  w.begin_array();
  for (const auto& c : r.choices) {
    w.begin_object();
    w.field("text", c.text);
    w.field("index", c.index);
    w.field("finish_reason", c.finish_reason);
    w.key("logprobs");
    if (c.logprobs) write_completion_logprobs(w, *c.logprobs);
    else w.null();
    w.end_object();
  }
  w.end_array();
  w.key("usage");
  write_usage(w, r.usage);
  w.end_object();
}

// Unlike `logprobs`, which becomes `null`, an absent `usage` and the session fields are left out
// entirely.
void serialize(const ChatCompletionResponse& r, std::string& out) {
  json::Writer w(out);
  w.begin_object();
  write_answer_envelope(w, r.id, "chat.completion", r.created, r.model);
  w.key("choices");
  w.begin_array();
  for (const auto& c : r.choices) {
    w.begin_object();
    w.field("index", c.index);
    w.key("message");
    write_chat_message(w, c.message);
    w.field("finish_reason", c.finish_reason);
    w.key("logprobs");
    if (c.logprobs) write_chat_logprobs(w, *c.logprobs);
    else w.null();
    w.end_object();
  }
  w.end_array();
  if (r.usage) {
    w.key("usage");
    write_usage(w, *r.usage);
  }
  w.optional_field("session_id", r.session_id, json::Absent::Omit);
  w.optional_field("session_token_count", r.session_token_count, json::Absent::Omit);
  w.end_object();
}

// Embedding usage has no `completion_tokens`, so it is written inline instead of through
// `write_usage`.
void serialize(const EmbeddingResponse& r, std::string& out) {
  json::Writer w(out);
  w.begin_object();
  w.field("object", "list");
  w.key("data");
  w.begin_array();
  for (const auto& d : r.data) {
    w.begin_object();
    w.field("object", "embedding");
    w.key("embedding");
    if (const auto* floats = std::get_if<std::vector<float>>(&d.embedding)) w.write(*floats);
    else w.string(std::get<std::string>(d.embedding));
    w.field("index", d.index);
    w.end_object();
  }
  w.end_array();
  w.field("model", r.model);
  w.key("usage");
  w.begin_object();
  w.field("prompt_tokens", r.usage.prompt_tokens);
  w.field("total_tokens", r.usage.total_tokens);
  w.end_object();
  w.end_object();
}

void serialize(const TranscriptionResponse& r, std::string& out) {
  json::Writer w(out);
  w.begin_object();
  w.field("text", r.text);
  w.end_object();
}

// Called on an rvalue record, which the caller drops after the body is built.
RecordResponse CompletionResponse::into_response() && { return record_response(*this); }
RecordResponse ChatCompletionResponse::into_response() && { return record_response(*this); }
RecordResponse EmbeddingResponse::into_response() && { return record_response(*this); }
RecordResponse TranscriptionResponse::into_response() && { return record_response(*this); }

}  // namespace sabrel::server
