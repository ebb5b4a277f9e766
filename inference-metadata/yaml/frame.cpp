// Records, lists, maps and optional values read from YAML through the
// descriptor tables.
#include "inference-metadata/yaml/reader.h"

#include <bitset>

namespace sabrel::metadata {

namespace {

using json::schema::Kind;
using json::schema::RecordDesc;
using json::schema::TypeDesc;
using yaml::Error;
using yaml::Event;
using yaml::EventKind;

// Records have at most this many fields; the tables are checked on use.
constexpr size_t kMaxFields = 64;

// Only a plain scalar with no text qualifies; a quoted "" has a quoted style and is therefore not
// empty here.
bool is_empty_scalar(const YamlDocumentReader& r, const Event& e) {
  return e.kind == EventKind::Scalar && e.style == yaml::ScalarStyle::Plain && r.text(e).empty();
}

// An empty plain scalar (whatever its tag) or no node: read as an empty
// record, list or map.
bool is_empty_node(const YamlDocumentReader& r, const Event& e) {
  return e.kind == EventKind::NoNode || is_empty_scalar(r, e);
}

// The reader pairs starts and ends, so the loops only need to know that some end came, not which
// one.
bool is_collection_end(const Event& e) {
  return e.kind == EventKind::SequenceEnd || e.kind == EventKind::MappingEnd;
}

template <class T>
yaml::Result<void> store(yaml::Result<T> value, void* slot) {
  // On failure the slot is left untouched; only a successful value is moved in.
  if (!value) return yaml::fail(std::move(value.error()));
  *static_cast<T*>(slot) = std::move(*value);
  return {};
}

void reset(const TypeDesc& type, void* slot) {
  // Types without a reset operation keep whatever the slot already holds.
  if (type.ops.reset) type.ops.reset(slot);
}

// The path of the value of the key standing at `key`: the key's text, or "?"
// for a key that is not a scalar (an alias included).
yaml::Path value_path(const YamlDocumentReader& r, const Event& key) {
  // Error paths name the key's text, so a bad value under key "name" is reported at that key.
  return key.kind == EventKind::Scalar ? r.path().key(r.text(key)) : r.path().unknown_key();
}

yaml::Result<void> read_optional(YamlDocumentReader& r, const TypeDesc& type, void* slot) {
  auto peek = r.peek();
  if (!peek) return yaml::fail(std::move(peek.error()));
  const Event& e = **peek;
  if (e.kind == EventKind::Alias) {
    (void)r.next();
    return r.follow(e, [&](YamlDocumentReader& a) { return read_optional(a, type, slot); });
  }
  // The null forms are tested before emplace, so an absent value never constructs the contained
  // object. The null tag on other text fails here.
  auto none = is_yaml_null_form(r, e);
  if (!none) return yaml::fail(std::move(none.error()));
  if (*none) {
    (void)r.next();
    return {};
  }
  // The pointer returned by the emplace operation becomes the slot the element is read into.
  return deserialize_value_from_yaml(r, *type.element, type.ops.emplace(slot));
}

// A list or map: an alias is followed; the collection's start uses one depth
// level while `entry` reads each entry; an empty node is an empty collection;
// anything else is the wrong type.
template <class Entry>
yaml::Result<void> read_collection(YamlDocumentReader& r, const TypeDesc& type, void* slot, EventKind start,
                                   std::string_view expected, const Entry& entry) {
  auto next = r.next();
  if (!next) return yaml::fail(std::move(next.error()));
  const Event& e = **next;
  if (e.kind == EventKind::Alias) {
    return r.follow(e, [&](YamlDocumentReader& a) { return read_collection(a, type, slot, start, expected, entry); });
  }
  yaml::Result<void> out;
  // The collection is cleared before reading, even when the node turns out empty or of the wrong
  // type. Entries are therefore added to an empty list or map.
  reset(type, slot);
  if (e.kind == start) {
    // The start event costs one depth level, checked by nested against the start's mark.
    out = r.nested(e.mark, [&]() -> yaml::Result<void> {
      for (size_t i = 0;; ++i) {
        auto peek = r.peek();
        if (!peek) return yaml::fail(std::move(peek.error()));
        // The end is peeked rather than read, so each entry callback starts exactly at a key or
        // element.
        if (is_collection_end(**peek)) {
          (void)r.next();
          return {};
        }
        // The first failing entry ends the read, leaving the entries read before it in place.
        if (auto ok = entry(r, i); !ok) return ok;
      }
    });
  } else if (!is_empty_node(r, e)) {
    out = yaml::fail(r.invalid_type(e, expected));
  }
  return r.located(std::move(out), e.mark);
}

yaml::Result<void> read_list(YamlDocumentReader& r, const TypeDesc& type, void* slot) {
  return read_collection(r, type, slot, EventKind::SequenceStart, "a sequence",
                         [&](YamlDocumentReader& list, size_t i) {
                           // Element paths extend the list's path by the index, so the third
                           // element's errors name index 2.
                           yaml::Path path = list.path().index(i);
                           YamlDocumentReader element = list.at(path);
                           return deserialize_value_from_yaml(element, *type.element, type.ops.emplace(slot));
                         });
}

yaml::Result<void> read_map(YamlDocumentReader& r, const TypeDesc& type, void* slot) {
  return read_collection(r, type, slot, EventKind::MappingStart, "a map",
                         [&](YamlDocumentReader& map, size_t) -> yaml::Result<void> {
                           // The key event is taken before deserialize_string_from_yaml consumes
                           // it, so value_path can see whether the key was a scalar.
                           const Event& key_event = **map.peek();
                           // Keys of any scalar style are accepted as strings; a collection key
                           // fails here.
                           auto key = deserialize_string_from_yaml(map);
                           if (!key) return yaml::fail(std::move(key.error()));
                           yaml::Path path = value_path(map, key_event);
                           YamlDocumentReader value = map.at(path);
                           // A repeated key starts its entry afresh: the later value wins.
                           return deserialize_value_from_yaml(value, *type.element,
                                                              type.ops.entry(slot, std::move(*key)));
                         });
}

yaml::Result<void> read_text(YamlDocumentReader& r, const TypeDesc& type, void* slot) {
  auto text = deserialize_string_from_yaml(r);
  if (!text) return yaml::fail(std::move(text.error()));
  // Conversion of the text into the value is left to the descriptor's from_text.
  type.from_text(slot, std::move(*text));
  return {};
}

yaml::Result<void> read_unchecked(YamlDocumentReader& r, const TypeDesc& type, void* slot) {
  switch (type.kind) {
    case Kind::String: return store(deserialize_string_from_yaml(r), slot);
    case Kind::Bool: return store(deserialize_bool_from_yaml(r), slot);
    case Kind::U64: return store(deserialize_unsigned_from_yaml(r), slot);
    case Kind::I64: return store(deserialize_int64_from_yaml(r), slot);
    case Kind::I32: return store(deserialize_int32_from_yaml(r), slot);
    case Kind::U32: return store(deserialize_u32_from_yaml(r), slot);
    case Kind::F32: return store(deserialize_float32_from_yaml(r), slot);
    case Kind::F64: return store(deserialize_float64_from_yaml(r), slot);
    case Kind::Any: return store(deserialize_json_value_from_yaml(r), slot);
    case Kind::Optional: return read_optional(r, type, slot);
    case Kind::List: return read_list(r, type, slot);
    case Kind::Map: return read_map(r, type, slot);
    // A boxed value is created through emplace and its element read into the returned slot.
    case Kind::Boxed: return deserialize_value_from_yaml(r, *type.element, type.ops.emplace(slot));
    case Kind::Record:
      // The record is reset first, so fields not given keep their reset state.
      reset(type, slot);
      return deserialize_record_from_yaml(r, *type.record, slot);
    case Kind::Enum: return deserialize_enum_from_yaml(r, *type.enumeration, slot);
    case Kind::Text: return read_text(r, type, slot);
    case Kind::Untagged: {
      // The reader is looked up by the type's name on every read; an unregistered name is an error
      // naming the type.
      auto reader = untagged_yaml_reader(type.name);
      if (!reader) return yaml::fail(Error::message("no YAML reader for the type " + std::string(type.name)));
      return (*reader)(r, slot);
    }
  }
  // Reached only when the kind holds a value none of the cases name.
  return yaml::fail(Error::message("unknown descriptor kind"));
}

yaml::Result<void> check_fields(const RecordDesc& record) {
  // The seen set has 64 bits, so a larger record is refused before any key is read.
  if (record.fields.size() > kMaxFields) {
    return yaml::fail(Error::message("the record " + std::string(record.name) + " has too many fields to read"));
  }
  return {};
}

// After the last key: the first required field not given, in table order.
yaml::Result<void> resolve_absent(const RecordDesc& record, const std::bitset<kMaxFields>& seen) {
  for (size_t i = 0; i < record.fields.size(); ++i) {
    // A field may be absent only if object_default(i) is true. Fields are checked in table order:
    // with required fields b and c both absent, the error names b.
    if (!seen[i] && !record.object_default(i)) return yaml::fail(Error::missing_field(record.fields[i].name));
  }
  return {};
}

}  // namespace

yaml::Result<void> deserialize_value_from_yaml(YamlDocumentReader& r, const TypeDesc& type, void* slot) {
  auto result = read_unchecked(r, type, slot);
  // The check runs only after a successful read, on the filled slot; a non-null message refuses
  // the value.
  if (result && type.check) {
    // Refused without a position: the enclosing record's node gives it one.
    if (const char* message = type.check(slot)) return yaml::fail(Error::message(message));
  }
  return result;
}

yaml::Result<void> deserialize_record_from_yaml(YamlDocumentReader& r, const RecordDesc& record, void* slot) {
  auto next = r.next();
  if (!next) return yaml::fail(std::move(next.error()));
  const Event& e = **next;
  if (e.kind == EventKind::Alias) {
    return r.follow(e, [&](YamlDocumentReader& a) { return deserialize_record_from_yaml(a, record, slot); });
  }
  yaml::Result<void> out;
  if (e.kind == EventKind::MappingStart) {
    // A tag on the mapping is disregarded.
    out = visit_yaml_mapping(r, record, slot, e.mark);
  } else if (is_empty_node(r, e)) {
    // An empty node succeeds only if every field may be absent.
    out = visit_yaml_empty(record, slot);
  } else {
    // The record supplies its own description of what was expected.
    out = yaml::fail(r.invalid_type(e, record.expecting()));
  }
  return r.located(std::move(out), e.mark);
}

yaml::Result<void> visit_yaml_mapping(YamlDocumentReader& r, const RecordDesc& record, void* slot,
                                      const yaml::Mark& mark) {
  // The field count is checked before nested, so an oversized record costs no depth level.
  if (auto ok = check_fields(record); !ok) return ok;
  return r.nested(mark, [&]() -> yaml::Result<void> {
    std::bitset<kMaxFields> seen;
    for (;;) {
      auto peek = r.peek();
      if (!peek) return yaml::fail(std::move(peek.error()));
      // The end is only peeked and consumed after resolve_absent, so a missing-field error arises
      // inside the mapping's nested read.
      if (is_collection_end(**peek)) break;
      // The key event is kept before field_from_yaml consumes it, for the value's path.
      const Event& key_event = **peek;
      auto field = field_from_yaml(r, record);
      if (!field) return yaml::fail(std::move(field.error()));
      if (*field < 0) {
        // An unknown key's value is skipped whole, nested collections included, and the loop goes
        // on to the next key.
        if (auto skipped = r.skip(); !skipped) return skipped;
        continue;
      }
      const auto i = static_cast<size_t>(*field);
      // A field counts as given once its key is read, whatever its value.
      if (seen[i]) return yaml::fail(Error::duplicate_field(record.fields[i].name));
      seen[i] = true;
      yaml::Path path = value_path(r, key_event);
      // The value is read through a reader positioned at the key's path, so its errors name that
      // key.
      YamlDocumentReader value = r.at(path);
      const auto& f = record.fields[i];
      if (auto ok = deserialize_value_from_yaml(value, *f.type, f.slot(slot)); !ok) return ok;
    }
    if (auto ok = resolve_absent(record, seen); !ok) return ok;
    (void)r.next();  // the mapping end
    return {};
  });
}

// The slot is not touched; fields not given keep the state set by the caller's reset.
yaml::Result<void> visit_yaml_empty(const RecordDesc& record, void*) {
  if (auto ok = check_fields(record); !ok) return ok;
  return resolve_absent(record, {});
}

yaml::Result<int> field_from_yaml(YamlDocumentReader& r, const RecordDesc& record) {
  auto next = r.next();
  if (!next) return yaml::fail(std::move(next.error()));
  const Event& e = **next;
  if (e.kind == EventKind::Alias) {
    return r.follow(e, [&](YamlDocumentReader& a) { return field_from_yaml(a, record); });
  }
  // A scalar key's text, whatever its style, is matched through the record's table.
  if (e.kind == EventKind::Scalar) return record.field_from_str(r.text(e));
  // A collection as a key is a wrong type, placed at the key's own position.
  return r.located<int>(yaml::fail(r.invalid_type(e, "field identifier")), e.mark);
}

}  // namespace sabrel::metadata
