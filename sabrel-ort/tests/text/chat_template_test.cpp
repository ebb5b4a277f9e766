/*
 * Tests ChatRole parsing, loading a ChatTemplate from a model directory, and rendering
 * conversations through it. ModelDir gives each test a throwaway directory that may hold
 * chat_template.jinja and tokenizer_config.json, which ChatTemplate::load reads. Other tests
 * construct a ChatTemplate directly from source text with optional bos and eos tokens. render_ok
 * and render_error wrap render so that a wrong outcome is recorded as a failure while the test
 * carries on with an empty string. Errors are compared as full display text, including the "(in
 * chat:N)" line of the template, and a compile error found at load is stored and returned by every
 * later render.
 */
#include "sabrel-ort/text/chat_template.h"

#include <gtest/gtest.h>

#include <fstream>
#include <unistd.h>

#include "lib/base/log.h"
#include "lib/json/reader.h"

namespace sabrel::ort {
namespace {

namespace fs = std::filesystem;

// A fresh model directory per test, removed afterwards.
class ModelDir {
 public:
  // The name joins the process id with a per-process counter, so test processes running side by
  // side and several directories in one test get distinct paths. remove_all first clears anything
  // a previous run with the same pid left behind.
  ModelDir() {
    path_ = fs::temp_directory_path() /
            ("sabrel-chat-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  // The directory and everything written into it go away when the object leaves scope, including
  // when a failed ASSERT returns early.
  ~ModelDir() { fs::remove_all(path_); }
  // Writes raw bytes, so a test can put invalid UTF-8 into a file. An existing file of that name
  // is overwritten.
  void write(const std::string& name, std::string_view content) const {
    std::ofstream(path_ / name, std::ios::binary) << content;
  }
  const fs::path& path() const { return path_; }

 private:
  // Shared by every ModelDir in the process and bumped once per directory.
  static inline int counter_ = 0;
  fs::path path_;
};

// Parses JSON written by the test itself. On a parse error it records a failure and returns a
// default JsonValue so the test continues.
json::JsonValue parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << v.error().to_string();
  return v ? *v : json::JsonValue();
}

// Returns the rendered text. On failure it records the error message and returns an empty string,
// which then also fails the caller's comparison.
std::string render_ok(const ChatTemplate& t, std::span<const ChatMessage> messages,
                      std::optional<std::string_view> tools, bool add_generation_prompt) {
  auto r = t.render(messages, tools, add_generation_prompt);
  EXPECT_TRUE(r) << r.error().to_string();
  return r ? *r : std::string();
}

// Always asks for the generation prompt. It expects the render to fail with kind InvalidArgument
// and returns the error's full display text for exact comparison.
std::string render_error(const ChatTemplate& t, std::span<const ChatMessage> messages,
                         std::optional<std::string_view> tools = std::nullopt) {
  auto r = t.render(messages, tools, true);
  EXPECT_FALSE(r) << "rendered: " << *r;
  if (r) return {};
  EXPECT_EQ(r.error().kind(), OrtError::Kind::InvalidArgument);
  return r.error().to_string();
}

// Matching is exact and case sensitive: "User", " user" and the empty string all become Other.
// Every role keeps its original text, and that text is what a template prints for a role it does
// not know.
TEST(ChatRole, ParsesTheFourRolesExactlyAndKeepsAnyOtherText) {
  struct Case {
    std::string_view text;
    ChatRole::Kind kind;
  } cases[] = {
      {"system", ChatRole::Kind::System}, {"user", ChatRole::Kind::User},   {"assistant", ChatRole::Kind::Assistant},
      {"tool", ChatRole::Kind::Tool},     {"User", ChatRole::Kind::Other},  {"developer", ChatRole::Kind::Other},
      {"", ChatRole::Kind::Other},        {" user", ChatRole::Kind::Other},
  };
  for (const auto& c : cases) {
    ChatRole r = ChatRole::parse(c.text);
    EXPECT_EQ(r.kind(), c.kind) << c.text;
    EXPECT_EQ(r.text(), c.text);
  }
}

TEST(ChatTemplate, DefaultTemplateRendersRolesAndTheGenerationPrompt) {
  ModelDir dir;
  // An empty directory gives the built-in default template, 135 bytes long, with no bos token.
  auto t = ChatTemplate::load(dir.path());
  ASSERT_TRUE(t) << t.error().to_string();
  EXPECT_EQ(t->source().size(), 135u);
  EXPECT_FALSE(t->bos_token());
  const ChatMessage messages[] = {{ChatRole::user(), "hi"}, {ChatRole::assistant(), "hello"}};
  // The default prints each message as "role: content" on its own line. With the generation prompt
  // it appends "assistant: " with no newline after it.
  EXPECT_EQ(render_ok(*t, messages, std::nullopt, true), "user: hi\nassistant: hello\nassistant: ");
  EXPECT_EQ(render_ok(*t, messages, std::nullopt, false), "user: hi\nassistant: hello\n");
  const ChatMessage developer[] = {{ChatRole::parse("developer"), "rules"}};
  // A role outside the four known ones is printed by its text, unchanged.
  EXPECT_EQ(render_ok(*t, developer, std::nullopt, false), "developer: rules\n");
}

// The cases cover where the source and tokens come from. A token may be a string, or an object
// whose content is used only when it is a string, so the numeric content 5 prints nothing.
// chat_template.jinja wins over the config string. A list of named templates falls back to the
// default, and a config that is not an object supplies no tokens.
TEST(ChatTemplate, LoadPicksTheSourceAndTokensFromTheDirectory) {
  struct Case {
    const char* name;
    const char* jinja;  // chat_template.jinja, or null
    const char* config;  // tokenizer_config.json, or null
    const char* expected;  // rendering of one user message "hi" with "{{ bos_token }}|...|{{ eos_token }}"
  } cases[] = {
      {"template string in tokenizer_config",
       nullptr, R"({"chat_template": "{{ bos_token }}[{{ messages[0].content }}]{{ eos_token }}", "bos_token": "<s>", "eos_token": "</s>"})",
       "<s>[hi]</s>"},
      {"token objects with content",
       nullptr, R"({"chat_template": "{{ bos_token }}|{{ eos_token }}", "bos_token": {"content": "<B>", "lstrip": false}, "eos_token": {"content": 5}})",
       "<B>|"},
      {"chat_template.jinja wins over the config string",
       "J{{ bos_token }}", R"({"chat_template": "from config", "bos_token": "<s>"})", "J<s>"},
      {"a list of named templates is not used",
       nullptr, R"({"chat_template": [{"name": "default", "template": "x"}], "eos_token": "</s>"})", "user: hi\nassistant: "},
      {"a config that is not an object gives no tokens",
       "{{ bos_token }}|{{ eos_token }}|", R"(["bos_token"])", "||"},
      {"only chat_template.jinja", "{{ messages|length }}{{ bos_token }}", nullptr, "1"},
  };
  for (const auto& c : cases) {
    ModelDir dir;
    // A file is written only when its field is set, so a null field means the file is absent.
    if (c.jinja) dir.write("chat_template.jinja", c.jinja);
    if (c.config) dir.write("tokenizer_config.json", c.config);
    auto t = ChatTemplate::load(dir.path());
    ASSERT_TRUE(t) << c.name << ": " << t.error().to_string();
    const ChatMessage messages[] = {{ChatRole::user(), "hi"}};
    // A missing token prints as empty text rather than failing the render, as the last two cases
    // show.
    EXPECT_EQ(render_ok(*t, messages, std::nullopt, true), c.expected) << c.name;
  }
}

TEST(ChatTemplate, LoadFailures) {
  {
    // A broken tokenizer_config.json fails the load even with chat_template.jinja.
    ModelDir dir;
    dir.write("chat_template.jinja", "x");
    // The truncated JSON fails the whole load even though a usable chat_template.jinja is present.
    // The error names the file's full path and the parser's line and column.
    dir.write("tokenizer_config.json", "{\"bos_token\": ");
    auto t = ChatTemplate::load(dir.path());
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().kind(), OrtError::Kind::InvalidArgument);
    EXPECT_EQ(t.error().to_string(), "Invalid argument: invalid JSON in " + (dir.path() / "tokenizer_config.json").string() +
                                         ": EOF while parsing a value at line 1 column 14");
  }
  {
    ModelDir dir;
    // Byte 0xFF never occurs in UTF-8, so reading the file fails as an Io error before any
    // template parsing happens.
    dir.write("chat_template.jinja", "bad \xff byte");
    auto t = ChatTemplate::load(dir.path());
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().kind(), OrtError::Kind::Io);
    EXPECT_EQ(t.error().to_string(), "IO error: stream did not contain valid UTF-8");
  }
  {
    // A directory with the file's name is not a regular file: ignored.
    ModelDir dir;
    fs::create_directory(dir.path() / "chat_template.jinja");
    auto t = ChatTemplate::load(dir.path());
    ASSERT_TRUE(t);
    // The load falls back to kDefaultSource instead of failing.
    EXPECT_EQ(t->source(), ChatTemplate::kDefaultSource);
  }
  {
    // Symbolic links are followed.
    ModelDir dir;
    dir.write("real.jinja", "linked");
    fs::create_symlink(dir.path() / "real.jinja", dir.path() / "chat_template.jinja");
    auto t = ChatTemplate::load(dir.path());
    ASSERT_TRUE(t);
    // The target's content becomes the template source.
    EXPECT_EQ(t->source(), "linked");
  }
}

TEST(ChatTemplate, ATemplateThatDoesNotCompileIsReportedAtLoad) {
  // The model still loads; the error, with its line, is logged at load and
  // is what every chat render then answers.
  struct Case {
    const char* what;
    const char* jinja;
    const char* config;
    std::string file;
    std::string error;
  };
  const Case cases[] = {
      {"chat_template.jinja", "line one\n{% if %}", nullptr, "chat_template.jinja",
       "Invalid argument: invalid chat template: syntax error: expected an expression, got end of statement block (in chat:2)"},
      {"tokenizer_config.json", nullptr, R"({"chat_template": "a\nb\n{{ x|no_such_filter }}"})", "tokenizer_config.json",
       "Invalid argument: invalid chat template: unknown filter: no filter named 'no_such_filter' (in chat:3)"},
  };
  for (const auto& c : cases) {
    ModelDir dir;
    if (c.jinja) dir.write("chat_template.jinja", c.jinja);
    if (c.config) dir.write("tokenizer_config.json", c.config);
    // Started before load, so the warning that load emits is captured.
    base::log::CaptureLog log;
    auto t = ChatTemplate::load(dir.path());
    ASSERT_TRUE(t) << c.what << ": " << t.error().to_string();
    ASSERT_TRUE(t->compile_error()) << c.what;
    EXPECT_EQ(t->compile_error()->to_string(), c.error) << c.what;
    const auto warned = log.matching("the chat template does not compile");
    // Exactly one warning is expected, at Warn level. It carries the path of the file that
    // supplied the template and the same error text that renders later return.
    ASSERT_EQ(warned.size(), 1u) << c.what;
    EXPECT_EQ(warned[0].level, base::log::Level::Warn);
    ASSERT_TRUE(warned[0].field("file") && warned[0].field("error")) << c.what;
    EXPECT_EQ(warned[0].field("file")->value, (dir.path() / c.file).string());
    EXPECT_EQ(warned[0].field("error")->value, c.error);
    const ChatMessage messages[] = {{ChatRole::user(), "hi"}};
    // The render fails with the very error stored at load.
    EXPECT_EQ(render_error(*t, messages, std::nullopt), c.error) << c.what;
  }
  // A template that compiles reports nothing.
  ModelDir good;
  base::log::CaptureLog log;
  auto t = ChatTemplate::load(good.path());
  ASSERT_TRUE(t);
  // A template that compiles reports nothing.
  EXPECT_FALSE(t->compile_error());
  EXPECT_TRUE(log.matching("the chat template does not compile").empty());
}

TEST(ChatTemplate, CyclesThroughTheContextAreFreed) {
  // The context's values are made per render; a template that ties them into
  // a cycle must not keep them alive after it (the leak check of the
  // sanitizer build sees any that stay).
  ChatTemplate t("{% set _ = messages.append(messages) %}{% set ns = namespace(m=messages) %}{% set ns.self = ns %}"
                 "{% set _ = tools.append(tools) %}{{ messages|length }}",
                 std::nullopt, std::nullopt);
  const ChatMessage messages[] = {{ChatRole::user(), "hi"}};
  // The template appends messages to itself, so its length is 2 while the context holds a cycle.
  // Tools is given as "[1]" so it is a list the template can append to as well.
  EXPECT_EQ(render_ok(t, messages, "[1]", true), "2");
}

// Per message, the template prints whether tool_calls is defined and, if set, its JSON. It then
// prints whether tools is none, whether it is truthy, the two tokens and the flag.
TEST(ChatTemplate, ContextHoldsToolsToolCallsAndTokens) {
  ChatTemplate t(
      "{% for m in messages %}{{ m.role }}:{{ m.tool_calls is defined }}"
      "{% if m.tool_calls %}={{ m.tool_calls|tojson }}{% endif %};{% endfor %}"
      "tools={{ tools is none }}/{{ 'truthy' if tools else 'falsy' }}{% if tools %}={{ tools|tojson }}{% endif %}"
      "|{{ bos_token }}|{{ eos_token }}|{{ add_generation_prompt }}",
      std::nullopt, "</s>");
  const ChatMessage plain[] = {{ChatRole::user(), "a"}};
  // With no tools given, tools is none and falsy. bos_token prints empty because only eos was
  // supplied, and the flag prints as False.
  EXPECT_EQ(render_ok(t, plain, std::nullopt, false), "user:False;tools=True/falsy||</s>|False");

  const ChatMessage with_calls[] = {
      {ChatRole::user(), "a"},
      ChatMessage(ChatRole::assistant(), "").with_tool_calls(parse(R"([{"function": {"name": "f", "arguments": {"x": 1}}}])")),
  };
  // The JSON comes back with ", " and ": " separators. The u64 maximum stays exact, -1 stays
  // negative, 1e2 prints as the float 100.0, and "é" is left unescaped.
  EXPECT_EQ(render_ok(t, with_calls, R"([{"n": 18446744073709551615, "m": -1, "f": 1.5, "e": 1e2, "s": "é"}])", true),
            "user:False;assistant:True=[{\"function\": {\"name\": \"f\", \"arguments\": {\"x\": 1}}}];"
            "tools=False/truthy=[{\"n\": 18446744073709551615, \"m\": -1, \"f\": 1.5, \"e\": 100.0, \"s\": \"é\"}]"
            "||</s>|True");
  // An empty tools list is given but falsy.
  EXPECT_EQ(render_ok(t, plain, "[]", false), "user:False;tools=False/falsy||</s>|False");
}

TEST(ChatTemplate, BuilderReplacesToolCalls) {
  // with_tool_calls replaces rather than appends: only the second call's [2] remains.
  ChatMessage m = ChatMessage(ChatRole::assistant(), "x").with_tool_calls(parse("[1]")).with_tool_calls(parse("[2]"));
  ASSERT_TRUE(m.tool_calls);
  EXPECT_EQ(*m.tool_calls, parse("[2]"));
}

// Failures come from three stages, each with its own prefix: tools JSON that does not parse, a
// template that does not compile ("invalid chat template"), and errors raised while rendering
// ("chat template render failed"). The last includes raise_exception with its message and its
// argument-count checks.
TEST(ChatTemplate, RenderFailures) {
  const ChatMessage messages[] = {{ChatRole::user(), "hi"}};
  struct Case {
    const char* source;
    std::optional<std::string_view> tools;
    const char* error;
  } cases[] = {
      {"{{ x }}", "[1,", "Invalid argument: invalid tools JSON for chat template: EOF while parsing a value at line 1 column 3"},
      {"line\n{% if %}", std::nullopt,
       "Invalid argument: invalid chat template: syntax error: expected an expression, got end of statement block (in chat:2)"},
      {"{{ x|no_such_filter }}", std::nullopt,
       "Invalid argument: invalid chat template: unknown filter: no filter named 'no_such_filter' (in chat:1)"},
      {"a\n{% if messages[0].role != 'system' %}{{ raise_exception('System message required!') }}{% endif %}",
       std::nullopt, "Invalid argument: chat template render failed: invalid operation: System message required! (in chat:2)"},
      {"{{ raise_exception() }}", std::nullopt,
       "Invalid argument: chat template render failed: missing argument: raise_exception() missing argument 'message' (in chat:1)"},
      {"{{ raise_exception('a', 'b') }}", std::nullopt,
       "Invalid argument: chat template render failed: too many arguments: raise_exception() takes at most 1 argument (2 given) (in chat:1)"},
      {"{{ messages[0].content.nope() }}", std::nullopt,
       "Invalid argument: chat template render failed: unknown method: str has no method named nope (in chat:1)"},
  };
  for (const auto& c : cases) {
    // Neither token is given, since none of these sources use them.
    ChatTemplate t(c.source, std::nullopt, std::nullopt);
    EXPECT_EQ(render_error(t, messages, c.tools), c.error) << c.source;
    // A failed render leaves the template usable.
    EXPECT_EQ(t.source(), c.source);
  }
}

// A tag that stands alone on a line, with only indentation before it, removes that indentation and
// its own newline. Only the literal lines of the template print.
TEST(ChatTemplate, BlockTagsAloneOnIndentedLinesLeaveNoTrace) {
  ChatTemplate t(
      "<start>\n"
      "    {% for m in messages %}\n"
      "        {% if m.role == 'user' %}\n"
      "U: {{ m.content }}\n"
      "        {% endif %}\n"
      "    {% endfor %}\n"
      "<end>\n",
      std::nullopt, std::nullopt);
  // The assistant message "b" adds nothing: its if block is false, and its tag lines leave no
  // blank lines behind.
  const ChatMessage messages[] = {{ChatRole::user(), "a"}, {ChatRole::assistant(), "b"}, {ChatRole::user(), "c"}};
  // The final newline of the template is dropped as well.
  EXPECT_EQ(render_ok(t, messages, std::nullopt, false), "<start>\nU: a\nU: c\n<end>");
}

}  // namespace
}  // namespace sabrel::ort
