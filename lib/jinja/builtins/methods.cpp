// Python-style methods of strings, lists and maps, for templates written
// against Python's Jinja (`content.strip()`, `tool.get('name')`, ...).
#include <fmt/format.h>

#include "lib/jinja/environment.h"
#include "lib/jinja/pyformat.h"
#include "lib/jinja/pystr.h"

namespace jinja {
namespace {

// Returns the error itself so that any Result-returning method can return it directly.
std::unexpected<Error> no_method(const Value& self, std::string_view name) {
  return fail(ErrorKind::UnknownMethod, fmt::format("{} has no method named {}", type_name(self), name));
}

// Binds positional and keyword arguments to names in order. Slots for arguments that were not
// given are null. Callers dereference the first `required` slots without a null check.
template <size_t N>
Result<std::array<const Value*, N>> method_params(const Args& args, std::string_view method,
                                                  const std::string_view (&names)[N], size_t required = 0) {
  return bind_params(args, names, required, method);
}

Result<void> no_args(const Args& args, std::string_view method) {
  if (!args.positional.empty() || !args.kwargs.empty())
    return fail(ErrorKind::TooManyArguments, fmt::format("{}() takes no arguments", method));
  return {};
}

// The characters argument of strip(): absent or none means white space.
Result<std::optional<std::string_view>> strip_chars(const Value* v, std::string_view method) {
  if (!v || v->is_none()) return std::optional<std::string_view>();
  if (!v->is_string())
    return fail(ErrorKind::InvalidOperation, fmt::format("{} arg must be None or str", method));
  return std::optional<std::string_view>(v->str());
}

// startswith / endswith with a prefix or a tuple of prefixes, and optional
// start and end code point positions.
Result<Value> affix_test(const std::string& s, const Args& args, std::string_view method, bool at_start) {
  static constexpr std::string_view names[] = {"prefix", "start", "end"};
  // Only the prefix is required. The start and end slots are null unless given.
  auto a = method_params(args, method, names, 1);
  if (!a) return std::unexpected(a.error());
  std::string_view text = s;
  if ((*a)[1] || (*a)[2]) {
    const int64_t n = static_cast<int64_t>(py::char_count(s));
    // Clamps like a Python slice index: negative values count from the end. For "héllo" (n = 5),
    // start -3 becomes 2 and end 10 becomes 5.
    auto clamp = [n](int64_t v) { return v < 0 ? std::max<int64_t>(0, v + n) : std::min(v, n); };
    auto st = want_int_or((*a)[1], 0, method, "start");
    if (!st) return std::unexpected(st.error());
    auto en = want_int_or((*a)[2], n, method, "end");
    if (!en) return std::unexpected(en.error());
    // Clamping works on code points, and byte_offset turns those positions into byte offsets
    // before slicing, so multibyte characters are never split.
    int64_t b = clamp(*st), e = clamp(*en);
    // Python returns False here even for an empty prefix. Returning early also keeps eo - bo from
    // going negative.
    if (b > e) return Value(false);
    size_t bo = py::byte_offset(text, static_cast<size_t>(b));
    size_t eo = py::byte_offset(text, static_cast<size_t>(e));
    text = text.substr(bo, eo - bo);
  }
  auto check = [&](std::string_view affix) {
    return at_start ? text.starts_with(affix) : text.ends_with(affix);
  };
  const Value& p = *(*a)[0];
  if (p.is_string()) return Value(check(p.str()));
  // Python's tuple of prefixes arrives as a list. Matching stops at the first item that fits, so a
  // bad item after a match raises no error.
  if (p.is_list()) {
    for (const Value& x : p.object<ListObject>()->items) {
      if (!x.is_string())
        return fail(ErrorKind::InvalidOperation, fmt::format("tuple for {} must only contain str", method));
      if (check(x.str())) return Value(true);
    }
    return Value(false);
  }
  return fail(ErrorKind::InvalidOperation,
              fmt::format("{} first arg must be str or a tuple of str, not {}", method, type_name(p)));
}

Result<Value> string_method(State& state, const Value& self, std::string_view name, const Args& args) {
  const std::string& s = self.str();
  // The charge grows with the string: one unit plus one per 64 bytes. A 200-byte string costs 1 +
  // 3 = 4.
  if (auto r = state.charge(1 + s.size() / 64); !r) return std::unexpected(r.error());
  if (name == "strip" || name == "lstrip" || name == "rstrip") {
    static constexpr std::string_view names[] = {"chars"};
    auto a = method_params(args, name, names);
    if (!a) return std::unexpected(a.error());
    auto chars = strip_chars((*a)[0], name);
    if (!chars) return std::unexpected(chars.error());
    if (name == "strip") return Value(py::strip(s, *chars));
    if (name == "lstrip") return Value(py::lstrip(s, *chars));
    return Value(py::rstrip(s, *chars));
  }
  if (name == "split") {
    static constexpr std::string_view names[] = {"sep", "maxsplit"};
    auto a = method_params(args, name, names);
    if (!a) return std::unexpected(a.error());
    std::optional<std::string_view> sep;
    if ((*a)[0] && !(*a)[0]->is_none()) {
      if (!(*a)[0]->is_string())
        return fail(ErrorKind::InvalidOperation, fmt::format("must be str or None, not {}", type_name(*(*a)[0])));
      sep = (*a)[0]->str();
      // An empty separator is an error, as it is in Python.
      if (sep->empty()) return fail(ErrorKind::InvalidOperation, "empty separator");
    }
    // -1 is passed when maxsplit is absent.
    auto maxsplit = want_int_or((*a)[1], -1, name, "maxsplit");
    if (!maxsplit) return std::unexpected(maxsplit.error());
    std::vector<Value> parts;
    for (std::string_view p : py::split(s, sep, *maxsplit)) parts.emplace_back(p);
    return make_list(std::move(parts));
  }
  if (name == "startswith") return affix_test(s, args, name, true);
  if (name == "endswith") return affix_test(s, args, name, false);
  if (name == "upper" || name == "lower" || name == "title") {
    if (auto r = no_args(args, name); !r) return std::unexpected(r.error());
    if (name == "upper") return Value(py::upper(s));
    if (name == "lower") return Value(py::lower(s));
    return Value(py::title(s));
  }
  if (name == "replace") {
    static constexpr std::string_view names[] = {"old", "new", "count"};
    auto a = method_params(args, name, names, 2);
    if (!a) return std::unexpected(a.error());
    if (!(*a)[0]->is_string() || !(*a)[1]->is_string())
      return fail(ErrorKind::InvalidOperation, "replace() arguments must be str");
    auto count = want_int_or((*a)[2], -1, name, "count");
    if (!count) return std::unexpected(count.error());
    std::string out = py::replace(s, (*a)[0]->str(), (*a)[1]->str(), *count);
    // Only replace() checks its output size, because it is the only method here whose result can
    // grow far beyond the input.
    if (auto r = state.check_size(out.size()); !r) return std::unexpected(r.error());
    return Value(std::move(out));
  }
  if (name == "format") {
    auto out = python_format(state, s, args);
    if (!out) return std::unexpected(out.error());
    return Value(std::move(*out));
  }
  return no_method(self, name);
}

Result<Value> list_method(State& state, const Value& self, std::string_view name, const Args& args) {
  ListObject& l = *self.object<ListObject>();
  // Tuples are lists with the tuple flag set. They have no append and fall through to no_method.
  // The list is changed in place.
  if (name == "append" && !l.tuple) {
    static constexpr std::string_view names[] = {"object"};
    auto a = method_params(args, name, names, 1);
    if (!a) return std::unexpected(a.error());
    // Checks the size the list will have after the push, before pushing.
    if (auto r = state.check_size((l.items.size() + 1) * sizeof(Value)); !r) return std::unexpected(r.error());
    l.items.push_back(*(*a)[0]);
    return Value::none();
  }
  return no_method(self, name);
}

Result<Value> map_method(State& state, const Value& self, std::string_view name, const Args& args) {
  const MapObject& m = *self.object<MapObject>();
  if (name == "items" || name == "keys" || name == "values") {
    if (auto r = no_args(args, name); !r) return std::unexpected(r.error());
    // One unit is charged plus one per entry. Results follow the map's entries() order.
    if (auto r = state.charge(1 + m.size()); !r) return std::unexpected(r.error());
    std::vector<Value> out;
    out.reserve(m.size());
    for (const auto& [k, v] : m.entries()) {
      // Each items() pair is a two-element list built with make_list's second argument set to
      // true.
      if (name == "items") out.push_back(make_list({k, v}, true));
      else out.push_back(name == "keys" ? k : v);
    }
    return make_list(std::move(out));
  }
  if (name == "get") {
    static constexpr std::string_view names[] = {"key", "default"};
    auto a = method_params(args, name, names, 1);
    if (!a) return std::unexpected(a.error());
    const Value* v = m.find(*(*a)[0]);
    if (v) return *v;
    // A missing key gives the default if one was passed, otherwise none, and never an error.
    return (*a)[1] ? *(*a)[1] : Value::none();
  }
  return no_method(self, name);
}

}  // namespace

// Entry point for `value.method(...)`. Dispatch goes by value kind. Namespace maps expose no
// methods and, like every other kind, end in no_method.
Result<Value> python_method(State& state, const Value& self, std::string_view name, const Args& args) {
  switch (self.kind()) {
    case ValueKind::String: return string_method(state, self, name, args);
    case ValueKind::List: return list_method(state, self, name, args);
    case ValueKind::Map:
      if (!self.object<MapObject>()->is_namespace) return map_method(state, self, name, args);
      break;
    default: break;
  }
  return no_method(self, name);
}

}  // namespace jinja
