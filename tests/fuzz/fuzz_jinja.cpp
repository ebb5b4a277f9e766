// Fuzzes the template engine: the input is a template source, compiled and
// rendered against a small chat-shaped context with the settings chat
// templates use and tight limits. Any outcome but a crash, a hang or a
// sanitizer report is fine.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "lib/jinja/environment.h"

namespace {

jinja::Value map_of(std::initializer_list<std::pair<std::string_view, jinja::Value>> entries) {
  auto* m = new jinja::MapObject();
  jinja::Value out = jinja::make_map(m);
  for (const auto& [k, v] : entries) m->set(jinja::Value(k), v);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  jinja::Options options;
  options.trim_blocks = true;
  options.lstrip_blocks = true;
  options.max_steps = 200000;
  options.max_size = 1 << 20;
  jinja::Environment env(options);
  env.set_unknown_method_callback(jinja::python_method);
  env.add_function("raise_exception", [](jinja::State&, const jinja::Args&) -> jinja::Result<jinja::Value> {
    return jinja::fail(jinja::ErrorKind::InvalidOperation, "raised");
  });
  auto tmpl = env.compile(std::string_view(reinterpret_cast<const char*>(data), size), "fuzz");
  if (!tmpl) return 0;
  jinja::Value calls = jinja::make_list(
      {map_of({{"function", map_of({{"name", "f"}, {"arguments", map_of({{"x", jinja::Value(int64_t{-1})}})}})}})});
  jinja::Value context = map_of({
      {"messages", jinja::make_list({map_of({{"role", "system"}, {"content", " sys "}}),
                                     map_of({{"role", "user"}, {"content", "héllo"}}),
                                     map_of({{"role", "assistant"}, {"content", ""}, {"tool_calls", calls}})})},
      {"tools", jinja::make_list({map_of({{"type", "function"}, {"x", jinja::Value(1.5)}})})},
      {"add_generation_prompt", jinja::Value(true)},
      {"bos_token", "<s>"},
      {"eos_token", "</s>"},
  });
  auto out = tmpl->render(context);
  (void)out;
  return 0;
}
