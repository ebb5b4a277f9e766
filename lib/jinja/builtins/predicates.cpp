// Built-in tests (`value is defined`, `value is divisibleby 3`, ...).
#include <cmath>

#include <fmt/format.h>

#include "lib/jinja/environment.h"

namespace jinja {
namespace {

// Tests take an exact number of positional arguments and no keywords. Too many and too few report
// different error kinds.
Result<void> arity(const Args& args, size_t n, const char* name) {
  if (!args.kwargs.empty())
    return fail(ErrorKind::TooManyArguments, fmt::format("test '{}' takes no keyword arguments", name));
  if (args.positional.size() > n)
    return fail(ErrorKind::TooManyArguments, fmt::format("test '{}' takes {} argument{}", name, n, n == 1 ? "" : "s"));
  if (args.positional.size() < n)
    return fail(ErrorKind::MissingArgument, fmt::format("test '{}' needs {} argument{}", name, n, n == 1 ? "" : "s"));
  return {};
}

// Wraps a plain predicate as a Test that accepts no arguments. The name is captured only for error
// messages.
template <bool (*P)(const Value&)>
Test unary(const char* name) {
  return [name](State&, const Value& v, const Args& args) -> Result<bool> {
    if (auto r = arity(args, 0, name); !r) return std::unexpected(r.error());
    return P(v);
  };
}

bool is_defined(const Value& v) { return !v.is_undefined(); }
bool is_undefined(const Value& v) { return v.is_undefined(); }
bool is_none(const Value& v) { return v.is_none(); }
bool is_string(const Value& v) { return v.is_string(); }
// Python's bool is a Number.
bool is_number(const Value& v) { return v.is_number() || v.is_bool(); }
bool is_integer(const Value& v) { return v.is_integer(); }
bool is_boolean(const Value& v) { return v.is_bool(); }
// Namespace maps are not mappings, and they are not iterable or sequences either.
bool is_mapping(const Value& v) { return v.is_map() && !v.object<MapObject>()->is_namespace; }
bool is_iterable(const Value& v) {
  // Undefined values count as iterable, and in the same way as sequences below.
  return v.is_string() || v.is_list() || is_mapping(v) || v.is_undefined();
}
bool is_sequence(const Value& v) { return v.is_string() || v.is_list() || is_mapping(v) || v.is_undefined(); }
bool is_true(const Value& v) { return v.is_bool() && v.as_bool(); }
bool is_false(const Value& v) { return v.is_bool() && !v.as_bool(); }

// value % n == 0 with Python's modulo.
Result<bool> divisible(const Value& v, const Value& n, const char* name) {
  const bool vnum = v.is_number() || v.is_bool(), nnum = n.is_number() || n.is_bool();
  if (!vnum || !nnum)
    return fail(ErrorKind::InvalidOperation,
                fmt::format("test '{}' needs numbers, got '{}' and '{}'", name, type_name(v), type_name(n)));
  if (!v.is_float() && !n.is_float()) {
    __int128 d = n.as_int128();
    // A zero divisor is rejected before the %, which would otherwise be undefined behaviour.
    if (d == 0) return fail(ErrorKind::InvalidOperation, "integer division or modulo by zero");
    return v.as_int128() % d == 0;
  }
  double d = n.to_double();
  if (d == 0) return fail(ErrorKind::InvalidOperation, "float modulo by zero");
  // Example: 7.5 divisibleby 2.5 gives fmod 0, so the test is true.
  return std::fmod(v.to_double(), d) == 0;
}

Result<bool> t_odd(State&, const Value& v, const Args& args) {
  if (auto r = arity(args, 0, "odd"); !r) return std::unexpected(r.error());
  auto d = divisible(v, Value(int64_t{2}), "odd");
  // Errors are passed on unchanged. Only a successful result is negated, so 3 gives 3 % 2 = 1,
  // meaning not divisible, so odd.
  if (!d) return d;
  return !*d;
}
Result<bool> t_even(State&, const Value& v, const Args& args) {
  if (auto r = arity(args, 0, "even"); !r) return std::unexpected(r.error());
  return divisible(v, Value(int64_t{2}), "even");
}
Result<bool> t_divisibleby(State&, const Value& v, const Args& args) {
  if (auto r = arity(args, 1, "divisibleby"); !r) return std::unexpected(r.error());
  return divisible(v, args.positional[0], "divisibleby");
}
Result<bool> t_eq(State&, const Value& v, const Args& args) {
  if (auto r = arity(args, 1, "eq"); !r) return std::unexpected(r.error());
  return values_equal(v, args.positional[0]);
}
Result<bool> t_ne(State&, const Value& v, const Args& args) {
  if (auto r = arity(args, 1, "ne"); !r) return std::unexpected(r.error());
  return !values_equal(v, args.positional[0]);
}

}  // namespace

void add_builtin_tests(std::unordered_map<std::string, Test>& t) {
  t["defined"] = unary<is_defined>("defined");
  t["undefined"] = unary<is_undefined>("undefined");
  t["none"] = unary<is_none>("none");
  t["string"] = unary<is_string>("string");
  t["number"] = unary<is_number>("number");
  t["integer"] = unary<is_integer>("integer");
  t["boolean"] = unary<is_boolean>("boolean");
  t["mapping"] = unary<is_mapping>("mapping");
  t["iterable"] = unary<is_iterable>("iterable");
  t["sequence"] = unary<is_sequence>("sequence");
  t["true"] = unary<is_true>("true");
  t["false"] = unary<is_false>("false");
  t["odd"] = t_odd;
  t["even"] = t_even;
  t["divisibleby"] = t_divisibleby;
  t["eq"] = t_eq;
  // equalto is an alias of eq.
  t["equalto"] = t_eq;
  t["ne"] = t_ne;
}

}  // namespace jinja
