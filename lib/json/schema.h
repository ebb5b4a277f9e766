// Record descriptors: the schema of typed records as data.
//
// A record type is described once, by a table of fields: each field has a
// main name (used in every error about it), further accepted keys (aliases),
// the type of its value, where it lives in the record, and whether it is
// required, optional (absent when not given) or defaulted (keeps its
// default-constructed value when not given, also at the end of the array
// form). A record may have record defaults: then every field is defaulted.
// Declaration order is the order of the table, which is also the element
// order of the array form and the order in which missing fields are sought.
//
// Nothing here knows a source syntax. A reader ("driver") of some syntax
// walks the tables:
//   - it starts from a default-constructed value (record defaults and field
//     defaults are the values the C++ types are constructed with, so a field
//     that is not given is simply left alone), and resets a list, map or
//     record through `ops.reset` before reading one in its place;
//   - for a record it matches keys with `RecordDesc::field_from_str` (aliases
//     included; -1 means "skip this key"), reports a second key of one field
//     with "duplicate field `<main name>`" before reading its value, and
//     after the last key reports the first required field not given with
//     "missing field `<main name>`";
//   - for the array form it reads the fields in table order; when the array
//     ends before a field that is not defaulted it reports
//     "invalid length <i>, expected <array_form_text()>";
//   - it writes values through the type descriptors: scalars into the slot
//     as the C++ type named by `Kind`, containers through their `ops`,
//     enumerations through `EnumDesc::set`, free texts through
//     `TypeDesc::from_text`, untagged values through `TypeDesc::from_value`
//     (given the whole value as a `JsonValue`); after a value is read,
//     `TypeDesc::check` (when set) may refuse it with a message.
// The JSON-text driver is record_reader.h. Drivers for other syntaxes (YAML,
// in-memory values) walk the same tables with their own errors and rules; a
// syntax whose untagged values cannot be buffered as `JsonValue` reads those
// types with its own reader, found by the type's `name`.
//
// Tables are constant data built at compile time; they are shared by every
// thread without synchronisation.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/box.h"
#include "lib/json/value.h"

namespace json::schema {

enum class Kind : uint8_t {
  String,    // std::string
  Bool,      // bool
  U64,       // uint64_t      ("usize" in errors)
  I64,       // int64_t       ("i64")
  I32,       // int32_t       ("i32")
  U32,       // uint32_t      ("u32")
  F32,       // float         ("f32"; any number is converted)
  F64,       // double        ("f64")
  Any,       // JsonValue: any value, kept whole
  Optional,  // std::optional<element>: null gives absent
  List,      // std::vector<element>
  Map,       // std::map<std::string, element>: ordered by key, last repeat wins
  Boxed,     // an owning pointer to element (recursive records)
  Record,    // a record described by `record`
  Enum,      // a plain enumeration described by `enumeration`
  Text,      // a type read from a text through `from_text` (free spellings)
  Untagged,  // a type read from the whole value through `from_value`
};

struct TypeDesc;
struct RecordDesc;

enum class Presence : uint8_t {
  Required,   // a missing key or array element fails the read
  Optional,   // a missing key leaves the field absent; the array form needs the element
  Defaulted,  // a missing key or a missing trailing element keeps the default
};

struct FieldDesc {
  std::string_view name;
  std::span<const std::string_view> aliases;
  const TypeDesc* type;
  void* (*slot)(void* record);
  Presence presence;
};

struct RecordDesc {
  std::string_view name;  // "GenerationDefaults"
  std::span<const FieldDesc> fields;
  bool record_defaults = false;

  // The index of the field a key names (main name or alias), or -1.
  int field_from_str(std::string_view key) const;
  // "struct GenerationDefaults"
  std::string expecting() const;
  // "struct StructuredOutputSpec with 3 elements" ("with 1 element").
  std::string array_form_text() const;
  // Whether field `i` may be left out at the end of the array form.
  bool array_default(size_t i) const {
    return record_defaults || fields[i].presence == Presence::Defaulted;
  }
  // Whether field `i` may be left out of the object form.
  bool object_default(size_t i) const {
    return record_defaults || fields[i].presence != Presence::Required;
  }
};

// A plain enumeration: variants written by name, in declaration order. The
// C++ enumeration's values are 0, 1, ... in the same order.
struct EnumDesc {
  std::span<const std::string_view> names;
  void (*set)(void* slot, size_t index);

  // The index of a variant name, or -1 (exact, case-sensitive).
  int index_of(std::string_view name) const;
  // "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
  std::string alternatives() const;
  // "unknown variant `x`, expected ..."
  std::string unknown_variant(std::string_view name) const;
};

struct ContainerOps {
  // Optional, Boxed: makes the value present (default-constructed) and
  // returns its address. List: appends a default element and returns it.
  void* (*emplace)(void* slot) = nullptr;
  // Map: the entry for `key`, reset to its default value.
  void* (*entry)(void* slot, std::string&& key) = nullptr;
  // List, Map, Record: back to the default-constructed value before a read,
  // so that a value given in full replaces a default in full.
  void (*reset)(void* slot) = nullptr;
  // List: room for `count` elements ahead of a read whose length is known,
  // never more than `kMaxListReserveBytes` of element storage.
  void (*reserve)(void* slot, size_t count) = nullptr;
};

inline constexpr size_t kMaxListReserveBytes = size_t{1} << 20;

struct TypeDesc {
  Kind kind;
  // Record, Enum, Text and Untagged types: the type's name.
  std::string_view name = {};
  const TypeDesc* element = nullptr;      // Optional, List, Map, Boxed
  ContainerOps ops = {};                  // Optional, List, Map, Boxed
  const RecordDesc* record = nullptr;     // Record
  const EnumDesc* enumeration = nullptr;  // Enum
  // Text: stores the value for a text.
  void (*from_text)(void* slot, std::string&& text) = nullptr;
  // Untagged: stores the value for a whole value (whose objects keep repeated
  // keys, in order), or returns the message of the failure.
  std::optional<std::string> (*from_value)(const JsonValue& value, void* slot) = nullptr;
  // Any kind: a check after the value was read; returns a message to refuse it.
  const char* (*check)(const void* slot) = nullptr;
};

// The expectation a wrong-type error names for a type: "a string", "usize",
// "struct X", "a sequence", ... (an optional names its element's).
std::string expecting(const TypeDesc& type);

// Stores a number into a slot of a number kind (U64 ... F64) by the rules
// every source shares: integers must fit the kind ("invalid value: integer
// `-1`, expected usize"), floats are never integers ("invalid type: floating
// point `2.0`, expected usize"), float kinds take any number. Returns the
// message of a refusal, without position.
std::optional<std::string> store_number(Kind kind, const Number& n, void* slot);

// ---------------------------------------------------------------------------
// Describing C++ types.
//
// `type_of<T>()` is the descriptor of a C++ type: scalars, JsonValue,
// std::optional, std::vector and std::map<std::string, _> are built in; a
// record declares `static const json::schema::RecordDesc kSchema;` and is
// described through it; other types specialise `Describe<T>` with a static
// constexpr `type` member.

template <class T, class = void>
struct Describe;

template <class T>
constexpr const TypeDesc& type_of() {
  return Describe<T>::type;
}

template <> struct Describe<std::string> { static constexpr TypeDesc type{Kind::String}; };
template <> struct Describe<bool> { static constexpr TypeDesc type{Kind::Bool}; };
template <> struct Describe<uint64_t> { static constexpr TypeDesc type{Kind::U64}; };
template <> struct Describe<int64_t> { static constexpr TypeDesc type{Kind::I64}; };
template <> struct Describe<int32_t> { static constexpr TypeDesc type{Kind::I32}; };
template <> struct Describe<uint32_t> { static constexpr TypeDesc type{Kind::U32}; };
template <> struct Describe<float> { static constexpr TypeDesc type{Kind::F32}; };
template <> struct Describe<double> { static constexpr TypeDesc type{Kind::F64}; };
template <> struct Describe<JsonValue> { static constexpr TypeDesc type{Kind::Any}; };

template <class T>
void* emplace_optional(void* slot) {
  return &static_cast<std::optional<T>*>(slot)->emplace();
}
template <class T>
void* emplace_back(void* slot) {
  return &static_cast<std::vector<T>*>(slot)->emplace_back();
}
template <class T>
void reserve_list(void* slot, size_t count) {
  constexpr size_t kMaxElements = kMaxListReserveBytes / sizeof(T) > 0 ? kMaxListReserveBytes / sizeof(T) : 1;
  static_cast<std::vector<T>*>(slot)->reserve(count < kMaxElements ? count : kMaxElements);
}
template <class T>
void reset_value(void* slot) {
  *static_cast<T*>(slot) = T{};
}
template <class T>
void* map_entry(void* slot, std::string&& key) {
  auto& m = *static_cast<std::map<std::string, T>*>(slot);
  auto [it, inserted] = m.try_emplace(std::move(key));
  if (!inserted) it->second = T{};
  return &it->second;
}

// The descriptor of `std::optional<T>` whose element reads as `element`
// (a type with a check, say, instead of T's own descriptor).
template <class T>
constexpr TypeDesc optional_of(const TypeDesc& element) {
  return TypeDesc{Kind::Optional, {}, &element, {&emplace_optional<T>, nullptr}};
}

template <class T>
struct Describe<std::optional<T>> {
  static constexpr TypeDesc type = optional_of<T>(type_of<T>());
};
template <class T>
struct Describe<std::vector<T>> {
  static constexpr TypeDesc type{Kind::List, {}, &type_of<T>(),
                                 {&emplace_back<T>, nullptr, &reset_value<std::vector<T>>, &reserve_list<T>}};
};
template <class T>
struct Describe<std::map<std::string, T>> {
  static constexpr TypeDesc type{Kind::Map, {}, &type_of<T>(),
                                 {nullptr, &map_entry<T>, &reset_value<std::map<std::string, T>>}};
};

template <class T>
void* emplace_box(void* slot) {
  auto& box = *static_cast<base::Box<T>*>(slot);
  if (!box.get()) box = base::Box<T>();
  return box.get();
}
template <class T>
struct Describe<base::Box<T>> {
  static constexpr TypeDesc type{Kind::Boxed, {}, &type_of<T>(), {&emplace_box<T>, nullptr}};
};

template <class T>
struct Describe<T, std::void_t<decltype(&T::kSchema)>> {
  static constexpr TypeDesc type{Kind::Record, {}, nullptr, {nullptr, nullptr, &reset_value<T>}, &T::kSchema};
};

// A plain enumeration whose names are `Names` (an array of string_view).
template <class E>
void set_enum(void* slot, size_t index) {
  *static_cast<E*>(slot) = static_cast<E>(index);
}
template <class E, const auto& Names>
struct PlainEnum {
  static constexpr EnumDesc desc{std::span<const std::string_view>(Names), &set_enum<E>};
  static constexpr TypeDesc type{Kind::Enum, {}, nullptr, {}, nullptr, &desc};
};

// A field of a record: `field<&R::member>("name", Presence::Optional)`.
template <class M>
struct MemberOf;
template <class C, class F>
struct MemberOf<F C::*> {
  using Class = C;
  using Field = F;
};

template <auto Member>
void* member_slot(void* record) {
  using C = typename MemberOf<decltype(Member)>::Class;
  return &(static_cast<C*>(record)->*Member);
}

template <auto Member>
constexpr FieldDesc field(std::string_view name, Presence presence,
                          std::span<const std::string_view> aliases = {}) {
  using F = typename MemberOf<decltype(Member)>::Field;
  return FieldDesc{name, aliases, &type_of<F>(), &member_slot<Member>, presence};
}

// A field whose value reads through a given descriptor instead of the one of
// its C++ type; `type` must describe that same C++ type.
template <auto Member>
constexpr FieldDesc field_as(std::string_view name, Presence presence, const TypeDesc& type,
                             std::span<const std::string_view> aliases = {}) {
  return FieldDesc{name, aliases, &type, &member_slot<Member>, presence};
}

}  // namespace json::schema
