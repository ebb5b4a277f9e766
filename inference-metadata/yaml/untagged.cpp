// Readers of the value types that take one of several shapes (a tensor
// dimension, an image size). The node is first read whole into a buffered
// value, typed as an untagged YAML value; then each shape is tried in turn.
// YAML mapping keys may be any value, so the buffer keeps them as values, and
// keeps repeated keys, which a shape may refuse.
#include "inference-metadata/model_io.h"
#include "inference-metadata/preprocessing.h"
#include "inference-metadata/yaml/reader.h"

#include <limits>
#include <utility>
#include <vector>

namespace sabrel::metadata {

namespace {

using yaml::Error;
using yaml::Event;
using yaml::EventKind;
using yaml::ScalarValue;

struct BufferedYamlValue {
  // Wide: an integer that needs 128 bits.
  enum class Kind : uint8_t { Null, Bool, Unsigned, Negative, Wide, Float, String, Sequence, Mapping };
  Kind kind = Kind::Null;
  uint64_t unsigned_value = 0;
  int64_t negative_value = 0;
  std::string text;
  std::vector<BufferedYamlValue> items;
  // Not std::pair: a pair of a still-incomplete type is refused by some
  // compilers, while a vector of a declared struct is fine.
  struct Entry;
  std::vector<Entry> entries;
};

struct BufferedYamlValue::Entry {
  BufferedYamlValue key;
  BufferedYamlValue value;
};

yaml::Result<BufferedYamlValue> buffer_yaml_value(YamlDocumentReader& r);

BufferedYamlValue buffered_scalar(const ScalarValue& v, std::string_view text) {
  using K = ScalarValue::Kind;
  BufferedYamlValue out;
  switch (v.kind) {
    case K::Null: break;
    case K::Bool: out.kind = BufferedYamlValue::Kind::Bool; break;
    case K::Unsigned:
      out.kind = BufferedYamlValue::Kind::Unsigned;
      out.unsigned_value = v.unsigned_value;
      break;
    case K::Negative:
      // "-0" reads as the integer 0.
      if (v.signed_value == 0) {
        out.kind = BufferedYamlValue::Kind::Unsigned;
      } else {
        out.kind = BufferedYamlValue::Kind::Negative;
        out.negative_value = v.signed_value;
      }
      break;
    case K::Unsigned128:
    case K::Negative128: out.kind = BufferedYamlValue::Kind::Wide; break;
    case K::Float: out.kind = BufferedYamlValue::Kind::Float; break;
    case K::String:
      out.kind = BufferedYamlValue::Kind::String;
      out.text = std::string(text);
      break;
  }
  return out;
}

yaml::Result<BufferedYamlValue> buffer_collection(YamlDocumentReader& r, bool mapping) {
  BufferedYamlValue out;
  out.kind = mapping ? BufferedYamlValue::Kind::Mapping : BufferedYamlValue::Kind::Sequence;
  for (size_t i = 0;; ++i) {
    auto peek = r.peek();
    if (!peek) return yaml::fail(std::move(peek.error()));
    if ((*peek)->kind == EventKind::SequenceEnd || (*peek)->kind == EventKind::MappingEnd) {
      (void)r.next();
      return out;
    }
    if (!mapping) {
      yaml::Path path = r.path().index(i);
      YamlDocumentReader element = r.at(path);
      auto item = buffer_yaml_value(element);
      if (!item) return item;
      out.items.push_back(std::move(*item));
      continue;
    }
    const Event& key_event = **peek;
    auto key = buffer_yaml_value(r);
    if (!key) return key;
    yaml::Path path =
        key_event.kind == EventKind::Scalar ? r.path().key(r.text(key_event)) : r.path().unknown_key();
    YamlDocumentReader value_reader = r.at(path);
    auto value = buffer_yaml_value(value_reader);
    if (!value) return value;
    out.entries.push_back({std::move(*key), std::move(*value)});
  }
}

// Any node, typed as an untagged value; a node whose local tag names a
// variant is refused, as such a value has no variants.
yaml::Result<BufferedYamlValue> buffer_yaml_value(YamlDocumentReader& r) {
  auto next = r.next();
  if (!next) return yaml::fail(std::move(next.error()));
  const Event& e = **next;
  if (e.kind == EventKind::Alias) return r.follow(e, buffer_yaml_value);
  yaml::Result<BufferedYamlValue> out = BufferedYamlValue{};
  if (e.kind == EventKind::NoNode) return out;
  if (!r.in_tagged_variant() && r.tag(e).starts_with('!')) {
    out = yaml::fail(Error::message("untagged and internally tagged enums do not support enum input"));
  } else if (e.kind == EventKind::Scalar) {
    auto typed = r.resolve_scalar(e);
    out = typed ? yaml::Result<BufferedYamlValue>(buffered_scalar(*typed, r.text(e)))
                : yaml::fail(std::move(typed.error()));
  } else if (e.kind == EventKind::SequenceStart || e.kind == EventKind::MappingStart) {
    const bool mapping = e.kind == EventKind::MappingStart;
    out = r.nested(e.mark, [&] { return buffer_collection(r, mapping); });
  } else {
    out = yaml::fail(r.invalid_type(e, "any value"));
  }
  return r.located(std::move(out), e.mark);
}

std::optional<std::string> string_from_buffered_yaml_value(const BufferedYamlValue& v) {
  if (v.kind != BufferedYamlValue::Kind::String) return std::nullopt;
  return v.text;
}

std::optional<uint32_t> u32_from_buffered_yaml_value(const BufferedYamlValue& v) {
  if (v.kind != BufferedYamlValue::Kind::Unsigned || v.unsigned_value > std::numeric_limits<uint32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<uint32_t>(v.unsigned_value);
}

// The Dimensions form: a mapping whose keys "width" and "height" (or 0 and 1)
// each name a u32 once; other text or unsigned keys are skipped, keys of any
// other kind refuse the form.
std::optional<ImageSizeSpec::Dimensions> dimensions_from_buffered_yaml_value(const BufferedYamlValue& v) {
  if (v.kind != BufferedYamlValue::Kind::Mapping) return std::nullopt;
  std::optional<uint32_t> fields[2];
  for (const auto& [key, value] : v.entries) {
    int field = -1;
    if (key.kind == BufferedYamlValue::Kind::String) {
      field = key.text == "width" ? 0 : key.text == "height" ? 1 : -1;
    } else if (key.kind == BufferedYamlValue::Kind::Unsigned) {
      field = key.unsigned_value < 2 ? static_cast<int>(key.unsigned_value) : -1;
    } else {
      return std::nullopt;
    }
    if (field < 0) continue;
    if (fields[field]) return std::nullopt;
    fields[field] = u32_from_buffered_yaml_value(value);
    if (!fields[field]) return std::nullopt;
  }
  if (!fields[0] || !fields[1]) return std::nullopt;
  return ImageSizeSpec::Dimensions{*fields[0], *fields[1]};
}

yaml::Result<void> read_image_size(YamlDocumentReader& r, void* slot) {
  auto v = buffer_yaml_value(r);
  if (!v) return yaml::fail(std::move(v.error()));
  auto& out = *static_cast<ImageSizeSpec*>(slot);
  if (auto single = u32_from_buffered_yaml_value(*v)) {
    out.value = *single;
    return {};
  }
  if (auto dims = dimensions_from_buffered_yaml_value(*v)) {
    out.value = *dims;
    return {};
  }
  return yaml::fail(Error::message("data did not match any variant of untagged enum ImageSizeSpec"));
}

yaml::Result<void> read_representation(YamlDocumentReader& r, void* slot) {
  auto v = buffer_yaml_value(r);
  if (!v) return yaml::fail(std::move(v.error()));
  auto& out = *static_cast<Representation*>(slot);
  if (v->kind == BufferedYamlValue::Kind::Negative) {
    return yaml::fail(Error::message("tensor dimensions must be non-negative"));
  }
  if (v->kind == BufferedYamlValue::Kind::Unsigned &&
      v->unsigned_value <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    out.value = Representation::Fixed{static_cast<int64_t>(v->unsigned_value)};
    return {};
  }
  if (auto text = string_from_buffered_yaml_value(*v)) {
    if (text->empty()) return yaml::fail(Error::message("tensor symbols must not be empty"));
    out.value = Representation::Symbol{std::move(*text)};
    return {};
  }
  return yaml::fail(Error::message("data did not match any variant of untagged enum Representation"));
}

}  // namespace

std::optional<UntaggedYamlReader> untagged_yaml_reader(std::string_view type_name) {
  if (type_name == "Representation") return &read_representation;
  if (type_name == "ImageSizeSpec") return &read_image_size;
  return std::nullopt;
}

}  // namespace sabrel::metadata
