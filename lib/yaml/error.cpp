/*
 * Renders key paths and builds Error values. A Path is written by walking up its parent chain to
 * the root and appending each step on the way back, keys joined by points and indices in brackets.
 * Each factory fixes an error's kind and text, and from maps a loader failure to the matching
 * kind. locate gives a message its path and mark once, and to_string composes path, text and
 * position according to the kind.
 */
#include "lib/yaml/error.h"

#include <fmt/format.h>

namespace yaml {

namespace {

std::string position_suffix(const Mark& m) {
  // Matches SyntaxError::to_string: the first character of the text gets no position.
  if (m.line == 0 && m.column == 0) return {};
  return fmt::format(" at line {} column {}", m.line + 1, m.column + 1);
}

}  // namespace

const Path& Path::root() {
  // Every path chain ends at this one root, whose parent is null.
  static const Path r(nullptr, Kind::Root, 0, {});
  return r;
}

// Example: root.key("a").key("b").index(1) renders as "a.b[1]", and the root alone as ".".
void Path::append(std::string& out) const {
  switch (kind_) {
    case Kind::Root: out += '.'; break;
    case Kind::Key:
      parent_->append_as_parent(out);
      out += key_;
      break;
    case Kind::Index:
      parent_->append(out);
      // An index follows its parent without a point, as in "stages[1]".
      fmt::format_to(std::back_inserter(out), "[{}]", index_);
      break;
    case Kind::Unknown:
      parent_->append_as_parent(out);
      // Stands for a key that is not a scalar, as in "a.?".
      out += '?';
      break;
  }
}

// A key below the root is written without the root's point.
void Path::append_as_parent(std::string& out) const {
  if (kind_ == Kind::Root) return;
  append(out);
  out += '.';
}

std::string Path::to_string() const {
  std::string out;
  append(out);
  return out;
}

Error Error::message(std::string text) {
  Error e;
  e.kind_ = Kind::Message;
  e.text_ = std::move(text);
  return e;
}

Error Error::syntax(SyntaxError s) {
  Error e;
  e.kind_ = Kind::Syntax;
  // Only the problem goes into text_; to_string renders the whole syntax_ report.
  e.text_ = s.problem;
  e.syntax_ = std::move(s);
  return e;
}

Error Error::unknown_anchor(Mark mark) {
  Error e;
  e.kind_ = Kind::UnknownAnchor;
  e.text_ = "unknown anchor";
  e.mark_ = mark;
  return e;
}

Error Error::recursion_limit(Mark mark) {
  Error e;
  e.kind_ = Kind::RecursionLimit;
  e.text_ = "recursion limit exceeded";
  e.mark_ = mark;
  return e;
}

Error Error::repetition_limit() {
  Error e;
  e.kind_ = Kind::RepetitionLimit;
  e.text_ = "repetition limit exceeded";
  return e;
}

Error Error::more_than_one_document() {
  Error e;
  e.kind_ = Kind::MoreThanOneDocument;
  e.text_ = "deserializing from YAML containing more than one document is not supported";
  return e;
}

Error Error::end_of_stream() {
  Error e;
  e.kind_ = Kind::EndOfStream;
  e.text_ = "EOF while parsing a value";
  return e;
}

Error Error::from(const LoadFailure& failure) {
  if (const auto* s = std::get_if<SyntaxError>(&failure)) return syntax(*s);
  // Nesting refused while loading reports the same kind as the readers' depth budget.
  if (const auto* deep = std::get_if<NestingTooDeep>(&failure)) return recursion_limit(deep->mark);
  // With the other two alternatives checked above, only UnknownAnchor remains.
  return unknown_anchor(std::get<UnknownAnchor>(failure).mark);
}

Error Error::invalid_type(std::string_view unexpected, std::string_view expected) {
  return message(fmt::format("invalid type: {}, expected {}", unexpected, expected));
}

Error Error::invalid_value(std::string_view unexpected, std::string_view expected) {
  return message(fmt::format("invalid value: {}, expected {}", unexpected, expected));
}

Error Error::missing_field(std::string_view field) { return message(fmt::format("missing field `{}`", field)); }

Error Error::duplicate_field(std::string_view field) {
  return message(fmt::format("duplicate field `{}`", field));
}

void Error::locate(const Mark& mark, const Path& path) {
  // The innermost reader that knows the node locates the message; later calls find mark_ set and
  // keep its path.
  if (kind_ != Kind::Message || mark_) return;
  mark_ = mark;
  path_ = path.to_string();
}

std::string Error::to_string() const {
  switch (kind_) {
    case Kind::Message: {
      if (!mark_) return text_;
      std::string out;
      if (path_ != ".") out = path_ + ": ";
      out += text_;
      out += position_suffix(*mark_);
      return out;
    }
    case Kind::Syntax: return syntax_->to_string();
    case Kind::UnknownAnchor:
    // Both factories of these kinds set mark_, so it is present here.
    case Kind::RecursionLimit: return text_ + position_suffix(*mark_);
    case Kind::RepetitionLimit:
    case Kind::MoreThanOneDocument:
    case Kind::EndOfStream: return text_;
  }
  return text_;
}

}  // namespace yaml
