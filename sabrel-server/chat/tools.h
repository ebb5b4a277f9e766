// Function tools of chat requests: showing them to the model, forcing the
// output into a tool-call shape, and reading tool calls back out of text.
//
// In generated text a tool call is a block "<tool_call>", one JSON object with
// a string "name" and optional "arguments", "</tool_call>". A tool counts only
// when its type is exactly "function"; other tools are shown in prompts but
// never become grammar alternatives. JSON texts written here are compact and
// keep object keys in the order they arrived.
//
// Plain functions of their inputs; any thread.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/json/value.h"
#include "sabrel-engine/generation/request.h"
#include "sabrel-server/api/chat_request.h"
#include "sabrel-server/api/error.h"
#include "sabrel-server/api/responses.h"

namespace sabrel::server {

// The tools as the chat template's `tools` value: the JSON array of all tools
// when tools are given, not empty, and tool_choice is not "none".
std::optional<std::string> template_tools_json(const ChatCompletionRequest& request);

// The prompt of a model without a chat template: tools and tool-choice
// sections, each message as "<|role|>" lines (its content flattened with
// `image_text` for each image part), then "<|assistant|>".
std::string fallback_chat_prompt(const ChatCompletionRequest& request, std::string_view image_text = {});

// {"type":"object","properties":{"name":{"enum":[name]},"arguments":params},
//  "required":["name","arguments"],"additionalProperties":false}
json::JsonValue tool_call_schema(const ChatTool& tool);

// The grammar that forces a tool call, when tool_choice is "required" or names
// a function tool that the request lists; nothing otherwise (the request's
// constraint, JSON mode included, stays). When present it replaces JSON mode.
std::optional<engine::ConstraintSpec> tool_call_constraint(const ChatCompletionRequest& request);

// Compiles the grammar of the options' constraint (JSON mode has none) on the
// calling thread, the request's own worker, so that the model's driver thread
// never compiles a client's grammar. A grammar over the size limits is
// refused with 400 naming the limit; any other compile error goes along with
// the request and fails it where it always did.
std::expected<void, ApiError> compile_constraint_ahead(engine::GenerateOptions& options);

// The well-formed tool-call blocks of `text`, numbered "call_0", "call_1", ...;
// malformed and unterminated blocks are skipped without using a number.
std::vector<ChatMessageToolCall> parse_tool_calls(std::string_view text);

struct AppliedToolCalls {
  std::optional<std::string> content;
  std::optional<std::vector<ChatMessageToolCall>> tool_calls;
  std::string_view finish_reason;
};

// With at least one parsed call: no content, the calls, "tool_calls";
// otherwise the text as content and the finish reason unchanged.
AppliedToolCalls apply_tool_calls(std::string text, std::string_view finish_reason);

}  // namespace sabrel::server
