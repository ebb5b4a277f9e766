/*
 * Turns streamed answer chunks into compact JSON text appended to a caller's buffer. Each
 * `serialize` opens one object, writes the shared envelope, then one object per choice. A chat
 * choice's delta goes through `write_delta`, which omits absent keys, while finish reasons and
 * logprobs appear as `null` when absent.
 */
#include "sabrel-server/api/chunks.h"

#include <utility>

#include "lib/json/writer.h"

namespace sabrel::server {

namespace {

// An absent role or content leaves no key, so an empty delta is written as {}. A present but empty
// tool-call list still writes "tool_calls":[].
void write_delta(json::Writer& w, const ChatChunkDelta& d) {
  w.begin_object();
  w.optional_field("role", d.role, json::Absent::Omit);
  w.optional_field("content", d.content, json::Absent::Omit);
  if (d.tool_calls) {
    w.key("tool_calls");
    w.begin_array();
    for (const auto& c : *d.tool_calls) {
      w.begin_object();
      w.field("index", c.index);
      w.field("id", c.id);
      w.field("type", c.type);
      w.key("function");
      write_tool_call_function(w, c.function);
      w.end_object();
    }
    w.end_array();
  }
  w.end_object();
}

}  // namespace

// Takes the calls by value so their strings can be moved out; three calls get indexes 0, 1 and 2.
std::vector<ChatChunkToolCall> number_tool_calls(std::vector<ChatMessageToolCall> calls) {
  std::vector<ChatChunkToolCall> out;
  out.reserve(calls.size());
  for (size_t i = 0; i < calls.size(); ++i) {
    out.push_back(ChatChunkToolCall{i, std::move(calls[i].id), std::move(calls[i].type), std::move(calls[i].function)});
  }
  return out;
}

void CompletionChunk::serialize(std::string& out) const {
  json::Writer w(out);
  w.begin_object();
  write_answer_envelope(w, id, "text_completion", created, model);
  w.key("choices");
  w.begin_array();
  for (const auto& c : choices) {
    w.begin_object();
    w.field("text", c.text);
    w.field("index", c.index);
    w.optional_field("finish_reason", c.finish_reason, json::Absent::Null);
    w.key("logprobs");
    if (c.logprobs) write_completion_logprobs(w, *c.logprobs);
    else w.null();
    w.end_object();
  }
  w.end_array();
  w.end_object();
}

// Unlike the completion chunk, logprobs is written before finish_reason here.
void ChatCompletionChunk::serialize(std::string& out) const {
  json::Writer w(out);
  w.begin_object();
  write_answer_envelope(w, id, "chat.completion.chunk", created, model);
  w.key("choices");
  w.begin_array();
  for (const auto& c : choices) {
    w.begin_object();
    w.field("index", c.index);
    w.key("delta");
    write_delta(w, c.delta);
    w.key("logprobs");
    if (c.logprobs) write_chat_logprobs(w, *c.logprobs);
    else w.null();
    w.optional_field("finish_reason", c.finish_reason, json::Absent::Null);
    w.end_object();
  }
  w.end_array();
  w.end_object();
}

}  // namespace sabrel::server
