// Python semantics of the operators and lookups templates use.
#pragma once

#include <string_view>

#include "lib/jinja/state.h"
#include "lib/jinja/syntax/ast.h"
#include "lib/jinja/value.h"

namespace jinja {

// a + b, a - b, ... with Python's rules: bools count as integers, integer
// results that leave the 64-bit range are an error, / always gives a float,
// // and % floor, strings and lists concatenate and repeat.
Result<Value> binary_op(State& state, ast::BinOp op, const Value& a, const Value& b);
Result<Value> negate(const Value& v);

// `item in container`: substring, list membership or map key.
Result<bool> contains(const Value& container, const Value& item);

// obj.name: a map's member, a native object's attribute; undefined otherwise.
Value get_attr(const Value& obj, std::string_view name);
// obj[key]: list and string indices (negative from the end), map keys;
// undefined when absent.
Value get_item(const Value& obj, const Value& key);
// obj[start:stop:step] on lists, tuples and strings; each bound may be
// undefined or none. Other objects give undefined.
Result<Value> slice_value(State& state, const Value& obj, const Value& start, const Value& stop, const Value& step);

// Looks up a dotted attribute path as the `map`, `selectattr`, `sort` and
// similar filters take it ("function.name", "items.0").
Value get_path(const Value& obj, std::string_view path);

}  // namespace jinja
