// In-memory JSON values.
//
// `JsonValue` is the generic document value of the system: null, boolean,
// number, text, array, or object. Numbers keep their kind: an unsigned 64-bit
// integer (every integer from 0 up), a signed 64-bit integer (negative
// integers only) or a finite 64-bit float (every other number). Objects keep
// their entries in insertion order; inserting a key that is already there
// replaces the value in the earlier key's place.
//
// Values are plain data: copyable, movable, comparable, and safe to hand
// between threads. Reading values from text is `json::parse` (reader.h);
// writing them is `json::write` (writer.h).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace json {

class JsonValue;

// A JSON number in one of its three kinds.
class Number {
 public:
  enum class Kind : uint8_t { U64, I64, F64 };

  constexpr Number() : kind_(Kind::U64), u_(0) {}
  static constexpr Number from_u64(uint64_t v) { Number n; n.kind_ = Kind::U64; n.u_ = v; return n; }
  // Non-negative values become unsigned: the kinds never overlap.
  static constexpr Number from_i64(int64_t v) {
    if (v >= 0) return from_u64(static_cast<uint64_t>(v));
    Number n; n.kind_ = Kind::I64; n.i_ = v; return n;
  }
  // The caller guarantees a finite value.
  static constexpr Number from_f64(double v) { Number n; n.kind_ = Kind::F64; n.f_ = v; return n; }

  Kind kind() const { return kind_; }
  bool is_u64() const { return kind_ == Kind::U64; }
  bool is_i64() const { return kind_ == Kind::I64; }
  bool is_f64() const { return kind_ == Kind::F64; }
  uint64_t u64() const { return u_; }
  int64_t i64() const { return i_; }
  double f64() const { return f_; }
  // The value converted to double, whatever the kind.
  double as_f64() const;

  friend bool operator==(const Number& a, const Number& b);

 private:
  Kind kind_;
  union {
    uint64_t u_;
    int64_t i_;
    double f_;
  };
};

// Object entries in insertion order. (Member bodies follow JsonValue, which
// must be complete for them.)
class JsonObject {
 public:
  using Entry = std::pair<std::string, JsonValue>;
  using iterator = std::vector<Entry>::iterator;
  using const_iterator = std::vector<Entry>::const_iterator;

  JsonObject() = default;
  JsonObject(std::initializer_list<Entry> entries);

  // Inserts, or replaces the value of an existing key in its place.
  void insert_or_assign(std::string key, JsonValue value);
  // Appends without looking for the key; the caller knows it is new.
  void push_back_new(std::string key, JsonValue value);

  const JsonValue* find(std::string_view key) const;
  JsonValue* find(std::string_view key);

  size_t size() const;
  bool empty() const;
  void reserve(size_t n);
  const_iterator begin() const;
  const_iterator end() const;
  iterator begin();
  iterator end();
  const std::vector<Entry>& entries() const { return entries_; }
  std::vector<Entry>& entries() { return entries_; }

  friend bool operator==(const JsonObject& a, const JsonObject& b);

 private:
  std::vector<Entry> entries_;
};

class JsonValue {
 public:
  enum class Type : uint8_t { Null, Bool, Number, String, Array, Object };
  using Array = std::vector<JsonValue>;
  using Object = JsonObject;

  JsonValue() = default;
  JsonValue(std::nullptr_t) {}
  JsonValue(bool b) : v_(b) {}
  JsonValue(Number n) : v_(n) {}
  JsonValue(int v) : v_(Number::from_i64(v)) {}
  JsonValue(int64_t v) : v_(Number::from_i64(v)) {}
  JsonValue(uint64_t v) : v_(Number::from_u64(v)) {}
  JsonValue(double v) : v_(Number::from_f64(v)) {}
  JsonValue(std::string s) : v_(std::move(s)) {}
  JsonValue(std::string_view s) : v_(std::string(s)) {}
  JsonValue(const char* s) : v_(std::string(s)) {}
  JsonValue(Array a) : v_(std::move(a)) {}
  JsonValue(Object o) : v_(std::move(o)) {}

  Type type() const { return static_cast<Type>(v_.index()); }
  bool is_null() const { return type() == Type::Null; }
  bool is_bool() const { return type() == Type::Bool; }
  bool is_number() const { return type() == Type::Number; }
  bool is_string() const { return type() == Type::String; }
  bool is_array() const { return type() == Type::Array; }
  bool is_object() const { return type() == Type::Object; }

  // Accessors: the caller checks the type first.
  bool as_bool() const { return std::get<bool>(v_); }
  const Number& as_number() const { return std::get<Number>(v_); }
  const std::string& as_string() const { return std::get<std::string>(v_); }
  std::string& as_string() { return std::get<std::string>(v_); }
  const Array& as_array() const { return std::get<Array>(v_); }
  Array& as_array() { return std::get<Array>(v_); }
  const Object& as_object() const { return std::get<Object>(v_); }
  Object& as_object() { return std::get<Object>(v_); }

  friend bool operator==(const JsonValue& a, const JsonValue& b) { return a.v_ == b.v_; }

 private:
  std::variant<std::monostate, bool, Number, std::string, Array, Object> v_;
};

inline size_t JsonObject::size() const { return entries_.size(); }
inline bool JsonObject::empty() const { return entries_.empty(); }
inline void JsonObject::reserve(size_t n) { entries_.reserve(n); }
inline JsonObject::const_iterator JsonObject::begin() const { return entries_.begin(); }
inline JsonObject::const_iterator JsonObject::end() const { return entries_.end(); }
inline JsonObject::iterator JsonObject::begin() { return entries_.begin(); }
inline JsonObject::iterator JsonObject::end() { return entries_.end(); }

// The description of a value in "invalid type" and "invalid value" messages:
// "null", "boolean `true`", "integer `5`", "floating point `1.5`",
// "string \"a\"", "sequence", "map".
std::string describe(const JsonValue& v);
std::string describe_float(double v);
std::string describe_integer(uint64_t v);
std::string describe_integer(int64_t v);
std::string describe_string(std::string_view s);

}  // namespace json
