/*
 * Implements the Number and JsonObject members that are not inline, plus the describe_* text used
 * in type and value error messages. Objects are flat vectors searched linearly. Equality compares
 * kinds and entry order, not just contents. describe_float reuses the writer's append_f64, so a
 * float reads the same in an error message as in written JSON.
 */
#include "lib/json/value.h"

#include "lib/base/display.h"
#include "lib/json/writer.h"

namespace json {

// Values of U64 kind above 2^53 round to the nearest double. The final return only runs if kind_
// holds none of the three enumerators.
double Number::as_f64() const {
  switch (kind_) {
    case Kind::U64: return static_cast<double>(u_);
    case Kind::I64: return static_cast<double>(i_);
    case Kind::F64: return f_;
  }
  return 0;
}

// Kinds must match: F64 1.0 is never equal to U64 1. from_i64 maps every non-negative integer to
// U64, so the integer 5 compares equal however it was built.
bool operator==(const Number& a, const Number& b) {
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case Number::Kind::U64: return a.u_ == b.u_;
    case Number::Kind::I64: return a.i_ == b.i_;
    case Number::Kind::F64: return a.f_ == b.f_;
  }
  return false;
}

// Duplicate keys go through insert_or_assign, so {{"a",1},{"b",2},{"a",3}} yields a:3, b:2.
JsonObject::JsonObject(std::initializer_list<Entry> entries) {
  for (const auto& e : entries) insert_or_assign(e.first, e.second);
}

// Each insertion scans every existing entry, so building an object of n keys this way costs O(n^2)
// comparisons.
void JsonObject::insert_or_assign(std::string key, JsonValue value) {
  if (JsonValue* existing = find(key)) {
    *existing = std::move(value);
    return;
  }
  entries_.emplace_back(std::move(key), std::move(value));
}

// No duplicate check is made; if a key is repeated anyway, find returns the first entry with it.
void JsonObject::push_back_new(std::string key, JsonValue value) {
  entries_.emplace_back(std::move(key), std::move(value));
}

// Returns the first matching entry, or nullptr when no entry has the key.
const JsonValue* JsonObject::find(std::string_view key) const {
  for (const auto& e : entries_)
    if (e.first == key) return &e.second;
  return nullptr;
}

JsonValue* JsonObject::find(std::string_view key) {
  for (auto& e : entries_)
    if (e.first == key) return &e.second;
  return nullptr;
}

// Entry vectors are compared in order, so the same keys in a different order compare unequal.
bool operator==(const JsonObject& a, const JsonObject& b) { return a.entries_ == b.entries_; }

// F64 numbers are finite by Number's rule, which satisfies append_f64's precondition; 1.5 gives
// "floating point `1.5`".
std::string describe_float(double v) {
  std::string out = "floating point `";
  append_f64(out, v);
  out += '`';
  return out;
}

std::string describe_integer(uint64_t v) { return "integer `" + std::to_string(v) + "`"; }
std::string describe_integer(int64_t v) { return "integer `" + std::to_string(v) + "`"; }
std::string describe_string(std::string_view s) { return "string " + base::quoted_prefix(s); }

// Numbers are described by their kind, so -2 reads "integer `-2`" and 2.0 reads "floating point
// `2.0`".
std::string describe(const JsonValue& v) {
  switch (v.type()) {
    case JsonValue::Type::Null: return "null";
    case JsonValue::Type::Bool: return v.as_bool() ? "boolean `true`" : "boolean `false`";
    case JsonValue::Type::Number: {
      const Number& n = v.as_number();
      switch (n.kind()) {
        case Number::Kind::U64: return describe_integer(n.u64());
        case Number::Kind::I64: return describe_integer(n.i64());
        case Number::Kind::F64: return describe_float(n.f64());
      }
      break;
    }
    case JsonValue::Type::String: return describe_string(v.as_string());
    case JsonValue::Type::Array: return "sequence";
    case JsonValue::Type::Object: return "map";
  }
  // Reached only if type() is outside the six enumerators.
  return "";
}

}  // namespace json
