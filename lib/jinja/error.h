// Errors of the template engine.
//
// Every failure, at compile time or while rendering, is an `Error` value: a
// kind, a detail text, and the template name and line where it happened (line
// 0 when no position is known, e.g. an error raised by a native function before
// the engine attaches the calling node's line). The display form is
// "{kind}: {detail} (in {name}:{line})". Plain data, safe to copy anywhere.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

namespace jinja {

enum class ErrorKind : uint8_t {
  SyntaxError,
  UndefinedError,
  InvalidOperation,
  MissingArgument,
  TooManyArguments,
  UnknownFilter,
  UnknownTest,
  UnknownFunction,
  UnknownMethod,
  TemplateNotFound,
  BadSerialization,
  CannotUnpack,
  LimitExceeded,
};

// "syntax error", "undefined value", "invalid operation", ...
const char* error_kind_text(ErrorKind kind);

struct Error {
  ErrorKind kind = ErrorKind::InvalidOperation;
  std::string detail;
  std::string name;  // template name, set by the engine
  uint32_t line = 0;

  Error() = default;
  Error(ErrorKind k, std::string d) : kind(k), detail(std::move(d)) {}

  std::string to_string() const;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(ErrorKind kind, std::string detail) {
  return std::unexpected<Error>(Error(kind, std::move(detail)));
}

}  // namespace jinja
