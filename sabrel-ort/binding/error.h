// The one error type of the ONNX Runtime binding and the components above it.
//
// `OrtError` is a plain value: it owns its texts, can be copied, moved and
// handed between threads, and has no cause chain of its own (it converts into
// `base::Error` as it travels up). Each variant has one display text; callers
// build errors through the named constructors and read them through `kind()`
// and the accessors. An operating-system I/O error is carried by `IoError`,
// which keeps its kind (so "not found" can be told apart) and its own text.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>

namespace sabrel::ort {

// An operating-system I/O error as the binding reports it: an OS error number
// with its system text, or a custom message of a given kind.
class IoError {
 public:
  enum class Kind : uint8_t { NotFound, PermissionDenied, InvalidData, UnexpectedEof, Other };

  // From an errno value: the kind follows the number, the text is the system's.
  static IoError from_errno(int errnum);
  static IoError from_error_code(const std::error_code& ec);
  // A custom error of the given kind whose display text is exactly `message`.
  static IoError custom(Kind kind, std::string message);

  Kind kind() const { return kind_; }
  // 0 for custom errors.
  int os_code() const { return os_code_; }
  // "No such file or directory (os error 2)", or the custom message.
  std::string to_string() const;
  // Os { code: 2, kind: NotFound, message: "No such file or directory" } /
  // Custom { kind: NotFound, error: "..." }
  std::string debug_string() const;

  friend bool operator==(const IoError&, const IoError&) = default;

 private:
  Kind kind_ = Kind::Other;
  int os_code_ = 0;
  std::string message_;
};

std::string_view io_error_kind_name(IoError::Kind kind);

class OrtError {
 public:
  enum class Kind : uint8_t { Runtime, NullPointer, ApiUnavailable, InvalidArgument, SessionCreation, Tokenizer, Cuda, Io };

  // A non-null status returned by an ONNX Runtime entry.
  static OrtError runtime(int32_t code, std::string message);
  // A missing API base or table, or an out-handle left null on success.
  static OrtError null_pointer();
  // A missing table entry; `entry` is the entry's public name (static text).
  static OrtError api_unavailable(std::string_view entry);
  static OrtError invalid_argument(std::string message);
  static OrtError session_creation(std::string message);
  static OrtError tokenizer(std::string message);
  static OrtError cuda(std::string message);
  static OrtError io(IoError error);

  Kind kind() const { return kind_; }
  // Runtime: the ONNX Runtime error code; 0 otherwise.
  int32_t code() const { return code_; }
  // The payload text: the runtime message, the entry name or the message of
  // the text variants; empty for NullPointer and Io.
  const std::string& message() const { return message_; }
  // The I/O error of the Io variant; nullptr otherwise.
  const IoError* io_error() const { return kind_ == Kind::Io ? &io_ : nullptr; }

  // The display text, e.g. "ORT error: x (code: 1)" or "Invalid argument: ...".
  std::string to_string() const;
  // The structural form: Runtime { code: 1, message: "x" }, NullPointer,
  // InvalidArgument("..."), Io(...).
  std::string debug_string() const;

  friend bool operator==(const OrtError&, const OrtError&) = default;

 private:
  OrtError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  Kind kind_;
  int32_t code_ = 0;
  std::string message_;
  IoError io_;
};

std::string_view ort_error_kind_name(OrtError::Kind kind);

template <class T>
using OrtResult = std::expected<T, OrtError>;

// Shorthands for returning an error from a function with an OrtResult.
inline std::unexpected<OrtError> fail(OrtError e) { return std::unexpected<OrtError>(std::move(e)); }
inline std::unexpected<OrtError> invalid_argument(std::string message) {
  return fail(OrtError::invalid_argument(std::move(message)));
}

}  // namespace sabrel::ort
