// Server-sent events: the framing of one event, the response that carries a
// stream of them, and the sending end a producer writes through.
//
// Framing: every line of the data becomes a line "data: " + line (line breaks
// are "\n", "\r\n" or "\r"), an optional "event: " + name line comes first,
// and an empty line ends the event. No comments, ids or retry fields.
//
// `SseSender::send` waits while the stream's channel is full (back-pressure
// from a slow client) and fails with "stream receiver closed" once the
// client is gone. A sender is used by one producer; copies share the stream,
// and the response ends when every copy is gone.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "lib/base/error.h"
#include "lib/http/channel.h"
#include "lib/http/message.h"

namespace http {

// Appends one event to `out`; `event` empty means an unnamed event.
void append_sse_event(std::string& out, std::string_view data, std::string_view event = {});
std::string sse_event(std::string_view data, std::string_view event = {});

class SseSender {
 public:
  explicit SseSender(Sender<std::string> sender) : sender_(std::move(sender)) {}
  // Sends an already framed event.
  base::Result<void> send_framed(std::string framed);
  base::Result<void> send_data(std::string_view data) { return send_framed(sse_event(data)); }
  base::Result<void> send_event(std::string_view event, std::string_view data) {
    return send_framed(sse_event(data, event));
  }
  bool is_closed() const { return sender_.is_closed(); }

 private:
  Sender<std::string> sender_;
};

// A 200 response with content type "text/event-stream" and cache-control
// "no-cache", and the sender that feeds it; `capacity` events may wait unsent.
std::pair<Response, SseSender> sse_response(size_t capacity);

}  // namespace http
