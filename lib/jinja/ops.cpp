/*
 * Implements the Python-style arithmetic, membership tests, attribute and item lookups and slicing
 * that template expressions evaluate. binary_op sends number and bool pairs to numeric_op, which
 * computes in __int128 when neither side is a float and converts back through int_result, and in
 * doubles otherwise. String and list `+` concatenate, and `*` with an integer repeats. These paths
 * consult the State's size limit and step budget before or after building their result. Lookups
 * return undefined instead of failing when a key, index or attribute is missing or the object has
 * the wrong type.
 */
#include "lib/jinja/ops.h"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "lib/jinja/pystr.h"

namespace jinja {
namespace {

using ast::BinOp;

// Bools count as numbers, so `true + 1` takes the integer path and gives 2.
bool numeric(const Value& v) { return v.is_number() || v.is_bool(); }

const char* op_text(BinOp op) {
  switch (op) {
    case BinOp::Add: return "+";
    case BinOp::Sub: return "-";
    case BinOp::Mul: return "*";
    case BinOp::Div: return "/";
    case BinOp::FloorDiv: return "//";
    case BinOp::Mod: return "%";
    case BinOp::Pow: return "**";
  }
  return "?";
}

std::unexpected<Error> unsupported(BinOp op, const Value& a, const Value& b) {
  return fail(ErrorKind::InvalidOperation, fmt::format("unsupported operand type(s) for {}: '{}' and '{}'", op_text(op),
                                                       type_name(a), type_name(b)));
}

// Fails when the 128-bit result cannot be stored in one of Value's integer kinds, as
// Value::from_int128 decides.
Result<Value> int_result(__int128 v) {
  Value out;
  if (!Value::from_int128(v, out)) return fail(ErrorKind::InvalidOperation, "integer overflow");
  return out;
}

// Python's float divmod.
void float_divmod(double vx, double wx, double& floordiv, double& mod) {
  // std::fmod keeps the dividend's sign, so a remainder whose sign differs from the divisor is
  // shifted by one divisor. For example, -7 and 2: fmod gives -1 and div (-7+1)/2 = -3; the signs
  // differ, so mod becomes 1, div becomes -4, and floordiv is -4.
  mod = std::fmod(vx, wx);
  double div = (vx - mod) / wx;
  if (mod != 0) {
    if ((wx < 0) != (mod < 0)) {
      mod += wx;
      div -= 1.0;
    }
  } else {
    // A zero remainder takes the divisor's sign, so 4.0 % -2.0 gives -0.0.
    mod = std::copysign(0.0, wx);
  }
  if (div != 0) {
    floordiv = std::floor(div);
    // `div` should already be integral; rounding to the nearest whole number absorbs
    // floating-point error in (vx - mod) / wx, e.g. 2.9999999 becomes 3 rather than 2.
    if (div - floordiv > 0.5) floordiv += 1.0;
  } else {
    // A zero quotient keeps the sign of the true quotient, so -0.0 // 3.0 gives -0.0.
    floordiv = std::copysign(0.0, vx / wx);
  }
}

Result<Value> numeric_op(BinOp op, const Value& a, const Value& b) {
  const bool ints = !a.is_float() && !b.is_float();
  if (ints) {
    __int128 x = a.as_int128(), y = b.as_int128(), r;
    switch (op) {
      case BinOp::Add: return int_result(x + y);
      case BinOp::Sub: return int_result(x - y);
      case BinOp::Mul:
        // The product of two operands may not fit 128 bits, so the multiply itself is checked
        // before int_result checks the range.
        if (__builtin_mul_overflow(x, y, &r)) return fail(ErrorKind::InvalidOperation, "integer overflow");
        return int_result(r);
      case BinOp::Div:
        if (y == 0) return fail(ErrorKind::InvalidOperation, "division by zero");
        // True division always yields a float: 7 / 2 gives 3.5, and 4 / 2 gives 2.0.
        return Value(static_cast<double>(x) / static_cast<double>(y));
      case BinOp::FloorDiv:
      case BinOp::Mod: {
        if (y == 0) return fail(ErrorKind::InvalidOperation, "integer division or modulo by zero");
        __int128 q = x / y, m = x % y;
        // C++ division truncates toward zero, whereas Python floors. For -7 and 2, q = -3 and m =
        // -1; m is negative while y is not, so q becomes -4 and m becomes 1, matching -7 // 2 and
        // -7 % 2.
        if (m != 0 && ((m < 0) != (y < 0))) {
          q -= 1;
          m += y;
        }
        return int_result(op == BinOp::FloorDiv ? q : m);
      }
      case BinOp::Pow: {
        // A negative exponent gives a float, as in Python: 2 ** -1 is 0.5, and 0 ** -1 is an
        // error.
        if (y < 0) {
          if (x == 0) return fail(ErrorKind::InvalidOperation, "0.0 cannot be raised to a negative power");
          return Value(std::pow(static_cast<double>(x), static_cast<double>(y)));
        }
        // Square-and-multiply over the exponent's bits. For 3 ** 5 (binary 101): result 3, base 9;
        // then no multiply, base 81; then result 243 and the loop ends. Both result and base are
        // capped at 2^64 so the loop stops early on large results.
        __int128 result = 1, base = x;
        while (y > 0) {
          if (y & 1) {
            if (__builtin_mul_overflow(result, base, &result) || result > (__int128(1) << 64) ||
                result < -(__int128(1) << 64))
              return fail(ErrorKind::InvalidOperation, "integer overflow");
          }
          y >>= 1;
          // The base is not squared after the last bit, so a large final base such as in 2 ** 33
          // cannot raise a spurious overflow.
          if (y > 0 && (__builtin_mul_overflow(base, base, &base) || base > (__int128(1) << 64)))
            return fail(ErrorKind::InvalidOperation, "integer overflow");
        }
        return int_result(result);
      }
    }
  }
  // Any float operand moves both sides to double.
  double x = a.to_double(), y = b.to_double();
  switch (op) {
    case BinOp::Add: return Value(x + y);
    case BinOp::Sub: return Value(x - y);
    case BinOp::Mul: return Value(x * y);
    case BinOp::Div:
      if (y == 0) return fail(ErrorKind::InvalidOperation, "float division by zero");
      return Value(x / y);
    case BinOp::FloorDiv:
    case BinOp::Mod: {
      if (y == 0) return fail(ErrorKind::InvalidOperation, "float floor division or modulo by zero");
      double q, m;
      float_divmod(x, y, q, m);
      return Value(op == BinOp::FloorDiv ? q : m);
    }
    case BinOp::Pow:
      if (x == 0 && y < 0) return fail(ErrorKind::InvalidOperation, "0.0 cannot be raised to a negative power");
      // A negative base with a fractional exponent has no real result, so it is rejected rather
      // than passed to std::pow.
      if (x < 0 && y != std::floor(y))
        return fail(ErrorKind::InvalidOperation, "a negative number cannot be raised to a fractional power");
      return Value(std::pow(x, y));
  }
  // Reached only for an op value outside the enumerators.
  return unsupported(op, a, b);
}

// Repeats a string or list `n` times (n <= 0 gives an empty one).
Result<Value> repeat(State& state, const Value& seq, const Value& count) {
  __int128 n = count.as_int128();
  if (n < 0) n = 0;
  if (seq.is_string()) {
    const std::string& s = seq.str();
    // The size limit is checked before allocating. If n * size would exceed SIZE_MAX, SIZE_MAX is
    // passed so the check fails instead of seeing a wrapped small number. "ab" * 3 checks 6 bytes.
    if (n > 0 && s.size() > 0) {
      if (auto r = state.check_size(n > static_cast<__int128>(SIZE_MAX / s.size()) ? SIZE_MAX : static_cast<size_t>(n) * s.size()); !r)
        return std::unexpected(r.error());
    }
    std::string out;
    if (!s.empty()) {
      out.reserve(s.size() * static_cast<size_t>(n));
      for (__int128 i = 0; i < n; ++i) out += s;
      // Charges one step, plus one per 64 bytes built.
      if (auto r = state.charge(1 + out.size() / 64); !r) return std::unexpected(r.error());
    }
    return Value(std::move(out));
  }
  // Callers reach this only with a string or list, so `seq` is a list here.
  const ListObject& l = *seq.object<ListObject>();
  if (n > 0 && !l.items.empty()) {
    // List size counts items times sizeof(Value), the measure Options::max_size uses for lists.
    const size_t per = l.items.size() * sizeof(Value);
    if (auto r = state.check_size(n > static_cast<__int128>(SIZE_MAX / per) ? SIZE_MAX : static_cast<size_t>(n) * per); !r)
      return std::unexpected(r.error());
  }
  std::vector<Value> out;
  if (!l.items.empty()) {
    out.reserve(l.items.size() * static_cast<size_t>(n));
    for (__int128 i = 0; i < n; ++i) out.insert(out.end(), l.items.begin(), l.items.end());
    if (auto r = state.charge(1 + out.size()); !r) return std::unexpected(r.error());
  }
  // The tuple flag is kept, so a tuple repeated stays a tuple.
  return make_list(std::move(out), l.tuple);
}

bool is_int_like(const Value& v) { return v.is_integer() || v.is_bool(); }

// Normalises a Python index into [0, len); false when out of range.
bool norm_index(const Value& key, size_t len, size_t& out) {
  // With len 3, -1 maps to 2, while -4 and 3 are out of range.
  __int128 i = key.as_int128();
  if (i < 0) i += static_cast<__int128>(len);
  if (i < 0 || i >= static_cast<__int128>(len)) return false;
  out = static_cast<size_t>(i);
  return true;
}

}  // namespace

Result<Value> binary_op(State& state, BinOp op, const Value& a, const Value& b) {
  // Numbers are tried first, so `true + true` is 2 rather than an error.
  if (numeric(a) && numeric(b)) return numeric_op(op, a, b);
  if (op == BinOp::Add) {
    if (a.is_string() && b.is_string()) {
      if (auto r = state.check_size(a.str().size() + b.str().size()); !r) return std::unexpected(r.error());
      std::string out;
      out.reserve(a.str().size() + b.str().size());
      out += a.str();
      out += b.str();
      return Value(std::move(out));
    }
    // A list and a tuple cannot be concatenated, because both tuple flags must match.
    if (a.is_list() && b.is_list() && a.object<ListObject>()->tuple == b.object<ListObject>()->tuple) {
      const auto& x = a.object<ListObject>()->items;
      const auto& y = b.object<ListObject>()->items;
      if (auto r = state.check_size((x.size() + y.size()) * sizeof(Value)); !r) return std::unexpected(r.error());
      // Charges one step per 8 items copied, plus one.
      if (auto r = state.charge(1 + (x.size() + y.size()) / 8); !r) return std::unexpected(r.error());
      std::vector<Value> out;
      out.reserve(x.size() + y.size());
      out.insert(out.end(), x.begin(), x.end());
      out.insert(out.end(), y.begin(), y.end());
      return make_list(std::move(out), a.object<ListObject>()->tuple);
    }
  }
  if (op == BinOp::Mul) {
    // Both operand orders are accepted, so `3 * "ab"` and `"ab" * 3` give the same result.
    if ((a.is_string() || a.is_list()) && is_int_like(b)) return repeat(state, a, b);
    if ((b.is_string() || b.is_list()) && is_int_like(a)) return repeat(state, b, a);
  }
  return unsupported(op, a, b);
}

Result<Value> negate(const Value& v) {
  if (v.is_float()) return Value(-v.as_float());
  // Bools negate as integers (-true is -1), and the result passes the same range check as other
  // integer results.
  if (is_int_like(v)) return int_result(-v.as_int128());
  return fail(ErrorKind::InvalidOperation, fmt::format("bad operand type for unary -: '{}'", type_name(v)));
}

// Strings test for a substring, lists test item equality with values_equal, and plain maps test
// keys. Namespace maps and other kinds fail, while undefined gives false rather than an error.
Result<bool> contains(const Value& container, const Value& item) {
  switch (container.kind()) {
    case ValueKind::String:
      if (!item.is_string())
        return fail(ErrorKind::InvalidOperation,
                    fmt::format("'in <string>' requires string as left operand, not {}", type_name(item)));
      // An empty item is found in every string, because find("") returns 0.
      return container.str().find(item.str()) != std::string::npos;
    case ValueKind::List:
      for (const Value& v : container.object<ListObject>()->items)
        if (values_equal(v, item)) return true;
      return false;
    case ValueKind::Map:
      if (!container.object<MapObject>()->is_namespace) return container.object<MapObject>()->find(item) != nullptr;
      break;
    case ValueKind::Undefined:
      return false;
    default:
      break;
  }
  return fail(ErrorKind::InvalidOperation, fmt::format("argument of type '{}' is not iterable", type_name(container)));
}

// Never fails: maps look the name up as a key, native objects answer through get_attr, and
// everything else is undefined.
Value get_attr(const Value& obj, std::string_view name) {
  if (obj.is_map()) {
    const Value* v = obj.object<MapObject>()->find(name);
    return v ? *v : Value();
  }
  if (obj.is_object()) return obj.object<Object>()->get_attr(name);
  return Value();
}

Value get_item(const Value& obj, const Value& key) {
  switch (obj.kind()) {
    case ValueKind::List: {
      const auto& items = obj.object<ListObject>()->items;
      size_t i;
      if (is_int_like(key) && norm_index(key, items.size(), i)) return items[i];
      return Value();
    }
    case ValueKind::String: {
      const StringObject& s = obj.string_object();
      size_t i;
      // String indices count code points, not bytes. When every character is one byte (char_count
      // equals byte size), the byte at i is taken directly; otherwise byte_offset finds the
      // character's start and its byte length.
      if (!is_int_like(key) || !norm_index(key, s.char_count(), i)) return Value();
      if (s.char_count() == s.text.size()) return Value(std::string_view(s.text).substr(i, 1));
      size_t b = py::byte_offset(s.text, i);
      size_t e = py::byte_offset(std::string_view(s.text).substr(b), 1);
      return Value(std::string_view(s.text).substr(b, e));
    }
    case ValueKind::Map: {
      const Value* v = obj.object<MapObject>()->find(key);
      return v ? *v : Value();
    }
    case ValueKind::Object:
      // Native objects indexed by a string use attribute lookup, so obj["name"] equals obj.name.
      if (key.is_string()) return obj.object<Object>()->get_attr(key.str());
      return Value();
    default:
      return Value();
  }
}

Result<Value> slice_value(State& state, const Value& obj, const Value& start_v, const Value& stop_v,
                          const Value& step_v) {
  if (!obj.is_list() && !obj.is_string()) return Value();
  auto bound = [](const Value& v, bool& given, __int128& out) -> Result<void> {
    given = false;
    if (v.is_undefined() || v.is_none()) return {};
    if (!is_int_like(v))
      return fail(ErrorKind::InvalidOperation, "slice indices must be integers or none");
    given = true;
    out = v.as_int128();
    return {};
  };
  bool has_start, has_stop, has_step;
  __int128 start = 0, stop = 0, step = 1;
  if (auto r = bound(start_v, has_start, start); !r) return std::unexpected(r.error());
  if (auto r = bound(stop_v, has_stop, stop); !r) return std::unexpected(r.error());
  if (auto r = bound(step_v, has_step, step); !r) return std::unexpected(r.error());
  // A step left undefined or none defaults to 1.
  if (!has_step) step = 1;
  if (step == 0) return fail(ErrorKind::InvalidOperation, "slice step cannot be zero");

  const bool is_str = obj.is_string();
  const size_t len = is_str ? obj.string_object().char_count() : obj.object<ListObject>()->items.size();
  const __int128 L = static_cast<__int128>(len);
  // With a negative step, -1 serves as the position before the first element, so a reverse slice
  // can run down to and include index 0.
  const __int128 lower = step > 0 ? 0 : -1, upper = step > 0 ? L : L - 1;
  // Python's bound adjustment: a negative bound adds len and is clamped to `lower`, and a
  // too-large bound is clamped to `upper`. With len 5, `[1:-1]` gives start 1 and stop 4, and
  // `[::-1]` gives start 4 and stop -1.
  auto clamp = [&](bool given, __int128 v, __int128 dflt) {
    if (!given) return dflt;
    if (v < 0) {
      v += L;
      if (v < lower) v = lower;
    } else if (v > upper) {
      v = upper;
    }
    return v;
  };
  start = clamp(has_start, start, step > 0 ? lower : upper);
  stop = clamp(has_stop, stop, step > 0 ? upper : lower);
  // Charges by the source length (one step per 64 elements, plus one), whatever the slice's size.
  if (auto r = state.charge(1 + len / 64); !r) return std::unexpected(r.error());

  if (is_str) {
    const StringObject& s = obj.string_object();
    std::string_view text = s.text;
    if (step == 1) {
      if (stop <= start) return Value(std::string());
      // Pure one-byte text is sliced by byte positions directly.
      if (s.char_count() == text.size())
        return Value(text.substr(static_cast<size_t>(start), static_cast<size_t>(stop - start)));
      size_t b = py::byte_offset(text, static_cast<size_t>(start));
      size_t e = b + py::byte_offset(text.substr(b), static_cast<size_t>(stop - start));
      return Value(text.substr(b, e - b));
    }
    // Other steps split the text into code points and pick every step-th one.
    std::vector<std::string_view> cs = py::chars(text);
    std::string out;
    for (__int128 i = start; step > 0 ? i < stop : i > stop; i += step) out += cs[static_cast<size_t>(i)];
    return Value(std::move(out));
  }
  const ListObject& l = *obj.object<ListObject>();
  std::vector<Value> out;
  // The clamped bounds keep i within [0, len) for both step signs, so the indexing stays in range.
  for (__int128 i = start; step > 0 ? i < stop : i > stop; i += step) out.push_back(l.items[static_cast<size_t>(i)]);
  return make_list(std::move(out), l.tuple);
}

// Walks dot-separated parts. A non-negative decimal part indexes lists and strings, other parts
// are attributes, and a map missing the string key is retried with the integer key. "items.0" on
// {"items": [a, b]} gives a. The walk stops at the first undefined.
Value get_path(const Value& obj, std::string_view path) {
  Value cur = obj;
  while (true) {
    size_t dot = path.find('.');
    std::string_view part = path.substr(0, dot);
    int64_t index = 0;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), index);
    // A leading '-' is excluded even though from_chars parses it, so "-1" is looked up as an
    // attribute name.
    const bool is_index = !part.empty() && ec == std::errc() && end == part.data() + part.size() && part[0] != '-';
    Value next;
    if (is_index && (cur.is_list() || cur.is_string())) {
      next = get_item(cur, Value(index));
    } else {
      next = get_attr(cur, part);
      if (next.is_undefined() && is_index && cur.is_map()) next = get_item(cur, Value(index));
    }
    cur = std::move(next);
    if (dot == std::string_view::npos || cur.is_undefined()) return cur;
    path.remove_prefix(dot + 1);
  }
}

}  // namespace jinja
