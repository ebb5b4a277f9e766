// Scalar values, generic values and null forms read from YAML nodes.
#include "inference-metadata/yaml/reader.h"

#include <cmath>
#include <limits>
#include <unordered_map>

namespace sabrel::metadata {

namespace {

using yaml::Error;
using yaml::Event;
using yaml::EventKind;
using yaml::ScalarStyle;
using yaml::ScalarValue;

// A scalar that a number or boolean reader parses: any plain scalar, whatever
// its tag, and a literal block carrying the kind's core tag (a tag that names
// a variant is no type).
bool parsable(const YamlDocumentReader& r, const Event& e, std::string_view core_tag) {
  // Only scalars qualify; a quoted scalar such as "5" is never parsed, so a number reader reports
  // it as the wrong type.
  if (e.kind != EventKind::Scalar) return false;
  if (e.style == ScalarStyle::Plain) return true;
  // A literal block counts only with exactly the given core tag, and only outside a tagged
  // variant.
  return e.style == ScalarStyle::Literal && !r.in_tagged_variant() && r.tag(e) == core_tag;
}

// Reads one node with `parse` (text -> none when it does not parse, else the
// value or a range error); anything that does not parse is the invalid-type
// error naming `expected`.
template <class T, class Parse>
yaml::Result<T> read_parsed(YamlDocumentReader& r, std::string_view core_tag, std::string_view expected,
                            const Parse& parse) {
  auto next = r.next();
  if (!next) return yaml::fail(std::move(next.error()));
  const Event& e = **next;
  if (e.kind == EventKind::Alias) {
    return r.follow(e, [&](YamlDocumentReader& a) { return read_parsed<T>(a, core_tag, expected, parse); });
  }
  std::optional<yaml::Result<T>> parsed;
  // `parse` has three outcomes: none when the text is not that kind of value, a value, or an error
  // such as an out-of-range integer; that error is kept as it is rather than turned into a type
  // error.
  if (parsable(r, e, core_tag)) parsed = parse(r.text(e));
  // An unparsable style and text that does not parse both end here; for example, a single-quoted
  // '7' read as u32 becomes the invalid-type error naming "u32".
  if (!parsed) parsed = yaml::Result<T>(yaml::fail(r.invalid_type(e, expected)));
  return r.located(std::move(*parsed), e.mark);
}

template <class T>
std::optional<yaml::Result<T>> value_or_none(std::optional<T> v) {
  if (!v) return std::nullopt;
  return yaml::Result<T>(*v);
}

// An integer read as 64 bits that must fit a narrower type.
template <class Narrow, class Wide>
std::optional<yaml::Result<Narrow>> narrowed(std::optional<Wide> v, std::string_view expected) {
  // Text that is not an integer at all stays none, so read_parsed reports a type error rather than
  // a range error.
  if (!v) return std::nullopt;
  // Both bounds are widened to the 64-bit type before comparing, and for u32 the lower bound is 0.
  // Example: 3000000000 read as i32 exceeds 2147483647 and yields the invalid-value error "integer
  // `3000000000`", expected i32.
  if (*v < static_cast<Wide>(std::numeric_limits<Narrow>::min()) ||
      *v > static_cast<Wide>(std::numeric_limits<Narrow>::max())) {
    return yaml::Result<Narrow>(
        yaml::fail(Error::invalid_value("integer `" + std::to_string(*v) + "`", expected)));
  }
  return yaml::Result<Narrow>(static_cast<Narrow>(*v));
}

// Maps an already-typed number to JSON; NaN and the infinities have no JSON form and become null,
// and so does any kind that is not a number.
json::JsonValue json_number(const ScalarValue& v) {
  using K = ScalarValue::Kind;
  switch (v.kind) {
    case K::Unsigned: return json::JsonValue(v.unsigned_value);
    case K::Negative: return json::JsonValue(v.signed_value);
    case K::Float:
      if (!std::isfinite(v.float_value)) return json::JsonValue();
      return json::JsonValue(v.float_value);
    default: return json::JsonValue();
  }
}

// The scalar's type comes from r.resolve_scalar. Strings keep the node's own text, and integers
// that need 128 bits are refused with a range error.
yaml::Result<json::JsonValue> json_scalar(const YamlDocumentReader& r, const Event& e) {
  using K = ScalarValue::Kind;
  auto typed = r.resolve_scalar(e);
  if (!typed) return yaml::fail(std::move(typed.error()));
  switch (typed->kind) {
    case K::Null: return json::JsonValue();
    case K::Bool: return json::JsonValue(typed->boolean);
    case K::Unsigned128:
    case K::Negative128: return yaml::fail(Error::message("JSON number out of range"));
    case K::String: return json::JsonValue(std::string(r.text(e)));
    default: return json_number(*typed);
  }
}

bool is_collection_end(const Event& e) {
  return e.kind == EventKind::SequenceEnd || e.kind == EventKind::MappingEnd;
}

// Reads elements until the end event, which is consumed before returning. Each element is read
// through a reader from r.at whose path carries its index i, and the first failing element ends
// the whole read.
yaml::Result<json::JsonValue> json_sequence(YamlDocumentReader& r) {
  json::JsonValue::Array items;
  for (size_t i = 0;; ++i) {
    auto peek = r.peek();
    if (!peek) return yaml::fail(std::move(peek.error()));
    if (is_collection_end(**peek)) {
      (void)r.next();
      return json::JsonValue(std::move(items));
    }
    yaml::Path path = r.path().index(i);
    YamlDocumentReader element = r.at(path);
    auto v = deserialize_json_value_from_yaml(element);
    if (!v) return v;
    items.push_back(std::move(*v));
  }
}

// Keys are any scalar's text; the first one names its expectation apart.
yaml::Result<std::string> json_key(YamlDocumentReader& r, bool first) {
  auto next = r.next();
  if (!next) return yaml::fail(std::move(next.error()));
  const Event& e = **next;
  if (e.kind == EventKind::Alias) {
    return r.follow(e, [&](YamlDocumentReader& a) { return json_key(a, first); });
  }
  // Any scalar's text is the key, whatever its style or tag, so the keys `1` and `true` become the
  // strings "1" and "true".
  if (e.kind == EventKind::Scalar) return std::string(r.text(e));
  // A sequence or mapping used as a key fails; the expectation reads "a string key" for the first
  // entry and "a string" for later ones.
  return r.located<std::string>(yaml::fail(r.invalid_type(e, first ? "a string key" : "a string")), e.mark);
}

// Objects larger than this find repeated keys through a hash index, so that
// a mapping of many keys is read in linear time.
constexpr size_t kLinearKeyLimit = 16;

yaml::Result<json::JsonValue> json_mapping(YamlDocumentReader& r) {
  json::JsonObject object;
  std::unordered_map<std::string, size_t> index;
  auto insert = [&](std::string key, json::JsonValue value) {
    auto& entries = object.entries();
    // Below 16 entries, and while no index has been built, each key goes through
    // object.insert_or_assign.
    if (entries.size() < kLinearKeyLimit && index.empty()) {
      object.insert_or_assign(std::move(key), std::move(value));
      return;
    }
    // The index is built once, from all current entries, when a key arrives while the object holds
    // 16 entries. It is never empty after that, so every later key goes through it and it stays in
    // step with entries.
    if (index.empty()) {
      for (size_t i = 0; i < entries.size(); ++i) index.emplace(entries[i].first, i);
    }
    // A new key records the position it is about to take and is appended. A repeated key
    // overwrites the value at its first position, so the last value wins while the order stays
    // that of first appearance.
    auto [it, added] = index.emplace(key, entries.size());
    if (added) {
      object.push_back_new(std::move(key), std::move(value));
    } else {
      entries[it->second].second = std::move(value);
    }
  };
  for (bool first = true;; first = false) {
    auto peek = r.peek();
    if (!peek) return yaml::fail(std::move(peek.error()));
    if (is_collection_end(**peek)) {
      (void)r.next();
      return json::JsonValue(std::move(object));
    }
    const Event& key_event = **peek;
    auto key = json_key(r, first);
    if (!key) return yaml::fail(std::move(key.error()));
    // The value's path uses the key's text when the key was a scalar; otherwise it is marked as an
    // unknown key.
    yaml::Path path = key_event.kind == EventKind::Scalar ? r.path().key(r.text(key_event)) : r.path().unknown_key();
    YamlDocumentReader value_reader = r.at(path);
    auto value = deserialize_json_value_from_yaml(value_reader);
    if (!value) return value;
    insert(std::move(*key), std::move(*value));
  }
}

bool local_tag(const YamlDocumentReader& r, const Event& e) {
  return !r.in_tagged_variant() && r.tag(e).starts_with('!');
}

}  // namespace

yaml::Result<std::string> deserialize_string_from_yaml(YamlDocumentReader& r) {
  auto next = r.next();
  if (!next) return yaml::fail(std::move(next.error()));
  const Event& e = **next;
  if (e.kind == EventKind::Alias) return r.follow(e, deserialize_string_from_yaml);
  // Any scalar's text is returned, whatever its style or tag, so a plain `123` or `true` reads as
  // the string "123" or "true".
  if (e.kind == EventKind::Scalar) return std::string(r.text(e));
  return r.located<std::string>(yaml::fail(r.invalid_type(e, "a string")), e.mark);
}

yaml::Result<bool> deserialize_bool_from_yaml(YamlDocumentReader& r) {
  return read_parsed<bool>(r, yaml::kBoolTag, "a boolean",
                           [](std::string_view t) { return value_or_none(yaml::parse_yaml_bool(t)); });
}

yaml::Result<uint64_t> deserialize_unsigned_from_yaml(YamlDocumentReader& r) {
  return read_parsed<uint64_t>(r, yaml::kIntTag, "usize",
                               [](std::string_view t) { return value_or_none(yaml::parse_yaml_unsigned_int(t)); });
}

yaml::Result<int64_t> deserialize_int64_from_yaml(YamlDocumentReader& r) {
  return read_parsed<int64_t>(r, yaml::kIntTag, "i64",
                              [](std::string_view t) { return value_or_none(yaml::parse_yaml_signed_int(t)); });
}

yaml::Result<int32_t> deserialize_int32_from_yaml(YamlDocumentReader& r) {
  return read_parsed<int32_t>(r, yaml::kIntTag, "i32", [](std::string_view t) {
    return narrowed<int32_t>(yaml::parse_yaml_signed_int(t), "i32");
  });
}

// The value is parsed as 64-bit unsigned and then narrowed, so 4294967296 fails with a range error
// rather than a type error.
yaml::Result<uint32_t> deserialize_u32_from_yaml(YamlDocumentReader& r) {
  return read_parsed<uint32_t>(r, yaml::kIntTag, "u32", [](std::string_view t) {
    return narrowed<uint32_t>(yaml::parse_yaml_unsigned_int(t), "u32");
  });
}

yaml::Result<float> deserialize_float32_from_yaml(YamlDocumentReader& r) {
  return read_parsed<float>(r, yaml::kFloatTag, "f32", [](std::string_view t) -> std::optional<yaml::Result<float>> {
    // The text is parsed as a double and then converted to float; only text that does not parse at
    // all becomes none.
    auto v = yaml::parse_yaml_float(t);
    if (!v) return std::nullopt;
    return yaml::Result<float>(static_cast<float>(*v));
  });
}

yaml::Result<double> deserialize_float64_from_yaml(YamlDocumentReader& r) {
  return read_parsed<double>(r, yaml::kFloatTag, "f64",
                             [](std::string_view t) { return value_or_none(yaml::parse_yaml_float(t)); });
}

yaml::Result<json::JsonValue> deserialize_json_value_from_yaml(YamlDocumentReader& r) {
  auto next = r.next();
  if (!next) return yaml::fail(std::move(next.error()));
  const Event& e = **next;
  yaml::Result<json::JsonValue> out = json::JsonValue();
  switch (e.kind) {
    case EventKind::Alias: return r.follow(e, deserialize_json_value_from_yaml);
    case EventKind::Scalar:
    case EventKind::SequenceStart:
    case EventKind::MappingStart:
      // A local tag marks an enum variant, which has no JSON form, so tagged scalars and tagged
      // collections are both refused.
      if (local_tag(r, e)) {
        out = yaml::fail(Error::invalid_type("enum", "any valid JSON value"));
      } else if (e.kind == EventKind::Scalar) {
        out = json_scalar(r, e);
      } else if (e.kind == EventKind::SequenceStart) {
        out = r.nested(e.mark, [&] { return json_sequence(r); });
      } else {
        out = r.nested(e.mark, [&] { return json_mapping(r); });
      }
      break;
    case EventKind::NoNode: break;
    default: out = yaml::fail(r.invalid_type(e, "any valid JSON value"));
  }
  return r.located(std::move(out), e.mark);
}

// Decides whether a node stands for null: an empty node always does, while a collection, a quoted
// scalar or a block scalar never does, even when its text is empty.
yaml::Result<bool> is_yaml_null_form(const YamlDocumentReader& r, const Event& e) {
  switch (e.kind) {
    case EventKind::NoNode: return true;
    case EventKind::Scalar: break;
    default: return false;
  }
  if (e.style != ScalarStyle::Plain) return false;
  std::string_view text = r.text(e);
  // Outside a tagged variant, a tag decides on its own: any tag other than the null tag means not
  // null, and the null tag on text that is not a null word is an invalid-value error rather than
  // false.
  if (r.has_tag(e) && !r.in_tagged_variant()) {
    if (r.tag(e) != yaml::kNullTag) return false;
    if (yaml::is_yaml_null_word(text)) return true;
    return yaml::fail(Error::invalid_value(yaml::describe(ScalarValue{ScalarValue::Kind::String}, text), "null"));
  }
  // An untagged plain scalar is null when its text is empty or a null word.
  return text.empty() || yaml::is_yaml_null_word(text);
}

}  // namespace sabrel::metadata
