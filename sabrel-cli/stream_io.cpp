/*
 * Turns stdio failures into errors that name the stream and the system's reason, and decides for
 * each streamed piece whether to flush. errno is cleared before each call so that a stale value is
 * never reported, and EIO stands in when the call set none.
 */
#include "sabrel-cli/stream_io.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace sabrel::cli {

base::Result<void> write_text(std::FILE* stream, std::string_view name, std::string_view text, bool flush) {
  errno = 0;
  // Short-circuiting means the flush is only tried after a complete write.
  if (std::fwrite(text.data(), 1, text.size(), stream) != text.size() || (flush && std::fflush(stream) != 0)) {
    return base::fail("could not write to " + std::string(name) + ": " + base::os_error_text(errno ? errno : EIO));
  }
  return {};
}

bool is_terminal(std::FILE* stream) { return ::isatty(::fileno(stream)) == 1; }

base::Result<void> StreamedOutput::write(std::string_view piece) {
  bool flush = terminal_;
  if (!flush) {
    const auto now = std::chrono::steady_clock::now();
    // last_flush_ moves only when a flush happens, so the interval counts from the last flush, not
    // from the last write.
    flush = !last_flush_ || flush_due(false, piece, now - *last_flush_, streams_.flush_interval);
    if (flush) last_flush_ = now;
  }
  return write_out(streams_, piece, flush);
}

base::Result<std::optional<std::string>> read_line(std::FILE* in) {
  char* buffer = nullptr;
  size_t capacity = 0;
  errno = 0;
  const ssize_t n = ::getline(&buffer, &capacity, in);
  // errno is saved before free and ferror can change it.
  const int error = errno;
  std::optional<std::string> line;
  if (n >= 0) line.emplace(buffer, static_cast<size_t>(n));
  std::free(buffer);
  // A negative count without the error flag is end of input, and gives an empty optional.
  if (n < 0 && std::ferror(in)) {
    std::clearerr(in);
    return base::fail("could not read standard input: " + base::os_error_text(error ? error : EIO));
  }
  return line;
}

}  // namespace sabrel::cli
