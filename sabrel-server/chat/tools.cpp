/*
 * Builds the tool sections of a chat prompt, the grammar that forces a tool call, and the reader
 * that takes calls back out of generated text. The grammar from tool_call_constraint produces the
 * exact block shape that parse_tool_calls accepts: the open tag, a newline, one JSON object
 * matching tool_call_schema, a newline, the close tag. apply_tool_calls wraps the parser to decide
 * between plain content and calls.
 */
#include "sabrel-server/chat/tools.h"

#include <fmt/format.h>

#include <utility>

#include "lib/base/utf8.h"
#include "lib/json/reader.h"
#include "lib/json/writer.h"
#include "sabrel-engine/logits/grammar_constraint.h"
#include "sabrel-server/api/responses.h"

namespace sabrel::server {

namespace {

using json::JsonObject;
using json::JsonValue;

// The block markers, used by the parser and also written literally into the grammar in
// tool_call_constraint.
constexpr std::string_view kOpenTag = "<tool_call>";
constexpr std::string_view kCloseTag = "</tool_call>";

// An empty tools array counts as no tools, and an explicit "none" hides them; any other choice, or
// no choice given, shows them.
bool shows_tools(const ChatCompletionRequest& request) {
  return request.tools && !request.tools->empty() &&
         !(request.tool_choice && request.tool_choice->is_mode(ToolChoiceMode::None));
}

std::string_view mode_word(ToolChoiceMode mode) {
  switch (mode) {
    case ToolChoiceMode::Auto: return "auto";
    case ToolChoiceMode::None: return "none";
    case ToolChoiceMode::Required: return "required";
  }
  return "auto";
}

// The function tools a grammar is built from, in request order.
std::vector<const ChatTool*> grammar_candidates(const ChatCompletionRequest& request) {
  // Dereferences tool_choice without a check, since tool_call_constraint tests it first. Auto and
  // None give no candidates, and so does a specific choice whose type is not "function".
  const ToolChoice& choice = *request.tool_choice;
  if (choice.is_mode(ToolChoiceMode::Required)) return function_tools(request.tools);
  if (const ToolChoiceSpecific* specific = choice.specific(); specific && specific->type == "function") {
    return select_tools_by_name(request.tools, *specific);
  }
  return {};
}

}  // namespace

std::optional<std::string> template_tools_json(const ChatCompletionRequest& request) {
  if (!shows_tools(request)) return std::nullopt;
  return chat_tools_json(*request.tools);
}

std::string fallback_chat_prompt(const ChatCompletionRequest& request, std::string_view image_text) {
  std::string out;
  if (shows_tools(request)) {
    out += "<|tools|>\n";
    out += chat_tools_json(*request.tools);
    out += '\n';
  }
  if (const auto& choice = request.tool_choice) {
    out += "<|tool_choice|>\n";
    // A specific choice writes a blank line and then "function: name"; a mode writes its word on
    // the line right after the tag.
    if (const ToolChoiceSpecific* specific = choice->specific()) {
      out += "\nfunction: ";
      out += specific->function.name;
    } else {
      out += mode_word(std::get<ToolChoiceMode>(choice->value));
    }
    out += '\n';
  }
  for (const ChatMessage& m : request.messages) {
    out += "<|";
    out += base::trim_whitespace(m.role);
    out += "|>\n";
    if (m.tool_call_id) {
      out += "tool_call_id: ";
      out += *m.tool_call_id;
      out += '\n';
    }
    if (m.content) out += m.content->text(image_text);
    if (m.tool_calls) {
      if (m.content) out += '\n';
      out += tool_calls_json(*m.tool_calls);
    }
    out += '\n';
  }
  out += "<|assistant|>\n";
  return out;
}

JsonValue tool_call_schema(const ChatTool& tool) {
  JsonObject name;
  name.push_back_new("enum", JsonValue::Array{JsonValue(tool.function.name)});
  JsonObject properties;
  properties.push_back_new("name", std::move(name));
  if (tool.function.parameters) {
    properties.push_back_new("arguments", *tool.function.parameters);
  } else {
    properties.push_back_new("arguments", JsonObject{{"type", "object"}});
  }
  JsonObject schema;
  schema.push_back_new("type", "object");
  schema.push_back_new("properties", std::move(properties));
  schema.push_back_new("required", JsonValue::Array{JsonValue("name"), JsonValue("arguments")});
  schema.push_back_new("additionalProperties", false);
  return JsonValue(std::move(schema));
}

std::optional<engine::ConstraintSpec> tool_call_constraint(const ChatCompletionRequest& request) {
  if (!request.tools || !request.tool_choice) return std::nullopt;
  const auto candidates = grammar_candidates(request);
  if (candidates.empty()) return std::nullopt;
  JsonValue schema;
  // One candidate uses its schema directly; two or more are wrapped as {"anyOf":[...]} in request
  // order, so the model may pick any listed function.
  if (candidates.size() == 1) {
    schema = tool_call_schema(*candidates.front());
  } else {
    JsonValue::Array any;
    any.reserve(candidates.size());
    for (const ChatTool* t : candidates) any.push_back(tool_call_schema(*t));
    schema = JsonObject{{"anyOf", std::move(any)}};
  }
  // A Lark grammar whose tool rule is %json followed by the compact schema text, ending in a
  // newline.
  std::string grammar = "start: \"<tool_call>\\n\" tool \"\\n</tool_call>\"\ntool: %json ";
  grammar += json::write(schema);
  grammar += '\n';
  return engine::ConstraintSpec::lark(std::move(grammar));
}

std::expected<void, ApiError> compile_constraint_ahead(engine::GenerateOptions& options) {
  if (!options.constraint || options.constraint->kind == engine::ConstraintSpec::Kind::Json) return {};
  engine::ConstraintSpec& spec = *options.constraint;
  // A compile error that is not too large is stored in spec.compiled as it is.
  grammar::Compiled compiled = engine::compile_constraint(spec.kind, spec.text);
  if (compiled.too_large)
    return std::unexpected(ApiError::bad_request(
        fmt::format("the output constraint is too large: {}", compiled.grammar.error().to_string())));
  spec.compiled = std::move(compiled.grammar);
  return {};
}

std::vector<ChatMessageToolCall> parse_tool_calls(std::string_view text) {
  std::vector<ChatMessageToolCall> calls;
  size_t pos = 0;
  while (true) {
    const size_t open = text.find(kOpenTag, pos);
    if (open == std::string_view::npos) break;
    const size_t body = open + kOpenTag.size();
    const size_t close = text.find(kCloseTag, body);
    if (close == std::string_view::npos) break;
    // pos moves past the close tag before any continue, so a malformed block is skipped without
    // rescanning it. An open tag inside a body becomes part of that body and breaks its JSON.
    pos = close + kCloseTag.size();
    auto value = json::parse(base::trim_whitespace(text.substr(body, close - body)));
    if (!value || !value->is_object()) continue;
    const JsonValue* name = value->as_object().find("name");
    if (!name || !name->is_string()) continue;
    const JsonValue* arguments = value->as_object().find("arguments");
    ChatMessageToolCall call;
    // For the text
    // <tool_call>{"name":"f"}</tool_call><tool_call>bad</tool_call><tool_call>{"name":"g","arguments":{"a":1}}</tool_call>
    // the result is call_0 f with arguments "{}" and call_1 g with {"a":1}.
    call.id = fmt::format("call_{}", calls.size());
    call.type = "function";
    call.function.name = name->as_string();
    // arguments may be any JSON value and is rewritten compactly; only a missing key becomes "{}".
    call.function.arguments = arguments ? json::write(*arguments) : std::string("{}");
    calls.push_back(std::move(call));
  }
  return calls;
}

AppliedToolCalls apply_tool_calls(std::string text, std::string_view finish_reason) {
  auto calls = parse_tool_calls(text);
  // When calls are found, any text around the blocks is dropped rather than kept as content.
  if (calls.empty()) return AppliedToolCalls{std::move(text), std::nullopt, finish_reason};
  return AppliedToolCalls{std::nullopt, std::move(calls), kFinishToolCalls};
}

}  // namespace sabrel::server
