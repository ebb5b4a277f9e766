/*
 * Streams completion and chat generations as server-sent events in OpenAI chunk form. Each task
 * pulls generation events through next_event, passes token text through a StopSequenceBuffer and
 * sends each released piece as a JSON chunk. It ends with a finish chunk and a [DONE] data line. A
 * generation error, or a stream that ends without a result, becomes an error event followed by
 * [DONE]. When logprobs are requested, token events are ignored and all text is sent from the
 * final output, one chunk per token piece. Any failed send ends the task with that error.
 */
#include "sabrel-server/http/sse_stream.h"

#include <chrono>
#include <variant>

#include "sabrel-server/api/info_responses.h"
#include "sabrel-server/api/logprobs.h"
#include "sabrel-server/chat/result.h"
#include "sabrel-server/chat/tools.h"
#include "sabrel-server/http/sse_stop_buffer.h"

namespace sabrel::server {

namespace {

constexpr size_t kChunkBufferStart = 128;

// Works for any chunk type with serialize(std::string&); the reserve only saves early
// reallocations.
template <class Chunk>
base::Result<void> send_chunk(http::SseSender& sse, const Chunk& chunk) {
  std::string json;
  json.reserve(kChunkBufferStart);
  chunk.serialize(json);
  return sse.send_data(json);
}

// The error event and "[DONE]".
base::Result<void> send_failure(http::SseSender& sse, std::string_view message) {
  std::string m = "generation failed: ";
  m += message;
  // If the error event cannot be sent, [DONE] is not attempted and the send error is returned.
  if (auto sent = sse.send_event("error", error_response_json(m)); !sent) return sent;
  return sse.send_data("[DONE]");
}

bool stopped_on_condition(const engine::FinishReason& r) { return r.kind == engine::FinishReason::Kind::StopCondition; }
// An absent finish reason counts as not stopped.
bool stopped_on_condition(const std::optional<engine::FinishReason>& r) { return r && stopped_on_condition(*r); }

// How often a stream whose generation sends nothing looks at its client.
constexpr std::chrono::milliseconds kClientCheckInterval{100};

// The generation's next event, or none at its end. While it sends nothing
// (a nested synthesis streams no tokens) the client is looked at now and
// then: once it is gone, the wait fails with "stream receiver closed" and
// the task returns, dropping the events, which stops the generation.
base::Result<std::optional<GenerationEvent>> next_event(EventReceiver& events, const http::SseSender& sse) {
  for (;;) {
    // recv_for waits at most 100 ms. An empty result means either a timeout or the end of the
    // events, and is_finished tells them apart. Finishing is checked before the client, so a
    // finished generation ends normally even if the client is gone.
    if (std::optional<GenerationEvent> ev = events.recv_for(kClientCheckInterval)) return ev;
    if (events.is_finished()) return std::optional<GenerationEvent>();
    if (sse.is_closed()) return base::fail("stream receiver closed");
  }
}

// Returns the failed send result from the enclosing task; the do-while(false) makes it a single
// statement, so it works after an unbraced if.
#define SEND_OR_RETURN(expr)                  \
  do {                                        \
    if (auto sent_ = (expr); !sent_) return sent_; \
  } while (false)

}  // namespace

// The first chunk of a chat stream carries only the assistant role, since no content is known yet.
ChatCompletionChunk chat_role_chunk(const StreamIdentity& s) {
  ChatCompletionChunk c{s.id, s.created, s.model, {}};
  ChatChunkChoice choice;
  choice.delta.role = kAssistantRole;
  c.choices.push_back(std::move(choice));
  return c;
}

ChatCompletionChunk chat_content_chunk(const StreamIdentity& s, std::string content,
                                       std::optional<ChatLogprobs> logprobs) {
  ChatCompletionChunk c{s.id, s.created, s.model, {}};
  ChatChunkChoice choice;
  choice.delta.content = std::move(content);
  choice.logprobs = std::move(logprobs);
  c.choices.push_back(std::move(choice));
  return c;
}

ChatCompletionChunk chat_tool_calls_chunk(const StreamIdentity& s, std::vector<ChatMessageToolCall> calls) {
  ChatCompletionChunk c{s.id, s.created, s.model, {}};
  ChatChunkChoice choice;
  choice.delta.tool_calls = number_tool_calls(std::move(calls));
  c.choices.push_back(std::move(choice));
  return c;
}

ChatCompletionChunk chat_finish_chunk(const StreamIdentity& s, std::string_view finish_reason) {
  ChatCompletionChunk c{s.id, s.created, s.model, {}};
  ChatChunkChoice choice;
  choice.finish_reason = finish_reason;
  c.choices.push_back(std::move(choice));
  return c;
}

CompletionChunk completion_text_chunk(const StreamIdentity& s, std::string text,
                                      std::optional<CompletionLogprobs> logprobs) {
  CompletionChunk c{s.id, s.created, s.model, {}};
  CompletionChunkChoice choice;
  choice.text = std::move(text);
  choice.logprobs = std::move(logprobs);
  c.choices.push_back(std::move(choice));
  return c;
}

CompletionChunk completion_finish_chunk(const StreamIdentity& s, std::string_view finish_reason) {
  CompletionChunk c{s.id, s.created, s.model, {}};
  CompletionChunkChoice choice;
  choice.finish_reason = finish_reason;
  c.choices.push_back(std::move(choice));
  return c;
}

base::Result<void> send_chat_chunk(http::SseSender& sse, const ChatCompletionChunk& chunk) {
  return send_chunk(sse, chunk);
}

base::Result<void> send_completion_chunk(http::SseSender& sse, const CompletionChunk& chunk) {
  return send_chunk(sse, chunk);
}

base::Result<void> completion_stream_task(CompletionStream st) {
  StopSequenceBuffer buffer(st.stops);
  bool saw_token = false;
  for (;;) {
    auto next = next_event(st.events, st.sse);
    if (!next) return std::unexpected(std::move(next.error()));
    std::optional<GenerationEvent> ev = std::move(*next);
    // The events ended with neither Done nor Error.
    if (!ev) return send_failure(st.sse, "generation stream ended before result");
    if (auto* token = std::get_if<event::Token>(&*ev)) {
      saw_token = true;
      // In logprobs mode token text is not streamed; the Done branch sends all of it along with
      // per-token logprobs.
      if (st.logprobs) continue;
      std::string out = buffer.push(token->chunk.text);
      if (!out.empty()) SEND_OR_RETURN(send_completion_chunk(st.sse, completion_text_chunk(st.identity, std::move(out))));
      // A stop condition ends the text, so anything held back is dropped rather than flushed
      // later.
      if (stopped_on_condition(token->chunk.finish)) buffer.discard();
      continue;
    }
    if (auto* error = std::get_if<event::Error>(&*ev)) return send_failure(st.sse, error->message);
    const engine::GenerationOutput& output = std::get<event::Done>(*ev).output;
    if (st.logprobs) {
      auto built = completion_logprobs(output, *st.tokenizer, true, *st.logprobs);
      if (!built) return std::unexpected(std::move(built).error());
      if (!*built) return base::fail("requested completion logprobs were not built");
      const CompletionLogprobs& lp = **built;
      auto pieces = token_pieces(output.tokens, *st.tokenizer);
      if (!pieces) return std::unexpected(std::move(pieces).error());
      // Pieces are cut at the first stop string. Entry i of each logprobs array belongs to piece
      // i, so each nonempty piece goes out as its own chunk with one-element arrays.
      std::vector<std::string> kept = truncate_pieces_at_stop(std::move(*pieces), st.stops);
      for (size_t i = 0; i < kept.size(); ++i) {
        if (kept[i].empty()) continue;
        CompletionLogprobs one;
        one.tokens = {lp.tokens[i]};
        one.token_logprobs = {lp.token_logprobs[i]};
        one.top_logprobs = {lp.top_logprobs[i]};
        one.text_offset = {lp.text_offset[i]};
        SEND_OR_RETURN(send_completion_chunk(st.sse, completion_text_chunk(st.identity, std::move(kept[i]), std::move(one))));
      }
    } else if (!saw_token && !output.text.empty()) {
      // A generation that reports no tokens (fill-in-the-middle) sends its text whole.
      SEND_OR_RETURN(send_completion_chunk(st.sse, completion_text_chunk(st.identity, output.text)));
    } else if (stopped_on_condition(output.finish_reason)) {
      // On a stop condition the held tail is dropped; on any other end it is flushed as a last
      // chunk.
      buffer.discard();
    } else if (std::string rest = buffer.flush(); !rest.empty()) {
      SEND_OR_RETURN(send_completion_chunk(st.sse, completion_text_chunk(st.identity, std::move(rest))));
    }
    SEND_OR_RETURN(send_completion_chunk(st.sse, completion_finish_chunk(st.identity, finish_reason_text(output.finish_reason))));
    return st.sse.send_data("[DONE]");
  }
}

base::Result<void> chat_stream_task(ChatStream st) {
  // The role chunk goes out before any event is read; if it cannot be sent, the task returns
  // without reading the generation.
  SEND_OR_RETURN(send_chat_chunk(st.sse, chat_role_chunk(st.identity)));
  StopSequenceBuffer buffer(st.stops);
  // Tools are in play unless tool_choice is set to none. In tool mode, released text is collected
  // rather than streamed, so the client gets either tool calls or content, and only at the end.
  const bool tool_mode =
      st.request.uses_tools() && !(st.request.tool_choice && st.request.tool_choice->is_mode(ToolChoiceMode::None));
  std::string accumulated;
  auto finish = [&](std::string_view reason) -> base::Result<void> {
    SEND_OR_RETURN(send_chat_chunk(st.sse, chat_finish_chunk(st.identity, reason)));
    return st.sse.send_data("[DONE]");
  };
  auto fail = [&](std::string_view message) -> base::Result<void> { return send_failure(st.sse, message); };
  for (;;) {
    auto next = next_event(st.events, st.sse);
    if (!next) return std::unexpected(std::move(next.error()));
    std::optional<GenerationEvent> ev = std::move(*next);
    if (!ev) return fail("generation stream ended before result");
    if (auto* token = std::get_if<event::Token>(&*ev)) {
      if (st.logprobs) continue;
      std::string out = buffer.push(token->chunk.text);
      if (tool_mode) {
        accumulated += out;
      } else if (!st.json_mode && !out.empty()) {
        SEND_OR_RETURN(send_chat_chunk(st.sse, chat_content_chunk(st.identity, std::move(out))));
      }
      if (stopped_on_condition(token->chunk.finish)) buffer.discard();
      continue;
    }
    if (auto* error = std::get_if<event::Error>(&*ev)) return fail(error->message);
    const engine::GenerationOutput& output = std::get<event::Done>(*ev).output;
    std::string_view reason = finish_reason_text(output.finish_reason);
    if (st.logprobs) {
      // Tool calls found in the full output take precedence over logprobs. If there are none, the
      // content is sent with logprobs as in the plain case.
      if (tool_mode) {
        std::vector<ChatMessageToolCall> calls = parse_tool_calls(output.text);
        if (!calls.empty()) {
          SEND_OR_RETURN(send_chat_chunk(st.sse, chat_tool_calls_chunk(st.identity, std::move(calls))));
          return finish("tool_calls");
        }
      }
      auto built = chat_logprobs(output, *st.tokenizer, true, *st.logprobs);
      if (!built) return std::unexpected(std::move(built).error());
      if (!*built) return base::fail("requested chat logprobs were not built");
      auto pieces = token_pieces(output.tokens, *st.tokenizer);
      if (!pieces) return std::unexpected(std::move(pieces).error());
      std::vector<std::string> kept = truncate_pieces_at_stop(std::move(*pieces), st.stops);
      for (size_t i = 0; i < kept.size(); ++i) {
        if (kept[i].empty()) continue;
        // A single logprobs entry, the i-th token's, goes with each content chunk.
        ChatLogprobs one{{(**built)[i]}};
        SEND_OR_RETURN(send_chat_chunk(st.sse, chat_content_chunk(st.identity, std::move(kept[i]), std::move(one))));
      }
      return finish(reason);
    }
    if (tool_mode) {
      // The held tail is added only when the generation did not stop on a condition, following the
      // same discard-or-flush rule as the plain path.
      if (!stopped_on_condition(output.finish_reason)) accumulated += buffer.flush();
      std::vector<ChatMessageToolCall> calls = parse_tool_calls(accumulated);
      // Tool calls replace the engine's finish reason with tool_calls.
      if (!calls.empty()) {
        SEND_OR_RETURN(send_chat_chunk(st.sse, chat_tool_calls_chunk(st.identity, std::move(calls))));
        return finish("tool_calls");
      }
      // No tool calls were parsed, so the collected text goes out as one content chunk.
      if (!accumulated.empty())
        SEND_OR_RETURN(send_chat_chunk(st.sse, chat_content_chunk(st.identity, std::move(accumulated))));
      return finish(reason);
    }
    if (st.json_mode) {
      // JSON mode sends the engine's full output text in one chunk.
      if (!output.text.empty()) SEND_OR_RETURN(send_chat_chunk(st.sse, chat_content_chunk(st.identity, output.text)));
      return finish(reason);
    }
    if (stopped_on_condition(output.finish_reason)) {
      buffer.discard();
    } else if (std::string rest = buffer.flush(); !rest.empty()) {
      SEND_OR_RETURN(send_chat_chunk(st.sse, chat_content_chunk(st.identity, std::move(rest))));
    }
    return finish(reason);
  }
}

}  // namespace sabrel::server
