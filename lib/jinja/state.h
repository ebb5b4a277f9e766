// What native filters, tests, functions and methods see of a render.
//
// Natives receive the render's `State` so they can charge work to the step
// budget, apply other filters and tests by name (`map('upper')`,
// `select('odd')`), call template callables and check the size limit before
// building large values. A State lives for one render on one thread.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

#include "lib/jinja/error.h"
#include "lib/jinja/value.h"

namespace jinja {

class State {
 public:
  // Counts `steps` units of work against the render's budget.
  virtual Result<void> charge(uint64_t steps) = 0;
  // Fails when a value of `bytes` bytes (a string's length, a list's items
  // times sizeof(Value)) would exceed the render's size limit.
  virtual Result<void> check_size(size_t bytes) = 0;
  virtual Result<Value> apply_filter(std::string_view name, const Value& value, const Args& args) = 0;
  virtual Result<bool> apply_test(std::string_view name, const Value& value, const Args& args) = 0;
  virtual Result<Value> call(const Value& callee, const Args& args) = 0;

 protected:
  ~State() = default;
};

// value | name(args)
using Filter = std::function<Result<Value>(State&, const Value& value, const Args& args)>;
// value is name(args)
using Test = std::function<Result<bool>(State&, const Value& value, const Args& args)>;
// name(args), a global function
using Function = std::function<Result<Value>(State&, const Args& args)>;
// self.name(args) for methods the engine does not know
using MethodCallback = std::function<Result<Value>(State&, const Value& self, std::string_view name, const Args& args)>;

// Binds arguments to named parameters: positional values in order, then
// keyword arguments by name. `out[i]` points at the value of parameter i or
// is null when it was not given. The first `required` parameters must be
// given. Errors name `callee`.
Result<void> bind_args(const Args& args, std::span<const std::string_view> names, size_t required,
                       std::string_view callee, std::span<const Value*> out);

template <size_t N>
Result<std::array<const Value*, N>> bind_params(const Args& args, const std::string_view (&names)[N],
                                                size_t required, std::string_view callee) {
  std::array<const Value*, N> out{};
  if (auto r = bind_args(args, names, required, callee, out); !r) return std::unexpected(r.error());
  return out;
}

// Conversions with errors that name the callee and the parameter.
Result<std::string_view> want_string(const Value* v, std::string_view callee, std::string_view param);
Result<int64_t> want_int(const Value* v, std::string_view callee, std::string_view param);
// An optional argument: the default when absent or none.
Result<int64_t> want_int_or(const Value* v, int64_t dflt, std::string_view callee, std::string_view param);
bool want_bool_or(const Value* v, bool dflt);

}  // namespace jinja
