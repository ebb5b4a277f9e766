// Typed reading of JSON text through record descriptors (schema.h).
//
// `read_typed` reads one value of a described type at the reader's position
// into a default-constructed object of that type and leaves the reader behind
// it. Records are read in the object form (keys matched by the table, unknown
// keys skipped, a field given twice refused before its `:`) or the array form
// (fields in table order); enumerations as a name or as `{"name": null}`;
// optional values take `null` as absent. Every error is positioned: record
// errors (missing field, invalid length) behind the record, a repeated key
// behind the key, wrong types at the offending value.
//
// The first error ends the read; the object may then hold a partial value,
// which the typed entry points below never hand out.
#pragma once

#include <optional>
#include <string_view>

#include "lib/json/error.h"
#include "lib/json/reader.h"
#include "lib/json/schema.h"

namespace json {

Result<void> read_typed(Reader& reader, const schema::TypeDesc& type, void* slot);

// One value of T at the reader's position.
template <class T>
Result<T> deserialize(Reader& reader) {
  T value{};
  if (auto r = read_typed(reader, schema::type_of<T>(), &value); !r) return std::unexpected(std::move(r.error()));
  return value;
}

// `null` gives absent, anything else a T.
template <class T>
Result<std::optional<T>> deserialize_optional(Reader& reader) {
  std::optional<T> value;
  if (auto r = read_typed(reader, schema::type_of<std::optional<T>>(), &value); !r)
    return std::unexpected(std::move(r.error()));
  return value;
}

// A whole text holding one T, with nothing but whitespace after it.
template <class T>
Result<T> from_text(std::string_view text) {
  Reader reader(text);
  auto value = deserialize<T>(reader);
  if (!value) return value;
  if (auto f = reader.finish(); !f) return std::unexpected(std::move(f.error()));
  return value;
}

}  // namespace json
