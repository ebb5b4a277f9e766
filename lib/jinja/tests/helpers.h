// Test helpers: building template values in C++ and rendering with the
// settings chat templates use (trim_blocks, lstrip_blocks, Python methods,
// raise_exception).
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "lib/jinja/environment.h"

namespace jinja::testing {

// Copies the items into a vector and wraps it with make_list.
inline Value list(std::initializer_list<Value> items) { return make_list(std::vector<Value>(items)); }

inline Value map(std::initializer_list<std::pair<std::string_view, Value>> entries) {
  auto* m = new MapObject();
  // The map is wrapped before it is filled; entries are then set through the raw pointer, so the
  // returned Value holds all of them.
  Value out = make_map(m);
  for (const auto& [k, v] : entries) m->set(Value(k), v);
  return out;
}

// These are the two Jinja whitespace options: trim_blocks drops the newline after a block tag, and
// lstrip_blocks strips spaces and tabs before a block tag on its line.
inline Options chat_options() {
  Options o;
  o.trim_blocks = true;
  o.lstrip_blocks = true;
  return o;
}

inline void configure_chat(Environment& env) {
  // Unknown method calls such as "x".strip() go to python_method.
  env.set_unknown_method_callback(python_method);
  env.add_function("raise_exception", [](State&, const Args& args) -> Result<Value> {
    // This always fails with InvalidOperation, using the first positional argument as the message
    // or "" when there is none, so a failed render reads e.g. "error: invalid operation: no (in
    // t:1)".
    return fail(ErrorKind::InvalidOperation, args.positional.empty() ? "" : to_string(args.positional[0]));
  });
}

// The output, or "error: " and the error's display text.
inline std::string render(std::string_view source, const Value& context = Value(), Options options = chat_options()) {
  Environment env(options);
  configure_chat(env);
  auto t = env.compile(source, "t");
  if (!t) return "error: " + t.error().to_string();
  auto r = t->render(context);
  if (!r) return "error: " + r.error().to_string();
  return *r;
}

// The context most table cases render against.
inline Value sample_context() {
  // No key x is set, so the tables use x as an undefined name; big is the largest uint64.
  return map({
      {"messages", list({map({{"role", "system"}, {"content", "  Be brief. "}}), map({{"role", "user"}, {"content", "Hi"}}),
                         map({{"role", "assistant"}, {"content", "Hello!"}}), map({{"role", "user"}, {"content", "Bye"}})})},
      {"users", list({map({{"name", "a"}, {"active", true}}), map({{"name", "b"}, {"active", false}}),
                      map({{"name", "c"}, {"active", true}})})},
      {"n", Value(uint64_t{5})},
      {"big", Value(uint64_t{18446744073709551615u})},
      {"neg", Value(int64_t{-3})},
      {"f", Value(2.0)},
      {"nested", map({{"a", map({{"b", list({Value(uint64_t{1}), map({{"c", Value(uint64_t{2})}})})}})}})},
  });
}

// One template source and the exact text that rendering it against sample_context must produce.
struct Case {
  const char* source;
  const char* expected;
};

}  // namespace jinja::testing
