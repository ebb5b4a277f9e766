// Compiles template source into a Program.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "lib/jinja/syntax/ast.h"
#include "lib/jinja/syntax/lexer.h"

namespace jinja {

// The filters and tests the compiled template may name. Unknown names fail
// the compilation, except inside `if` statements and conditional
// expressions, where they fail only if that code runs (as Jinja does).
struct CompileScope {
  const std::unordered_map<std::string, Filter>* filters = nullptr;
  const std::unordered_map<std::string, Test>* tests = nullptr;
};

Result<std::shared_ptr<const ast::Program>> compile(std::string name, std::string_view source,
                                                    const LexOptions& options, const CompileScope& scope);

}  // namespace jinja
