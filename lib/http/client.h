// A small blocking HTTP/1.1 client for tests and tools that talk to a local
// server: one request per connection, the whole response read (a streamed
// body until it ends), and a raw connection for byte-level exchanges.
// Each call owns its socket; calls on different threads are independent.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/http/message.h"

namespace http {

struct ClientRequest {
  std::string method = "GET";
  std::string target = "/";
  Headers headers;
  std::string body;
};

struct ClientResponse {
  uint16_t status = 0;
  Headers headers;
  std::string body;
};

base::Result<ClientResponse> fetch(std::string_view host, uint16_t port, const ClientRequest& request,
                                   std::chrono::milliseconds timeout = std::chrono::seconds(30));

// A plain TCP connection to a server.
class RawConnection {
 public:
  static base::Result<RawConnection> connect(std::string_view host, uint16_t port);
  RawConnection(RawConnection&&) noexcept;
  RawConnection& operator=(RawConnection&&) noexcept;
  ~RawConnection();

  base::Result<void> write(std::string_view bytes);
  // Whatever arrives within `timeout` (waits for at least one byte); empty
  // at the peer's end of stream.
  base::Result<std::string> read_some(std::chrono::milliseconds timeout);
  // Everything until the peer closes, or an error after `timeout`.
  base::Result<std::string> read_to_end(std::chrono::milliseconds timeout);
  // Ends our sending side; the peer sees the end of stream but can still answer.
  void shutdown_write();
  void close();

 private:
  RawConnection() = default;
  int fd_ = -1;
};

}  // namespace http
