/*
 * Reads a JSON value tree into a C++ object by recursing over the object's type descriptor.
 * Driver::read switches on the descriptor's kind. It writes scalars straight into the slot and
 * hands lists, maps and records to helpers, which create each element through the descriptor's ops
 * before reading into it. One depth counter is shared across the whole recursion: it drops on
 * entering each list, map or record and is restored on leaving. The tree is consumed as it is
 * read, because strings, keys and values are moved out of it into the result.
 */
#include "sabrel-genai-config/value_reader.h"

#include <bitset>
#include <string>
#include <string_view>

#include "lib/json/buffered.h"

namespace sabrel::genai {

namespace {

using json::JsonValue;
using json::schema::EnumDesc;
using json::schema::FieldDesc;
using json::schema::Kind;
using json::schema::RecordDesc;
using json::schema::TypeDesc;

// Records have at most this many fields; the tables are checked on use.
constexpr size_t kMaxFields = 64;

std::unexpected<JsonValueError> fail(std::string message) { return json::fail(std::move(message)); }

// Builds the type-mismatch error from the value that was found and a text naming what the
// descriptor accepts.
std::unexpected<JsonValueError> invalid_type(const JsonValue& found, std::string_view expected) {
  return fail(json::invalid_type_message(found, expected));
}

// For example, quoted_field("missing field ", "top_k") gives "missing field `top_k`".
std::string quoted_field(std::string_view prefix, std::string_view name) {
  std::string out(prefix);
  out += '`';
  out += name;
  out += '`';
  return out;
}

// For example, invalid_length(3, "an array of 4") gives "invalid length 3, expected an array of
// 4".
std::string invalid_length(size_t k, std::string_view expected) {
  std::string out = "invalid length ";
  out += std::to_string(k);
  out += ", expected ";
  out += expected;
  return out;
}

// The walk over an object's entries in the map form of a record: the next
// entry's key selects a field (or nothing), and its value stays pending until
// the field's reader takes it.
class MapWalk {
 public:
  // Keeps a reference to the object's entry vector, so the object must outlive the walk; taking
  // and skipping values change those entries in place.
  explicit MapWalk(json::JsonObject& object) : entries_(object.entries()) {}

  static constexpr int kIgnore = -1;
  static constexpr int kEnd = -2;

  // The field the next key names, kIgnore for a key that names none, kEnd
  // after the last entry.
  int next_field(const RecordDesc& record) {
    if (next_ == entries_.size()) return kEnd;
    // The value becomes pending even for a key that names no field, so skip_value has something to
    // clear. The key is read at next_ - 1 because next_ has already moved on.
    pending_ = &entries_[next_++].second;
    return record.field_from_str(entries_[next_ - 1].first);
  }

  // The pending value, taken out of the object.
  json::Result<JsonValue> take_value() {
    // Calling this without a preceding next_field, or twice for one entry, fails instead of
    // yielding a moved-from value.
    if (!pending_) return fail("value is missing");
    JsonValue v = std::move(*pending_);
    pending_ = nullptr;
    return v;
  }

  // Drops the pending value unread.
  void skip_value() {
    // Replaces the skipped value with an empty JsonValue, which frees its subtree right away.
    if (pending_) *pending_ = JsonValue();
    pending_ = nullptr;
  }

 private:
  std::vector<json::JsonObject::Entry>& entries_;
  size_t next_ = 0;
  JsonValue* pending_ = nullptr;
};

class Driver {
 public:
  json::Result<void> read(const TypeDesc& type, void* slot, JsonValue& v) {
    auto result = read_unchecked(type, slot, v);
    // The type's check hook runs only after its content was read without error, so nested checks
    // run innermost first. A non-null message from the hook becomes the error.
    if (result && type.check) {
      if (const char* message = type.check(slot)) return fail(message);
    }
    return result;
  }

 private:
  json::Result<void> read_unchecked(const TypeDesc& t, void* slot, JsonValue& v) {
    switch (t.kind) {
      case Kind::Optional:
        // A null leaves the optional as the caller gave it, without emplacing; any other value is
        // read into a freshly emplaced payload.
        if (v.is_null()) return {};
        return read(*t.element, t.ops.emplace(slot), v);
      case Kind::Boxed: return read(*t.element, t.ops.emplace(slot), v);
      case Kind::String:
        if (!v.is_string()) return invalid_type(v, "a string");
        *static_cast<std::string*>(slot) = std::move(v.as_string());
        return {};
      case Kind::Text:
        // The string is moved into from_text, which does the conversion. No failure can come back
        // from this path.
        if (!v.is_string()) return invalid_type(v, json::schema::expecting(t));
        t.from_text(slot, std::move(v.as_string()));
        return {};
      case Kind::Bool:
        if (!v.is_bool()) return invalid_type(v, "a boolean");
        *static_cast<bool*>(slot) = v.as_bool();
        return {};
      case Kind::U64:
      case Kind::I64:
      case Kind::I32:
      case Kind::U32:
      case Kind::F32:
      case Kind::F64:
        if (!v.is_number()) return invalid_type(v, json::schema::expecting(t));
        // store_number decides whether the number fits the kind and returns a refusal message when
        // it does not.
        if (auto refused = json::schema::store_number(t.kind, v.as_number(), slot)) return fail(std::move(*refused));
        return {};
      // Any takes the whole value by move, null included.
      case Kind::Any: *static_cast<JsonValue*>(slot) = std::move(v); return {};
      case Kind::Untagged:
        if (auto refused = t.from_value(v, slot)) return fail(std::move(*refused));
        return {};
      case Kind::List: return list(t, slot, v);
      case Kind::Map: return map(t, slot, v);
      case Kind::Record: return record(t, slot, v);
      case Kind::Enum: return enumeration(*t.enumeration, slot, v);
    }
    // Reached only for a kind value that none of the cases above covers.
    return fail("unsupported field type");
  }

  // One nesting level for a list, map or record read in place of a value.
  template <class F>
  json::Result<void> nested(F&& body) {
    // depth_ starts at kValueDepthBudget (128). Levels 1 to 128 bring it down to 0, so a 129th
    // nested list, map or record fails here before its body runs.
    if (depth_ == 0) return fail("recursion limit exceeded");
    --depth_;
    auto result = body();
    ++depth_;
    return result;
  }

  json::Result<void> list(const TypeDesc& t, void* slot, JsonValue& v) {
    if (!v.is_array()) return invalid_type(v, "a sequence");
    return nested([&]() -> json::Result<void> {
      auto& elements = v.as_array();
      // Reset makes the list replace any earlier contents. Reserve is sized by the element count.
      // Both ops are optional.
      if (t.ops.reset) t.ops.reset(slot);
      if (t.ops.reserve) t.ops.reserve(slot, elements.size());
      for (JsonValue& e : elements) {
        // The first failing element ends the read, and elements already emplaced stay in the slot.
        if (auto ok = read(*t.element, t.ops.emplace(slot), e); !ok) return ok;
      }
      return {};
    });
  }

  json::Result<void> map(const TypeDesc& t, void* slot, JsonValue& v) {
    if (!v.is_object()) return invalid_type(v, "a map");
    return nested([&]() -> json::Result<void> {
      if (t.ops.reset) t.ops.reset(slot);
      for (auto& [key, value] : v.as_object().entries()) {
        if (auto ok = read(*t.element, t.ops.entry(slot, std::move(key)), value); !ok) return ok;
      }
      return {};
    });
  }

  json::Result<void> record(const TypeDesc& t, void* slot, JsonValue& v) {
    const RecordDesc& rd = *t.record;
    if (!v.is_array() && !v.is_object()) return invalid_type(v, rd.expecting());
    // This bound keeps field indices inside map_form's seen bitset. It is checked before reset, so
    // a refused record leaves the slot untouched.
    if (rd.fields.size() > kMaxFields) {
      return fail("the record " + std::string(rd.name) + " has too many fields to read");
    }
    if (t.ops.reset) t.ops.reset(slot);
    // An array is read positionally and an object by key; the earlier type test ensures it is one
    // of the two.
    return nested([&] { return v.is_array() ? sequence_form(rd, slot, v.as_array()) : map_form(rd, slot, v); });
  }

  json::Result<void> sequence_form(const RecordDesc& rd, void* slot, JsonValue::Array& elements) {
    for (size_t i = 0; i < rd.fields.size(); ++i) {
      const FieldDesc& f = rd.fields[i];
      // For example, with 3 fields and 2 elements, fields 0 and 1 are read and field 2 needs
      // array_default(2), otherwise "invalid length 2, expected …". With 4 elements, all 3 are
      // read and then "invalid length 4, expected fewer elements in array" follows.
      if (i < elements.size()) {
        if (auto ok = read(*f.type, f.slot(slot), elements[i]); !ok) return ok;
      } else if (!rd.array_default(i)) {
        return fail(invalid_length(i, rd.array_form_text()));
      }
    }
    if (elements.size() > rd.fields.size()) return fail(invalid_length(elements.size(), "fewer elements in array"));
    return {};
  }

  json::Result<void> map_form(const RecordDesc& rd, void* slot, JsonValue& v) {
    MapWalk walk(v.as_object());
    // One bit per field index. It is cleared for every record read, so duplicates are only
    // detected within one object.
    std::bitset<kMaxFields> seen;
    for (;;) {
      const int field = walk.next_field(rd);
      if (field == MapWalk::kEnd) break;
      if (field == MapWalk::kIgnore) {
        walk.skip_value();
        continue;
      }
      // Non-negative here, because kEnd and kIgnore were handled above.
      const auto i = static_cast<size_t>(field);
      const FieldDesc& f = rd.fields[i];
      // A field counts as given from its first key on, also when its value was null.
      if (seen[i]) return fail(quoted_field("duplicate field ", f.name));
      // The duplicate test comes before take_value, so a second value for a field is never read.
      seen[i] = true;
      auto value = walk.take_value();
      if (!value) return std::unexpected(std::move(value.error()));
      if (auto ok = read(*f.type, f.slot(slot), *value); !ok) return ok;
    }
    // Fields are checked in declaration order, so the first unseen field without an object default
    // is the one reported.
    for (size_t i = 0; i < rd.fields.size(); ++i) {
      if (!seen[i] && !rd.object_default(i)) return fail(quoted_field("missing field ", rd.fields[i].name));
    }
    return {};
  }

  // A variant's name, or an object whose single entry names it and holds null.
  json::Result<void> enumeration(const EnumDesc& desc, void* slot, JsonValue& v) {
    // A view into v's string or first key. It stays valid because nothing in this function moves
    // or changes v.
    std::string_view name;
    if (v.is_string()) {
      name = v.as_string();
    } else if (v.is_object()) {
      auto& entries = v.as_object().entries();
      // For example, both {} and {"a": null, "b": null} are refused here.
      if (entries.size() != 1) return fail("invalid value: map, expected map with a single key");
      name = entries.front().first;
    } else {
      return invalid_type(v, "string or map");
    }
    const int index = desc.index_of(name);
    // The name is resolved before the content is checked, so {"bogus": 1} reports an unknown
    // variant rather than a wrong type.
    if (index < 0) return fail(desc.unknown_variant(name));
    if (v.is_object()) {
      const JsonValue& content = v.as_object().entries().front().second;
      if (!content.is_null()) return invalid_type(content, "unit");
    }
    desc.set(slot, static_cast<size_t>(index));
    return {};
  }

  // Each Driver starts with the full budget, and deserialize_value_from_value builds a new one per
  // call.
  int depth_ = kValueDepthBudget;
};

}  // namespace

json::Result<void> deserialize_value_from_value(const TypeDesc& type, void* slot, JsonValue&& value) {
  // The tree is held locally for the whole read, because MapWalk and the string moves alter it in
  // place.
  JsonValue owned = std::move(value);
  Driver driver;
  return driver.read(type, slot, owned);
}

json::Result<metadata::InferenceMetadata> deserialize_inference_metadata_from_value(JsonValue value) {
  return deserialize_from_value<metadata::InferenceMetadata>(std::move(value));
}

}  // namespace sabrel::genai
