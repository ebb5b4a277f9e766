// Lark-style grammars compiled into grammar rules.
//
// The accepted text is Lark's grammar syntax: rules (lower-case names, with
// optional `?`/`!` prefix and `.priority`) and terminals (upper-case names)
// defined by `name: alternatives`, alternatives separated by `|` (also at the
// start of a continuation line), items that are names, "literals" (with the
// `i` flag), "a".."z" ranges, /regular expressions/ with `i` and `s` flags,
// groups `( )`, optional groups `[ ]`, the operators `?`, `*`, `+`, `~ n` and
// `~ n..m`, and `-> alias` (ignored). Directives: `%ignore`, `%import common.NAME`
// (optionally `-> ALIAS`, or `common (A, B)`) for Lark's common terminals, and
// `%json { schema }` as an item: one JSON value valid against the schema.
// Comments start with `//`. The grammar starts at the rule `start`.
//
// Ignored terminals may stand before every terminal of a rule and at the end
// of the output; inside terminal definitions nothing is ignored.
#pragma once

#include <string_view>

#include "lib/grammar/grammar.h"

namespace grammar {

base::Result<Sym> compile_lark(GrammarBuilder& builder, std::string_view text);

}  // namespace grammar
