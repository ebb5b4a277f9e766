/*
 * Tests how a generation becomes a chat completion. await_generation_result drains a
 * GenerationEvent channel down to its final outcome. finish_reason_text maps engine finish reasons
 * to API strings. chat_completion_result combines the output or error with an optional session
 * token count to make a response or an ApiError. The fixture wires in the shared test tokenizer so
 * logprob token ids can be turned back into text. Response bodies are compared as exact JSON text,
 * so field order is checked too.
 */
#include "sabrel-server/chat/result.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sabrel-server/tests/api_test_tokenizer.h"

namespace sabrel::server {
namespace {

using engine::FinishReason;
using engine::GenerationOutput;

class ChatResultTest : public ::testing::Test {
 protected:
  // Every case dereferences tok_, so the test stops here if the temporary tokenizer file could not
  // be loaded.
  void SetUp() override { ASSERT_TRUE(tok_); }

  // prefill_tokens of 7 becomes prompt_tokens, so with the two default output tokens the usage
  // totals 7 + 2 = 9. tool_choice points at the fixture member, so assigning tool_choice_ changes
  // what every later inputs() call carries.
  ChatResultInputs inputs() const {
    ChatResultInputs in;
    in.id = "chatcmpl-5";
    in.created = 5;
    in.model = "";
    in.tokenizer = tok_.get();
    in.tool_choice = &tool_choice_;
    in.prefill_tokens = 7;
    return in;
  }

  std::shared_ptr<const ort::ModelTokenizer> tok_ = testing::test_tokenizer();
  std::optional<ToolChoice> tool_choice_;
};

// The text and the token ids are set separately. Content comes from text, while completion_tokens
// counts tokens, which is 2 for the default {1, 2}.
GenerationOutput output(std::string text, FinishReason reason, std::vector<engine::TokenId> tokens = {1, 2}) {
  GenerationOutput out;
  out.text = std::move(text);
  out.finish_reason = reason;
  out.tokens = std::move(tokens);
  return out;
}

// A Done after a Token ends the wait and leaves the queued Error unread. An Error as the first
// event becomes the unexpected string. A sender that goes away before any final event yields
// kStreamEndedBeforeResult.
TEST(AwaitGenerationResult, SkipsTokensAndEndsOnTheFinalEvent) {
  {
    auto [tx, rx] = http::make_channel<GenerationEvent>(16);
    ASSERT_TRUE(tx.send(event::Token{engine::TokenChunk{std::nullopt, "a", 1}}));
    ASSERT_TRUE(tx.send(event::Done{output("a", FinishReason::eos_token(), {1})}));
    ASSERT_TRUE(tx.send(event::Error{"never read"}));
    auto r = await_generation_result(rx);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->text, "a");
  }
  {
    auto [tx, rx] = http::make_channel<GenerationEvent>(16);
    ASSERT_TRUE(tx.send(event::Error{"engine failed"}));
    EXPECT_EQ(await_generation_result(rx), std::unexpected(std::string("engine failed")));
  }
  {
    auto [tx, rx] = http::make_channel<GenerationEvent>(16);
    ASSERT_TRUE(tx.send(event::Token{engine::TokenChunk{std::nullopt, "a", 1}}));
    { auto gone = std::move(tx); }
    EXPECT_EQ(await_generation_result(rx), std::unexpected(std::string(kStreamEndedBeforeResult)));
  }
}

// Both stop kinds give "stop", whatever the stop index, and both limits give "length".
TEST(FinishReasonText, MapsEveryReason) {
  EXPECT_EQ(finish_reason_text(FinishReason::eos_token()), "stop");
  EXPECT_EQ(finish_reason_text(FinishReason::stop_condition(1)), "stop");
  EXPECT_EQ(finish_reason_text(FinishReason::max_new_tokens()), "length");
  EXPECT_EQ(finish_reason_text(FinishReason::context_limit()), "length");
}

TEST_F(ChatResultTest, PlainAnswer) {
  auto r = chat_completion_result(inputs(), output("ab", FinishReason::max_new_tokens()), std::nullopt);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(std::move(*r).into_response().body,
            R"({"id":"chatcmpl-5","object":"chat.completion","created":5,"model":"","choices":[{"index":0,)"
            R"("message":{"role":"assistant","content":"ab"},"finish_reason":"length","logprobs":null}],)"
            R"("usage":{"prompt_tokens":7,"completion_tokens":2,"total_tokens":9}})");
}

// Content is cut at the earliest match of any stop string, not at the one the finish reason names.
// In "a-b+c", "-" at offset 1 comes before "+" at 3, so the content is "a". Empty stop strings are
// skipped. JSON cut off by the token budget is returned unchanged, with "length".
TEST_F(ChatResultTest, ContentEndsBeforeTheStopStringAndPartialJsonStaysPartial) {
  struct Case {
    const char* what;
    std::string text;
    FinishReason finish;
    std::vector<std::string> stops;
    std::string content;
    std::string reason;
  };
  const Case cases[] = {
      {"stop string at the end", "Hello demo model", FinishReason::stop_condition(0), {"demo model"}, "Hello ", "stop"},
      {"earliest of two", "a-b+c", FinishReason::stop_condition(1), {"+", "-"}, "a", "stop"},
      {"no stop strings", "abc", FinishReason::eos_token(), {}, "abc", "stop"},
      {"empty stop string ignored", "abc", FinishReason::eos_token(), {""}, "abc", "stop"},
      {"JSON cut by the budget", "{\"a\":", FinishReason::max_new_tokens(), {}, "{\"a\":", "length"},
      {"JSON complete", "{\"a\":1}", FinishReason::value_complete(), {}, "{\"a\":1}", "stop"},
  };
  for (const Case& c : cases) {
    auto in = inputs();
    in.stops = c.stops;
    auto r = chat_completion_result(in, output(c.text, c.finish), std::nullopt);
    ASSERT_TRUE(r) << c.what << ": " << r.error().message;
    ASSERT_TRUE(r->choices.at(0).message.content) << c.what;
    EXPECT_EQ(r->choices.at(0).message.content->text(), c.content) << c.what;
    EXPECT_EQ(r->choices.at(0).finish_reason, c.reason) << c.what;
  }
}

// A tool_call block turns into a tool call with null content and finish_reason "tool_calls". With
// tool_choice None, the same text stays as content and finishes with "stop".
TEST_F(ChatResultTest, ToolCallsUnlessChoiceIsNone) {
  const std::string text = "<tool_call>{\"name\":\"f\",\"arguments\":{\"a\":1}}</tool_call>";
  auto r = chat_completion_result(inputs(), output(text, FinishReason::eos_token()), std::nullopt);
  ASSERT_TRUE(r);
  const auto& choice = r->choices.at(0);
  EXPECT_FALSE(choice.message.content);
  ASSERT_TRUE(choice.message.tool_calls);
  EXPECT_EQ(choice.message.tool_calls->at(0).function.arguments, R"({"a":1})");
  EXPECT_EQ(choice.finish_reason, "tool_calls");
  // The response is built from a copy, so r stays usable.
  EXPECT_NE(ChatCompletionResponse(*r).into_response().body.find(R"("content":null,"tool_calls":[)"), std::string::npos);

  tool_choice_ = ToolChoice{ToolChoiceMode::None};
  auto off = chat_completion_result(inputs(), output(text, FinishReason::eos_token()), std::nullopt);
  ASSERT_TRUE(off);
  EXPECT_EQ(off->choices.at(0).message.content->text(), text);
  EXPECT_FALSE(off->choices.at(0).message.tool_calls);
  EXPECT_EQ(off->choices.at(0).finish_reason, "stop");
}

TEST_F(ChatResultTest, Failures) {
  // A failed generation is a failure under JSON mode too: no answer is made up.
  const std::string failure = "constraint: the decoder failed";
  // Generation errors become status 500 with the "generation failed: " prefix. The stream-ended
  // error is wrapped the same way.
  auto failed = chat_completion_result(inputs(), std::unexpected(failure), std::nullopt);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "generation failed: " + failure);
  EXPECT_EQ(failed.error().status, 500);

  auto ended = chat_completion_result(inputs(), std::unexpected(std::string(kStreamEndedBeforeResult)), std::nullopt);
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().message, "generation failed: generation stream ended before result");

  // The session count's failure wins even over a failed generation.
  auto session = chat_completion_result(inputs(), std::unexpected(std::string("boom")),
                                        base::Result<uint64_t>(std::unexpected(base::Error("driver gone").context("engine driver stopped"))));
  // A failed session count is reported on its own, with the outer context of its error as the
  // message.
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error().message, "session token count failed: engine driver stopped");
  EXPECT_EQ(session.error().status, 500);
}

// The session id and count follow usage in the body. Logprobs carry each token's text and UTF-8
// bytes, so "a" is [97]. top_logprobs of 1 keeps only the first alternative, so token 2 is left
// out.
TEST_F(ChatResultTest, SessionAndLogprobs) {
  auto in = inputs();
  in.session_id = "abc";
  in.logprobs = true;
  in.top_logprobs = 1;
  auto out = output("a", FinishReason::eos_token(), {1});
  out.logprobs = std::vector<engine::TokenLogprobs>{{{{1, -0.5f}, {2, -1.0f}}, 1, -0.5f}};
  auto r = chat_completion_result(in, out, base::Result<uint64_t>(42));
  ASSERT_TRUE(r) << r.error().message;
  const std::string body = std::move(*r).into_response().body;
  EXPECT_NE(body.find(R"("logprobs":{"content":[{"token":"a","logprob":-0.5,"bytes":[97],"top_logprobs":[{"token":"a","logprob":-0.5,"bytes":[97]}]}]})"),
            std::string::npos)
      << body;
  EXPECT_NE(body.find(R"("usage":{"prompt_tokens":7,"completion_tokens":1,"total_tokens":8},"session_id":"abc","session_token_count":42})"),
            std::string::npos)
      << body;

  // Id 99 is past the nine vocabulary entries. The whole result then fails, rather than that entry
  // being dropped.
  out.logprobs = std::vector<engine::TokenLogprobs>{{{}, 99, -0.5f}};
  auto bad = chat_completion_result(in, out, base::Result<uint64_t>(42));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "logprobs conversion failed: token id 99 is not in the tokenizer vocabulary");
}

}  // namespace
}  // namespace sabrel::server
