/*
 * Gives record and enumeration descriptors their key lookup and error texts, names the expectation
 * used in wrong-type errors, and stores parsed numbers into typed slots. Integer kinds are
 * range-checked and refuse floats, while float kinds convert any number. Refusals come back as
 * messages without position, and each driver adds the position itself.
 */
#include "lib/json/schema.h"

#include <limits>

#include "lib/base/display.h"

namespace json::schema {

// A linear scan in table order, trying each field's main name before its aliases. The first field
// that matches wins, so a key shared by two fields always selects the earlier one.
int RecordDesc::field_from_str(std::string_view key) const {
  for (size_t i = 0; i < fields.size(); ++i) {
    const FieldDesc& f = fields[i];
    if (f.name.size() == key.size() && f.name == key) return static_cast<int>(i);
    for (std::string_view alias : f.aliases)
      if (alias == key) return static_cast<int>(i);
  }
  return -1;
}

std::string RecordDesc::expecting() const {
  std::string out = "struct ";
  out += name;
  return out;
}

std::string RecordDesc::array_form_text() const {
  std::string out = expecting();
  out += " with ";
  out += std::to_string(fields.size());
  out += fields.size() == 1 ? " element" : " elements";
  return out;
}

int EnumDesc::index_of(std::string_view name) const {
  for (size_t i = 0; i < names.size(); ++i)
    if (names[i] == name) return static_cast<int>(i);
  return -1;
}

// The separator depends on the count: " or " for exactly two names, ", " for three or more behind
// "one of ", and none for a single name.
std::string EnumDesc::alternatives() const {
  std::string out;
  switch (names.size()) {
    case 0: return "there are no variants";
    case 1: break;
    case 2: break;
    default: out = "one of "; break;
  }
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += names.size() == 2 ? " or " : ", ";
    out += '`';
    out += names[i];
    out += '`';
  }
  return out;
}

std::string EnumDesc::unknown_variant(std::string_view name) const {
  std::string out = "unknown variant `";
  out += base::shown_prefix(name);
  out += '`';
  out += base::cut_note(name);
  out += ", expected ";
  out += alternatives();
  return out;
}

// Optional and Boxed name their element's expectation, so a missing string inside an optional
// still says "a string".
std::string expecting(const TypeDesc& type) {
  switch (type.kind) {
    case Kind::String: return "a string";
    case Kind::Bool: return "a boolean";
    case Kind::U64: return "usize";
    case Kind::I64: return "i64";
    case Kind::I32: return "i32";
    case Kind::U32: return "u32";
    case Kind::F32: return "f32";
    case Kind::F64: return "f64";
    case Kind::Any: return "any valid JSON value";
    case Kind::Optional:
    case Kind::Boxed: return expecting(*type.element);
    case Kind::List: return "a sequence";
    case Kind::Map: return "a map";
    case Kind::Record: return type.record->expecting();
    case Kind::Enum: return "variant identifier";
    case Kind::Text: return "a string";
    case Kind::Untagged: return std::string(type.name);
  }
  return "";
}

namespace {

std::string invalid_value(const Number& n, std::string_view what) {
  std::string out = "invalid value: ";
  out += n.is_u64() ? describe_integer(n.u64()) : describe_integer(n.i64());
  out += ", expected ";
  out += what;
  return out;
}

std::string invalid_float(double v, std::string_view what) {
  std::string out = "invalid type: ";
  out += describe_float(v);
  out += ", expected ";
  out += what;
  return out;
}

// An integer kind whose values are [lo, hi].
template <class T>
std::optional<std::string> store_integer(const Number& n, void* slot, std::string_view what) {
  // A float is refused even when it has no fraction, so `2.0` is not stored as 2.
  if (n.is_f64()) return invalid_float(n.f64(), what);
  if (n.is_u64()) {
    // Compared in 64-bit unsigned, so for example 5000000000 read as U32 is above 4294967295 and
    // is refused.
    if (n.u64() > static_cast<uint64_t>(std::numeric_limits<T>::max())) return invalid_value(n, what);
    *static_cast<T*>(slot) = static_cast<T>(n.u64());
    return std::nullopt;
  }
  // A number that is neither float nor u64 is an i64. For signed kinds it must not fall below the
  // minimum, so -3000000000 fails for I32. For unsigned kinds it is always refused.
  if constexpr (std::numeric_limits<T>::is_signed) {
    if (n.i64() < static_cast<int64_t>(std::numeric_limits<T>::min())) return invalid_value(n, what);
    *static_cast<T*>(slot) = static_cast<T>(n.i64());
    return std::nullopt;
  } else {
    return invalid_value(n, what);
  }
}

// Any number kind is accepted and converted with `static_cast`, so large integers may round to the
// nearest representable value.
template <class F>
void store_float(const Number& n, void* slot) {
  F v{};
  switch (n.kind()) {
    case Number::Kind::U64: v = static_cast<F>(n.u64()); break;
    case Number::Kind::I64: v = static_cast<F>(n.i64()); break;
    case Number::Kind::F64: v = static_cast<F>(n.f64()); break;
  }
  *static_cast<F*>(slot) = v;
}

}  // namespace

std::optional<std::string> store_number(Kind kind, const Number& n, void* slot) {
  switch (kind) {
    case Kind::U64: return store_integer<uint64_t>(n, slot, "usize");
    case Kind::I64: return store_integer<int64_t>(n, slot, "i64");
    case Kind::I32: return store_integer<int32_t>(n, slot, "i32");
    case Kind::U32: return store_integer<uint32_t>(n, slot, "u32");
    case Kind::F32: store_float<float>(n, slot); return std::nullopt;
    case Kind::F64: store_float<double>(n, slot); return std::nullopt;
    // Reached only when a non-number kind is passed in.
    default: return "not a number kind";
  }
}

}  // namespace json::schema
