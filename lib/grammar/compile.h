// The entry point of the constraint engine: a grammar from a JSON schema, a
// regular expression or a Lark grammar, ready for matchers.
#pragma once

#include <memory>
#include <string_view>

#include "lib/grammar/grammar.h"

namespace grammar {

enum class SourceKind { JsonSchema, Regex, Lark };

// A JSON schema text that is not JSON fails with the JSON reader's message.
base::Result<std::shared_ptr<const Grammar>> compile(SourceKind kind, std::string_view text);

struct Compiled {
  base::Result<std::shared_ptr<const Grammar>> grammar;
  // The source was refused for its size alone (the rule count, or a
  // repetition count, plain or nested, over its limit in grammar.h); the
  // error names the limit.
  bool too_large = false;
};

// As `compile`, saying also whether a failure was one of size.
Compiled compile_source(SourceKind kind, std::string_view text);

}  // namespace grammar
