/*
 * Builds the binding's error values. IoError comes from an errno, a std::error_code or a custom
 * kind and message. OrtError carries a kind with a message, a runtime code or a wrapped IoError.
 * Each type renders two ways: to_string gives user text, and debug_string gives a structured form
 * that names the kind.
 */
#include "sabrel-ort/binding/error.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

#include "lib/base/display.h"
#include "lib/base/error.h"

namespace sabrel::ort {
namespace {

IoError::Kind kind_of_errno(int errnum) {
  // ENOENT maps to NotFound, and EACCES or EPERM to PermissionDenied. Any other value, such as
  // EISDIR, maps to Other.
  switch (errnum) {
    case ENOENT: return IoError::Kind::NotFound;
    case EACCES:
    case EPERM: return IoError::Kind::PermissionDenied;
    default: return IoError::Kind::Other;
  }
}

std::string strerror_text(int errnum) {
  char buf[256];
  // The GNU form may return a pointer to its own static text rather than to buf, so only the
  // returned pointer is used.
  const char* text = strerror_r(errnum, buf, sizeof buf);  // GNU form
  return text ? text : "Unknown error";
}

}  // namespace

std::string_view io_error_kind_name(IoError::Kind kind) {
  switch (kind) {
    case IoError::Kind::NotFound: return "NotFound";
    case IoError::Kind::PermissionDenied: return "PermissionDenied";
    case IoError::Kind::InvalidData: return "InvalidData";
    case IoError::Kind::UnexpectedEof: return "UnexpectedEof";
    case IoError::Kind::Other: return "Other";
  }
  // Reached only for a value outside the listed enumerators.
  return "Other";
}

IoError IoError::from_errno(int errnum) {
  IoError e;
  e.kind_ = kind_of_errno(errnum);
  e.os_code_ = errnum;
  return e;
}

IoError IoError::from_error_code(const std::error_code& ec) {
  // Values in these two categories are treated as errno numbers. Codes from any other category
  // keep only their message, with kind Other.
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
    return from_errno(ec.value());
  }
  return custom(Kind::Other, ec.message());
}

IoError IoError::custom(Kind kind, std::string message) {
  IoError e;
  e.kind_ = kind;
  e.message_ = std::move(message);
  return e;
}

std::string IoError::to_string() const {
  // A nonzero OS code wins. from_errno(0) therefore renders the empty message_, and debug_string
  // then takes the Custom form.
  return os_code_ != 0 ? base::os_error_text(os_code_) : message_;
}

std::string IoError::debug_string() const {
  if (os_code_ != 0) {
    // The doubled braces are fmt escapes that print literal braces around the fields.
    return fmt::format("Os {{ code: {}, kind: {}, message: {} }}", os_code_, io_error_kind_name(kind_),
                       base::quoted(strerror_text(os_code_)));
  }
  return fmt::format("Custom {{ kind: {}, error: {} }}", io_error_kind_name(kind_), base::quoted(message_));
}

std::string_view ort_error_kind_name(OrtError::Kind kind) {
  switch (kind) {
    case OrtError::Kind::Runtime: return "Runtime";
    case OrtError::Kind::NullPointer: return "NullPointer";
    case OrtError::Kind::ApiUnavailable: return "ApiUnavailable";
    case OrtError::Kind::InvalidArgument: return "InvalidArgument";
    case OrtError::Kind::SessionCreation: return "SessionCreation";
    case OrtError::Kind::Tokenizer: return "Tokenizer";
    case OrtError::Kind::Cuda: return "Cuda";
    case OrtError::Kind::Io: return "Io";
  }
  // Fallback for a value outside the enumerators.
  return "Runtime";
}

OrtError OrtError::runtime(int32_t code, std::string message) {
  OrtError e(Kind::Runtime, std::move(message));
  // Only Runtime sets a code; other kinds keep code_ at its default.
  e.code_ = code;
  return e;
}
OrtError OrtError::null_pointer() { return OrtError(Kind::NullPointer, {}); }
// The message is the entry name, so to_string gives for example "ORT API function unavailable:
// GetApi".
OrtError OrtError::api_unavailable(std::string_view entry) { return OrtError(Kind::ApiUnavailable, std::string(entry)); }
OrtError OrtError::invalid_argument(std::string message) { return OrtError(Kind::InvalidArgument, std::move(message)); }
OrtError OrtError::session_creation(std::string message) { return OrtError(Kind::SessionCreation, std::move(message)); }
OrtError OrtError::tokenizer(std::string message) { return OrtError(Kind::Tokenizer, std::move(message)); }
OrtError OrtError::cuda(std::string message) { return OrtError(Kind::Cuda, std::move(message)); }
// The Io kind keeps no message of its own; both renderings take their text from the wrapped
// IoError.
OrtError OrtError::io(IoError error) {
  OrtError e(Kind::Io, {});
  e.io_ = std::move(error);
  return e;
}

std::string OrtError::to_string() const {
  switch (kind_) {
    // For example runtime(2, "bad") gives "ORT error: bad (code: 2)".
    case Kind::Runtime: return fmt::format("ORT error: {} (code: {})", message_, code_);
    case Kind::NullPointer: return "Null pointer returned from ORT API";
    case Kind::ApiUnavailable: return "ORT API function unavailable: " + message_;
    case Kind::InvalidArgument: return "Invalid argument: " + message_;
    case Kind::SessionCreation: return "Session creation failed: " + message_;
    case Kind::Tokenizer: return "Tokenizer error: " + message_;
    case Kind::Cuda: return "CUDA error: " + message_;
    case Kind::Io: return "IO error: " + io_.to_string();
  }
  // Reached only for a value outside the enumerators, and gives an empty string.
  return {};
}

std::string OrtError::debug_string() const {
  switch (kind_) {
    case Kind::Runtime: return fmt::format("Runtime {{ code: {}, message: {} }}", code_, base::quoted(message_));
    case Kind::NullPointer: return "NullPointer";
    case Kind::Io: return "Io(" + io_.debug_string() + ")";
    // Covers ApiUnavailable through Cuda: the kind's name with the message, passed through
    // base::quoted, in parentheses.
    default: return fmt::format("{}({})", ort_error_kind_name(kind_), base::quoted(message_));
  }
}

}  // namespace sabrel::ort
