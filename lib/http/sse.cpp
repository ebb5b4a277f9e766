/*
 * Frames server-sent events and builds the response that carries them. sse_response joins a
 * streaming text/event-stream response to an SseSender through one bounded channel, and each send
 * pushes one framed event string into that channel.
 */
#include "lib/http/sse.h"

namespace http {

void append_sse_event(std::string& out, std::string_view data, std::string_view event) {
  if (!event.empty()) {
    out += "event: ";
    out += event;
    out += '\n';
  }
  size_t start = 0;
  for (;;) {
    size_t brk = data.find_first_of("\r\n", start);
    out += "data: ";
    out += data.substr(start, brk == std::string_view::npos ? std::string_view::npos : brk - start);
    out += '\n';
    if (brk == std::string_view::npos) break;
    start = brk + 1;
    // A "\r\n" pair counts as one break, so "a\r\nb" gives two data lines rather than three with
    // an empty one between them.
    if (data[brk] == '\r' && start < data.size() && data[start] == '\n') ++start;
  }
  out += '\n';
}

std::string sse_event(std::string_view data, std::string_view event) {
  std::string out;
  out.reserve(data.size() + event.size() + 16);
  append_sse_event(out, data, event);
  return out;
}

base::Result<void> SseSender::send_framed(std::string framed) {
  if (!sender_.send(std::move(framed))) return base::fail("stream receiver closed");
  return {};
}

std::pair<Response, SseSender> sse_response(size_t capacity) {
  auto [tx, rx] = make_channel<std::string>(capacity);
  Response r = Response::streaming("text/event-stream", std::move(rx));
  r.headers.set("cache-control", "no-cache");
  return {std::move(r), SseSender(std::move(tx))};
}

}  // namespace http
