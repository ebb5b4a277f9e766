// Writing to and reading from the standard streams of a command, with every
// failure turned into an error value that names the stream and the system's
// reason. The streams are passed in, so tests can hand over files.
#pragma once

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace sabrel::cli {

// How long a streamed piece may wait in the buffer of an output that is not
// a terminal. A reader of a pipe sees the text this late at most (plus one
// token), while a model producing a token every few microseconds writes once
// per this interval instead of once per token.
inline constexpr std::chrono::milliseconds kStreamFlushInterval{5};

// The streams a command reads and writes, with the names errors use.
struct Streams {
  std::FILE* in = stdin;
  std::FILE* out = stdout;
  std::FILE* err = stderr;
  // See `StreamedOutput`.
  std::chrono::nanoseconds flush_interval = kStreamFlushInterval;
};

bool is_terminal(std::FILE* stream);

// Writes `text` to `stream` ("standard output" or "standard error" after
// `name` in errors), then flushes it when `flush` is set.
base::Result<void> write_text(std::FILE* stream, std::string_view name, std::string_view text, bool flush);

inline base::Result<void> write_out(const Streams& s, std::string_view text, bool flush = false) {
  return write_text(s.out, "standard output", text, flush);
}
inline base::Result<void> write_err(const Streams& s, std::string_view text) {
  return write_text(s.err, "standard error", text, true);
}

// Writes the pieces of a streamed answer to `streams.out`. On a terminal
// every piece is flushed as it comes, so each token shows at once. To a pipe
// or a file a piece is flushed when it ends a line or when `flush_interval`
// has passed since the last flush (so the first piece after a pause goes out
// at once); otherwise it waits in the stream's buffer for the next flush,
// which the caller makes at the end of the answer and before it reads the
// next prompt. A failed write or flush is the error of the `write` that saw
// it. One object per stream and thread.
class StreamedOutput {
 public:
  explicit StreamedOutput(const Streams& streams) : StreamedOutput(streams, is_terminal(streams.out)) {}
  StreamedOutput(const Streams& streams, bool terminal) : streams_(streams), terminal_(terminal) {}

  base::Result<void> write(std::string_view piece);

  // Whether `piece`, written `since_flush` after the last flush, is flushed.
  static bool flush_due(bool terminal, std::string_view piece, std::chrono::nanoseconds since_flush,
                        std::chrono::nanoseconds interval) {
    return terminal || piece.find('\n') != std::string_view::npos || since_flush >= interval;
  }

 private:
  Streams streams_;
  bool terminal_;
  std::optional<std::chrono::steady_clock::time_point> last_flush_;  // none: the first piece goes out at once
};

// One line of `in`, its line feed included when there is one; nothing at the
// end of input. A read failure is an error naming standard input.
base::Result<std::optional<std::string>> read_line(std::FILE* in);

}  // namespace sabrel::cli
