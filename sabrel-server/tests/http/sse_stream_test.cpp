/*
 * Tests the chat and completion SSE stream tasks end to end. The helpers prefill a
 * generation-event channel, close its sender, hand the receiver and an SSE sender to the task on a
 * second thread, and read the response stream until it ends. Expected wire text is assembled from
 * JSON chunk helpers, so each test pins exact bytes: an optional role chunk, content or text
 * deltas, a finish chunk or error event, then the [DONE] line. The last two tests show that a
 * client that leaves ends the task with "stream receiver closed" and drops its event receiver.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "sabrel-server/http/sse_stream.h"

namespace sabrel::server {
namespace {

using engine::FinishReason;
// kStop carries stop condition 0. As the tests show, both kEos and kStop are reported on the wire
// as "stop".
const FinishReason kEos = FinishReason::eos_token(), kStop = FinishReason::stop_condition(0),
                   kLength = FinishReason::max_new_tokens(), kContext = FinishReason::context_limit();

GenerationEvent token(std::string text, std::optional<FinishReason> finish = std::nullopt, engine::TokenId id = 0) {
  return event::Token{engine::TokenChunk{finish, std::move(text), id}};
}
// Tokens default to empty, which is the case the completion test uses for a generation that
// reports no tokens.
GenerationEvent done(std::string text, FinishReason reason, std::vector<engine::TokenId> tokens = {}) {
  engine::GenerationOutput out;
  out.finish_reason = reason;
  out.text = std::move(text);
  out.tokens = std::move(tokens);
  return event::Done{std::move(out)};
}
GenerationEvent failure(std::string message) { return event::Error{std::move(message)}; }

const StreamIdentity kId{"chatcmpl-7", 7, "m"};

// Runs a task over the given events (the channel then closes) and returns the wire text.
template <class Stream, class Task>
std::string run(Stream stream, std::vector<GenerationEvent> events, Task task) {
  // Capacity 64 lets every event be queued before anything reads. Moving tx into a scoped local
  // then drops the sender, so the task sees the channel close after the last event.
  auto [tx, rx] = http::make_channel<GenerationEvent>(64);
  for (auto& e : events) EXPECT_TRUE(tx.send(std::move(e)));
  { auto gone = std::move(tx); }
  // The task runs on its own thread because this thread must keep draining the response stream, or
  // the SSE channel would fill and block the task.
  auto [response, sse] = http::sse_response(kStreamChannelCapacity);
  stream.events = std::move(rx);
  stream.sse = std::move(sse);
  std::thread t([&stream, &task] { (void)task(std::move(stream)); });
  std::string wire;
  while (auto piece = response.stream->recv()) wire += *piece;
  t.join();
  return wire;
}

std::string chat(std::vector<GenerationEvent> events, std::vector<std::string> stops = {},
                 std::function<void(ChatStream&)> adjust = nullptr) {
  // This channel and SSE pair exist only to fill the stream's fields. run replaces both before
  // starting the task.
  auto [tx, rx] = http::make_channel<GenerationEvent>(1);
  auto [response, sse] = http::sse_response(1);
  // The false field is json_mode, which the JSON-mode test later sets to true through adjust.
  ChatStream s{{}, kId, std::move(stops), std::nullopt, false, nullptr, std::move(rx), std::move(sse)};
  if (adjust) adjust(s);
  return run(std::move(s), std::move(events), chat_stream_task);
}

std::string completion(std::vector<GenerationEvent> events, std::vector<std::string> stops = {}) {
  auto [tx, rx] = http::make_channel<GenerationEvent>(1);
  auto [response, sse] = http::sse_response(1);
  CompletionStream s{{"cmpl-7", 7, "m"}, std::move(stops), std::nullopt, nullptr, std::move(rx), std::move(sse)};
  return run(std::move(s), std::move(events), completion_stream_task);
}

const std::string kRole =
    "data: {\"id\":\"chatcmpl-7\",\"object\":\"chat.completion.chunk\",\"created\":7,\"model\":\"m\",\"choices\":"
    "[{\"index\":0,\"delta\":{\"role\":\"assistant\"},\"logprobs\":null,\"finish_reason\":null}]}\n\n";
std::string content(const std::string& text) {
  return "data: {\"id\":\"chatcmpl-7\",\"object\":\"chat.completion.chunk\",\"created\":7,\"model\":\"m\",\"choices\":"
         "[{\"index\":0,\"delta\":{\"content\":\"" + text + "\"},\"logprobs\":null,\"finish_reason\":null}]}\n\n";
}
std::string chat_finish(const std::string& reason) {
  return "data: {\"id\":\"chatcmpl-7\",\"object\":\"chat.completion.chunk\",\"created\":7,\"model\":\"m\",\"choices\":"
         "[{\"index\":0,\"delta\":{},\"logprobs\":null,\"finish_reason\":\"" + reason + "\"}]}\n\n";
}
std::string text_chunk(const std::string& text) {
  return "data: {\"id\":\"cmpl-7\",\"object\":\"text_completion\",\"created\":7,\"model\":\"m\",\"choices\":"
         "[{\"text\":\"" + text + "\",\"index\":0,\"finish_reason\":null,\"logprobs\":null}]}\n\n";
}
std::string text_finish(const std::string& reason) {
  return "data: {\"id\":\"cmpl-7\",\"object\":\"text_completion\",\"created\":7,\"model\":\"m\",\"choices\":"
         "[{\"text\":\"\",\"index\":0,\"finish_reason\":\"" + reason + "\",\"logprobs\":null}]}\n\n";
}
const std::string kDone = "data: [DONE]\n\n";
std::string error_event(const std::string& message) {
  return "event: error\ndata: {\"error\":{\"message\":\"generation failed: " + message +
         "\",\"type\":\"server_error\"}}\n\n";
}

TEST(ChatStream, PlainTextHidesStopStringsAndEndsWithFinishAndDone) {
  // The stop buffer releases "Hi" and holds the "\n" that might start "\n\n". The next token
  // completes the stop, so nothing after it is shown.
  EXPECT_EQ(chat({token("Hel"), token("lo"), done("Hello", kLength)}),
            kRole + content("Hel") + content("lo") + chat_finish("length") + kDone);
  // The stop string "\n\n" arrives over two tokens and is never shown.
  EXPECT_EQ(chat({token("Hi\n"), token("\nthere", kStop), done("Hi\n\nthere", kStop)},
                 {"\n\n"}),
            kRole + content("Hi") + chat_finish("stop") + kDone);
  // Held text is flushed when the generation ends another way.
  EXPECT_EQ(chat({token("a\n"), done("a\n", kEos)}, {"\n\n"}),
            kRole + content("a") + content("\\n") + chat_finish("stop") + kDone);
}

TEST(ChatStream, FailuresBecomeAnErrorEventAfterTheRoleChunk) {
  // The role chunk is sent before any event is read, so even a failure comes after it.
  EXPECT_EQ(chat({failure("decoder exploded")}), kRole + error_event("decoder exploded") + kDone);
  // A channel that closes without a Done event is reported as an error.
  EXPECT_EQ(chat({token("x")}), kRole + content("x") + error_event("generation stream ended before result") + kDone);
  // A JSON-mode answer cut short by the budget keeps its partial text and
  // says so; no object is made up for it.
  auto json = [](ChatStream& s) { s.json_mode = true; };
  // The length finish reason is kept and the partial JSON is passed through unchanged.
  EXPECT_EQ(chat({token("{\"a\""), done("{\"a\"", kLength)}, {}, json),
            kRole + content("{\\\"a\\\"") + chat_finish("length") + kDone);
  EXPECT_EQ(chat({token("{\"a\":1}"), done("{\"a\":1}", kEos)}, {}, json),
            kRole + content("{\\\"a\\\":1}") + chat_finish("stop") + kDone);
}

TEST(ChatStream, ToolModeSendsParsedCallsOrTheAccumulatedText) {
  auto tools = [](ChatStream& s) {
    s.request.tools = std::vector<ChatTool>{ChatTool{"function", ChatToolFunction{"f", std::nullopt, std::nullopt}}};
  };
  std::string two = "<tool_call>{\"name\":\"f\",\"arguments\":{\"x\":1}}</tool_call>"
                    "<tool_call>{\"name\":\"g\"}</tool_call>";
  // With tools set, the text is held back until Done and parsed. The two calls get ids call_0 and
  // call_1, their arguments are sent as a JSON string, and a call without arguments gets "{}".
  std::string wire = chat({token(two), done(two, kEos)}, {}, tools);
  EXPECT_EQ(wire, kRole +
                      "data: {\"id\":\"chatcmpl-7\",\"object\":\"chat.completion.chunk\",\"created\":7,\"model\":\"m\","
                      "\"choices\":[{\"index\":0,\"delta\":{\"tool_calls\":[{\"index\":0,\"id\":\"call_0\",\"type\":"
                      "\"function\",\"function\":{\"name\":\"f\",\"arguments\":\"{\\\"x\\\":1}\"}},{\"index\":1,\"id\":"
                      "\"call_1\",\"type\":\"function\",\"function\":{\"name\":\"g\",\"arguments\":\"{}\"}}]},"
                      "\"logprobs\":null,\"finish_reason\":null}]}\n\n" +
                      chat_finish("tool_calls") + kDone);
  // When the text holds no tool call, the accumulated text goes out as a single content chunk.
  EXPECT_EQ(chat({token("just "), token("text"), done("just text", kEos)}, {}, tools),
            kRole + content("just text") + chat_finish("stop") + kDone);
  auto none = [&](ChatStream& s) {
    tools(s);
    s.request.tool_choice = ToolChoice{ToolChoiceMode::None};
  };
  // With tool_choice None the stream behaves like plain text, sending one chunk per token.
  EXPECT_EQ(chat({token("a"), token("b"), done("ab", kEos)}, {}, none),
            kRole + content("a") + content("b") + chat_finish("stop") + kDone);
}

TEST(CompletionStream, TextChunksHeldTextAndWholeTextWithoutTokens) {
  // "ab" cannot begin the stop "cd", so it is released at once. The "c" that could begin it is
  // held and then flushed at Done.
  EXPECT_EQ(completion({token("ab"), token("c"), done("abc", kLength)}, {"cd"}),
            text_chunk("ab") + text_chunk("c") + text_finish("length") + kDone);
  // A fill-in-the-middle generation reports no tokens: its text comes whole.
  EXPECT_EQ(completion({done("middle", kEos)}), text_chunk("middle") + text_finish("stop") + kDone);
  // Everything held back and then stopped: the stop string never appears.
  EXPECT_EQ(completion({token("<"), token("/s>", kStop), done("</s>", kStop)},
                       {"</s>"}),
            text_finish("stop") + kDone);
  EXPECT_EQ(completion({failure("boom")}), error_event("boom") + kDone);
}

TEST(Streams, AClientThatGoesAwayEndsTheTaskWithReceiverClosed) {
  auto [tx, rx] = http::make_channel<GenerationEvent>(4);
  auto [response, sse] = http::sse_response(1);
  ChatStream s{{}, kId, {}, std::nullopt, false, nullptr, std::move(rx), std::move(sse)};
  // Dropping the response stream closes the SSE receiver, so the task's first send, the role
  // chunk, fails.
  response.stream.reset();  // the client is gone before anything is sent
  auto result = chat_stream_task(std::move(s));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().to_string(), "stream receiver closed");
  // A failed send proves the task dropped its event receiver before returning.
  EXPECT_FALSE(tx.send(token("late"))) << "the task dropped its event receiver";
}

TEST(Streams, AClientThatGoesAwayWhileNothingIsGeneratedEndsTheTask) {
  // A generation that streams nothing (a nested synthesis) learns that its
  // client left only when the task drops its event receiver.
  auto [tx, rx] = http::make_channel<GenerationEvent>(4);
  auto [response, sse] = http::sse_response(4);
  ChatStream s{{}, kId, {}, std::nullopt, false, nullptr, std::move(rx), std::move(sse)};
  // The task runs asynchronously because nothing is ever sent on tx, so only the client leaving or
  // the sender closing can end it.
  auto task = std::async(std::launch::async, [&s] { return chat_stream_task(std::move(s)); });
  ASSERT_TRUE(response.stream->recv());  // the role chunk
  response.stream.reset();               // then the client goes
  EXPECT_EQ(task.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_TRUE(tx.is_closed()) << "the task dropped its event receiver";
  { auto gone = std::move(tx); }  // ends a task that still waits
  auto result = task.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().to_string(), "stream receiver closed");
}

}  // namespace
}  // namespace sabrel::server
