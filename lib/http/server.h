// An HTTP/1.1 server: a bound listener, an event loop on a few threads, one
// task per connection, requests of a connection served one after another.
//
// `Server::bind` opens the listening socket (its error is the operating
// system's text, e.g. "Address already in use (os error 98)"); `serve` then
// runs the accept loop and the connections on `threads` event-loop threads
// (the calling thread among them) until `stop`. An accept error never ends
// serving: connection-level errors (refused, reset, aborted) are ignored, any
// other is logged at error level as "accept error: " and the error, and
// accepting resumes after 1 second.
//
// A new connection must begin its request within
// `ConnectionLimits::header_timeout`, a kept-alive one within `idle_timeout`
// of its last answer, or it is closed; a request head must then be complete
// within `header_timeout` of its first byte, or it is answered 408 and the
// connection closed; so is a request whose body pauses longer than
// `header_timeout` between its bytes. While
// `max_connections` are open, a new one is answered 503 with the reason and
// closed, without reading its request.
//
// Each request's body is read whole, within the limit of the route it will
// reach, before the handler runs. All connections together hold at most
// `ConnectionLimits::max_body_bytes` of request bodies: a body counts from
// its head (a declared length) or chunk by chunk, until the handler's answer
// is ready; one the budget cannot take now is answered 503 with
// "Retry-After: 1" and the reason, and its connection closed. Route limits
// are meant to stay well below the budget.
//
// Responses with a stream are sent with chunked transfer coding, each piece
// as it arrives; a client that goes away drops the stream's receiver, so the
// producer's next send fails. That holds while the stream waits for its next
// piece as well (the connection is watched for the client's end meanwhile),
// so a producer that has nothing to send yet sees the stream closed.
// `stop` may be called from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/http/router.h"

namespace http {

struct ConnectionLimits {
  std::chrono::milliseconds header_timeout{std::chrono::seconds(10)};
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(60)};
  size_t max_connections = 512;
  size_t max_body_bytes = size_t{256} << 20;  // request bodies held at once, all connections together
};

class Server {
 public:
  // `ip` is an IPv4 or IPv6 literal (no brackets); `scope_id` applies to IPv6.
  static base::Result<Server> bind(std::string_view ip, uint16_t port, uint32_t scope_id = 0);

  Server(Server&&) noexcept;
  Server& operator=(Server&&) noexcept;
  ~Server();

  // The bound port (the one the system chose for port 0).
  uint16_t port() const;

  // Serves until `stop`; blocks the calling thread. `threads` 0 means one per
  // hardware thread. Logs accept errors under `log_target`.
  void serve(Router router, size_t threads = 0, std::string log_target = "http::server",
             ConnectionLimits limits = {});

  // Ends `serve` (open connections are dropped); safe from any thread, before
  // or during `serve`.
  void stop();

  struct Impl;  // internal

 private:
  explicit Server(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace http
