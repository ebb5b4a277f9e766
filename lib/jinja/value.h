// Template values with Python semantics.
//
// A `Value` is one of: undefined, none, a boolean, a signed or an unsigned
// 64-bit integer (kept apart, compared and computed by their mathematical
// value), a 64-bit float, a string, a list (or tuple), a map that keeps its
// insertion order, a callable (function or macro), or a native object with
// attributes (the `loop` variable). Strings, lists, maps and the rest live on
// the heap behind an intrusive reference count, so copying a Value is cheap
// and lists and maps are shared like Python objects (`append` on a list is
// seen by everyone holding it).
//
// The reference count is not atomic: a Value and everything reachable from it
// belong to one thread at a time. Renders build their own values.
//
// Reference counting cannot free a cycle (`l.append(l)`, a namespace holding
// itself). Lists, maps and objects made while a `CycleScope` is open on the
// thread are tracked by it, and when it closes, those reachable only through
// cycles are freed. Every render opens one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "lib/jinja/error.h"

namespace jinja {

enum class ValueKind : uint8_t { Undefined, None, Bool, Int, UInt, Float, String, List, Map, Callable, Object };

class Value;
class State;
struct Args;

class HeapObject {
 public:
  HeapObject() = default;
  HeapObject(const HeapObject&) = delete;
  HeapObject& operator=(const HeapObject&) = delete;
  virtual ~HeapObject() = default;

 private:
  friend class Value;
  friend class CycleScope;
  mutable uint32_t refs_ = 0;
};

// Calls back with each value a container holds.
class ValueVisitor {
 public:
  virtual void visit(const Value& v) = 0;

 protected:
  ~ValueVisitor() = default;
};

// A heap object that holds other values, and so may be part of a cycle. It
// joins the thread's open CycleScope when made and leaves it when freed.
class ContainerObject : public HeapObject {
 public:
  ContainerObject();
  ~ContainerObject() override;

  virtual void visit_values(ValueVisitor& visitor) const = 0;
  // Drops every value held, to break a cycle the object is part of.
  virtual void drop_values() = 0;

 private:
  friend class CycleScope;
  class CycleScope* scope_ = nullptr;
  ContainerObject* prev_ = nullptr;
  ContainerObject* next_ = nullptr;
};

// Frees reference cycles among the containers made on this thread while it is
// open. Scopes nest (the innermost open one tracks new containers); when one
// closes, the containers it tracked that nothing outside their own cycles
// holds are freed, and the others pass to the enclosing scope, or are no
// longer tracked when there is none. A scope is opened and closed on one
// thread, and the containers it tracks must stay on that thread while it is
// open. Closing costs time in proportion to the containers still alive.
class CycleScope {
 public:
  CycleScope();
  ~CycleScope();
  CycleScope(const CycleScope&) = delete;
  CycleScope& operator=(const CycleScope&) = delete;

 private:
  friend class ContainerObject;
  void collect();
  CycleScope* parent_;
  ContainerObject* first_ = nullptr;
};

class StringObject final : public HeapObject {
 public:
  explicit StringObject(std::string t) : text(std::move(t)) {}
  // Never changed once the string is shared (see Value::unique_string).
  std::string text;
  // Number of code points, computed on first use.
  size_t char_count() const;

 private:
  friend class Value;
  mutable int64_t chars_ = -1;
};

class Value {
 public:
  Value() noexcept : kind_(ValueKind::Undefined), u_(0) {}
  static Value none() {
    Value v;
    v.kind_ = ValueKind::None;
    return v;
  }
  Value(bool b) noexcept : kind_(ValueKind::Bool), u_(b) {}  // NOLINT: values convert implicitly
  Value(int v) noexcept : Value(static_cast<int64_t>(v)) {}  // NOLINT
  Value(int64_t v) noexcept : kind_(ValueKind::Int), i_(v) {}  // NOLINT
  Value(uint64_t v) noexcept : kind_(ValueKind::UInt), u_(v) {}  // NOLINT
  Value(double v) noexcept : kind_(ValueKind::Float), f_(v) {}  // NOLINT
  Value(std::string s);       // NOLINT
  Value(std::string_view s);  // NOLINT
  Value(const char* s) : Value(std::string_view(s)) {}  // NOLINT
  // Takes shared ownership of a heap object of the matching kind.
  Value(ValueKind kind, HeapObject* obj) noexcept : kind_(kind), obj_(obj) { obj->refs_++; }

  Value(const Value& o) noexcept : kind_(o.kind_), u_(o.u_) {
    if (is_heap()) obj_->refs_++;
  }
  Value(Value&& o) noexcept : kind_(o.kind_), u_(o.u_) { o.kind_ = ValueKind::Undefined; }
  Value& operator=(const Value& o) noexcept {
    if (this != &o) {
      if (o.is_heap()) o.obj_->refs_++;
      release();
      kind_ = o.kind_;
      u_ = o.u_;
    }
    return *this;
  }
  Value& operator=(Value&& o) noexcept {
    if (this != &o) {
      release();
      kind_ = o.kind_;
      u_ = o.u_;
      o.kind_ = ValueKind::Undefined;
    }
    return *this;
  }
  ~Value() { release(); }

  ValueKind kind() const { return kind_; }
  bool is_undefined() const { return kind_ == ValueKind::Undefined; }
  bool is_none() const { return kind_ == ValueKind::None; }
  bool is_bool() const { return kind_ == ValueKind::Bool; }
  // Int or UInt (not Bool).
  bool is_integer() const { return kind_ == ValueKind::Int || kind_ == ValueKind::UInt; }
  bool is_float() const { return kind_ == ValueKind::Float; }
  bool is_number() const { return is_integer() || is_float(); }
  bool is_string() const { return kind_ == ValueKind::String; }
  bool is_list() const { return kind_ == ValueKind::List; }
  bool is_map() const { return kind_ == ValueKind::Map; }
  bool is_callable() const { return kind_ == ValueKind::Callable; }
  bool is_object() const { return kind_ == ValueKind::Object; }

  bool as_bool() const { return u_ != 0; }
  int64_t as_int() const { return i_; }
  uint64_t as_uint() const { return u_; }
  double as_float() const { return f_; }
  // Bool, Int and UInt as one integer (Python's bool is an int).
  __int128 as_int128() const {
    return kind_ == ValueKind::Int ? __int128(i_) : __int128(u_);
  }
  // Any number (bool included) as a double.
  double to_double() const;

  // Only for strings.
  const std::string& str() const { return static_cast<const StringObject*>(obj_)->text; }
  const StringObject& string_object() const { return *static_cast<const StringObject*>(obj_); }
  template <class T>
  T* object() const {
    return static_cast<T*>(obj_);
  }

  // The text of a string held by this Value alone, for appending in place
  // (building "a" + b + c without copying); null when shared or not a string.
  std::string* unique_string() {
    if (kind_ != ValueKind::String || obj_->refs_ != 1) return nullptr;
    auto* s = static_cast<StringObject*>(obj_);
    s->chars_ = -1;
    return &s->text;
  }

  // The heap object behind a string, list, map, callable or object; null for
  // the other kinds.
  const HeapObject* heap_object() const { return is_heap() ? obj_ : nullptr; }

  // Python truthiness: undefined, none, false, zero, "" and empty containers are false.
  bool truthy() const;

  // An integer result of arithmetic: Int when it fits, else UInt, else none.
  static bool from_int128(__int128 v, Value& out);

 private:
  bool is_heap() const { return kind_ >= ValueKind::String; }
  void release() noexcept {
    if (is_heap() && --obj_->refs_ == 0) delete obj_;
  }

  ValueKind kind_;
  union {
    uint64_t u_;
    int64_t i_;
    double f_;
    HeapObject* obj_;
  };
};

class ListObject final : public ContainerObject {
 public:
  ListObject() = default;
  explicit ListObject(std::vector<Value> v, bool is_tuple = false) : items(std::move(v)), tuple(is_tuple) {}
  std::vector<Value> items;
  bool tuple = false;

  void visit_values(ValueVisitor& visitor) const override {
    for (const Value& v : items) visitor.visit(v);
  }
  void drop_values() override { std::vector<Value>().swap(items); }
};

// Insertion-ordered map. Keys are usually strings; any value may be a key,
// with Python's equality (1, 1.0 and true are one key).
class MapObject final : public ContainerObject {
 public:
  MapObject() = default;
  void visit_values(ValueVisitor& visitor) const override;
  void drop_values() override;
  const Value* find(std::string_view key) const;
  const Value* find(const std::string& key) const { return find(std::string_view(key)); }
  const Value* find(const char* key) const { return find(std::string_view(key)); }
  const Value* find(const Value& key) const;
  // Inserts, or replaces the value in place keeping the key's position.
  void set(Value key, Value value);
  size_t size() const { return entries_.size(); }
  const std::vector<std::pair<Value, Value>>& entries() const { return entries_; }
  void reserve(size_t n) { entries_.reserve(n); }

  // A `namespace()` object: its attributes may be assigned with `set ns.x = ...`.
  bool is_namespace = false;

 private:
  void build_index() const;
  std::vector<std::pair<Value, Value>> entries_;
  mutable std::unique_ptr<std::unordered_map<std::string_view, uint32_t>> index_;
};

struct Kwarg {
  std::string_view name;
  Value value;
};

// Arguments of a call: positional values, then keyword arguments in order.
struct Args {
  std::span<const Value> positional;
  std::span<const Kwarg> kwargs;
};

// Something a template can call: a native function or a macro.
class Callable : public HeapObject {
 public:
  virtual Result<Value> call(State& state, const Args& args) const = 0;
  virtual std::string_view name() const = 0;
};

// A native object with attributes and methods (the `loop` variable).
class Object : public ContainerObject {
 public:
  virtual Value get_attr(std::string_view name) const = 0;
  virtual Result<Value> call_method(State& state, std::string_view name, const Args& args) = 0;
  virtual void render(std::string& out) const = 0;
  virtual const char* type_name() const = 0;
};

// Constructors of the heap kinds.
Value make_list(std::vector<Value> items, bool tuple = false);
Value make_map(MapObject* map);  // takes ownership of a new map
Value make_map();
Value make_callable(Callable* fn);  // takes ownership
Value make_object(Object* obj);     // takes ownership

// Python's type name: 'str', 'int', 'float', 'bool', 'NoneType', 'list',
// 'tuple', 'dict', 'undefined', ...
std::string_view type_name(const Value& v);

// str(v) appended to `out`; undefined renders as nothing, none as "None".
void render_value(std::string& out, const Value& v);
std::string to_string(const Value& v);
// repr(v) appended to `out`, as inside a rendered list.
void repr_value(std::string& out, const Value& v);

// Python ==.
bool values_equal(const Value& a, const Value& b);
// Python ordering for <, <=, >, >=: numbers with numbers, strings with
// strings, lists with lists element by element. Other pairs are an error.
// Returns -1, 0 or 1, or 2 when the pair is unordered (a NaN is involved).
Result<int> compare_values(const Value& a, const Value& b);
// len(v): strings in code points, lists, maps; none for values without one.
// Undefined has length 0.
bool value_length(const Value& v, size_t& out);
// The items iteration yields: list items, map keys, string characters;
// undefined yields nothing; other kinds are an error.
Result<std::vector<Value>> iterate_value(const Value& v);

}  // namespace jinja
