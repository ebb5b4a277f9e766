// The tokenizer library's error: one message saying what was wrong.
//
// Every fallible operation of the library returns `tok::Result<T>`. The
// message is the text callers show (for example inside `OrtError::Tokenizer`);
// it converts implicitly into `base::Error`.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace tok {

struct Error {
  std::string message;
  std::string to_string() const { return message; }
  friend bool operator==(const Error&, const Error&) = default;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error{std::move(message)});
}

}  // namespace tok
