// A Jinja-compatible template engine for the chat templates models ship.
//
// An `Environment` holds the settings (whitespace control, limits), the
// filters, tests and global functions, an optional callback for methods the
// engine does not know (`value.strip()` and the like), and named templates.
// Configure it, add templates, then render them against a map of variables:
//
//   jinja::Environment env({.trim_blocks = true, .lstrip_blocks = true});
//   env.set_unknown_method_callback(jinja::python_method);
//   if (auto r = env.add_template("chat", source); !r) ...
//   auto text = env.get_template("chat")->render(context_map);
//
// Values follow Python semantics (see value.h); undefined values render as
// nothing and are falsy, but using one as an object is an error. Every
// failure is an `Error` naming the template and line. A render is bounded:
// a step budget stops endless loops, a size limit stops runaway output and
// values, a depth limit stops runaway recursion.
//
// Threads: configuring an Environment is not thread-safe; once configured,
// several threads may render its templates at once, each with its own
// context values (values are not shared between threads).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "lib/jinja/error.h"
#include "lib/jinja/state.h"
#include "lib/jinja/value.h"

namespace jinja {

namespace ast {
struct Program;
}

struct Options {
  // Remove the first newline after a block or comment tag.
  bool trim_blocks = false;
  // Remove spaces and tabs from the start of a line up to a block or comment tag.
  bool lstrip_blocks = false;
  // Keep a single newline at the end of the template.
  bool keep_trailing_newline = false;
  // Units of work one render may take (roughly one per expression, statement
  // and loop iteration, more for filters over many items). A long
  // conversation with tools takes tens of thousands.
  uint64_t max_steps = 10'000'000;
  // Largest output, string or list (its items times sizeof(Value)) one
  // render may build, in bytes.
  size_t max_size = size_t{32} << 20;
  // Deepest nesting of evaluation, counting macro calls.
  uint32_t max_depth = 400;
};

class Template;

class Environment {
 public:
  explicit Environment(Options options = {});
  Environment(const Environment&) = delete;
  Environment& operator=(const Environment&) = delete;
  ~Environment();

  const Options& options() const { return options_; }

  // Adds or replaces a filter, test or global function. Templates compiled
  // earlier keep the functions they were compiled with only for names that
  // existed then; add functions before templates.
  void add_filter(std::string name, Filter filter);
  void add_test(std::string name, Test test);
  void add_function(std::string name, Function function);
  void set_unknown_method_callback(MethodCallback callback);

  // Compiles `source` and stores it under `name`, replacing any template of
  // that name. A syntax error (or an unknown filter or test outside
  // conditional code) fails here.
  Result<void> add_template(std::string name, std::string_view source);
  Result<Template> get_template(std::string_view name) const;
  // Compiles without storing.
  Result<Template> compile(std::string_view source, std::string name = "<string>") const;

  // For the renderer.
  const std::unordered_map<std::string, Filter>& filters() const { return filters_; }
  const std::unordered_map<std::string, Test>& tests() const { return tests_; }
  const std::unordered_map<std::string, Function>& functions() const { return functions_; }
  const MethodCallback& method_callback() const { return method_callback_; }

 private:
  Options options_;
  std::unordered_map<std::string, Filter> filters_;
  std::unordered_map<std::string, Test> tests_;
  std::unordered_map<std::string, Function> functions_;
  MethodCallback method_callback_;
  std::unordered_map<std::string, std::shared_ptr<const ast::Program>> templates_;
};

// A compiled template. It refers to its Environment, which must outlive it.
class Template {
 public:
  const std::string& name() const;
  // Renders with the variables of `context`, a map (undefined or none for no
  // variables). Variables of the context shadow global functions.
  Result<std::string> render(const Value& context) const;
  Result<void> render_to(std::string& out, const Value& context) const;

 private:
  friend class Environment;
  Template(const Environment* env, std::shared_ptr<const ast::Program> program)
      : env_(env), program_(std::move(program)) {}
  const Environment* env_;
  std::shared_ptr<const ast::Program> program_;
};

// Built-in sets, installed by every Environment.
void add_builtin_filters(std::unordered_map<std::string, Filter>& filters);
void add_builtin_tests(std::unordered_map<std::string, Test>& tests);
void add_builtin_functions(std::unordered_map<std::string, Function>& functions);

// Python-style methods of strings, lists and maps, for
// `set_unknown_method_callback`: strings `strip`, `lstrip`, `rstrip`,
// `split`, `startswith`, `endswith`, `upper`, `lower`, `replace`, `title`,
// `format`; lists `append`; maps `items`, `keys`, `values`, `get`.
Result<Value> python_method(State& state, const Value& self, std::string_view name, const Args& args);

// The `tojson` filter: Python's json.dumps keeping non-ASCII text, with
// ", " and ": " separators (",", ": " with `indent`), optional `indent` and
// `sort_keys`.
Result<Value> filter_tojson(State& state, const Value& value, const Args& args);

}  // namespace jinja
