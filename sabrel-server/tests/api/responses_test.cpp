/*
 * Tests how response bodies are written as JSON: chat and completion responses, chat messages,
 * tool lists, logprobs, embeddings in float and Base64 form, transcriptions, and streaming chunks.
 * The checks cover key order, escaping, and which values become null or are left out.
 */
#include "sabrel-server/api/responses.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "lib/json/reader.h"
#include "sabrel-server/api/chunks.h"
#include "sabrel-server/api/info_responses.h"

namespace sabrel::server {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

ChatMessage assistant_text(std::string text) {
  ChatMessage m;
  m.role = "assistant";
  m.content = ChatMessageContent{std::move(text)};
  return m;
}

ChatMessageToolCall call(std::string id, std::string name, std::string args) {
  return ChatMessageToolCall{std::move(id), "function", {std::move(name), std::move(args)}};
}

TEST(ChatCompletionResponseWrite, OptionalKeysAfterChoices) {
  ChatCompletionResponse r;
  r.id = "chatcmpl-7";
  r.created = 8;
  r.model = "m";
  r.choices.push_back({0, assistant_text("hi\tü"), kFinishStop, std::nullopt});
  r.usage = Usage{3, 2, 5};
  // Written from a copy, so r can be changed and written again below.
  auto plain = ChatCompletionResponse(r).into_response();
  EXPECT_EQ(plain.status, 200);
  EXPECT_EQ(plain.content_type, "application/json");
  // The tab is escaped as \t while ü is written as raw UTF-8, and usage follows choices.
  EXPECT_EQ(plain.body,
            "{\"id\":\"chatcmpl-7\",\"object\":\"chat.completion\",\"created\":8,\"model\":\"m\",\"choices\":[{\"index\":0,"
            "\"message\":{\"role\":\"assistant\",\"content\":\"hi\\tü\"},\"finish_reason\":\"stop\",\"logprobs\":null}],"
            "\"usage\":{\"prompt_tokens\":3,\"completion_tokens\":2,\"total_tokens\":5}}");

  // Session fields, when set, are written after choices, and a usage that has been reset is left
  // out entirely.
  r.session_id = "s";
  r.session_token_count = 12;
  r.usage.reset();
  EXPECT_EQ(std::move(r).into_response().body,
            "{\"id\":\"chatcmpl-7\",\"object\":\"chat.completion\",\"created\":8,\"model\":\"m\",\"choices\":[{\"index\":0,"
            "\"message\":{\"role\":\"assistant\",\"content\":\"hi\\tü\"},\"finish_reason\":\"stop\",\"logprobs\":null}],"
            "\"session_id\":\"s\",\"session_token_count\":12}");
}

TEST(ChatMessageWrite, ContentFormsAndToolCalls) {
  auto text = [](const ChatMessage& m) {
    std::string out;
    json::Writer w(out);
    write_chat_message(w, m);
    return out;
  };
  ChatMessage calls;
  calls.role = "assistant";
  calls.tool_calls = std::vector<ChatMessageToolCall>{call("call_0", "f", R"({"a": 1})")};
  // A message with tool calls but no content writes content as null rather than leaving it out.
  EXPECT_EQ(text(calls),
            R"({"role":"assistant","content":null,"tool_calls":[{"id":"call_0","type":"function","function":{"name":"f","arguments":"{\"a\": 1}"}}]})");

  ChatMessage parts;
  parts.role = "user";
  parts.content = ChatMessageContent{std::vector<ChatMessageContentPart>{
      TextPart{"t"}, ImageUrlPart{{"u"}}, InputAudioPart{{"d", "wav"}}}};
  parts.tool_call_id = "c";
  // Each part is written with its type key first, and tool_call_id comes after content.
  EXPECT_EQ(text(parts),
            R"({"role":"user","content":[{"type":"text","text":"t"},{"type":"image_url","image_url":{"url":"u"}},)"
            R"({"type":"input_audio","input_audio":{"data":"d","format":"wav"}}],"tool_call_id":"c"})");
}

TEST(ChatToolsJson, OmitsAbsentFunctionKeysAndKeepsParameterOrder) {
  auto parameters = json::parse(R"({"type":"object","properties":{"z":{},"a":{}}})");
  ASSERT_TRUE(parameters);
  std::vector<ChatTool> tools(2);
  tools[0].type = "function";
  tools[0].function.name = "f";
  tools[1].type = "other";
  tools[1].function = ChatToolFunction{"g", "desc", *parameters};
  // An absent description or parameters is left out of each function, and parameters keep their
  // parsed key order, with z before a.
  EXPECT_EQ(chat_tools_json(tools),
            R"([{"type":"function","function":{"name":"f"}},)"
            R"({"type":"other","function":{"name":"g","description":"desc","parameters":{"type":"object","properties":{"z":{},"a":{}}}}}])");
  // An empty call list is written as [].
  EXPECT_EQ(tool_calls_json(std::vector<ChatMessageToolCall>{}), "[]");
}

TEST(CompletionResponseWrite, LogprobsShapes) {
  CompletionLogprobs lp;
  lp.tokens = {"ü", "ber"};
  lp.token_logprobs = {-0.5f, kNaN};
  lp.top_logprobs.push_back({});
  lp.top_logprobs.back().insert_or_assign("b", -0.1f);
  lp.top_logprobs.back().insert_or_assign("a", -2.0f);
  lp.top_logprobs.back().insert_or_assign("\xc3\xa9", -3.0f);
  lp.top_logprobs.push_back({});
  lp.text_offset = {0, 2};
  CompletionResponse r{"cmpl-1", 1, "m", {}, {1, 2, 3}};
  r.choices.push_back({"üb", 0, kFinishLength, lp});
  r.choices.push_back({"x", 1, kFinishStop, std::nullopt});
  // A NaN logprob becomes null, and top keys are written sorted by their bytes: a, b, then é,
  // though they were inserted as b, a, é. A choice without logprobs writes null.
  EXPECT_EQ(std::move(r).into_response().body,
            "{\"id\":\"cmpl-1\",\"object\":\"text_completion\",\"created\":1,\"model\":\"m\",\"choices\":["
            "{\"text\":\"üb\",\"index\":0,\"finish_reason\":\"length\",\"logprobs\":{\"tokens\":[\"ü\",\"ber\"],"
            "\"token_logprobs\":[-0.5,null],\"top_logprobs\":[{\"a\":-2.0,\"b\":-0.1,\"é\":-3.0},{}],\"text_offset\":[0,2]}},"
            "{\"text\":\"x\",\"index\":1,\"finish_reason\":\"stop\",\"logprobs\":null}],"
            "\"usage\":{\"prompt_tokens\":1,\"completion_tokens\":2,\"total_tokens\":3}}");
}

TEST(ChatLogprobsWrite, EntriesAndEmptyList) {
  auto text = [](const ChatLogprobs& l) {
    std::string out;
    json::Writer w(out);
    write_chat_logprobs(w, l);
    return out;
  };
  // An empty list still writes the content key, with [].
  EXPECT_EQ(text({}), R"({"content":[]})");
  ChatLogprobs l{{ChatLogprobContent{"é", -std::numeric_limits<float>::infinity(), {0xc3, 0xa9}, {TopLogprob{"a", -1.25f, {97}}}}}};
  // Negative infinity becomes null, and bytes are written as decimal numbers.
  EXPECT_EQ(text(l),
            R"({"content":[{"token":"é","logprob":null,"bytes":[195,169],"top_logprobs":[{"token":"a","logprob":-1.25,"bytes":[97]}]}]})");
}

TEST(EncodeEmbedding, FloatAndBase64Forms) {
  struct Case {
    std::vector<float> values;
    std::string base64;
  };
  // Base64 covers four bytes per float. One value gives eight characters with two padding signs,
  // two give twelve with one, three give sixteen with none, and no values give an empty string.
  const std::vector<Case> cases = {
      {{}, ""},
      {{1.0f}, "AACAPw=="},
      {{1.0f, 2.0f}, "AACAPwAAAEA="},
      {{1.0f, 2.0f, -0.5f}, "AACAPwAAAEAAAAC/"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(std::get<std::string>(encode_embedding(c.values, true)), c.base64);
    // The float form returns the values unchanged.
    EXPECT_EQ(std::get<std::vector<float>>(encode_embedding(c.values, false)), c.values);
  }
  // NaN keeps its bytes in Base64 and becomes null in the float form.
  EXPECT_EQ(std::get<std::string>(encode_embedding({kNaN}, true)), "AADAfw==");
  EmbeddingResponse r;
  r.model = "e";
  r.data.push_back({encode_embedding({1.0f, 0.5f, kNaN}, false), 0});
  r.data.push_back({encode_embedding({1.0f}, true), 1});
  r.usage = {4, 4};
  // Float embeddings are written as a number array with NaN as null, Base64 ones as a string, and
  // each data entry keeps its index.
  EXPECT_EQ(std::move(r).into_response().body,
            R"({"object":"list","data":[{"object":"embedding","embedding":[1.0,0.5,null],"index":0},)"
            R"({"object":"embedding","embedding":"AACAPw==","index":1}],"model":"e","usage":{"prompt_tokens":4,"total_tokens":4}})");
  // The transcript text is escaped like any other JSON string.
  EXPECT_EQ(TranscriptionResponse{"a\"b"}.into_response().body, R"({"text":"a\"b"})");
}

TEST(ChunkWrite, ChatChunkKinds) {
  // Writes a chunk holding one choice and returns its text.
  auto chunk = [](ChatChunkChoice choice) {
    ChatCompletionChunk c{"chatcmpl-9", 9, "m", {}};
    c.choices.push_back(std::move(choice));
    std::string out;
    c.serialize(out);
    return out;
  };
  const std::string head = R"({"id":"chatcmpl-9","object":"chat.completion.chunk","created":9,"model":"m","choices":[)";
  // Only the delta fields that are set get written, so the first chunk carries just the role, and
  // absent logprobs and finish_reason write null.
  EXPECT_EQ(chunk({0, {kAssistantRole, std::nullopt, std::nullopt}, std::nullopt, std::nullopt}),
            head + R"({"index":0,"delta":{"role":"assistant"},"logprobs":null,"finish_reason":null}]})");
  EXPECT_EQ(chunk({0, {std::nullopt, "piece", std::nullopt}, ChatLogprobs{}, std::nullopt}),
            head + R"({"index":0,"delta":{"content":"piece"},"logprobs":{"content":[]},"finish_reason":null}]})");
  // A finishing chunk has an empty delta object.
  EXPECT_EQ(chunk({0, {}, std::nullopt, kFinishToolCalls}),
            head + R"({"index":0,"delta":{},"logprobs":null,"finish_reason":"tool_calls"}]})");
  // number_tool_calls gives each call its position as its index, which is written before id.
  auto numbered = number_tool_calls({call("call_0", "f", R"({"a":1})"), call("call_1", "g", "{}")});
  EXPECT_EQ(chunk({0, {std::nullopt, std::nullopt, numbered}, std::nullopt, std::nullopt}),
            head + R"({"index":0,"delta":{"tool_calls":[)"
                   R"({"index":0,"id":"call_0","type":"function","function":{"name":"f","arguments":"{\"a\":1}"}},)"
                   R"({"index":1,"id":"call_1","type":"function","function":{"name":"g","arguments":"{}"}}]},)"
                   R"("logprobs":null,"finish_reason":null}]})");
}

TEST(ChunkWrite, CompletionChunkKinds) {
  CompletionChunk c{"cmpl-3", 3, "m", {{"he", 0, std::nullopt, std::nullopt}}};
  // serialize appends, so the prefix already in the buffer stays in front of the chunk.
  std::string out = "data: ";
  c.serialize(out);
  EXPECT_EQ(out,
            R"(data: {"id":"cmpl-3","object":"text_completion","created":3,"model":"m","choices":[{"text":"he","index":0,"finish_reason":null,"logprobs":null}]})");
  CompletionChunk closing{"cmpl-3", 3, "m", {{"", 0, kFinishStop, std::nullopt}}};
  // Cleared so the second chunk is checked on its own; the closing chunk has empty text and
  // carries the finish reason.
  out.clear();
  closing.serialize(out);
  EXPECT_EQ(out,
            R"({"id":"cmpl-3","object":"text_completion","created":3,"model":"m","choices":[{"text":"","index":0,"finish_reason":"stop","logprobs":null}]})");
}

}  // namespace
}  // namespace sabrel::server
