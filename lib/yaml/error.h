// The error of reading a YAML document into typed values, and the key path
// that locates a node in messages.
//
// An error is one of a few kinds. A message ("invalid type: ...", "missing
// field `x`", ...) is created without a position; the first reader on the way
// out that knows its node gives it that node's key path and mark, and readers
// further out leave it alone. The display text is then
//   "<path>: <message> at line L column C"
// with the path left out at the root and the position left out at the first
// character of the text. The fixed kinds carry their own position, if any.
// Values are plain data.
#pragma once

#include "lib/yaml/document.h"

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace yaml {

// Where a node stands: ".", "generation.top_k", "pipeline.strategy.stages[1]",
// "a.?" under a key that is not a scalar. Paths live on the stack of the
// readers (each points at its parent) and are rendered only for messages.
class Path {
 public:
  static const Path& root();
  Path key(std::string_view key) const { return Path(this, Kind::Key, 0, key); }
  Path index(size_t i) const { return Path(this, Kind::Index, i, {}); }
  Path unknown_key() const { return Path(this, Kind::Unknown, 0, {}); }
  bool is_root() const { return kind_ == Kind::Root; }
  std::string to_string() const;

 private:
  enum class Kind : uint8_t { Root, Key, Index, Unknown };
  Path(const Path* parent, Kind kind, size_t index, std::string_view key)
      : parent_(parent), kind_(kind), index_(index), key_(key) {}
  void append(std::string& out) const;
  void append_as_parent(std::string& out) const;

  const Path* parent_;
  Kind kind_;
  size_t index_;
  std::string_view key_;
};

class Error {
 public:
  enum class Kind : uint8_t {
    Message,
    Syntax,
    UnknownAnchor,
    RecursionLimit,
    RepetitionLimit,
    MoreThanOneDocument,
    EndOfStream,
  };

  static Error message(std::string text);
  static Error syntax(SyntaxError e);
  static Error unknown_anchor(Mark mark);
  static Error recursion_limit(Mark mark);
  static Error repetition_limit();
  static Error more_than_one_document();
  static Error end_of_stream();
  static Error from(const LoadFailure& failure);

  // The composed messages of typed reading.
  static Error invalid_type(std::string_view unexpected, std::string_view expected);
  static Error invalid_value(std::string_view unexpected, std::string_view expected);
  static Error missing_field(std::string_view field);
  static Error duplicate_field(std::string_view field);

  Kind kind() const { return kind_; }
  // The message or fixed text, without path or position.
  const std::string& text() const { return text_; }
  bool has_position() const { return mark_.has_value(); }
  const std::optional<Mark>& mark() const { return mark_; }
  const std::string& path() const { return path_; }

  // Gives a message its node's position and path, once.
  void locate(const Mark& mark, const Path& path);

  std::string to_string() const;
  friend bool operator==(const Error&, const Error&) = default;

 private:
  Kind kind_ = Kind::Message;
  std::string text_;
  std::optional<Mark> mark_;
  std::string path_;  // messages only; "." at the root
  std::optional<SyntaxError> syntax_;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }

}  // namespace yaml
