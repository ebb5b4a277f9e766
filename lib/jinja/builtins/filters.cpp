// Built-in filters, with the semantics of Jinja's filters of the same names.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <unordered_set>

#include <fmt/format.h>

#include "lib/jinja/environment.h"
#include "lib/jinja/ops.h"
#include "lib/jinja/pystr.h"

namespace jinja {
namespace {

using Names = std::initializer_list<std::string_view>;

// The text of a value as str() gives it; `tmp` holds it when the value is
// not already a string.
std::string_view text_of(const Value& v, std::string& tmp) {
  // When v is already a string the returned view points into v itself; otherwise it points into
  // tmp, so tmp must outlive every use of the result and must not be reused while the view is
  // live.
  if (v.is_string()) return v.str();
  tmp.clear();
  render_value(tmp, v);
  return tmp;
}

// N is deduced from the names array, so the result has one slot per accepted name in that order;
// callers test each slot for null before reading it, and `required` is passed through as the count
// of leading names that must be supplied.
template <size_t N>
Result<std::array<const Value*, N>> params(const Args& args, const char* callee, const std::string_view (&names)[N],
                                           size_t required = 0) {
  return bind_params(args, names, required, callee);
}

// Shared by the filters that take only their input: any positional or keyword argument makes the
// call fail with TooManyArguments.
Result<void> no_args(const Args& args, const char* callee) {
  if (!args.positional.empty() || !args.kwargs.empty())
    return fail(ErrorKind::TooManyArguments, fmt::format("{}() takes no arguments", callee));
  return {};
}

// int and float return this error for undefined input rather than falling back to their default
// value.
std::unexpected<Error> undefined_input(const char* filter) {
  return fail(ErrorKind::UndefinedError, fmt::format("the input of the '{}' filter is undefined", filter));
}

// The charge is one unit plus one per item, so a 10-item list costs 11; it is taken only after
// iteration succeeds, and an iteration error is returned uncharged.
Result<std::vector<Value>> items_of(State& state, const Value& v) {
  auto items = iterate_value(v);
  if (items) {
    if (auto r = state.charge(1 + items->size()); !r) return std::unexpected(r.error());
  }
  return items;
}

// An attribute argument (`attribute='name'` or `attribute=0`) as a path.
std::string path_of(const Value* v) {
  // A null argument gives an empty path; callers check the argument pointer themselves before
  // calling get_path, so the empty path is never looked up.
  if (!v) return {};
  return to_string(*v);
}

// ---- string filters ----

Result<Value> f_trim(State&, const Value& v, const Args& args) {
  static constexpr std::string_view names[] = {"chars"};
  auto a = params(args, "trim", names);
  if (!a) return std::unexpected(a.error());
  std::string tmp, chars_tmp;
  std::optional<std::string_view> chars;
  // An absent or none `chars` leaves the optional empty, so py::strip uses its own default set;
  // chars_tmp keeps the text alive until the strip call.
  if ((*a)[0] && !(*a)[0]->is_none()) chars = text_of(*(*a)[0], chars_tmp);
  return Value(py::strip(text_of(v, tmp), chars));
}

// F is chosen at compile time, so upper, lower, title and capitalize share the argument check and
// conversion and differ only in the mapping applied.
template <std::string (*F)(std::string_view)>
Result<Value> string_map(const char* name, const Value& v, const Args& args) {
  if (auto r = no_args(args, name); !r) return std::unexpected(r.error());
  std::string tmp;
  return Value(F(text_of(v, tmp)));
}

Result<Value> f_upper(State&, const Value& v, const Args& a) { return string_map<py::upper>("upper", v, a); }
Result<Value> f_lower(State&, const Value& v, const Args& a) { return string_map<py::lower>("lower", v, a); }
Result<Value> f_title(State&, const Value& v, const Args& a) { return string_map<py::title_words>("title", v, a); }
Result<Value> f_capitalize(State&, const Value& v, const Args& a) { return string_map<py::capitalize>("capitalize", v, a); }

Result<Value> f_string(State&, const Value& v, const Args& args) {
  if (auto r = no_args(args, "string"); !r) return std::unexpected(r.error());
  // Strings are returned as the same Value; every other kind goes through to_string.
  if (v.is_string()) return v;
  return Value(to_string(v));
}

// safe takes exactly the path of string, so its result is an ordinary string value.
Result<Value> f_safe(State& s, const Value& v, const Args& args) { return f_string(s, v, args); }

Result<Value> f_replace(State& state, const Value& v, const Args& args) {
  static constexpr std::string_view names[] = {"old", "new", "count"};
  // old and new are required (the 2); count defaults to -1, which is passed to py::replace
  // unchanged.
  auto a = params(args, "replace", names, 2);
  if (!a) return std::unexpected(a.error());
  auto count = want_int_or((*a)[2], -1, "replace", "count");
  if (!count) return std::unexpected(count.error());
  std::string t1, t2, t3;
  std::string out = py::replace(text_of(v, t1), text_of(*(*a)[0], t2), text_of(*(*a)[1], t3), *count);
  // The charge grows with the output, one unit per 64 bytes plus one: a 640-byte result costs 11;
  // the size limit is checked only after the whole string is built.
  if (auto r = state.charge(1 + out.size() / 64); !r) return std::unexpected(r.error());
  if (auto r = state.check_size(out.size()); !r) return std::unexpected(r.error());
  return Value(std::move(out));
}

Result<Value> f_indent(State& state, const Value& v, const Args& args) {
  static constexpr std::string_view names[] = {"width", "first", "blank"};
  auto a = params(args, "indent", names);
  if (!a) return std::unexpected(a.error());
  std::string indention;
  // A string width is used verbatim as the indentation; otherwise the width is an integer, default
  // 4, clamped to 4096 spaces, and zero or negative gives no indentation.
  if ((*a)[0] && (*a)[0]->is_string()) {
    indention = (*a)[0]->str();
  } else {
    auto w = want_int_or((*a)[0], 4, "indent", "width");
    if (!w) return std::unexpected(w.error());
    if (*w > 0) indention.assign(static_cast<size_t>(std::min<int64_t>(*w, 4096)), ' ');
  }
  const bool first = want_bool_or((*a)[1], false), blank = want_bool_or((*a)[2], false);
  std::string tmp;
  std::string s(text_of(v, tmp));
  s += '\n';
  std::vector<std::string_view> lines = py::splitlines(s);
  std::string rv;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) {
      rv += '\n';
      if (blank || !lines[i].empty()) rv += indention;
    }
    rv += lines[i];
  }
  if (first) rv.insert(0, indention);
  if (auto r = state.charge(1 + rv.size() / 64); !r) return std::unexpected(r.error());
  if (auto r = state.check_size(rv.size()); !r) return std::unexpected(r.error());
  return Value(std::move(rv));
}

// ---- sequences ----

Result<Value> f_length(State&, const Value& v, const Args& args) {
  if (auto r = no_args(args, "length"); !r) return std::unexpected(r.error());
  size_t n;
  // length and count share this function; a value with no length fails instead of giving 0.
  if (!value_length(v, n))
    return fail(ErrorKind::InvalidOperation, fmt::format("object of type '{}' has no len()", type_name(v)));
  return Value(static_cast<int64_t>(n));
}

Result<Value> f_first(State& state, const Value& v, const Args& args) {
  if (auto r = no_args(args, "first"); !r) return std::unexpected(r.error());
  // Lists are read directly with no charge; strings use index 0 through get_item; anything else is
  // iterated and charged. An empty input gives a default-constructed Value.
  if (v.is_list()) {
    const auto& items = v.object<ListObject>()->items;
    return items.empty() ? Value() : items.front();
  }
  if (v.is_string()) return get_item(v, Value(int64_t{0}));
  auto items = items_of(state, v);
  if (!items) return std::unexpected(items.error());
  return items->empty() ? Value() : items->front();
}

Result<Value> f_last(State& state, const Value& v, const Args& args) {
  if (auto r = no_args(args, "last"); !r) return std::unexpected(r.error());
  if (v.is_list()) {
    const auto& items = v.object<ListObject>()->items;
    return items.empty() ? Value() : items.back();
  }
  // Strings use index -1; besides lists and strings only maps and undefined are accepted, every
  // other kind fails as not reversible before any iteration.
  if (v.is_string()) return get_item(v, Value(int64_t{-1}));
  if (!v.is_map() && !v.is_undefined())
    return fail(ErrorKind::InvalidOperation, fmt::format("'{}' object is not reversible", type_name(v)));
  auto items = items_of(state, v);
  if (!items) return std::unexpected(items.error());
  return items->empty() ? Value() : items->back();
}

Result<Value> f_join(State& state, const Value& v, const Args& args) {
  static constexpr std::string_view names[] = {"d", "attribute"};
  auto a = params(args, "join", names);
  if (!a) return std::unexpected(a.error());
  std::string sep_tmp;
  // With no separator the items are joined with nothing between them.
  std::string_view sep = (*a)[0] ? text_of(*(*a)[0], sep_tmp) : std::string_view();
  const std::string attr = path_of((*a)[1]);
  auto items = items_of(state, v);
  if (!items) return std::unexpected(items.error());
  std::string out;
  for (size_t i = 0; i < items->size(); ++i) {
    if (i) out += sep;
    // With an attribute each item is replaced by the value at that path before rendering; the size
    // check after each append stops a long join early instead of after it is complete.
    render_value(out, (*a)[1] ? get_path((*items)[i], attr) : (*items)[i]);
    if (auto r = state.check_size(out.size()); !r) return std::unexpected(r.error());
  }
  return Value(std::move(out));
}

Result<Value> f_default(State&, const Value& v, const Args& args) {
  static constexpr std::string_view names[] = {"default_value", "boolean"};
  auto a = params(args, "default", names);
  if (!a) return std::unexpected(a.error());
  const bool boolean = want_bool_or((*a)[1], false);
  // The default is used only for undefined input, or for any falsy input when boolean is true:
  // 0|default(5) gives 0, 0|default(5, true) gives 5; with no default_value the result is an empty
  // string.
  if (v.is_undefined() || (boolean && !v.truthy())) return (*a)[0] ? *(*a)[0] : Value(std::string());
  return v;
}

Result<Value> f_list(State& state, const Value& v, const Args& args) {
  if (auto r = no_args(args, "list"); !r) return std::unexpected(r.error());
  auto items = items_of(state, v);
  if (!items) return std::unexpected(items.error());
  return make_list(std::move(*items));
}

// Iteration and its charge happen before the arguments are checked, so a bad call still pays for
// the items.
Result<Value> f_map(State& state, const Value& v, const Args& args) {
  auto items = items_of(state, v);
  if (!items) return std::unexpected(items.error());
  const Value* attribute = nullptr;
  const Value* dflt = nullptr;
  for (const Kwarg& kw : args.kwargs) {
    if (kw.name == "attribute") attribute = &kw.value;
    else if (kw.name == "default") dflt = &kw.value;
  }
  std::vector<Value> out;
  out.reserve(items->size());
  // Attribute mode accepts only the attribute and an optional default keyword; any positional
  // argument or other keyword fails. Only an undefined lookup result is replaced by the default.
  if (attribute) {
    if (!args.positional.empty() || args.kwargs.size() != (dflt ? 2u : 1u))
      return fail(ErrorKind::TooManyArguments, "map() with an attribute takes only 'attribute' and 'default'");
    const std::string path = path_of(attribute);
    for (const Value& item : *items) {
      Value x = get_path(item, path);
      if (x.is_undefined() && dflt) x = *dflt;
      out.push_back(std::move(x));
    }
    return make_list(std::move(out));
  }
  // In filter mode the first positional argument must be a string naming the filter to apply to
  // each item.
  if (args.positional.empty() || !args.positional[0].is_string())
    return fail(ErrorKind::MissingArgument, "map() needs a filter name or an attribute");
  std::string_view filter = args.positional[0].str();
  // The remaining positional and all keyword arguments are forwarded unchanged to every call; the
  // first failing call aborts the whole map.
  Args rest{args.positional.subspan(1), args.kwargs};
  for (const Value& item : *items) {
    auto x = state.apply_filter(filter, item, rest);
    if (!x) return x;
    out.push_back(std::move(*x));
  }
  return make_list(std::move(out));
}

// select / reject / selectattr / rejectattr
Result<Value> select_common(State& state, const Value& v, const Args& args, bool keep_if, bool by_attr,
                            const char* name) {
  auto items = items_of(state, v);
  if (!items) return std::unexpected(items.error());
  size_t first_test_arg = 0;
  std::string path;
  if (by_attr) {
    if (args.positional.empty()) return fail(ErrorKind::MissingArgument, fmt::format("{}() missing argument 'attr'", name));
    path = to_string(args.positional[0]);
    first_test_arg = 1;
  }
  std::optional<std::string_view> test;
  if (args.positional.size() > first_test_arg) {
    if (!args.positional[first_test_arg].is_string())
      return fail(ErrorKind::InvalidOperation, fmt::format("{}() test name must be a string", name));
    test = args.positional[first_test_arg].str();
  }
  // The min keeps the subspan in range when no test name is given: selectattr('x') has one
  // positional, first_test_arg 1, so the span starts at 1 and is empty.
  Args rest{args.positional.subspan(std::min(args.positional.size(), first_test_arg + 1)), args.kwargs};
  std::vector<Value> out;
  for (const Value& item : *items) {
    Value subject = by_attr ? get_path(item, path) : item;
    bool ok;
    if (test) {
      auto r = state.apply_test(*test, subject, rest);
      if (!r) return std::unexpected(r.error());
      ok = *r;
    } else {
      // Without a test name, truthiness of the subject decides.
      ok = subject.truthy();
    }
    if (ok == keep_if) out.push_back(item);
  }
  return make_list(std::move(out));
}

Result<Value> f_select(State& s, const Value& v, const Args& a) { return select_common(s, v, a, true, false, "select"); }
Result<Value> f_reject(State& s, const Value& v, const Args& a) { return select_common(s, v, a, false, false, "reject"); }
Result<Value> f_selectattr(State& s, const Value& v, const Args& a) {
  return select_common(s, v, a, true, true, "selectattr");
}
Result<Value> f_rejectattr(State& s, const Value& v, const Args& a) {
  return select_common(s, v, a, false, true, "rejectattr");
}

Result<Value> f_items(State& state, const Value& v, const Args& args) {
  if (auto r = no_args(args, "items"); !r) return std::unexpected(r.error());
  // Undefined gives an empty list; namespace maps are refused along with every non-map.
  if (v.is_undefined()) return make_list({});
  if (!v.is_map() || v.object<MapObject>()->is_namespace)
    return fail(ErrorKind::InvalidOperation, "can only get item pairs from a mapping");
  const MapObject& m = *v.object<MapObject>();
  if (auto r = state.charge(1 + m.size()); !r) return std::unexpected(r.error());
  std::vector<Value> out;
  out.reserve(m.size());
  for (const auto& [k, val] : m.entries()) out.push_back(make_list({k, val}, true));
  return make_list(std::move(out));
}

// Sort key: strings lower-cased unless case-sensitive.
Value sort_key(const Value& v, bool case_sensitive) {
  if (!case_sensitive && v.is_string()) return Value(py::lower(v.str()));
  return v;
}

// Stable sort of `items` by `keys`; comparison errors are reported.
Result<void> sort_by_keys(std::vector<Value>& items, std::vector<Value>& keys, bool reverse) {
  // The permutation of indices is sorted rather than the items, so items and keys stay paired
  // while the comparator reads keys by index.
  std::vector<size_t> order(items.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::optional<Error> err;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    // After the first comparison error every later comparison returns false so the sort can
    // finish; the error is then returned and items is left untouched.
    if (err) return false;
    auto c = compare_values(keys[a], keys[b]);
    if (!c) {
      err = c.error();
      return false;
    }
    // A comparison result of 2 counts as equal, so such pairs keep their input order; with
    // reverse, equal keys also keep input order.
    int k = *c == 2 ? 0 : *c;
    return reverse ? k > 0 : k < 0;
  });
  if (err) return std::unexpected(*err);
  std::vector<Value> sorted;
  sorted.reserve(items.size());
  // Items are moved out into sorted order and the vector replaced, so no Value is copied.
  for (size_t i : order) sorted.push_back(std::move(items[i]));
  items = std::move(sorted);
  return {};
}

Result<Value> f_dictsort(State& state, const Value& v, const Args& args) {
  static constexpr std::string_view names[] = {"case_sensitive", "by", "reverse"};
  auto a = params(args, "dictsort", names);
  if (!a) return std::unexpected(a.error());
  if (!v.is_map() || v.object<MapObject>()->is_namespace)
    return fail(ErrorKind::InvalidOperation, "dictsort() needs a mapping");
  const bool cs = want_bool_or((*a)[0], false), reverse = want_bool_or((*a)[2], false);
  size_t pos = 0;
  // by accepts only 'key' (position 0, the default) or 'value' (position 1); any other text fails.
  if ((*a)[1]) {
    std::string tmp;
    std::string_view by = text_of(*(*a)[1], tmp);
    if (by == "value") pos = 1;
    else if (by != "key") return fail(ErrorKind::InvalidOperation, "you can only sort by either 'key' or 'value'");
  }
  const MapObject& m = *v.object<MapObject>();
  // The charge is four units per entry plus one, covering the pair lists, keys and sort.
  if (auto r = state.charge(1 + m.size() * 4); !r) return std::unexpected(r.error());
  std::vector<Value> items, keys;
  for (const auto& [k, val] : m.entries()) {
    items.push_back(make_list({k, val}, true));
    keys.push_back(sort_key(pos == 0 ? k : val, cs));
  }
  if (auto r = sort_by_keys(items, keys, reverse); !r) return std::unexpected(r.error());
  return make_list(std::move(items));
}

Result<Value> f_sort(State& state, const Value& v, const Args& args) {
  static constexpr std::string_view names[] = {"reverse", "case_sensitive", "attribute"};
  auto a = params(args, "sort", names);
  if (!a) return std::unexpected(a.error());
  const bool reverse = want_bool_or((*a)[0], false), cs = want_bool_or((*a)[1], false);
  auto items = items_of(state, v);
  if (!items) return std::unexpected(items.error());
  // This is on top of the 1 + n charged by items_of, so a 10-item sort costs 11 + 40.
  if (auto r = state.charge(items->size() * 4); !r) return std::unexpected(r.error());
  std::vector<Value> keys;
  keys.reserve(items->size());
  const std::string path = path_of((*a)[2]);
  for (const Value& item : *items) keys.push_back(sort_key((*a)[2] ? get_path(item, path) : item, cs));
  if (auto r = sort_by_keys(*items, keys, reverse); !r) return std::unexpected(r.error());
  return make_list(std::move(*items));
}

Result<Value> f_unique(State& state, const Value& v, const Args& args) {
  static constexpr std::string_view names[] = {"case_sensitive", "attribute"};
  auto a = params(args, "unique", names);
  if (!a) return std::unexpected(a.error());
  const bool cs = want_bool_or((*a)[0], false);
  const std::string path = path_of((*a)[1]);
  auto items = items_of(state, v);
  if (!items) return std::unexpected(items.error());
  // String keys are deduplicated in a hash set; other keys by a linear scan with values_equal,
  // charged per scan so the quadratic work is billed. The first occurrence wins: A, a, b gives A,
  // b unless case_sensitive.
  std::unordered_set<std::string> seen_strings;
  std::vector<Value> seen_other, out;
  for (const Value& item : *items) {
    Value key = sort_key((*a)[1] ? get_path(item, path) : item, cs);
    if (key.is_string()) {
      if (!seen_strings.insert(key.str()).second) continue;
    } else {
      bool dup = false;
      for (const Value& s : seen_other) dup = dup || values_equal(s, key);
      if (auto r = state.charge(1 + seen_other.size()); !r) return std::unexpected(r.error());
      if (dup) continue;
      seen_other.push_back(key);
    }
    out.push_back(item);
  }
  return make_list(std::move(out));
}

Result<Value> f_reverse(State& state, const Value& v, const Args& args) {
  if (auto r = no_args(args, "reverse"); !r) return std::unexpected(r.error());
  if (v.is_string()) {
    // The order of the pieces py::chars yields is reversed, each piece keeping its own bytes in
    // order.
    std::vector<std::string_view> cs = py::chars(v.str());
    std::string out;
    out.reserve(v.str().size());
    for (auto it = cs.rbegin(); it != cs.rend(); ++it) out += *it;
    return Value(std::move(out));
  }
  auto items = items_of(state, v);
  if (!items) return std::unexpected(items.error());
  std::reverse(items->begin(), items->end());
  return make_list(std::move(*items));
}

// ---- numbers ----

Result<Value> f_int(State&, const Value& v, const Args& args) {
  static constexpr std::string_view names[] = {"default", "base"};
  auto a = params(args, "int", names);
  if (!a) return std::unexpected(a.error());
  Value dflt = (*a)[0] ? *(*a)[0] : Value(int64_t{0});
  auto base = want_int_or((*a)[1], 10, "int", "base");
  if (!base) return std::unexpected(base.error());
  Value out;
  switch (v.kind()) {
    case ValueKind::Int:
    // Integers pass through unchanged; bools become 0 or 1.
    case ValueKind::UInt: return v;
    case ValueKind::Bool: return Value(static_cast<int64_t>(v.as_bool()));
    case ValueKind::Float: {
      double d = v.as_float();
      // Floats are truncated toward zero, so -2.7 gives -2; non-finite values and magnitudes of
      // 1.8e19 or more give the default, which keeps the __int128 cast in range, as does a failed
      // from_int128.
      if (!std::isfinite(d) || std::fabs(d) >= 1.8e19) return dflt;
      if (!Value::from_int128(static_cast<__int128>(std::trunc(d)), out)) return dflt;
      return out;
    }
    case ValueKind::String: {
      // A string is tried first as an integer in the given base, then as a float truncated the
      // same way; if neither fits, the default is returned.
      if (auto i = py::parse_int(v.str(), static_cast<int>(*base)); i && Value::from_int128(*i, out)) return out;
      if (auto f = py::parse_float(v.str()); f && std::isfinite(*f) && std::fabs(*f) < 1.8e19 &&
                                            Value::from_int128(static_cast<__int128>(std::trunc(*f)), out))
        return out;
      return dflt;
    }
    case ValueKind::Undefined: return undefined_input("int");
    default: return dflt;
  }
}

Result<Value> f_float(State&, const Value& v, const Args& args) {
  static constexpr std::string_view names[] = {"default"};
  auto a = params(args, "float", names);
  if (!a) return std::unexpected(a.error());
  Value dflt = (*a)[0] ? *(*a)[0] : Value(0.0);
  // Numbers and bools convert through to_double; unparsable strings and other kinds give the
  // default, 0.0 unless supplied, but undefined input fails.
  if (v.is_number() || v.is_bool()) return Value(v.to_double());
  if (v.is_string()) {
    if (auto f = py::parse_float(v.str())) return Value(*f);
    return dflt;
  }
  if (v.is_undefined()) return undefined_input("float");
  return dflt;
}

Result<Value> f_abs(State&, const Value& v, const Args& args) {
  if (auto r = no_args(args, "abs"); !r) return std::unexpected(r.error());
  if (v.is_float()) return Value(std::fabs(v.as_float()));
  if (v.is_integer() || v.is_bool()) {
    // Integers and bools are negated in 128 bits, so the most negative 64-bit value has a positive
    // counterpart.
    __int128 x = v.as_int128();
    Value out;
    Value::from_int128(x < 0 ? -x : x, out);
    return out;
  }
  return fail(ErrorKind::InvalidOperation, fmt::format("bad operand type for abs(): '{}'", type_name(v)));
}

// Python's round(x, n) for floats: correctly rounded, ties to even.
double round_float(double x, int64_t n) {
  if (!std::isfinite(x)) return x;
  // printf with n decimals does the decimal rounding and strtod reads it back; beyond 300 decimals
  // x is returned unchanged.
  if (n > 300) return x;
  if (n >= 0) {
    char buf[512];
    std::snprintf(buf, sizeof buf, "%.*f", static_cast<int>(n), x);
    return std::strtod(buf, nullptr);
  }
  if (n < -308) return std::copysign(0.0, x);
  // Negative n divides by 10^-n, rounds to a whole number the same way and multiplies back: x
  // 1234, n -2 gives p 100, y 12.34, "12", then 1200. A zero result keeps the sign of x.
  double p = std::pow(10.0, static_cast<double>(-n));
  double y = x / p;
  char buf[512];
  std::snprintf(buf, sizeof buf, "%.0f", y);
  double r = std::strtod(buf, nullptr) * p;
  return r == 0 ? std::copysign(0.0, x) : r;
}

Result<Value> f_round(State&, const Value& v, const Args& args) {
  static constexpr std::string_view names[] = {"precision", "method"};
  auto a = params(args, "round", names);
  if (!a) return std::unexpected(a.error());
  auto precision = want_int_or((*a)[0], 0, "round", "precision");
  if (!precision) return std::unexpected(precision.error());
  std::string tmp;
  std::string_view method = (*a)[1] ? text_of(*(*a)[1], tmp) : "common";
  // The method is validated before the input's type, so a bad method is reported even for a
  // non-number.
  if (method != "common" && method != "ceil" && method != "floor")
    return fail(ErrorKind::InvalidOperation, "method must be common, ceil or floor");
  if (!v.is_number() && !v.is_bool())
    return fail(ErrorKind::InvalidOperation, fmt::format("type {} doesn't define __round__ method", type_name(v)));
  if (method == "common") {
    if (v.is_float()) return Value(round_float(v.as_float(), *precision));
    // Integers with non-negative precision are returned unchanged, bools as 0 or 1.
    if (*precision >= 0) return v.is_bool() ? Value(static_cast<int64_t>(v.as_bool())) : v;
    // Integers to a negative precision: round half to even on the integer.
    if (*precision < -38) return Value(int64_t{0});
    __int128 p = 1;
    for (int64_t i = 0; i < -*precision; ++i) p *= 10;
    __int128 x = v.as_int128();
    // C++ division truncates toward zero; the adjustment turns it into floor division so r is in
    // [0, p). For -250 at precision -2: q -2, r -50 becomes q -3, r 50; a tie with odd q rounds up
    // to -2, giving -200.
    __int128 q = x / p, r = x % p;
    if (r < 0) {
      q -= 1;
      r += p;
    }
    if (2 * r > p || (2 * r == p && (q & 1))) q += 1;
    Value out;
    if (!Value::from_int128(q * p, out)) return fail(ErrorKind::InvalidOperation, "integer overflow");
    return out;
  }
  // ceil and floor scale by 10^precision, round, and divide back, always giving a float: 2.345
  // floored at precision 2 gives 234, then 2.34.
  double scale = std::pow(10.0, static_cast<double>(*precision));
  double x = v.to_double() * scale;
  x = method == "ceil" ? std::ceil(x) : std::floor(x);
  return Value(x / scale);
}

}  // namespace

// Entries are assigned by name, so an existing filter of the same name is replaced; count and d
// are aliases of length and default.
void add_builtin_filters(std::unordered_map<std::string, Filter>& f) {
  f["tojson"] = filter_tojson;
  f["trim"] = f_trim;
  f["upper"] = f_upper;
  f["lower"] = f_lower;
  f["title"] = f_title;
  f["capitalize"] = f_capitalize;
  f["length"] = f_length;
  f["count"] = f_length;
  f["first"] = f_first;
  f["last"] = f_last;
  f["join"] = f_join;
  f["default"] = f_default;
  f["d"] = f_default;
  f["replace"] = f_replace;
  f["list"] = f_list;
  f["map"] = f_map;
  f["select"] = f_select;
  f["reject"] = f_reject;
  f["selectattr"] = f_selectattr;
  f["rejectattr"] = f_rejectattr;
  f["items"] = f_items;
  f["dictsort"] = f_dictsort;
  f["string"] = f_string;
  f["int"] = f_int;
  f["float"] = f_float;
  f["safe"] = f_safe;
  f["indent"] = f_indent;
  f["unique"] = f_unique;
  f["reverse"] = f_reverse;
  f["sort"] = f_sort;
  f["abs"] = f_abs;
  f["round"] = f_round;
}

}  // namespace jinja
