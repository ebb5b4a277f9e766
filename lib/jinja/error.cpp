/*
 * Maps each ErrorKind to a short lowercase label, and builds an Error's display text from that
 * label, the detail and, when known, the template name and line.
 */
#include "lib/jinja/error.h"

#include <fmt/format.h>

namespace jinja {

const char* error_kind_text(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::SyntaxError: return "syntax error";
    case ErrorKind::UndefinedError: return "undefined value";
    case ErrorKind::InvalidOperation: return "invalid operation";
    case ErrorKind::MissingArgument: return "missing argument";
    case ErrorKind::TooManyArguments: return "too many arguments";
    case ErrorKind::UnknownFilter: return "unknown filter";
    case ErrorKind::UnknownTest: return "unknown test";
    case ErrorKind::UnknownFunction: return "unknown function";
    case ErrorKind::UnknownMethod: return "unknown method";
    case ErrorKind::TemplateNotFound: return "template not found";
    case ErrorKind::BadSerialization: return "could not serialize to JSON";
    case ErrorKind::CannotUnpack: return "cannot unpack";
    case ErrorKind::LimitExceeded: return "limit exceeded";
  }
  // Reached only when `kind` holds a value outside the listed enumerators, which a uint8_t-based
  // enum can do after a cast.
  return "error";
}

std::string Error::to_string() const {
  std::string out = error_kind_text(kind);
  if (!detail.empty()) {
    out += ": ";
    out += detail;
  }
  if (!name.empty() || line != 0) out += fmt::format(" (in {}:{})", name, line);
  return out;
}

}  // namespace jinja
