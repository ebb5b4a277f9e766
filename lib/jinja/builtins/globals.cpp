// Built-in global functions: range, namespace, dict.
#include <fmt/format.h>

#include "lib/jinja/environment.h"

namespace jinja {
namespace {

// Ranges are materialised; like Jinja's sandbox we refuse very long ones.
constexpr int64_t kMaxRange = 100000;

// Mirrors Python's range(): one argument is the stop with start 0, two are start and stop, and
// three add a step. Booleans count as integers. Bounds are widened to __int128 so that differences
// such as stop - start + step cannot overflow for 64-bit inputs.
Result<Value> fn_range(State& state, const Args& args) {
  if (!args.kwargs.empty()) return fail(ErrorKind::TooManyArguments, "range() takes no keyword arguments");
  const size_t n = args.positional.size();
  if (n == 0) return fail(ErrorKind::MissingArgument, "range() expected at least 1 argument, got 0");
  if (n > 3) return fail(ErrorKind::TooManyArguments, fmt::format("range() expected at most 3 arguments, got {}", n));
  __int128 v[3];
  for (size_t i = 0; i < n; ++i) {
    const Value& a = args.positional[i];
    if (!a.is_integer() && !a.is_bool())
      return fail(ErrorKind::InvalidOperation,
                  fmt::format("'{}' object cannot be interpreted as an integer", type_name(a)));
    v[i] = a.as_int128();
  }
  // Example: range(5) gives start 0, stop 5, step 1, and range(2, 8, 3) gives start 2, stop 8,
  // step 3.
  __int128 start = n == 1 ? 0 : v[0], stop = n == 1 ? v[0] : v[1], step = n == 3 ? v[2] : 1;
  if (step == 0) return fail(ErrorKind::InvalidOperation, "range() arg 3 must not be zero");
  __int128 count = 0;
  // Ceiling division. For range(2, 8, 3) it is (8 - 2 + 3 - 1) / 3 = 2 items, 2 and 5. When start
  // >= stop the count stays 0 and the list is empty.
  if (step > 0 && start < stop) count = (stop - start + step - 1) / step;
  // The same count for a falling range. For range(5, 0, -2) it is (5 - 0 + 2 - 1) / 2 = 3 items:
  // 5, 3 and 1.
  if (step < 0 && start > stop) count = (start - stop - step - 1) / -step;
  // The limit is checked before the count is narrowed to uint64_t and size_t below, so those casts
  // only ever see small values.
  if (count > kMaxRange)
    return fail(ErrorKind::LimitExceeded, fmt::format("range too big: at most {} items", kMaxRange));
  // One unit is charged plus one per item, and the list's memory is checked, before anything is
  // allocated.
  if (auto r = state.charge(1 + static_cast<uint64_t>(count)); !r) return std::unexpected(r.error());
  if (auto r = state.check_size(static_cast<size_t>(count) * sizeof(Value)); !r) return std::unexpected(r.error());
  std::vector<Value> out;
  out.reserve(static_cast<size_t>(count));
  for (__int128 i = 0, x = start; i < count; ++i, x += step) out.emplace_back(static_cast<int64_t>(x));
  return make_list(std::move(out));
}

// dict(mapping, **kwargs) and namespace(mapping, **kwargs).
Result<Value> build_map(State& state, const Args& args, bool is_namespace, const char* name) {
  if (args.positional.size() > 1)
    return fail(ErrorKind::TooManyArguments, fmt::format("{}() takes at most 1 positional argument", name));
  auto* m = new MapObject();
  Value out = make_map(m);
  m->is_namespace = is_namespace;
  if (!args.positional.empty()) {
    const Value& init = args.positional[0];
    if (init.is_map()) {
      // Copying an existing map is charged one unit plus one per entry. The list-of-pairs path
      // below is not charged up front.
      if (auto r = state.charge(1 + init.object<MapObject>()->size()); !r) return std::unexpected(r.error());
      for (const auto& [k, v] : init.object<MapObject>()->entries()) m->set(k, v);
    } else if (init.is_list()) {
      for (const Value& pair : init.object<ListObject>()->items) {
        // Each element must be a two-item list, for example [['a', 1], ['b', 2]]. The first item
        // becomes the key and the second the value.
        if (!pair.is_list() || pair.object<ListObject>()->items.size() != 2)
          return fail(ErrorKind::InvalidOperation, fmt::format("{}() needs a mapping or a list of pairs", name));
        m->set(pair.object<ListObject>()->items[0], pair.object<ListObject>()->items[1]);
      }
    } else if (!init.is_undefined() && !init.is_none()) {
      return fail(ErrorKind::InvalidOperation, fmt::format("{}() needs a mapping or a list of pairs", name));
    }
  }
  for (const Kwarg& kw : args.kwargs) m->set(Value(kw.name), kw.value);
  return out;
}

}  // namespace

// dict and namespace differ only in the is_namespace flag and in the name shown in error messages.
void add_builtin_functions(std::unordered_map<std::string, Function>& f) {
  f["range"] = fn_range;
  f["namespace"] = [](State& s, const Args& a) { return build_map(s, a, true, "namespace"); };
  f["dict"] = [](State& s, const Args& a) { return build_map(s, a, false, "dict"); };
}

}  // namespace jinja
