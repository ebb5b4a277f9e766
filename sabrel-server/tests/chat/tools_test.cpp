/*
 * Tests the tool-calling helpers. It covers how tools and tool_choice shape the fallback prompt
 * and the tools JSON given to a chat template, and which Lark constraint forces a tool call. It
 * also covers how that constraint is compiled before generation and how <tool_call> blocks in
 * generated text become tool calls. Requests are parsed from JSON text with
 * read_chat_completion_request, so each case also passes through request parsing.
 */
#include "sabrel-server/chat/tools.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/json/writer.h"

namespace sabrel::server {
namespace {

// Builds a request body from the messages and optional extra fields. On a parse failure it records
// an error and returns an empty request, so the test goes on to its own checks.
ChatCompletionRequest request(std::string_view extra, std::string_view messages = R"([{"role":"user","content":"hi"}])") {
  std::string body = R"({"model":"m","messages":)" + std::string(messages);
  if (!extra.empty()) body += "," + std::string(extra);
  body += "}";
  auto r = read_chat_completion_request(body);
  EXPECT_TRUE(r) << body;
  return r ? std::move(*r) : ChatCompletionRequest{};
}

constexpr std::string_view kTwoTools =
    R"("tools":[{"type":"function","function":{"name":"f","parameters":{"type":"object","properties":{"q":{"type":"string"}}}}},)"
    R"({"type":"function","function":{"name":"g","description":"d"}}])";

// Each prompt section is a <|tag|> line followed by its text, and the prompt ends with an open
// assistant turn. Tools appear only when tool_choice is not none, and tool_choice text appears
// whenever it is given.
TEST(ToolPrompt, TemplateToolsAndFallbackPrompt) {
  EXPECT_EQ(fallback_chat_prompt(request("", R"([{"role":"user","content":"hi"}])")),
            "<|user|>\nhi\n<|assistant|>\n");
  EXPECT_FALSE(template_tools_json(request("")));

  auto autos = request(std::string(kTwoTools) + R"(,"tool_choice":"auto")");
  ASSERT_TRUE(template_tools_json(autos));
  EXPECT_EQ(*template_tools_json(autos),
            R"([{"type":"function","function":{"name":"f","parameters":{"type":"object","properties":{"q":{"type":"string"}}}}},)"
            R"({"type":"function","function":{"name":"g","description":"d"}}])");
  EXPECT_EQ(fallback_chat_prompt(autos), "<|tools|>\n" + *template_tools_json(autos) +
                                             "\n<|tool_choice|>\nauto\n<|user|>\nhi\n<|assistant|>\n");

  auto none = request(std::string(kTwoTools) + R"(,"tool_choice":"none")");
  EXPECT_FALSE(template_tools_json(none));
  EXPECT_EQ(fallback_chat_prompt(none), "<|tool_choice|>\nnone\n<|user|>\nhi\n<|assistant|>\n");

  // A named choice prints an empty line and then "function: f". Roles are trimmed. Tool calls are
  // printed as JSON after the content. A tool message starts with its tool_call_id. An empty
  // tool_calls array still prints as [].
  auto named = request(R"("tool_choice":{"type":"function","function":{"name":"f"}})",
                       R"([{"role":" assistant ","content":"c","tool_calls":[{"id":"1","type":"function","function":{"name":"f","arguments":"{}"}}]},)"
                       R"({"role":"tool","tool_call_id":"1","content":[{"type":"text","text":"r"}]},)"
                       R"({"role":"assistant","tool_calls":[]}])");
  EXPECT_EQ(fallback_chat_prompt(named),
            "<|tool_choice|>\n\nfunction: f\n"
            "<|assistant|>\nc\n[{\"id\":\"1\",\"type\":\"function\",\"function\":{\"name\":\"f\",\"arguments\":\"{}\"}}]\n"
            "<|tool|>\ntool_call_id: 1\nr\n"
            "<|assistant|>\n[]\n"
            "<|assistant|>\n");
}

// The grammar wraps a %json schema in <tool_call> lines. The name is pinned with an enum, and a
// tool without parameters takes {"type":"object"} for its arguments. One candidate uses its schema
// directly, while several are wrapped in anyOf in listed order. A json_object response_format
// leaves the grammar unchanged.
TEST(ToolGrammar, CandidatesAndSchema) {
  const std::string line1 = "start: \"<tool_call>\\n\" tool \"\\n</tool_call>\"\ntool: %json ";
  const std::string schema_g =
      R"({"type":"object","properties":{"name":{"enum":["g"]},"arguments":{"type":"object"}},"required":["name","arguments"],"additionalProperties":false})";
  const std::string schema_f =
      R"({"type":"object","properties":{"name":{"enum":["f"]},"arguments":{"type":"object","properties":{"q":{"type":"string"}}}},"required":["name","arguments"],"additionalProperties":false})";

  auto one = tool_call_constraint(request(R"("tools":[{"type":"function","function":{"name":"g"}}],"tool_choice":"required")"));
  ASSERT_TRUE(one);
  EXPECT_EQ(one->kind, engine::ConstraintSpec::Kind::Lark);
  EXPECT_EQ(one->text, line1 + schema_g + "\n");

  auto both = tool_call_constraint(
      request(std::string(kTwoTools) + R"(,"tool_choice":"required","response_format":{"type":"json_object"})"));
  ASSERT_TRUE(both);
  EXPECT_EQ(both->text, line1 + R"({"anyOf":[)" + schema_f + "," + schema_g + "]}\n");

  auto named = tool_call_constraint(request(std::string(kTwoTools) + R"(,"tool_choice":{"type":"function","function":{"name":"f"}})"));
  ASSERT_TRUE(named);
  EXPECT_EQ(named->text, line1 + schema_f + "\n");

  // No constraint is made for auto, none, a specific choice whose type is not function, tools
  // given without a choice, or required with no tools.
  for (const std::string& extra : {std::string(kTwoTools) + R"(,"tool_choice":"auto")",
                                  std::string(kTwoTools) + R"(,"tool_choice":"none")",
                                  std::string(kTwoTools) + R"(,"tool_choice":{"type":"other","function":{"name":"f"}})",
                                  std::string(kTwoTools), std::string(R"("tool_choice":"required")")}) {
    EXPECT_FALSE(tool_call_constraint(request(extra))) << extra;
  }
}

TEST(ToolGrammar, CompiledOnTheRequestsThreadAndRefusedWhenTooLarge) {
  // The pattern is spliced into JSON text, so its backslashes are escaped twice. "\\\\d" in source
  // becomes \\d in the JSON, which decodes to \d.
  auto with_pattern = [](std::string_view pattern) {
    engine::GenerateOptions o;
    o.constraint = tool_call_constraint(request(
        R"("tools":[{"type":"function","function":{"name":"f","parameters":{"type":"object","properties":)"
        R"({"p":{"type":"string","pattern":")" +
        std::string(pattern) + R"("}}}}}],"tool_choice":"required")"));
    EXPECT_TRUE(o.constraint);
    return o;
  };
  // Over a size limit: 400, naming the limit; nothing goes further.
  engine::GenerateOptions nested = with_pattern("^(.{0,10000}){0,10000}$");
  auto refused = compile_constraint_ahead(nested);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().status, 400);
  EXPECT_EQ(refused.error().message,
            "the output constraint is too large: invalid Lark grammar (line 2): invalid \"pattern\": nested "
            "repetitions of a part that can match the empty text expand to 100000000 copies (the limit is 10000)");
  // Otherwise the grammar goes along with the request, compiled.
  engine::GenerateOptions date = with_pattern("^\\\\d{4}-\\\\d{2}-\\\\d{2}$");
  ASSERT_TRUE(compile_constraint_ahead(date));
  ASSERT_TRUE(date.constraint->compiled);
  ASSERT_TRUE(date.constraint->compiled->has_value()) << date.constraint->compiled->error().to_string();
  // An error of form goes along as well, to fail the request where it always did.
  engine::GenerateOptions bad = with_pattern("(a");
  ASSERT_TRUE(compile_constraint_ahead(bad));
  ASSERT_TRUE(bad.constraint->compiled);
  ASSERT_FALSE(bad.constraint->compiled->has_value());
  EXPECT_NE(bad.constraint->compiled->error().to_string().find("missing ')'"), std::string::npos);
  // JSON mode and no constraint: nothing to compile.
  engine::GenerateOptions json;
  json.constraint = engine::ConstraintSpec::json();
  ASSERT_TRUE(compile_constraint_ahead(json));
  EXPECT_FALSE(json.constraint->compiled);
  engine::GenerateOptions none;
  ASSERT_TRUE(compile_constraint_ahead(none));
}

// Only blocks that hold a JSON object with a string name count. Non-JSON text, arrays, a numeric
// name and an unterminated last block are all dropped. Ids number the accepted calls in order.
// Arguments are re-serialized compactly, a string argument stays a string literal, and missing
// arguments become "{}".
TEST(ParseToolCalls, BlocksInText) {
  const auto calls = parse_tool_calls(
      "pre <tool_call>\n{\"name\":\"f\",\"arguments\":{\"a\": 1}}\n</tool_call>"
      "<tool_call>{not json}</tool_call><tool_call>[1]</tool_call><tool_call>{\"name\":5}</tool_call>"
      "<tool_call> {\"name\":\"g\",\"arguments\":\"{\\\"x\\\":2}\"} </tool_call>"
      "<tool_call>{\"name\":\"h\"}</tool_call><tool_call>{\"name\":\"lost\"}");
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].id, "call_0");
  EXPECT_EQ(calls[0].type, "function");
  EXPECT_EQ(calls[0].function.name, "f");
  EXPECT_EQ(calls[0].function.arguments, R"({"a":1})");
  EXPECT_EQ(calls[1].id, "call_1");
  EXPECT_EQ(calls[1].function.arguments, R"("{\"x\":2}")");  // a string stays a JSON string literal
  EXPECT_EQ(calls[2].function.arguments, "{}");
  EXPECT_TRUE(parse_tool_calls("<tool_call>{\"name\":\"f\"}").empty());
}

// When at least one call parses, content is cleared and the finish reason becomes tool_calls. When
// none parses, content and the given finish reason are kept.
TEST(ApplyToolCalls, ReplacesContentOnlyWithCalls) {
  auto with = apply_tool_calls("<tool_call>{\"name\":\"f\"}</tool_call>", kFinishStop);
  EXPECT_FALSE(with.content);
  ASSERT_TRUE(with.tool_calls);
  EXPECT_EQ(with.tool_calls->size(), 1u);
  EXPECT_EQ(with.finish_reason, kFinishToolCalls);
  auto without = apply_tool_calls("<tool_call>{\"name\":\"f\"}", kFinishLength);
  EXPECT_EQ(without.content, std::optional<std::string>("<tool_call>{\"name\":\"f\"}"));
  EXPECT_FALSE(without.tool_calls);
  EXPECT_EQ(without.finish_reason, kFinishLength);
}

}  // namespace
}  // namespace sabrel::server
