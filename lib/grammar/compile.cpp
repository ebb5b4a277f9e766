/*
 * Compiles a JSON schema, a regular expression or a Lark grammar into one immutable `Grammar`.
 * Each front end adds rules to a shared `GrammarBuilder` and returns the start symbol. The builder
 * then builds from that symbol, and the result is handed out as a `shared_ptr` to const.
 * `compile_source` also reports whether the builder refused for size, and `compile` drops that
 * flag.
 */
#include "lib/grammar/compile.h"

#include "lib/grammar/json_schema.h"
#include "lib/grammar/lark.h"
#include "lib/grammar/regex.h"
#include "lib/json/reader.h"

namespace grammar {

Compiled compile_source(SourceKind kind, std::string_view text) {
  GrammarBuilder b;
  // A placeholder that each switch case overwrites.
  base::Result<Sym> start = fail("");
  switch (kind) {
    case SourceKind::JsonSchema: {
      auto schema = json::parse(text);
      // A JSON parse error is never a size refusal, so `too_large` stays false.
      if (!schema) return {std::unexpected(base::Error(schema.error()))};
      start = compile_json_schema(b, *schema);
      break;
    }
    case SourceKind::Regex:
      start = compile_regex(b, text);
      break;
    case SourceKind::Lark:
      start = compile_lark(b, text);
      break;
  }
  if (!start) return {std::unexpected(start.error()), b.refused_for_size()};
  // Read before `b` is moved into `build`, after which it can no longer be queried.
  const bool too_large = b.refused_for_size();
  auto g = std::move(b).build(*start);
  if (!g) return {std::unexpected(g.error()), too_large};
  return {std::make_shared<const Grammar>(std::move(*g))};
}

base::Result<std::shared_ptr<const Grammar>> compile(SourceKind kind, std::string_view text) {
  return compile_source(kind, text).grammar;
}

}  // namespace grammar
