// Model-shaped chat templates rendered through ChatTemplate and compared
// with the prompts Python's Jinja2 produces for them (chat_templates/README.md).
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "lib/json/reader.h"
#include "lib/json/writer.h"
#include "sabrel-ort/text/chat_template.h"

namespace sabrel::ort {
namespace {

// The corpus is read from the source tree through SABREL_SOURCE_DIR, a macro the build supplies,
// so the test does not depend on the working directory.
const std::filesystem::path kDir = std::filesystem::path(SABREL_SOURCE_DIR) / "sabrel-ort/tests/text/chat_templates";

// Reads the whole file as raw bytes. A file that does not open is recorded as a failure and gives
// back no text, so the comparison that uses it fails too.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  EXPECT_TRUE(f) << p;
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

struct Conversation {
  std::vector<ChatMessage> messages;
  std::optional<std::string> tools;
};

// Builds the conversation from <name>.json. Each entry gives a role and a string content, and
// tool_calls is attached only when present. The top-level tools value is written back to JSON text
// because render takes tools as text.
Conversation conversation(const std::string& name) {
  auto doc = json::parse(slurp(kDir / (name + ".json")));
  EXPECT_TRUE(doc);
  Conversation c;
  for (const json::JsonValue& m : doc->as_object().find("messages")->as_array()) {
    const json::JsonObject& o = m.as_object();
    ChatMessage msg(ChatRole::parse(o.find("role")->as_string()), o.find("content")->as_string());
    if (const json::JsonValue* calls = o.find("tool_calls")) msg = std::move(msg).with_tool_calls(*calls);
    c.messages.push_back(std::move(msg));
  }
  if (const json::JsonValue* tools = doc->as_object().find("tools")) c.tools = json::write(*tools);
  return c;
}

// A null error means the render must match <tmpl>.<conv>.txt byte for byte. Otherwise the render
// must fail with exactly that message, including the template line it names.
TEST(ChatTemplateCorpus, RendersModelTemplatesLikeJinja) {
  struct Case {
    const char* tmpl;
    const char* conv;
    const char* error;  // null: compare with <tmpl>.<conv>.txt
  } cases[] = {
      {"chatml_tools", "tools", nullptr},
      {"chatml_tools", "plain", nullptr},
      {"qwen3", "tools", nullptr},
      {"qwen3", "plain", nullptr},
      {"llama3", "tools", nullptr},
      {"llama3", "plain", nullptr},
      {"deepseek_r1", "tools", nullptr},
      {"deepseek_r1", "plain", nullptr},
      {"phi3", "tools", nullptr},
      {"phi3", "plain", nullptr},
      {"gemma", "plain", nullptr},
      {"gemma", "tools",
       "Invalid argument: chat template render failed: invalid operation: Conversation roles must alternate "
       "user/assistant/user/assistant/... (in chat:15)"},
      {"mistral", "plain", nullptr},
      {"mistral", "tools",
       "Invalid argument: chat template render failed: invalid operation: Tool call IDs should be alphanumeric "
       "strings with length 9! (in chat:81)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tmpl) + " / " + c.conv);
    // "<s>" and "</s>" are given as the bos and eos tokens to every template, so the expected
    // files hold them wherever a template prints them.
    ChatTemplate t(slurp(kDir / (std::string(c.tmpl) + ".jinja")), "<s>", "</s>");
    Conversation conv = conversation(c.conv);
    // The generation prompt is requested in every case.
    auto out = t.render(conv.messages, conv.tools, true);
    if (c.error) {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error().to_string(), c.error);
    } else {
      ASSERT_TRUE(out) << out.error().to_string();
      EXPECT_EQ(*out, slurp(kDir / (std::string(c.tmpl) + "." + c.conv + ".txt")));
    }
  }
}

}  // namespace
}  // namespace sabrel::ort
