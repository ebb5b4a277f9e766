/*
 * Keeps per-environment tables of filters, tests and global functions. The constructor seeds them
 * with the built-ins, and the add_* calls replace or extend entries by name. compile() lexes with
 * the environment's options and gives the parser only the filter and test tables. add_template()
 * stores the compiled program under its name for get_template(). Each Template keeps a pointer
 * back to its Environment and renders through render_program, so the environment must outlive
 * every template taken from it.
 */
#include "lib/jinja/environment.h"

#include <fmt/format.h>

#include "lib/jinja/render.h"
#include "lib/jinja/syntax/parser.h"

namespace jinja {

Environment::Environment(Options options) : options_(options) {
  add_builtin_filters(filters_);
  add_builtin_tests(tests_);
  add_builtin_functions(functions_);
}

Environment::~Environment() = default;

void Environment::add_filter(std::string name, Filter filter) { filters_[std::move(name)] = std::move(filter); }
void Environment::add_test(std::string name, Test test) { tests_[std::move(name)] = std::move(test); }
void Environment::add_function(std::string name, Function function) {
  functions_[std::move(name)] = std::move(function);
}
void Environment::set_unknown_method_callback(MethodCallback callback) { method_callback_ = std::move(callback); }

Result<Template> Environment::compile(std::string_view source, std::string name) const {
  LexOptions lex{options_.trim_blocks, options_.lstrip_blocks, options_.keep_trailing_newline};
  CompileScope scope{&filters_, &tests_};
  auto program = jinja::compile(std::move(name), source, lex, scope);
  if (!program) return std::unexpected(program.error());
  return Template(this, std::move(*program));
}

Result<void> Environment::add_template(std::string name, std::string_view source) {
  auto t = compile(source, name);
  if (!t) return std::unexpected(t.error());
  // A later add_template() with the same name replaces the stored program.
  templates_[std::move(name)] = t->program_;
  return {};
}

Result<Template> Environment::get_template(std::string_view name) const {
  auto it = templates_.find(std::string(name));
  if (it == templates_.end())
    return fail(ErrorKind::TemplateNotFound, fmt::format("template '{}' does not exist", name));
  return Template(this, it->second);
}

const std::string& Template::name() const { return program_->name; }

// Renders into a fresh string, so output from a render that fails partway is never returned.
Result<std::string> Template::render(const Value& context) const {
  std::string out;
  if (auto r = render_to(out, context); !r) return std::unexpected(r.error());
  return out;
}

Result<void> Template::render_to(std::string& out, const Value& context) const {
  return render_program(*env_, program_, context, out);
}

}  // namespace jinja
