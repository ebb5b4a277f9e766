// Runs a compiled Program against a context. Internal to the engine.
#pragma once

#include <memory>
#include <string>

#include "lib/jinja/environment.h"
#include "lib/jinja/syntax/ast.h"

namespace jinja {

Result<void> render_program(const Environment& env, const std::shared_ptr<const ast::Program>& program,
                            const Value& context, std::string& out);

}  // namespace jinja
