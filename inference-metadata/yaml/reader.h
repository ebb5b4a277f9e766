// Reading the inference-metadata records from YAML.
//
// The records are described once, by the descriptor tables of
// `json::schema` (the same tables the JSON-text and in-memory readers walk);
// this is the YAML driver of those tables. It reads from a
// `yaml::YamlDocumentReader` standing at the node to read and follows YAML's
// own rules:
//   - a record is read from a mapping (keys matched exactly through the
//     table, unknown keys skipped with their whole value, a field given twice
//     refused before its value is read, the first missing required field
//     reported after the last key), or from an empty node (an empty plain
//     scalar, whatever its tag, or no node at all) as from a mapping without
//     keys; any other node is a wrong type, so a record is never a sequence;
//   - an optional value is absent for the empty plain scalar, a null word,
//     the null tag on a null word, and no node; a quoted scalar is present;
//   - strings take the text of any scalar; numbers and booleans only plain
//     scalars (or literal blocks carrying their core tag), in YAML's
//     spellings;
//   - lists and maps take the empty plain scalar as empty, a null word not;
//   - enumerations are a variant's name, or a local tag "!name" on an empty
//     or null plain scalar;
//   - aliases are followed everywhere a value is read, within the budgets of
//     the document reader.
// Errors carry the key path and position of the innermost node that was
// being read when they arose (a record's mapping for duplicate and missing
// fields). The first error ends the read; the value read so far is then
// partial and the typed entry points never hand it out.
//
// Everything runs on the caller's thread and keeps nothing between calls.
#pragma once

#include "lib/json/schema.h"
#include "lib/json/value.h"
#include "lib/yaml/reader.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sabrel::metadata {

using yaml::YamlDocumentReader;

// Scalar values. Each reads one node (following an alias) and errs with the
// node's path and position.

// Any scalar's text, whatever its style and tag.
yaml::Result<std::string> deserialize_string_from_yaml(YamlDocumentReader& r);
// The six boolean words.
yaml::Result<bool> deserialize_bool_from_yaml(YamlDocumentReader& r);
// 0 to 2^64 - 1 ("usize" in errors).
yaml::Result<uint64_t> deserialize_unsigned_from_yaml(YamlDocumentReader& r);
// -2^63 to 2^63 - 1 ("i64").
yaml::Result<int64_t> deserialize_int64_from_yaml(YamlDocumentReader& r);
// -2^31 to 2^31 - 1 ("i32"); an integer outside is an invalid value.
yaml::Result<int32_t> deserialize_int32_from_yaml(YamlDocumentReader& r);
// 0 to 2^32 - 1 ("u32"); an integer outside is an invalid value.
yaml::Result<uint32_t> deserialize_u32_from_yaml(YamlDocumentReader& r);
// A finite float or .inf/.nan, rounded to 32 bits ("f32").
yaml::Result<float> deserialize_float32_from_yaml(YamlDocumentReader& r);
// The same in 64 bits ("f64").
yaml::Result<double> deserialize_float64_from_yaml(YamlDocumentReader& r);
// Any node as a generic value: typed scalars, sequences as arrays, mappings
// as objects (a repeated key replaces the earlier value in its place).
yaml::Result<json::JsonValue> deserialize_json_value_from_yaml(YamlDocumentReader& r);

// Whether a node (not an alias) is a null form of an optional value: the
// empty plain scalar, a null word, the null tag on a null word, or no node.
// The null tag on any other text fails, without a position.
yaml::Result<bool> is_yaml_null_form(const YamlDocumentReader& r, const yaml::Event& e);

// The driver over the descriptor tables: reads a value of `type` into `slot`
// (an object of the C++ type that `type` describes, default-constructed).
yaml::Result<void> deserialize_value_from_yaml(YamlDocumentReader& r, const json::schema::TypeDesc& type, void* slot);

// A record's node: alias, mapping, empty node, or a wrong type.
yaml::Result<void> deserialize_record_from_yaml(YamlDocumentReader& r, const json::schema::RecordDesc& record,
                                                void* slot);
// A record's mapping, from just after its start (at `mark`) to its end.
yaml::Result<void> visit_yaml_mapping(YamlDocumentReader& r, const json::schema::RecordDesc& record, void* slot,
                                      const yaml::Mark& mark);
// A record read from no keys at all.
yaml::Result<void> visit_yaml_empty(const json::schema::RecordDesc& record, void* slot);
// The field a key node names, or -1.
yaml::Result<int> field_from_yaml(YamlDocumentReader& r, const json::schema::RecordDesc& record);
// A plain enumeration: a variant's name, or a local tag naming it.
yaml::Result<void> deserialize_enum_from_yaml(YamlDocumentReader& r, const json::schema::EnumDesc& enumeration,
                                              void* slot);

// Readers of the types whose values take several shapes, by type name: such a
// type is read from the YAML node with one of these rather than from a
// buffered generic value. Registered by the records that have them.
using UntaggedYamlReader = yaml::Result<void> (*)(YamlDocumentReader& r, void* slot);
std::optional<UntaggedYamlReader> untagged_yaml_reader(std::string_view type_name);

// One value of T at the reader's node.
template <class T>
yaml::Result<T> deserialize_from_yaml(YamlDocumentReader& r) {
  T value{};
  if (auto ok = deserialize_value_from_yaml(r, json::schema::type_of<T>(), &value); !ok) {
    return yaml::fail(std::move(ok.error()));
  }
  return value;
}

// A whole YAML text holding one document that is a T.
template <class T>
yaml::Result<T> from_yaml_text(std::string_view text) {
  return yaml::read_single_document(text, [](YamlDocumentReader& r) { return deserialize_from_yaml<T>(r); });
}

}  // namespace sabrel::metadata
