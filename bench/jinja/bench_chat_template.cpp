// Render time of a long conversation with tools.
//
// The conversation of sabrel-ort/tests/text/chat_templates/tools.json (system
// prompt, two tool definitions, a tool call, a tool result, a reasoning
// answer, a user turn) is repeated to the message count given as the
// benchmark argument and rendered with the Qwen3-shaped template.
//   BM_ChatTemplateRender: ChatTemplate::render as the chat route calls it
//     (tools JSON parsed, context converted, rendered; the template was
//     compiled once when the ChatTemplate was made) per iteration.
//   BM_EngineRenderOnly: the baseline of the same render with the template
//     compiled and the context built once, so the difference is the
//     per-request set-up.
//   BM_Compile: compiling the template alone.
#include <benchmark/benchmark.h>

#include <fstream>
#include <sstream>

#include "lib/jinja/environment.h"
#include "lib/json/reader.h"
#include "lib/json/writer.h"
#include "sabrel-ort/text/chat_template.h"

namespace {

using sabrel::ort::ChatMessage;
using sabrel::ort::ChatRole;

const std::filesystem::path kDir = std::filesystem::path(SABREL_SOURCE_DIR) / "sabrel-ort/tests/text/chat_templates";

std::string slurp(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

struct Fixture {
  std::string source;
  std::string tools;
  std::vector<ChatMessage> base;  // the conversation after its system prompt

  Fixture() {
    source = slurp(kDir / "qwen3.jinja");
    auto doc = json::parse(slurp(kDir / "tools.json"));
    if (!doc) std::abort();
    tools = json::write(*doc->as_object().find("tools"));
    for (const json::JsonValue& m : doc->as_object().find("messages")->as_array()) {
      const json::JsonObject& o = m.as_object();
      ChatMessage msg(ChatRole::parse(o.find("role")->as_string()), o.find("content")->as_string());
      if (const json::JsonValue* calls = o.find("tool_calls")) msg = std::move(msg).with_tool_calls(*calls);
      base.push_back(std::move(msg));
    }
  }

  // The system prompt, then the rest repeated up to `n` messages.
  std::vector<ChatMessage> conversation(size_t n) const {
    std::vector<ChatMessage> out{base[0]};
    while (out.size() < n) out.push_back(base[1 + (out.size() - 1) % (base.size() - 1)]);
    return out;
  }
};

const Fixture& fixture() {
  static const Fixture f;
  return f;
}

void BM_ChatTemplateRender(benchmark::State& state) {
  const Fixture& f = fixture();
  sabrel::ort::ChatTemplate tmpl(f.source, "<s>", "</s>");
  const auto messages = f.conversation(static_cast<size_t>(state.range(0)));
  size_t bytes = 0;
  for (auto _ : state) {
    auto out = tmpl.render(messages, f.tools, true);
    if (!out) state.SkipWithError(out.error().to_string().c_str());
    bytes = out->size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["prompt_bytes"] = static_cast<double>(bytes);
  state.counters["messages/s"] = benchmark::Counter(static_cast<double>(state.iterations() * messages.size()),
                                                    benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ChatTemplateRender)->Arg(8)->Arg(64)->Arg(256)->Arg(1024)->Unit(benchmark::kMicrosecond);

jinja::Value message_list(const std::vector<ChatMessage>& messages) {
  // The values ChatTemplate gives the template: role, content, and the tool
  // calls where a message has them.
  std::vector<jinja::Value> list;
  for (const ChatMessage& m : messages) {
    auto* map = new jinja::MapObject();
    jinja::Value v = jinja::make_map(map);
    map->set(jinja::Value("role"), jinja::Value(m.role.text()));
    map->set(jinja::Value("content"), jinja::Value(m.content));
    if (m.tool_calls) {
      // The benchmark's tool calls hold one call with string arguments.
      const json::JsonObject& call = m.tool_calls->as_array()[0].as_object();
      const json::JsonObject& fn = call.find("function")->as_object();
      auto* fmap = new jinja::MapObject();
      jinja::Value fv = jinja::make_map(fmap);
      fmap->set(jinja::Value("name"), jinja::Value(fn.find("name")->as_string()));
      fmap->set(jinja::Value("arguments"), jinja::Value(fn.find("arguments")->as_string()));
      auto* cmap = new jinja::MapObject();
      jinja::Value cv = jinja::make_map(cmap);
      cmap->set(jinja::Value("function"), fv);
      map->set(jinja::Value("tool_calls"), jinja::make_list({cv}));
    }
    list.push_back(std::move(v));
  }
  return jinja::make_list(std::move(list));
}

void BM_EngineRenderOnly(benchmark::State& state) {
  const Fixture& f = fixture();
  jinja::Options options;
  options.trim_blocks = options.lstrip_blocks = true;
  jinja::Environment env(options);
  env.set_unknown_method_callback(jinja::python_method);
  auto tmpl = env.compile(f.source, "chat");
  if (!tmpl) std::abort();
  auto* ctx = new jinja::MapObject();
  jinja::Value context = jinja::make_map(ctx);
  ctx->set(jinja::Value("messages"), message_list(f.conversation(static_cast<size_t>(state.range(0)))));
  ctx->set(jinja::Value("tools"), jinja::make_list({jinja::Value("tool")}));
  ctx->set(jinja::Value("add_generation_prompt"), jinja::Value(true));
  for (auto _ : state) {
    auto out = tmpl->render(context);
    if (!out) state.SkipWithError(out.error().to_string().c_str());
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_EngineRenderOnly)->Arg(8)->Arg(64)->Arg(256)->Arg(1024)->Unit(benchmark::kMicrosecond);

void BM_Compile(benchmark::State& state) {
  const Fixture& f = fixture();
  jinja::Options options;
  options.trim_blocks = options.lstrip_blocks = true;
  jinja::Environment env(options);
  for (auto _ : state) {
    auto t = env.compile(f.source, "chat");
    benchmark::DoNotOptimize(t);
  }
  state.counters["source_bytes"] = static_cast<double>(f.source.size());
}
BENCHMARK(BM_Compile)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
