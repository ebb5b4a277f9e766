/*
 * Binds a native's call arguments to its named parameters and converts the bound values to the
 * types it needs. bind_args fills one pointer slot per parameter, and the want_* helpers then read
 * those slots, turning a null slot or a wrong type into an error that names the callee and the
 * parameter.
 */
#include "lib/jinja/state.h"

#include <fmt/format.h>

namespace jinja {

Result<void> bind_args(const Args& args, std::span<const std::string_view> names, size_t required,
                       std::string_view callee, std::span<const Value*> out) {
  // A null slot means "not given", and the duplicate and required checks below rely on that.
  for (auto& o : out) o = nullptr;
  if (args.positional.size() > names.size())
    return fail(ErrorKind::TooManyArguments,
                fmt::format("{}() takes at most {} argument{} ({} given)", callee, names.size(),
                            names.size() == 1 ? "" : "s", args.positional.size()));
  // Assumes out has at least names.size() slots.
  for (size_t i = 0; i < args.positional.size(); ++i) out[i] = &args.positional[i];
  for (const Kwarg& kw : args.kwargs) {
    size_t i = 0;
    while (i < names.size() && names[i] != kw.name) ++i;
    if (i == names.size())
      return fail(ErrorKind::TooManyArguments,
                  fmt::format("{}() got an unexpected keyword argument '{}'", callee, kw.name));
    // A keyword for a slot already filled by position fails: with names {a}, f(1, a=2) reports
    // multiple values for 'a'.
    if (out[i])
      return fail(ErrorKind::InvalidOperation, fmt::format("{}() got multiple values for argument '{}'", callee, kw.name));
    out[i] = &kw.value;
  }
  for (size_t i = 0; i < required; ++i)
    if (!out[i]) return fail(ErrorKind::MissingArgument, fmt::format("{}() missing argument '{}'", callee, names[i]));
  return {};
}

Result<std::string_view> want_string(const Value* v, std::string_view callee, std::string_view param) {
  if (v && v->is_string()) return std::string_view(v->str());
  return fail(ErrorKind::InvalidOperation, fmt::format("{}() argument '{}' must be a string, not {}", callee, param,
                                                        v ? type_name(*v) : "nothing"));
}

Result<int64_t> want_int(const Value* v, std::string_view callee, std::string_view param) {
  // Bools count as integers, so true gives 1.
  if (v && (v->kind() == ValueKind::Int || v->is_bool())) return static_cast<int64_t>(v->as_int128());
  // A UInt above INT64_MAX does not fit and falls through to the error.
  if (v && v->kind() == ValueKind::UInt && v->as_uint() <= static_cast<uint64_t>(INT64_MAX))
    return static_cast<int64_t>(v->as_uint());
  return fail(ErrorKind::InvalidOperation, fmt::format("{}() argument '{}' must be an integer, not {}", callee, param,
                                                        v ? type_name(*v) : "nothing"));
}

Result<int64_t> want_int_or(const Value* v, int64_t dflt, std::string_view callee, std::string_view param) {
  // An explicit none is treated the same as an absent argument.
  if (!v || v->is_none()) return dflt;
  return want_int(v, callee, param);
}

// Any present value converts by truthiness and never fails on its type.
bool want_bool_or(const Value* v, bool dflt) { return v ? v->truthy() : dflt; }

}  // namespace jinja
