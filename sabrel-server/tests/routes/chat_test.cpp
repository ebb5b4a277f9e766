/*
 * Exercises the chat completions and completions routes against one AppState built once per suite
 * from four fixture models with a queue depth of two. Each request goes through testing::call into
 * chat_completions or completions. Requests without headers go through testing::until_delivered,
 * while session requests are sent exactly once. read_stream turns an event-stream answer into its
 * joined text, final finish reason and parsed chunks, so streamed and non-streamed shapes can be
 * compared. Because the state is shared, a test that changes it, such as by holding admission
 * permits, must undo that before it ends.
 */
#include "sabrel-server/routes/chat.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "sabrel-server/routes/chat_support.h"
#include "sabrel-server/routes/completions.h"
#include "sabrel-server/tests/routes/test_support.h"

namespace sabrel::server {
namespace {

using testing::Answer;
using testing::call;
using testing::json_request;

// Returns a static null value when v is not an object or lacks the key, so chained lookups like
// at(at(v, "choices"), 0) never throw on a missing field; the test then fails on the compared
// value instead.
const json::JsonValue& at(const json::JsonValue& v, std::string_view key) {
  static const json::JsonValue null;
  if (!v.is_object()) return null;
  const json::JsonValue* f = v.as_object().find(key);
  return f ? *f : null;
}
// Index form of the lookup: a non-array or an index at or past the size yields the same kind of
// static null rather than reading out of range.
const json::JsonValue& at(const json::JsonValue& v, size_t i) {
  static const json::JsonValue null;
  return v.is_array() && i < v.as_array().size() ? v.as_array()[i] : null;
}
// A sentinel instead of calling as_string on a non-string keeps a wrong-typed field an ordinary
// EXPECT_EQ mismatch that prints what was found.
std::string text_of(const json::JsonValue& v) { return v.is_string() ? v.as_string() : "<not a string>"; }

class ChatRouteTest : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite, so every test sees the same models, registry and
  // admission state.
  static void SetUpTestSuite() {
    ServerConfig config;
    config.max_queue_depth = 2;
    state_ = new AppState(testing::make_state(
        {testing::fixture_spec("demo", "demo"), testing::fixture_spec("fim", "engine_yaml", false),
         testing::fixture_spec("tools", "demo", false), testing::fixture_spec("genai", "genai_package", false)},
        config));
  }
  // Runs after the last test; nulling the pointer keeps a stale state_ from being reused.
  static void TearDownTestSuite() {
    delete state_;
    state_ = nullptr;
  }

  // Session requests are never asked twice: a repeat would add a turn to the session.
  static Answer chat(std::string body, std::vector<std::pair<std::string, std::string>> headers = {}) {
    // Any request with headers is sent once, because repeating a request that carries a session
    // header would add a second turn to that session.
    if (!headers.empty()) return chat_once(std::move(body), std::move(headers));
    // The lambda captures body and headers by reference and passes copies to chat_once, so each
    // attempt builds a fresh request from the same inputs.
    return testing::until_delivered([&] { return chat_once(body, headers); });
  }
  static Answer chat_once(std::string body, std::vector<std::pair<std::string, std::string>> headers) {
    http::Request r = json_request("POST", "/v1/chat/completions", std::move(body));
    for (auto& [k, v] : headers) r.headers.set(k, v);
    return call([](http::Request q, http::Responder p) { chat_completions(*state_, std::move(q), std::move(p)); },
                std::move(r));
  }
  // Unlike chat, every request is repeated through until_delivered, even with headers; r is passed
  // by copy, so each attempt sends an unchanged request.
  static Answer complete(std::string body, std::vector<std::pair<std::string, std::string>> headers = {}) {
    http::Request r = json_request("POST", "/v1/completions", std::move(body));
    for (auto& [k, v] : headers) r.headers.set(k, v);
    return testing::until_delivered([&] {
      return call([](http::Request q, http::Responder p) { completions(*state_, std::move(q), std::move(p)); }, r);
    });
  }

  // Concatenated delta contents (chat) or texts (completions) of a stream;
  // the finish reason of its last chunk.
  struct Streamed {
    std::string text;
    std::string finish;
    std::vector<json::JsonValue> chunks;
    bool done = false;
  };
  // A line after "[DONE]" is reported as a failure, and an unparseable line is reported and
  // skipped. chat_shape picks choices[0].delta.content over choices[0].text. The finish reason of
  // any chunk that has one overwrites the earlier one, so the last one seen is kept.
  static Streamed read_stream(const Answer& a, bool chat_shape) {
    Streamed s;
    for (const std::string& line : a.data_lines()) {
      EXPECT_FALSE(s.done) << "data after [DONE]";
      if (line == "[DONE]") {
        s.done = true;
        continue;
      }
      auto v = json::parse(line);
      if (!v) {
        ADD_FAILURE() << line;
        continue;
      }
      const json::JsonValue& choice = at(at(*v, "choices"), 0);
      const json::JsonValue& piece = chat_shape ? at(at(choice, "delta"), "content") : at(choice, "text");
      if (piece.is_string()) s.text += piece.as_string();
      if (at(choice, "finish_reason").is_string()) s.finish = at(choice, "finish_reason").as_string();
      s.chunks.push_back(std::move(*v));
    }
    return s;
  }

  // Raw pointer created in SetUpTestSuite and deleted in TearDownTestSuite; the tests never own
  // it.
  static AppState* state_;
};
AppState* ChatRouteTest::state_ = nullptr;

const std::string kHello = R"({"role":"user","content":"Hello, who are you?"})";

// Beyond the text itself, total_tokens must be the exact sum of prompt and completion tokens.
TEST_F(ChatRouteTest, NonStreamedAnswerIsTheGreedyText) {
  Answer a = chat(R"({"model":"demo","messages":[)" + kHello + "]}");
  ASSERT_EQ(a.status, 200) << a.body;
  json::JsonValue v = a.json();
  EXPECT_EQ(text_of(at(v, "object")), "chat.completion");
  EXPECT_EQ(text_of(at(v, "id")).rfind("chatcmpl-", 0), 0u);
  EXPECT_EQ(text_of(at(v, "model")), "demo");
  const json::JsonValue& choice = at(at(v, "choices"), 0);
  EXPECT_EQ(text_of(at(at(choice, "message"), "content")), testing::demo_answer());
  EXPECT_EQ(text_of(at(choice, "finish_reason")), "stop");
  const json::JsonValue& usage = at(v, "usage");
  EXPECT_EQ(at(usage, "completion_tokens").as_number().u64(), 20u);  // 19 answer pieces and the end token
  EXPECT_EQ(at(usage, "total_tokens").as_number().u64(),
            at(usage, "prompt_tokens").as_number().u64() + at(usage, "completion_tokens").as_number().u64());
}

// Both an empty and an all-blank model name are accepted, and the answer echoes the name as sent
// rather than the model it resolved to. A real name with a leading space is refused with 404 in
// the refusals test.
TEST_F(ChatRouteTest, EmptyOrBlankModelUsesTheDefaultAndEchoesTheText) {
  for (std::string model : {"", "   "}) {
    Answer a = chat(R"({"model":")" + model + R"(","messages":[)" + kHello + "]}");
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(text_of(at(a.json(), "model")), model);
  }
}

// The non-streamed 14-token answer must be a prefix of the full demo answer. The streamed run of
// the same request must yield exactly that text, open with an assistant role delta, end with
// "length" because the token budget ran out, and finish with [DONE].
TEST_F(ChatRouteTest, StreamedTextEqualsTheWholeAnswer) {
  // Fourteen tokens keep every event of the request within its channel; the
  // streamed text equals the whole non-streamed answer of the same request.
  Answer whole = chat(R"({"model":"demo","max_tokens":14,"messages":[)" + kHello + "]}");
  json::JsonValue wv = whole.json();
  const std::string expected = text_of(at(at(at(at(wv, "choices"), 0), "message"), "content"));
  EXPECT_EQ(testing::demo_answer().rfind(expected, 0), 0u);
  Answer a = chat(R"({"model":"demo","max_tokens":14,"stream":true,"messages":[)" + kHello + "]}");
  ASSERT_EQ(a.status, 200) << a.body;
  ASSERT_TRUE(a.streamed);
  EXPECT_EQ(*a.headers.find("content-type"), "text/event-stream");
  Streamed s = read_stream(a, true);
  ASSERT_FALSE(s.chunks.empty());
  EXPECT_EQ(text_of(at(at(at(at(s.chunks[0], "choices"), 0), "delta"), "role")), "assistant");
  EXPECT_EQ(s.text, expected);
  EXPECT_EQ(s.finish, "length") << a.body;
  EXPECT_TRUE(s.done);
}

// With stop " demo", the streamed text ends just before it and the stop text itself never appears
// in any chunk. The plain request stops at "sabrel", so the word "This", which comes after it in
// the answer, must be absent from the content.
TEST_F(ChatRouteTest, StreamedStopStringIsNeverSent) {
  Answer a = chat(R"({"model":"demo","stream":true,"stop":[" demo"],"messages":[)" + kHello + "]}");
  ASSERT_EQ(a.status, 200) << a.body;
  Streamed s = read_stream(a, true);
  EXPECT_EQ(s.text, "Hello from sabrel! This tiny");
  EXPECT_EQ(s.finish, "stop");
  EXPECT_TRUE(s.done);

  Answer plain = chat(R"({"model":"demo","stop":"sabrel","messages":[)" + kHello + "]}");
  ASSERT_EQ(plain.status, 200) << plain.body;
  json::JsonValue pv = plain.json();
  const json::JsonValue& choice = at(at(pv, "choices"), 0);
  EXPECT_EQ(text_of(at(choice, "finish_reason")), "stop");
  EXPECT_EQ(text_of(at(at(choice, "message"), "content")).find("This"), std::string::npos);
}

// For each stop string the expected text is the demo answer up to where that string starts; for
// example, stop "sabrel" gives "Hello from " with its trailing space. The same prefix is required
// from the plain chat, streamed chat and completions routes.
TEST_F(ChatRouteTest, StopStringsCutTheSameWayStreamedOrNot) {
  // Both shapes end before the stop string, wherever it falls among tokens.
  const std::string answer = testing::demo_answer();
  for (std::string stop : {"demo model", " demo", "sabrel", "!", "words."}) {
    const std::string expected = answer.substr(0, answer.find(stop));
    const std::string body = R"(,"stop":[")" + stop + R"("],"messages":[)" + kHello + "]}";
    Answer plain = chat(R"({"model":"demo")" + body);
    ASSERT_EQ(plain.status, 200) << plain.body;
    const json::JsonValue pv = plain.json();
    const json::JsonValue& choice = at(at(pv, "choices"), 0);
    EXPECT_EQ(text_of(at(at(choice, "message"), "content")), expected) << stop;
    EXPECT_EQ(text_of(at(choice, "finish_reason")), "stop") << stop;
    Answer streamed = chat(R"({"model":"demo","stream":true)" + body);
    ASSERT_EQ(streamed.status, 200) << streamed.body;
    Streamed st = read_stream(streamed, true);
    EXPECT_EQ(st.text, expected) << stop;
    EXPECT_EQ(st.finish, "stop") << stop;
    Answer completion = complete(R"({"model":"demo","prompt":"Hello, who are you?","stop":[")" + stop + R"("]})");
    ASSERT_EQ(completion.status, 200) << completion.body;
    const json::JsonValue cv = completion.json();
    EXPECT_EQ(text_of(at(at(at(cv, "choices"), 0), "text")), expected) << stop;
  }
}

// Each budget is tried in both shapes. A "stop" finish must parse as an object that ends with '}'.
// Any other finish must be "length" with text that does not parse, since a complete object would
// have ended the answer with "stop".
TEST_F(ChatRouteTest, JsonModeAnswersAnObjectStrictParsersRead) {
  // Streamed or not, the answer is an object with JSON's own whitespace only,
  // ended with its last brace; cut short by the budget, it is the partial text
  // with "length".
  for (const char* budget : {"200", "3"}) {
    for (bool stream : {false, true}) {
      const std::string body = std::string(R"({"model":"demo","max_tokens":)") + budget +
                               (stream ? R"(,"stream":true)" : "") +
                               R"(,"response_format":{"type":"json_object"},"messages":[)" + kHello + "]}";
      Answer a = chat(body);
      ASSERT_EQ(a.status, 200) << a.body;
      std::string content, finish;
      if (stream) {
        Streamed st = read_stream(a, true);
        content = st.text;
        finish = st.finish;
      } else {
        const json::JsonValue v = a.json();
        const json::JsonValue& choice = at(at(v, "choices"), 0);
        content = text_of(at(at(choice, "message"), "content"));
        finish = text_of(at(choice, "finish_reason"));
      }
      SCOPED_TRACE(std::string(budget) + (stream ? " streamed: " : ": ") + content);
      ASSERT_FALSE(content.empty());
      if (finish == "stop") {
        auto parsed = json::parse(content);
        ASSERT_TRUE(parsed) << parsed.error().to_string();
        EXPECT_TRUE(parsed->is_object());
        EXPECT_EQ(content.back(), '}');
      } else {
        EXPECT_EQ(finish, "length");
        EXPECT_FALSE(json::parse(content)) << "a complete object would have ended the answer";
      }
      // Form feed and vertical tab are whitespace to C but not to JSON, so they must not appear
      // anywhere in the content.
      for (char c : content) EXPECT_FALSE(c == '\f' || c == '\v') << "only JSON's own whitespace";
    }
  }
}

// Four threads of a thousand ids each must give 4000 distinct values, all with the requested
// prefix. Each thread writes only its own vector, and all threads are joined before any vector is
// read.
TEST(ResponseIds, UniqueWithinTheProcess) {
  // Four threads, a thousand ids each, nearly all within one second.
  std::vector<std::vector<std::string>> made(4);
  std::vector<std::thread> threads;
  for (auto& ids : made) {
    threads.emplace_back([&ids] {
      for (int i = 0; i < 1000; ++i) ids.push_back(response_id("chatcmpl-"));
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> distinct;
  for (const auto& ids : made) {
    for (const std::string& id : ids) {
      EXPECT_EQ(id.rfind("chatcmpl-", 0), 0u) << id;
      distinct.insert(id);
    }
  }
  EXPECT_EQ(distinct.size(), 4000u);
}

// Non-streamed logprobs have one entry per completion token, each with two alternatives and a
// log-probability of at most zero. The joined token texts must start with the demo answer.
// Streamed with a budget of 14, every chunk that carries logprobs has exactly one entry, and
// exactly 14 such chunks arrive.
TEST_F(ChatRouteTest, LogprobsCoverEveryTokenInBothShapes) {
  Answer a = chat(R"({"model":"demo","logprobs":true,"top_logprobs":2,"messages":[)" + kHello + "]}");
  ASSERT_EQ(a.status, 200) << a.body;
  json::JsonValue v = a.json();
  const json::JsonValue& content = at(at(at(at(v, "choices"), 0), "logprobs"), "content");
  ASSERT_TRUE(content.is_array());
  EXPECT_EQ(content.as_array().size(), at(at(v, "usage"), "completion_tokens").as_number().u64());
  std::string joined;
  for (const json::JsonValue& e : content.as_array()) {
    joined += text_of(at(e, "token"));
    EXPECT_EQ(at(e, "top_logprobs").as_array().size(), 2u);
    EXPECT_LE(at(e, "logprob").as_number().as_f64(), 0.0);
  }
  EXPECT_EQ(joined.rfind(testing::demo_answer(), 0), 0u) << joined;

  Answer streamed =
      chat(R"({"model":"demo","stream":true,"max_tokens":14,"logprobs":true,"messages":[)" + kHello + "]}");
  Streamed s = read_stream(streamed, true);
  EXPECT_EQ(testing::demo_answer().rfind(s.text, 0), 0u);
  EXPECT_EQ(s.finish, "length");
  size_t with_logprobs = 0;
  for (const json::JsonValue& c : s.chunks) {
    const json::JsonValue& lp = at(at(at(c, "choices"), 0), "logprobs");
    if (lp.is_object()) {
      EXPECT_EQ(at(lp, "content").as_array().size(), 1u);
      ++with_logprobs;
    }
  }
  EXPECT_EQ(with_logprobs, 14u);
}

// The tool schema takes an empty object, and tool_choice "required" forces the answer to be a call
// of get_weather. The finish reason becomes "tool_calls" and the first call is numbered from zero.
TEST_F(ChatRouteTest, RequiredToolChoiceAnswersWithAToolCall) {
  const std::string tools =
      R"("tools":[{"type":"function","function":{"name":"get_weather","parameters":{"type":"object",)"
      R"("properties":{},"additionalProperties":false}}}],"tool_choice":"required")";
  // A model of its own, so that no earlier test's generation shares its driver.
  Answer a = chat(R"({"model":"tools","max_tokens":200,"messages":[)" + kHello + "]," + tools + "}");
  ASSERT_EQ(a.status, 200) << a.body;
  json::JsonValue v = a.json();
  const json::JsonValue& choice = at(at(v, "choices"), 0);
  EXPECT_EQ(text_of(at(choice, "finish_reason")), "tool_calls") << a.body;
  const json::JsonValue& call = at(at(at(choice, "message"), "tool_calls"), 0);
  EXPECT_EQ(text_of(at(at(call, "function"), "name")), "get_weather") << a.body;
  EXPECT_EQ(text_of(at(call, "id")), "call_0");

}

// Both turns carry the session header, so each is sent only once. After the first turn the session
// count equals that turn's total tokens. Each later turn adds its own prompt and completion tokens
// to that count.
TEST_F(ChatRouteTest, SessionContinuesAcrossRequests) {
  std::vector<std::pair<std::string, std::string>> session = {{"X-Session-Id", "chat-test-session"}};
  // Ten tokens at most: the events of a turn always fit the request's channel.
  Answer first = chat(R"({"model":"demo","max_tokens":10,"messages":[)" + kHello + "]}", session);
  ASSERT_EQ(first.status, 200) << first.body;
  json::JsonValue v1 = first.json();
  EXPECT_EQ(text_of(at(v1, "session_id")), "chat-test-session");
  uint64_t count1 = at(v1, "session_token_count").as_number().u64();
  EXPECT_EQ(count1, at(at(v1, "usage"), "total_tokens").as_number().u64());

  Answer second =
      chat(R"({"model":"demo","max_tokens":10,"messages":[{"role":"user","content":"How do you do"}]})", session);
  ASSERT_EQ(second.status, 200) << second.body;
  json::JsonValue v2 = second.json();
  uint64_t prompt2 = at(at(v2, "usage"), "prompt_tokens").as_number().u64();
  uint64_t completion2 = at(at(v2, "usage"), "completion_tokens").as_number().u64();
  // Only the last message is tokenized, without the template, and the session keeps the first turn.
  auto model = state_->registry.get_loaded("demo");
  auto bare = model->tokenizer->encode("How do you do");
  ASSERT_TRUE(bare);
  EXPECT_EQ(prompt2, bare->size());
  EXPECT_EQ(at(v2, "session_token_count").as_number().u64(), count1 + prompt2 + completion2);
}

// Messages are matched as prefixes, so an empty expected message, used here for the blank session
// id, accepts any text. Every refusal, 4xx or 500 alike, must carry the error type "server_error".
// A budget of 600 is beyond the demo model's 512-position limit.
TEST_F(ChatRouteTest, RefusalsCarryTheirStatusAndMessage) {
  struct Case {
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    uint16_t status;
    std::string message;
  };
  const std::string img = R"({"type":"image_url","image_url":{"url":"data:image/png;base64,AAAA"}})";
  const std::string aud = R"({"type":"input_audio","input_audio":{"data":"AAAA","format":"wav"}})";
  const std::vector<Case> cases = {
      {R"({"model":"nope","messages":[]})", {}, 404, "model 'nope' not found"},
      {R"({"model":" demo","messages":[)" + kHello + "]}", {}, 404, "model ' demo' not found"},
      {R"({"model":"demo","messages":[]})", {}, 400, "messages must not be empty"},
      {R"({"model":"demo","max_tokens":0,"messages":[)" + kHello + "]}", {}, 400, "max_tokens must be greater than zero"},
      {R"({"model":"demo","messages":[{"role":"user","content":[)" + img + "]}]}", {}, 400,
       "this model does not support image input"},
      {R"({"model":"demo","messages":[{"role":"user","content":[)" + aud + "," + aud + "]}]}", {}, 400,
       "only one input_audio content part is supported per request"},
      {R"({"model":"demo","messages":[{"role":"user","content":[)" + aud + "]}]}", {}, 400,
       "this model does not support audio input"},
      {R"({"model":"demo","messages":[{"role":"user","content":[)" + img + "," + aud + "]}]}", {}, 400,
       "image and audio inputs cannot be combined in one request"},
      {R"({"model":"demo","messages":[)" + kHello + "]}", {{"X-Session-Id", "  "}}, 400, ""},
      {R"({"model":"demo","max_tokens":600,"messages":[)" + kHello + "]}", {}, 400,
       "What: request admission exceeded the model context limit. Why: final prefill length ("},
      // A tool whose arguments no value satisfies: refused, not answered with masked-out text.
      {R"({"model":"demo","messages":[)" + kHello +
           R"(],"tools":[{"type":"function","function":{"name":"f","parameters":{"type":"object",)"
           R"("properties":{"a":false},"required":["a"]}}}],"tool_choice":"required"})",
       {}, 500,
       "generation failed: initialising the grammar engine failed with the model tokenizer (the grammar accepts no "
       "text)"},
  };
  // Cases with a session header go through chat's send-once path, because chat is given non-empty
  // headers.
  for (const Case& c : cases) {
    Answer a = chat(c.body, c.headers);
    EXPECT_EQ(a.status, c.status) << c.body << " -> " << a.body;
    json::JsonValue v = a.json();
    std::string message = text_of(at(at(v, "error"), "message"));
    EXPECT_EQ(message.rfind(c.message, 0), 0u) << message;
    EXPECT_EQ(text_of(at(at(v, "error"), "type")), "server_error");
  }
}

// The demo model's limit is 512 positions, and prompt plus max_tokens may reach it exactly. For
// example, a 12-token prompt allows 500 tokens, while 501 makes 513 and is refused. The refusal
// message must quote the requested amount and that sum.
TEST_F(ChatRouteTest, PromptFitAcceptsExactlyTheContextLimit) {
  Answer probe = chat(R"({"model":"demo","max_tokens":1,"messages":[)" + kHello + "]}");
  ASSERT_EQ(probe.status, 200) << probe.body;
  uint64_t prompt = at(at(probe.json(), "usage"), "prompt_tokens").as_number().u64();
  std::string fits = std::to_string(512 - prompt);
  std::string over = std::to_string(512 - prompt + 1);
  EXPECT_EQ(chat(R"({"model":"demo","max_tokens":)" + fits + R"(,"messages":[)" + kHello + "]}").status, 200);
  Answer refused = chat(R"({"model":"demo","max_tokens":)" + over + R"(,"messages":[)" + kHello + "]}");
  EXPECT_EQ(refused.status, 400);
  EXPECT_NE(refused.body.find("(" + over + ") is 513, above 512"), std::string::npos) << refused.body;
}

// "Hello" followed by 300 " world" pieces is 301 tokens, above the package's 256, so it is
// refused. "Hello" alone is one token and, with one new token, fits.
TEST_F(ChatRouteTest, AGenAiConfigModelHasTheContextLimitItDeclares) {
  // The package declares 256 positions and no metadata file; "Hello" and
  // each " world" are one token.
  std::string prompt = "Hello";
  for (int i = 0; i < 300; ++i) prompt += " world";
  Answer refused = complete(R"({"model":"genai","max_tokens":1,"prompt":")" + prompt + R"("})");
  EXPECT_EQ(refused.status, 400) << refused.body;
  EXPECT_NE(refused.body.find("above 256"), std::string::npos) << refused.body;
  EXPECT_EQ(complete(R"({"model":"genai","max_tokens":1,"prompt":"Hello"})").status, 200);
}

// A text/plain content type gives 415 before the body is read, and unparseable JSON gives 400. A
// missing messages field gives 422. An unknown response_format gives 422 even with empty messages,
// which alone would give 400, so the format check comes first.
TEST_F(ChatRouteTest, MalformedBodiesGetPlainTextRejections) {
  http::Request no_type = json_request("POST", "/v1/chat/completions", "{}");
  no_type.headers.set("content-type", "text/plain");
  Answer a = call([](http::Request q, http::Responder p) { chat_completions(*state_, std::move(q), std::move(p)); },
                  std::move(no_type));
  EXPECT_EQ(a.status, 415);
  EXPECT_EQ(chat("{not json").status, 400);
  EXPECT_EQ(chat(R"({"model":"demo"})").status, 422);
  EXPECT_EQ(chat(R"({"model":"demo","messages":[],"response_format":{"type":"xml"}})").status, 422);
}

// Every free permit of the demo model's admission is taken, so that both the plain and the
// streamed request are refused at once with 429, Retry-After 1 and the capacity message.
TEST_F(ChatRouteTest, NoFreePermitAnswers429WithRetryAfter) {
  auto model = state_->registry.get_loaded("demo");
  ASSERT_TRUE(model);
  std::vector<http::Permit> held;
  while (auto p = model->driver.admission().try_acquire()) held.push_back(std::move(*p));
  for (const char* stream : {"false", "true"}) {
    Answer a = chat(R"({"model":"demo","stream":)" + std::string(stream) + R"(,"messages":[)" + kHello + "]}");
    EXPECT_EQ(a.status, 429);
    ASSERT_NE(a.headers.find("retry-after"), nullptr);
    EXPECT_EQ(*a.headers.find("retry-after"), "1");
    json::JsonValue v = a.json();
    EXPECT_EQ(text_of(at(at(v, "error"), "message")), kCapacityMessage);
  }
  // Dropping the held permits returns them. The completion that follows shows the model admits
  // requests again, which later tests sharing this state depend on.
  held.clear();
  Answer c = complete(R"({"model":"demo","prompt":"Hi"})");
  EXPECT_EQ(c.status, 200) << c.body;
}

// The request's stop strings come first in order, followed by the tokenizer's end tokens. A second
// call leaves the list unchanged, and eos_token_id is taken from the first end token. The options
// are greedy because the request sets no sampling fields.
TEST_F(ChatRouteTest, DefaultStopTokensFollowTheRequestStops) {
  auto model = state_->registry.get_loaded("demo");
  ASSERT_TRUE(model);
  ChatCompletionRequest r;
  r.stop = StopInput{std::vector<std::string>{"a", "b"}};
  engine::GenerateOptions o = build_chat_options(r);
  add_default_stop_tokens(o, *model->tokenizer);
  add_default_stop_tokens(o, *model->tokenizer);  // never added twice
  std::vector<uint32_t> eos = model->tokenizer->eos_token_ids();
  ASSERT_EQ(o.stop.size(), 2 + eos.size());
  EXPECT_EQ(o.stop[0], engine::StopCondition(engine::StopText{"a"}));
  EXPECT_EQ(o.stop[1], engine::StopCondition(engine::StopText{"b"}));
  EXPECT_EQ(o.stop[2], engine::StopCondition(engine::StopTokens{{eos[0]}}));
  EXPECT_EQ(o.eos_token_id, eos[0]);
  EXPECT_TRUE(o.greedy);
}

// --- completions ---------------------------------------------------------------

TEST_F(ChatRouteTest, CompletionAnswersPlainAndStreamed) {
  // The plain completion returns the whole demo answer with a "cmpl-" id. The first stream stops
  // before " runs" within its 12-token budget. The second stream runs out of its 3 tokens while
  // the held-back text could still have become "sabrel!".
  Answer a = complete(R"({"model":"demo","prompt":"Hello, who are you?"})");
  ASSERT_EQ(a.status, 200) << a.body;
  json::JsonValue v = a.json();
  EXPECT_EQ(text_of(at(v, "object")), "text_completion");
  EXPECT_EQ(text_of(at(v, "id")).rfind("cmpl-", 0), 0u);
  const json::JsonValue& choice = at(at(v, "choices"), 0);
  EXPECT_EQ(text_of(at(choice, "text")), testing::demo_answer());
  EXPECT_EQ(text_of(at(choice, "finish_reason")), "stop");

  Answer s = complete(R"({"model":"demo","prompt":"Hello, who are you?","stream":true,"max_tokens":12,"stop":" runs"})");
  ASSERT_TRUE(s.streamed);
  Streamed st = read_stream(s, false);
  EXPECT_EQ(st.text, "Hello from sabrel! This tiny demo model");
  EXPECT_EQ(st.finish, "stop");
  EXPECT_TRUE(st.done);

  Answer len = complete(R"({"model":"demo","prompt":"Hi","stream":true,"max_tokens":3,"stop":"sabrel!"})");
  Streamed lt = read_stream(len, false);
  EXPECT_EQ(lt.text, "Hello from sabrel");  // held back while it could still become the stop string, then sent
  EXPECT_EQ(lt.finish, "length");
}

// With a budget of 4, each of the four parallel logprob arrays has exactly four entries, one per
// generated token.
TEST_F(ChatRouteTest, CompletionLogprobsHaveOneEntryPerToken) {
  Answer a = complete(R"({"model":"demo","prompt":"Hi","max_tokens":4,"logprobs":2})");
  ASSERT_EQ(a.status, 200) << a.body;
  json::JsonValue v = a.json();
  const json::JsonValue& lp = at(at(at(v, "choices"), 0), "logprobs");
  ASSERT_TRUE(at(lp, "tokens").is_array()) << a.body;
  EXPECT_EQ(at(lp, "tokens").as_array().size(), 4u);
  EXPECT_EQ(at(lp, "token_logprobs").as_array().size(), 4u);
  EXPECT_EQ(at(lp, "top_logprobs").as_array().size(), 4u);
  EXPECT_EQ(at(lp, "text_offset").as_array().size(), 4u);
}

// The streamed FIM answer has at most one text chunk plus the final chunk, and its text must equal
// the plain answer to the same request.
TEST_F(ChatRouteTest, FillInTheMiddleFramesThePromptOnModelsThatDeclareTheTokens) {
  Answer a = complete(R"({"model":"fim","prompt":"alpha","suffix":"omega","max_tokens":5})");
  ASSERT_EQ(a.status, 200) << a.body;
  json::JsonValue v = a.json();
  const std::string text = text_of(at(at(at(v, "choices"), 0), "text"));

  Answer s = complete(R"({"model":"fim","prompt":"alpha","suffix":"omega","max_tokens":5,"stream":true})");
  ASSERT_EQ(s.status, 200);
  Streamed st = read_stream(s, false);
  // One text chunk (when anything was generated), the final chunk, [DONE].
  EXPECT_LE(st.chunks.size(), 2u);
  EXPECT_TRUE(st.done);
  EXPECT_EQ(st.text, text);
}

// Each completion refusal is matched by message prefix. The cases cover the 4096 cap on
// max_tokens, sampling parameter ranges and a logprobs maximum of 5. FIM is refused on a model
// without recognized FIM tokens, and a session header is refused on a FIM request. The last case
// exceeds the context limit.
TEST_F(ChatRouteTest, CompletionRefusals) {
  struct Case {
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    uint16_t status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {R"({"model":"nope","prompt":"x"})", {}, 404, "model 'nope' not found"},
      {R"({"model":"demo","prompt":"x","max_tokens":0})", {}, 400, "max_tokens must be greater than zero"},
      {R"({"model":"demo","prompt":"x","max_tokens":4097})", {}, 400,
       "max_tokens must be less than or equal to the server cap of 4096"},
      {R"({"model":"demo","prompt":"x","temperature":-1})", {}, 400, "temperature must be finite and non-negative"},
      {R"({"model":"demo","prompt":"x","top_p":-0.5})", {}, 400, "top_p must be finite and non-negative"},
      {R"({"model":"demo","prompt":"x","min_p":1.5})", {}, 400, "min_p must be finite and between 0 and 1"},
      {R"({"model":"demo","prompt":"x","frequency_penalty":1e39})", {}, 400, "frequency_penalty must be finite"},
      {R"({"model":"demo","prompt":"x","presence_penalty":-1e39})", {}, 400, "presence_penalty must be finite"},
      {R"({"model":"demo","prompt":"x","logprobs":6})", {}, 400, "logprobs must be between 0 and 5"},
      {R"({"model":"demo","prompt":"x","suffix":"y"})", {}, 400,
       "FIM is not supported by this model because its tokenizer configuration does not declare recognized FIM "
       "tokens"},
      {R"({"model":"fim","prompt":"x","suffix":"y"})", {{"X-Session-Id", "s1"}}, 400,
       "X-Session-Id is not supported for FIM completions"},
      {R"({"model":"demo","prompt":"x","max_tokens":600})", {}, 400,
       "What: request admission exceeded the model context limit."},
  };
  // complete sends each case through until_delivered, including the case with a session header,
  // because every case is refused before any session is made.
  for (const Case& c : cases) {
    Answer a = complete(c.body, c.headers);
    EXPECT_EQ(a.status, c.status) << c.body << " -> " << a.body;
    json::JsonValue v = a.json();
    std::string message = text_of(at(at(v, "error"), "message"));
    EXPECT_EQ(message.rfind(c.message, 0), 0u) << message;
  }
  // Accepted edge values: negative zero temperature, top_p above 1, logprobs 5.
  EXPECT_EQ(complete(R"({"model":"demo","prompt":"x","max_tokens":1,"temperature":-0.0,"top_p":3.0,"logprobs":5})")
                .status,
            200);
}

}  // namespace
}  // namespace sabrel::server
