/*
 * Implements the shared reading position over a loaded document. ReadSession derives the alias
 * replay limit from the document's weight and hands out the root reader, which moves the session's
 * own index. peek and next read through that shared index and, past the last event, report the
 * load failure or end of stream. charge_alias bills each alias replay before it runs, skip passes
 * a node by its end index, and resolve_scalar and invalid_type type scalars by tag or plain rules
 * for messages.
 */
#include "lib/yaml/reader.h"

#include <algorithm>

namespace yaml {

ReadSession::ReadSession(const Document& doc) : doc_(&doc) {
  // Weight 1000 gives 4000, raised to the floor 65536; weight 2000000 gives 8000000, cut to the
  // ceiling 4194304.
  replay_limit_ = std::min(std::max(kReplayFactor * doc.total_weight(), kReplayFloor), kReplayCeiling);
}

YamlDocumentReader ReadSession::root() {
  // The root reader moves the session's pos_, so position() shows how far top-level reading got.
  return YamlDocumentReader(this, &pos_, &Path::root(), kDepthBudget, false);
}

Error YamlDocumentReader::exhausted() const {
  const auto& failure = document().failure();
  // Events end early only when loading failed, so that failure is reported before a plain end of
  // stream.
  return failure ? Error::from(*failure) : Error::end_of_stream();
}

Result<const Event*> YamlDocumentReader::peek() const {
  if (*pos_ >= document().size()) return fail(exhausted());
  return &document()[*pos_];
}

Result<const Event*> YamlDocumentReader::next() {
  if (*pos_ >= document().size()) return fail(exhausted());
  return &document()[(*pos_)++];
}

Result<void> YamlDocumentReader::charge_alias(const Event& alias) {
  ReadSession& s = *session_;
  // Jumps are counted per alias over the session: a 50-event document allows 5000.
  if (++s.jumps_ > ReadSession::kJumpsPerEvent * document().size()) return fail(Error::repetition_limit());
  // Charged before reading, so a bomb is refused before it is built.
  s.replayed_ += document().weight(alias.target);
  if (s.replayed_ > s.replay_limit_) return fail(Error::repetition_limit());
  return {};
}

Result<void> YamlDocumentReader::skip() {
  auto e = next();
  if (!e) return fail(std::move(e.error()));
  const Event& ev = **e;
  // A collection end stands where a value was expected; taking it would read past the enclosing
  // node.
  if (ev.kind == EventKind::SequenceEnd || ev.kind == EventKind::MappingEnd) {
    return fail(Error::message("unexpected end of a collection where a value was expected"));
  }
  const size_t start = *pos_ - 1;
  // A collection cut off by a load failure keeps kOpen as its end.
  if (ev.end > document().size()) {
    // The node runs into the point where loading stopped.
    *pos_ = document().size();
    return fail(exhausted());
  }
  *pos_ = std::max(ev.end, start + 1);
  return {};
}

Result<ScalarValue> YamlDocumentReader::resolve_scalar(const Event& e) const {
  using K = ScalarValue::Kind;
  std::string_view v = text(e);
  auto not_the_tagged_kind = [&](std::string_view expected) {
    // The message describes the text as a string, whatever the tag.
    return fail(Error::invalid_value(describe(ScalarValue{K::String}, v), expected));
  };
  if (has_tag(e)) {
    std::string_view t = tag(e);
    ScalarValue out;
    if (t == kBoolTag) {
      auto b = parse_yaml_bool(v);
      if (!b) return not_the_tagged_kind("a boolean");
      out.kind = K::Bool;
      out.boolean = *b;
      return out;
    }
    if (t == kIntTag) {
      auto i = parse_yaml_integer(v);
      if (!i) return not_the_tagged_kind("an integer");
      return *i;
    }
    if (t == kFloatTag) {
      auto f = parse_yaml_float(v);
      if (!f) return not_the_tagged_kind("a float");
      out.kind = K::Float;
      out.float_value = *f;
      return out;
    }
    if (t == kNullTag) {
      if (!is_yaml_null_word(v)) return not_the_tagged_kind("null");
      return out;
    }
    // A local tag on a plain scalar names no type; any other tag makes text.
    if (!(t.starts_with('!') && e.style == ScalarStyle::Plain)) return ScalarValue{K::String};
  } else if (e.style != ScalarStyle::Plain) {
    return ScalarValue{K::String};
  }
  // Reached for untagged plain scalars and plain scalars with a local tag; both are typed by their
  // text.
  return type_plain_scalar(v);
}

Error YamlDocumentReader::invalid_type(const Event& e, std::string_view expected) const {
  switch (e.kind) {
    case EventKind::Scalar: {
      auto value = resolve_scalar(e);
      // A core tag whose check fails gives "invalid value" instead of "invalid type".
      if (!value) return std::move(value.error());
      return Error::invalid_type(describe(*value, text(e)), expected);
    }
    case EventKind::SequenceStart: return Error::invalid_type("sequence", expected);
    case EventKind::MappingStart: return Error::invalid_type("map", expected);
    // A document without nodes reports end of stream, not a wrong type.
    case EventKind::NoNode: return Error::end_of_stream();
    default: break;
  }
  return Error::message("unexpected end of a collection where a value was expected");
}

}  // namespace yaml
