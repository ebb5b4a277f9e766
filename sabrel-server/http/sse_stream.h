// Streamed answers: the tasks that turn a request's generation events into
// server-sent events, the chunk builders and the send functions.
//
// A streamed request is answered at once with an event-stream response; its
// task then reads the driver's `GenerationEvent`s and sends text chunks as
// the model generates (holding back anything that could still become a stop
// string), one final chunk with the finish reason, and "[DONE]". A failed
// generation (or a driver that gave up before the result) becomes one event
// named "error" with the body {"error":{"message":"generation failed: ...",
// "type":"server_error"}}, then "[DONE]"; the status stays 200. When the
// client goes away the next send fails with "stream receiver closed" and the
// task ends; dropping its event receiver tells the driver to stop delivering.
// While the generation sends nothing, the task notices a departed client
// within a tenth of a second and ends the same way.
// Failing to build requested logprobs or to decode a token ends the task
// silently (no error event, no "[DONE]").
//
// A task blocks while the client is slow (the event channel is bounded), so
// it runs on the blocking pool, never on the event loop. It owns all its
// state; only the tokenizer is shared, read-only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"
#include "lib/http/sse.h"
#include "sabrel-engine/generation/output.h"
#include "sabrel-ort/text/tokenizer.h"
#include "sabrel-server/api/chat_request.h"
#include "sabrel-server/api/chunks.h"
#include "sabrel-server/drivers/driver.h"

namespace sabrel::server {

// Events a stream may hold unsent.
inline constexpr size_t kStreamChannelCapacity = 16;

// Every chunk of one stream carries the same id, creation time and model.
struct StreamIdentity {
  std::string id;
  uint64_t created = 0;
  std::string model;
};

ChatCompletionChunk chat_role_chunk(const StreamIdentity& s);
ChatCompletionChunk chat_content_chunk(const StreamIdentity& s, std::string content,
                                       std::optional<ChatLogprobs> logprobs = std::nullopt);
ChatCompletionChunk chat_tool_calls_chunk(const StreamIdentity& s, std::vector<ChatMessageToolCall> calls);
ChatCompletionChunk chat_finish_chunk(const StreamIdentity& s, std::string_view finish_reason);
CompletionChunk completion_text_chunk(const StreamIdentity& s, std::string text,
                                      std::optional<CompletionLogprobs> logprobs = std::nullopt);
CompletionChunk completion_finish_chunk(const StreamIdentity& s, std::string_view finish_reason);

// Serialize, frame as a data event and send, waiting for a free place;
// "stream receiver closed" once the client is gone.
base::Result<void> send_chat_chunk(http::SseSender& sse, const ChatCompletionChunk& chunk);
base::Result<void> send_completion_chunk(http::SseSender& sse, const CompletionChunk& chunk);

struct CompletionStream {
  StreamIdentity identity;
  std::vector<std::string> stops;
  // The requested top count; none when logprobs were not asked for.
  std::optional<uint64_t> logprobs;
  std::shared_ptr<const ort::ModelTokenizer> tokenizer;
  EventReceiver events;
  http::SseSender sse;
};

struct ChatStream {
  ChatCompletionRequest request;
  StreamIdentity identity;
  std::vector<std::string> stops;
  // The top count (0 without `top_logprobs`) when `logprobs` is true.
  std::optional<uint64_t> logprobs;
  bool json_mode = false;
  std::shared_ptr<const ort::ModelTokenizer> tokenizer;
  EventReceiver events;
  http::SseSender sse;
};

// Run to the end of the stream; the result only says why a task stopped early.
base::Result<void> completion_stream_task(CompletionStream stream);
base::Result<void> chat_stream_task(ChatStream stream);

}  // namespace sabrel::server
