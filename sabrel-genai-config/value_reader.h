// Reading the inference-metadata records from in-memory JSON values.
//
// The records are described once, by the descriptor tables of `json::schema`
// (the same tables the JSON-text and YAML readers walk); this is the driver of
// those tables over a `json::JsonValue` that the caller hands over whole. The
// compatibility synthesis builds such a value from genai_config.json and reads
// it here, so that synthesized metadata obeys the same field names, defaults
// and value texts as a metadata file. Its rules:
//   - a record is an object (keys matched exactly through the table, aliases
//     included; a key that names no field is dropped unread; a second key of
//     one field fails before its value is read; after the last entry the
//     first required field not given is reported) or an array (the field
//     values in declaration order; a field with no element left takes its
//     default or fails with its position; elements left over fail with the
//     array's length after the fields were read);
//   - optional values take null as absent; every other kind of field refuses
//     null;
//   - integers must fit their kind and floats are never integers; float
//     fields take any number;
//   - plain enumerations are a variant's name, or an object whose single
//     entry names the variant and holds null;
//   - texts, elements and entry values are moved into the result, not copied.
// Errors are one message without a position (a `JsonValueError`), passed up
// unchanged by every enclosing reader; the first one ends the read and no
// partial record is handed out. Records, lists and maps nest at most 128
// levels ("recursion limit exceeded"), so a hostile tree cannot exhaust the
// stack through recursive pipeline strategies.
//
// Plain functions: no state between calls, any thread.
#pragma once

#include <utility>

#include "inference-metadata/inference_metadata.h"
#include "lib/json/error.h"
#include "lib/json/schema.h"
#include "lib/json/value.h"

namespace sabrel::genai {

// The readers' error: a message with no line and no column.
using JsonValueError = json::Error;

inline constexpr int kValueDepthBudget = 128;

// Reads `value` as the type `type` describes into `slot`, an object of that
// C++ type in its default-constructed state. On failure `slot` may hold a
// partial value, which the typed entry points below never hand out.
json::Result<void> deserialize_value_from_value(const json::schema::TypeDesc& type, void* slot,
                                                json::JsonValue&& value);

// One T (a record, or any type the tables describe) read from `value`.
template <class T>
json::Result<T> deserialize_from_value(json::JsonValue value) {
  T out{};
  if (auto ok = deserialize_value_from_value(json::schema::type_of<T>(), &out, std::move(value)); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  return out;
}

// The entry point of the compatibility synthesis.
json::Result<metadata::InferenceMetadata> deserialize_inference_metadata_from_value(json::JsonValue value);

}  // namespace sabrel::genai
