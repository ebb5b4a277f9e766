/*
 * Tests the chat completion request reader against JSON bodies: which fields take defaults, which
 * bodies are accepted or refused, and the error texts. It also covers how nested values keep their
 * form and the helpers that work on a read request: text flattening, tool-use detection, tool
 * selection and conversion to template messages. body_with builds a valid minimal body and adds
 * extra fields before the closing brace. read_ok reads a body that must succeed and reports the
 * body and error when it does not.
 */
#include "sabrel-server/api/chat_request.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/json/writer.h"

namespace sabrel::server {
namespace {

// For the extra text "a":1 this yields {"model":"m","messages":[...],"a":1}, and an empty extra
// leaves the minimal body unchanged.
std::string body_with(std::string_view extra) {
  std::string b = R"({"model":"m","messages":[{"role":"user","content":"hi"}])";
  if (!extra.empty()) {
    b += ",";
    b += extra;
  }
  b += "}";
  return b;
}

ChatCompletionRequest read_ok(const std::string& body) {
  auto r = read_chat_completion_request(body);
  EXPECT_TRUE(r.has_value()) << body << " -> " << (r ? "" : r.error().to_string());
  // On failure it returns a default request, so the calling test keeps running after the EXPECT
  // has recorded the error.
  return r ? std::move(*r) : ChatCompletionRequest{};
}

TEST(ChatCompletionRequestRead, MinimalBodyTakesDefaults) {
  // An empty model and an empty message list are both accepted, so emptiness is not a read error.
  auto r = read_ok(R"({"model":"","messages":[]})");
  EXPECT_EQ(r.model, "");
  EXPECT_TRUE(r.messages.empty());
  EXPECT_EQ(r.max_tokens, 256u);
  EXPECT_EQ(r.temperature, 1.0f);
  EXPECT_EQ(r.top_p, 1.0f);
  EXPECT_FALSE(r.stream);
  EXPECT_FALSE(r.logprobs);
  EXPECT_FALSE(r.stop || r.response_format || r.tools || r.tool_choice || r.top_logprobs);
}

TEST(ChatCompletionRequestRead, AcceptsAndRefusesByTheFieldRules) {
  struct Case {
    std::string body;
    bool reads;
  };
  // Cases pin the field rules: null fails for defaulted scalars but passes for optional fields;
  // max_tokens needs a non-negative integer literal, so 5.0 fails and the 64-bit maximum reads;
  // unknown fields of any type are skipped; repeated keys fail, also inside content parts; a part
  // needs a known type and its own field, in any key order; a string tool_choice must be a known
  // mode, while an object form needs a function but its type is not checked; response_format needs
  // a type, and json_schema needs its schema; tool call arguments must be a string; trailing
  // whitespace passes, trailing text fails.
  const std::vector<Case> cases = {
      {R"({"messages":[]})", false},
      {R"({"model":"m"})", false},
      {body_with(R"("max_tokens":null)"), false},
      {body_with(R"("temperature":null)"), false},
      {body_with(R"("stream":null)"), false},
      {body_with(R"("logprobs":null)"), false},
      {body_with(R"("stop":null,"tools":null,"tool_choice":null,"response_format":null,"top_logprobs":null)"), true},
      {body_with(R"("max_tokens":-1)"), false},
      {body_with(R"("max_tokens":10.5)"), false},
      {body_with(R"("max_tokens":5.0)"), false},
      {body_with(R"("max_tokens":"10")"), false},
      {body_with(R"("max_tokens":18446744073709551615)"), true},
      {body_with(R"("presence_penalty":"anything","min_p":[1])"), true},
      {body_with(R"("stream":1)"), false},
      {body_with(R"("model":"again")"), false},
      {R"({"model":"m","messages":[{"content":"x"}]})", false},
      {R"({"model":"m","messages":[{"role":"user","content":1}]})", false},
      {R"({"model":"m","messages":[{"role":"user","content":{"type":"text","text":"a"}}]})", false},
      {R"({"model":"m","messages":[{"role":"user","content":[{"type":"video","text":"a"}]}]})", false},
      {R"({"model":"m","messages":[{"role":"user","content":[{"text":"a"}]}]})", false},
      {R"({"model":"m","messages":[{"role":"user","content":[{"type":"text","type":"text","text":"a"}]}]})", false},
      {R"({"model":"m","messages":[{"role":"user","content":[{"type":"text","text":"a","text":"b"}]}]})", false},
      {R"({"model":"m","messages":[{"role":"user","content":[{"type":"text"}]}]})", false},
      {R"({"model":"m","messages":[{"role":"user","content":[{"type":"image_url","image_url":{}}]}]})", false},
      {R"({"model":"m","messages":[{"role":"user","content":[{"type":"text","text":"a"},5]}]})", false},
      {R"({"model":"m","messages":[{"role":"user","content":[{"text":"a","extra":1,"type":"text"}]}]})", true},
      {body_with(R"("tool_choice":"any")"), false},
      {body_with(R"("tool_choice":{"type":"other","function":{"name":"f"}})"), true},
      {body_with(R"("tool_choice":{"type":"function"})"), false},
      {body_with(R"("response_format":{"type":"json_schema"})"), false},
      {body_with(R"("response_format":{})"), false},
      {body_with(R"("response_format":{"type":"text","json_schema":{}})"), true},
      {body_with(R"("stop":["a",1])"), false},
      {body_with(R"("stop":5)"), false},
      {R"({"model":"m","messages":[{"role":"assistant","tool_calls":[{"id":"c","type":"function","function":{"name":"f","arguments":{"a":1}}}]}]})",
       false},
      {R"({"model":"m","messages":[{"role":"assistant","tool_calls":[{"id":"c","type":"function","function":{"name":"f","arguments":"{\"a\":1}"}}]}]})",
       true},
      {body_with(R"("tools":[{"type":"function","function":{"name":"f","parameters":{"b":1,"a":2}}}])"), true},
      {body_with(R"("tools":[{"type":"function","function":{}}])"), false},
      {body_with(R"("top_logprobs":3)") + " ", true},
      {body_with("") + "x", false},
  };
  for (const auto& c : cases) {
    auto r = read_chat_completion_request(c.body);
    EXPECT_EQ(r.has_value(), c.reads) << c.body << (r ? std::string() : " -> " + r.error().to_string());
  }
}

TEST(ChatCompletionRequestRead, RejectionsNameTheProblem) {
  // Content 7 matches none of the content forms, so the error names the content type as a whole
  // rather than a single field; line is counted from 1 for a one-line body.
  auto r = read_chat_completion_request(R"({"model":"m","messages":[{"role":"user","content":7}]})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "data did not match any variant of untagged enum ChatMessageContent");
  EXPECT_EQ(r.error().line, 1u);
  // A repeated top-level key is refused even though both values are strings.
  auto dup = read_chat_completion_request(R"({"model":"m","model":"n","messages":[]})");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message, "duplicate field `model`");
  auto missing = read_chat_completion_request(R"({"model":"m"})");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "missing field `messages`");
}

TEST(ChatCompletionRequestRead, ValuesKeepTheirForms) {
  auto r = read_ok(body_with(
      R"("temperature":1,"stop":"x","tool_choice":"none","response_format":{"type":"json_object"},)"
      R"("tools":[{"type":"function","function":{"name":"f","description":"d","parameters":{"b":1,"a":{"z":0,"y":1}}}}])"));
  EXPECT_EQ(r.temperature, 1.0f);
  ASSERT_TRUE(r.tool_choice);
  EXPECT_TRUE(r.tool_choice->is_mode(ToolChoiceMode::None));
  EXPECT_EQ(r.response_format->type, ResponseFormatType::JsonObject);
  ASSERT_TRUE(r.tools && r.tools->size() == 1);
  // Parameters are kept as a parsed JSON value whose key order survives writing, so b stays before
  // a and z stays before y.
  EXPECT_EQ(json::write(*(*r.tools)[0].function.parameters), R"({"b":1,"a":{"z":0,"y":1}})");
  // A single string stop becomes a list with one element.
  EXPECT_EQ(std::move(*r.stop).into_vec(), std::vector<std::string>{"x"});

  // An empty stop list stays present but empty rather than becoming absent.
  auto empty_stop = read_ok(body_with(R"("stop":[])"));
  EXPECT_TRUE(std::move(*empty_stop.stop).into_vec().empty());

  auto specific = read_ok(body_with(R"("tool_choice":{"function":{"name":"g"},"type":"function"})"));
  ASSERT_TRUE(specific.tool_choice && specific.tool_choice->specific());
  EXPECT_EQ(specific.tool_choice->specific()->function.name, "g");
}

TEST(ChatMessageContent, FlattensTextParts) {
  auto r = read_ok(
      R"({"model":"m","messages":[)"
      R"({"role":"user","content":[{"type":"text","text":"a"},{"type":"image_url","image_url":{"url":"http://x","detail":"low"}},{"type":"text","text":"b"}]},)"
      R"({"role":"user","content":[]},)"
      R"({"role":"user","content":[{"type":"input_audio","input_audio":{"data":"AAAA","format":"wav"}}]},)"
      R"({"role":"user","content":"plain"}]})");
  ASSERT_EQ(r.messages.size(), 4u);
  // text() joins the text parts with no separator and drops image parts, so the parts "a", image,
  // "b" give "ab".
  EXPECT_EQ(r.messages[0].content->text(), "ab");
  const auto& parts = std::get<std::vector<ChatMessageContentPart>>(r.messages[0].content->value);
  EXPECT_EQ(std::get<ImageUrlPart>(parts[1]).image_url.url, "http://x");
  // An empty part list and a list holding only audio both flatten to an empty string.
  EXPECT_EQ(r.messages[1].content->text(), "");
  const auto& audio = std::get<std::vector<ChatMessageContentPart>>(r.messages[2].content->value);
  EXPECT_EQ(std::get<InputAudioPart>(audio[0]).input_audio.format, "wav");
  EXPECT_EQ(r.messages[2].content->text(), "");
  EXPECT_EQ(r.messages[3].content->text(), "plain");
  // Given the text an image stands for, each image part adds it at its place;
  // audio parts and a text content stay as they are.
  EXPECT_EQ(r.messages[0].content->text("<|image|>"), "a<|image|>b");
  EXPECT_EQ(r.messages[2].content->text("<|image|>"), "");
  EXPECT_EQ(r.messages[3].content->text("<|image|>"), "plain");
}

TEST(ChatCompletionRequest, UsesTools) {
  struct Case {
    std::string extra;
    std::string messages;
    bool uses;
  };
  const std::string user = R"([{"role":"user","content":"hi"}])";
  // A request uses tools when tools is non-empty (of any type), when tool_choice is present even
  // as "none", when an assistant message has at least one tool call, when any message has
  // tool_call_id, or when a role is exactly "tool". An empty tools list, an empty tool_calls list
  // and the role "Tool" do not count.
  const std::vector<Case> cases = {
      {"", user, false},
      {R"("tools":[])", user, false},
      {R"("tools":[{"type":"x","function":{"name":"f"}}])", user, true},
      {R"("tool_choice":"none")", user, true},
      {"", R"([{"role":"assistant","tool_calls":[]}])", false},
      {"", R"([{"role":"assistant","tool_calls":[{"id":"1","type":"function","function":{"name":"f","arguments":"{}"}}]}])",
       true},
      {"", R"([{"role":"user","tool_call_id":"1"}])", true},
      {"", R"([{"role":"tool","content":"r"}])", true},
      {"", R"([{"role":"Tool","content":"r"}])", false},
  };
  for (const auto& c : cases) {
    // Builds the body from the case's messages, with its optional extra field placed after them.
    std::string body = R"({"model":"m","messages":)" + c.messages + (c.extra.empty() ? "" : "," + c.extra) + "}";
    EXPECT_EQ(read_ok(body).uses_tools(), c.uses) << body;
  }
}

TEST(ChatCompletionRequest, SelectsFunctionTools) {
  auto r = read_ok(body_with(
      R"("tools":[{"type":"function","function":{"name":"f","description":"1"}},{"type":"Function","function":{"name":"f"}},)"
      R"({"type":"function","function":{"name":"g"}},{"type":"function","function":{"name":"f","description":"2"}}])"));
  // function_tools keeps, in order, only the tools whose type is exactly "function". The
  // "Function" entry is dropped, so three remain, with g second.
  auto all = function_tools(r.tools);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[1]->function.name, "g");
  ToolChoiceSpecific f{"function", {"f"}};
  // Selection by name returns every matching function tool in request order, so both "f" entries
  // appear and are told apart by their description.
  auto named = select_tools_by_name(r.tools, f);
  ASSERT_EQ(named.size(), 2u);
  EXPECT_EQ(*named[0]->function.description, "1");
  EXPECT_EQ(*named[1]->function.description, "2");
  EXPECT_TRUE(select_tools_by_name(std::nullopt, f).empty());
}

TEST(TemplateMessages, ConvertsRolesContentAndToolCalls) {
  auto r = read_ok(
      R"({"model":"m","messages":[{"role":"system"},{"role":"assistant","tool_calls":[]},)"
      R"({"role":"assistant","content":[{"type":"text","text":"t"}],"tool_calls":[{"id":"c1","type":"function","function":{"name":"f","arguments":"{\"a\": 1}"}}]},)"
      R"({"role":"critic","content":"x","tool_call_id":"c1"}]})");
  auto t = template_messages(r.messages);
  ASSERT_TRUE(t);
  ASSERT_EQ(t->size(), 4u);
  EXPECT_EQ((*t)[0].role, ort::ChatRole::system());
  // A message with no content gets empty text and no tool calls.
  EXPECT_EQ((*t)[0].content, "");
  EXPECT_FALSE((*t)[0].tool_calls);
  ASSERT_TRUE((*t)[1].tool_calls);
  // An empty tool_calls array stays present and is written as [] rather than becoming absent.
  EXPECT_EQ(json::write(*(*t)[1].tool_calls), "[]");
  EXPECT_EQ((*t)[2].content, "t");
  // Arguments keep their exact string, including the space after the colon.
  EXPECT_EQ(json::write(*(*t)[2].tool_calls),
            R"([{"id":"c1","type":"function","function":{"name":"f","arguments":"{\"a\": 1}"}}])");
  // An unrecognised role is carried as an other role holding its text, and tool_call_id does not
  // produce tool calls.
  EXPECT_EQ((*t)[3].role, ort::ChatRole::other("critic"));
  EXPECT_FALSE((*t)[3].tool_calls);
}

}  // namespace
}  // namespace sabrel::server
