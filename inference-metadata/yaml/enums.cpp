// Plain enumerations read from YAML: a variant's name as a scalar, or a local
// tag "!name" standing on the variant's empty value.
#include "inference-metadata/yaml/reader.h"

namespace sabrel::metadata {

namespace {

using json::schema::EnumDesc;
using yaml::Error;
using yaml::Event;
using yaml::EventKind;

// The empty value of a variant named by a tag: a plain scalar that is empty or
// a null word. The tag names the variant, so it is no type here.
yaml::Result<void> read_unit(YamlDocumentReader& r) {
  auto next = r.next();
  if (!next) return yaml::fail(std::move(next.error()));
  const Event& e = **next;
  yaml::Result<void> out;
  switch (e.kind) {
    // An alias is read by the same rule at its anchored node, so a variant's empty value may
    // itself be an alias.
    case EventKind::Alias: return r.follow(e, read_unit);
    // No node at all counts as the empty value, and `out` stays a success.
    case EventKind::NoNode: break;
    case EventKind::Scalar: {
      std::string_view text = r.text(e);
      bool null = false;
      // Only plain scalars can be null, so a quoted "" under a variant tag is refused.
      if (e.style == yaml::ScalarStyle::Plain) {
        // Inside the reader from for_tagged_variant, the event's tag is the variant's name, so it
        // is ignored and an empty text or a null word passes. Elsewhere a tagged scalar passes
        // only with the null tag on a null word.
        null = r.has_tag(e) && !r.in_tagged_variant() ? r.tag(e) == yaml::kNullTag && yaml::is_yaml_null_word(text)
                                                        : text.empty() || yaml::is_yaml_null_word(text);
      }
      if (!null) {
        // The error describes the text as a string and names "null" as the expected value.
        out = yaml::fail(
            Error::invalid_value(yaml::describe(yaml::ScalarValue{yaml::ScalarValue::Kind::String}, text), "null"));
      }
      break;
    }
    case EventKind::SequenceStart: out = yaml::fail(Error::invalid_type("sequence", "unit")); break;
    case EventKind::MappingStart: out = yaml::fail(Error::invalid_type("map", "unit")); break;
    default: out = yaml::fail(r.invalid_type(e, "unit"));
  }
  return r.located(std::move(out), e.mark);
}

yaml::Result<void> read_tagged(YamlDocumentReader& r, const EnumDesc& enumeration, void* slot, const Event& e) {
  std::string_view tag = r.tag(e);
  // A bare "!" is looked up as "!" itself; any other tag loses its leading '!', so "!gpu" is
  // looked up as "gpu".
  std::string_view name = tag == "!" ? tag : tag.substr(1);
  int index = enumeration.index_of(name);
  if (index < 0) return yaml::fail(Error::message(enumeration.unknown_variant(name)));
  // The event was only peeked, so read_unit's next() reads this same node. It reads it in the
  // tagged-variant mode, where the variant tag is not taken as a type.
  YamlDocumentReader value = r.for_tagged_variant();
  if (auto ok = read_unit(value); !ok) return ok;
  // The slot is set only after the empty value is accepted, so a refused value leaves it
  // unchanged.
  enumeration.set(slot, static_cast<size_t>(index));
  return {};
}

}  // namespace

yaml::Result<void> deserialize_enum_from_yaml(YamlDocumentReader& r, const EnumDesc& enumeration, void* slot) {
  auto peek = r.peek();
  if (!peek) return yaml::fail(std::move(peek.error()));
  const Event& e = **peek;
  // Any tag beginning with '!' selects a variant by tag, whatever the node's kind.
  const bool tagged = r.has_tag(e) && r.tag(e).starts_with('!');
  yaml::Result<void> out;
  switch (e.kind) {
    case EventKind::Alias:
      (void)r.next();
      return r.follow(e, [&](YamlDocumentReader& a) { return deserialize_enum_from_yaml(a, enumeration, slot); });
    case EventKind::Scalar: {
      if (tagged) {
        out = read_tagged(r, enumeration, slot, e);
        break;
      }
      (void)r.next();
      std::string_view name = r.text(e);
      int index = enumeration.index_of(name);
      if (index < 0) {
        out = yaml::fail(Error::message(enumeration.unknown_variant(name)));
      } else {
        enumeration.set(slot, static_cast<size_t>(index));
      }
      break;
    }
    case EventKind::SequenceStart:
    case EventKind::MappingStart:
      // A tagged collection gets past the name lookup, but read_unit then refuses it as a wrong
      // type. So an unknown tag is reported first.
      if (tagged) {
        out = read_tagged(r, enumeration, slot, e);
      } else {
        out = yaml::fail(Error::invalid_type(e.kind == EventKind::SequenceStart ? "sequence" : "map",
                                             "a YAML tag starting with '!'"));
      }
      break;
    // No node means nothing is left to read, reported as the stream's end.
    case EventKind::NoNode: return yaml::fail(Error::end_of_stream());
    default: out = yaml::fail(r.invalid_type(e, "a YAML tag starting with '!'"));
  }
  return r.located(std::move(out), e.mark);
}

}  // namespace sabrel::metadata
