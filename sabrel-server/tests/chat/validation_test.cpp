/*
 * Tests request validation. validate_chat_request checks a chat request against the server config
 * in a fixed order and reports the first broken rule as a 400 bad request. session_header trims
 * and checks the X-Session-Id header. Each case starts from a valid request and changes one thing,
 * so the expected message fixes both the rule and where it sits in the order.
 */
#include "sabrel-server/chat/validation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace sabrel::server {
namespace {

// Passes every rule: one user message and max_tokens of 16, under the cap of 100 that the loop
// sets.
ChatCompletionRequest valid_request() {
  ChatCompletionRequest r;
  r.model = "m";
  r.max_tokens = 16;
  r.messages.push_back(ChatMessage{"user", ChatMessageContent{std::string("hi")}, std::nullopt, std::nullopt});
  return r;
}

ChatTool tool(std::string type, std::string name) {
  ChatTool t;
  t.type = std::move(type);
  t.function.name = std::move(name);
  return t;
}

// Builds a specific tool choice with the given type, naming one function.
ToolChoice specific(std::string type, std::string name) { return ToolChoice{ToolChoiceSpecific{std::move(type), {std::move(name)}}}; }

TEST(ValidateChatRequest, RulesInOrder) {
  struct Case {
    const char* name;
    void (*edit)(ChatCompletionRequest&);
    const char* message;  // nullptr: valid
  };
  // Empty messages are checked before temperature, so only that error is reported. A max_tokens
  // equal to the cap passes, and one more fails. -0.0 compares equal to zero and passes, while the
  // smallest negative subnormal and NaN fail. top_p has no upper bound, so 5 passes. For
  // top_logprobs, the 0 to 20 range is checked before the need for logprobs, so 21 reports the
  // range.
  const std::vector<Case> cases = {
      {"valid", [](ChatCompletionRequest&) {}, nullptr},
      {"empty messages hide a bad temperature",
       [](ChatCompletionRequest& r) {
         r.messages.clear();
         r.temperature = -1.0f;
       },
       "messages must not be empty"},
      {"zero max_tokens", [](ChatCompletionRequest& r) { r.max_tokens = 0; }, "max_tokens must be greater than zero"},
      {"max_tokens at the cap", [](ChatCompletionRequest& r) { r.max_tokens = 100; }, nullptr},
      {"max_tokens past the cap", [](ChatCompletionRequest& r) { r.max_tokens = 101; },
       "max_tokens must be less than or equal to the server cap of 100"},
      {"negative zero temperature", [](ChatCompletionRequest& r) { r.temperature = -0.0f; }, nullptr},
      {"negative temperature", [](ChatCompletionRequest& r) { r.temperature = -0.0001f; },
       "temperature must be finite and non-negative"},
      {"subnormal negative temperature",
       [](ChatCompletionRequest& r) { r.temperature = -std::numeric_limits<float>::denorm_min(); },
       "temperature must be finite and non-negative"},
      {"NaN temperature", [](ChatCompletionRequest& r) { r.temperature = std::nanf(""); },
       "temperature must be finite and non-negative"},
      {"infinite top_p", [](ChatCompletionRequest& r) { r.top_p = std::numeric_limits<float>::infinity(); },
       "top_p must be finite and non-negative"},
      {"large top_p", [](ChatCompletionRequest& r) { r.top_p = 5.0f; }, nullptr},
      {"top_logprobs 20",
       [](ChatCompletionRequest& r) {
         r.top_logprobs = 20;
         r.logprobs = true;
       },
       nullptr},
      {"top_logprobs 21 without logprobs", [](ChatCompletionRequest& r) { r.top_logprobs = 21; },
       "top_logprobs must be between 0 and 20"},
      {"top_logprobs 0 without logprobs", [](ChatCompletionRequest& r) { r.top_logprobs = 0; },
       "top_logprobs requires logprobs to be true"},
      {"logprobs alone", [](ChatCompletionRequest& r) { r.logprobs = true; }, nullptr},
      {"auto without tools", [](ChatCompletionRequest& r) { r.tool_choice = ToolChoice{ToolChoiceMode::Auto}; }, nullptr},
      {"none without tools", [](ChatCompletionRequest& r) { r.tool_choice = ToolChoice{ToolChoiceMode::None}; }, nullptr},
      {"required without tools", [](ChatCompletionRequest& r) { r.tool_choice = ToolChoice{ToolChoiceMode::Required}; },
       "tool_choice required requires at least one function tool"},
      {"required with other tools only",
       [](ChatCompletionRequest& r) {
         r.tools = std::vector<ChatTool>{tool("retrieval", "f")};
         r.tool_choice = ToolChoice{ToolChoiceMode::Required};
       },
       "tool_choice required requires at least one function tool"},
      {"required with a function tool",
       [](ChatCompletionRequest& r) {
         r.tools = std::vector<ChatTool>{tool("retrieval", "f"), tool("function", "g")};
         r.tool_choice = ToolChoice{ToolChoiceMode::Required};
       },
       nullptr},
      {"specific of another type",
       [](ChatCompletionRequest& r) {
         r.tools = std::vector<ChatTool>{tool("function", "f")};
         r.tool_choice = specific("other", "f");
       },
       "specific tool_choice type must be function"},
      {"specific listed only as Function",
       [](ChatCompletionRequest& r) {
         r.tools = std::vector<ChatTool>{tool("Function", "f")};
         r.tool_choice = specific("function", "f");
       },
       "tool_choice function 'f' was not provided in tools"},
      {"specific listed",
       [](ChatCompletionRequest& r) {
         r.tools = std::vector<ChatTool>{tool("function", "g"), tool("function", "f")};
         r.tool_choice = specific("function", "f");
       },
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChatCompletionRequest r = valid_request();
    c.edit(r);
    // Sets the server cap that the max_tokens cases check against: 100 passes and 101 fails.
    ServerConfig config;
    config.max_output_tokens = 100;
    auto result = validate_chat_request(r, config);
    if (!c.message) {
      EXPECT_TRUE(result) << result.error().message;
      continue;
    }
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, c.message);
    // The error must equal a bad request with the same message, including its status.
    EXPECT_TRUE(result.error() == ApiError::bad_request(c.message));
  }
}

// A missing header gives no id and no error. Surrounding spaces and tabs are trimmed, while an
// inner space is kept. A value that is empty after trimming is rejected. The 128-byte limit
// applies after trimming, so 128 bytes padded with two spaces still pass. é, DEL and a newline are
// each rejected with the UTF-8 message.
TEST(SessionHeader, TrimsAndChecks) {
  struct Case {
    std::optional<std::string> raw;
    std::optional<std::string> id;
    const char* message;
  };
  const std::string v128(128, 'v');
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, nullptr},
      {"  abc  ", "abc", nullptr},
      {"\ta b\t", "a b", nullptr},
      {"    ", std::nullopt, "X-Session-Id must not be empty"},
      {"", std::nullopt, "X-Session-Id must not be empty"},
      {std::string(129, 'v'), std::nullopt, "X-Session-Id must be at most 128 bytes"},
      {" " + v128 + " ", v128, nullptr},
      {"caf\xc3\xa9", std::nullopt, "X-Session-Id must be valid UTF-8"},
      {"a\x7f", std::nullopt, "X-Session-Id must be valid UTF-8"},
      {"a\nb", std::nullopt, "X-Session-Id must be valid UTF-8"},
  };
  for (const auto& c : cases) {
    // Passes nullopt when no header value is given, to test the absent case.
    auto result = session_header(c.raw ? std::optional<std::string_view>(*c.raw) : std::nullopt);
    if (c.message) {
      ASSERT_FALSE(result) << c.raw.value_or("<none>");
      EXPECT_EQ(result.error().message, c.message);
      EXPECT_TRUE(result.error() == ApiError::bad_request(c.message));
    } else {
      ASSERT_TRUE(result) << result.error().message;
      EXPECT_EQ(*result, c.id);
    }
  }
}

}  // namespace
}  // namespace sabrel::server
