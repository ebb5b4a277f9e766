// The error of every JSON reader.
//
// One message text, plus the position where the reader stood when it noticed
// the problem. A reader of JSON text always sets the position; readers of
// in-memory values set none. The display text is the message followed by
// " at line L column C" when there is a position: lines count from 1, columns
// count bytes within the line (the column of the character the reader was
// looking at, or of the last character it consumed).
#pragma once

#include <cstddef>
#include <expected>
#include <string>

namespace json {

struct Error {
  std::string message;
  size_t line = 0;  // 0: no position
  size_t column = 0;

  std::string to_string() const;
  friend bool operator==(const Error&, const Error&) = default;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error{std::move(message), 0, 0});
}

}  // namespace json
