// Writing to and reading from the standard streams of a command, with every
// failure turned into an error value that names the stream and the system's
// reason. The streams are passed in, so tests can hand over files.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace sabrel::cli {

// The streams a command reads and writes, with the names errors use.
struct Streams {
  std::FILE* in = stdin;
  std::FILE* out = stdout;
  std::FILE* err = stderr;
};

// Writes `text` to `stream` ("standard output" or "standard error" after
// `name` in errors), then flushes it when `flush` is set.
base::Result<void> write_text(std::FILE* stream, std::string_view name, std::string_view text, bool flush);

inline base::Result<void> write_out(const Streams& s, std::string_view text, bool flush = false) {
  return write_text(s.out, "standard output", text, flush);
}
inline base::Result<void> write_err(const Streams& s, std::string_view text) {
  return write_text(s.err, "standard error", text, true);
}

// One line of `in`, its line feed included when there is one; nothing at the
// end of input. A read failure is an error naming standard input.
base::Result<std::optional<std::string>> read_line(std::FILE* in);

}  // namespace sabrel::cli
