// A model's chat template: the Jinja source that turns a conversation into
// the one prompt text the model was trained on, with the model's beginning-
// and end-of-sequence token texts.
//
// `ChatTemplate::load` reads it from a model directory (`chat_template.jinja`,
// else the "chat_template" string of `tokenizer_config.json`, else a built-in
// default). The source is compiled once, when the template is made, and the
// compiled form is kept; `render` renders it with the messages, the tools and
// the generation-prompt flag; it only produces text, the caller tokenizes it.
//
// A source that does not compile still makes a ChatTemplate: `load` logs the
// compile error (with its line) as a warning, and every render answers it,
// so a model whose template is broken still serves everything but chat.
//
// A ChatTemplate is immutable once made and copies share the compiled form;
// renders keep nothing between calls, so any number of threads may render
// with one template at once. Failures are `OrtError` values: `Io` for
// unreadable files, `InvalidArgument` for everything else (bad JSON, a
// template that does not compile or fails to render, `raise_exception`
// included).
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "lib/json/value.h"
#include "sabrel-ort/binding/error.h"

namespace sabrel::ort {

// Who speaks. Any role text other than the four known ones is kept as Other.
class ChatRole {
 public:
  enum class Kind : uint8_t { System, User, Assistant, Tool, Other };

  // "system", "user", "assistant" and "tool" (exactly, case-sensitive) give
  // the named roles; anything else, the empty text included, gives Other.
  static ChatRole parse(std::string_view text);
  static ChatRole system() { return ChatRole(Kind::System); }
  static ChatRole user() { return ChatRole(Kind::User); }
  static ChatRole assistant() { return ChatRole(Kind::Assistant); }
  static ChatRole tool() { return ChatRole(Kind::Tool); }
  static ChatRole other(std::string text) { return ChatRole(Kind::Other, std::move(text)); }

  Kind kind() const { return kind_; }
  // "system", "user", "assistant", "tool", or the carried text of Other.
  std::string_view text() const;

  friend bool operator==(const ChatRole&, const ChatRole&) = default;

 private:
  explicit ChatRole(Kind kind, std::string other = {}) : kind_(kind), other_(std::move(other)) {}
  Kind kind_;
  std::string other_;
};

// One message as the chat template sees it.
struct ChatMessage {
  ChatRole role = ChatRole::user();
  std::string content;
  // The message's tool calls in whatever JSON form the caller gives them.
  std::optional<json::JsonValue> tool_calls;

  ChatMessage() = default;
  ChatMessage(ChatRole r, std::string c) : role(std::move(r)), content(std::move(c)) {}

  // Sets the tool calls, replacing any earlier value.
  ChatMessage with_tool_calls(json::JsonValue calls) && {
    tool_calls = std::move(calls);
    return std::move(*this);
  }
  ChatMessage with_tool_calls(json::JsonValue calls) const& {
    ChatMessage m = *this;
    m.tool_calls = std::move(calls);
    return m;
  }
};

class ChatTemplate {
 public:
  // The template used when a model directory declares none.
  static constexpr std::string_view kDefaultSource =
      "{% for message in messages %}{{ message.role }}: {{ message.content }}\n{% endfor %}"
      "{% if add_generation_prompt %}assistant: {% endif %}";

  // Compiles `source`; a compile error is kept (see compile_error).
  ChatTemplate(std::string source, std::optional<std::string> bos_token, std::optional<std::string> eos_token);

  static OrtResult<ChatTemplate> load(const std::filesystem::path& model_dir);

  const std::string& source() const { return source_; }
  const std::optional<std::string>& bos_token() const { return bos_token_; }
  const std::optional<std::string>& eos_token() const { return eos_token_; }
  // "invalid chat template: {}" when the source does not compile, which is
  // also what every render answers; none for a usable template.
  const std::optional<OrtError>& compile_error() const;

  // Renders `messages` with the tools given as JSON text (none: the
  // template's `tools` is none) and the add_generation_prompt flag.
  OrtResult<std::string> render(std::span<const ChatMessage> messages, std::optional<std::string_view> tools_json,
                                bool add_generation_prompt) const;

 private:
  struct Compiled;
  std::string source_;
  std::optional<std::string> bos_token_;
  std::optional<std::string> eos_token_;
  std::shared_ptr<const Compiled> compiled_;
};

}  // namespace sabrel::ort
