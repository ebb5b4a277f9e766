// JSON schemas compiled into grammar rules for the JSON text of their values.
//
// Supported: `type` (one or a list), `properties` (in the schema's order),
// `required`, `additionalProperties` (boolean or schema; absent = any),
// `items`, `prefixItems`, `minItems`, `maxItems`, `minLength`, `maxLength`,
// `pattern` (searched, unless anchored with ^…$), `enum`, `const`, `anyOf`,
// `oneOf` (as anyOf), `allOf` of one schema, `$ref` into `#`, `#/$defs/…` and
// `#/definitions/…` (recursion allowed), and the boolean schemas. Annotations
// and `format`, numeric bounds, `multipleOf`, `uniqueItems` and the property
// counts are not enforced: the output is JSON of the right shape that may lie
// outside those bounds. Assertions the grammar cannot express (`not`,
// `if`/`then`/`else`, `patternProperties`, …) are errors.
//
// Values are written compactly or with up to 16 whitespace characters between
// their tokens; object members follow the order of `properties`.
#pragma once

#include "lib/grammar/grammar.h"
#include "lib/json/value.h"

namespace grammar {

base::Result<Sym> compile_json_schema(GrammarBuilder& builder, const json::JsonValue& schema);

}  // namespace grammar
