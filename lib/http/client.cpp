/*
 * Provides a blocking HTTP/1.1 client over plain sockets. `RawConnection` owns one socket
 * descriptor, with -1 meaning none; it connects by trying each resolved address, writes until
 * every byte is sent, and reads either one chunk or everything until the peer closes. `fetch`
 * serializes the request with Beast and sends it on a fresh connection. It reads until the server
 * closes, then hands the bytes to Beast's response parser and copies the result into a
 * `ClientResponse`.
 */
#include "lib/http/client.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <cstring>
#include <sstream>
#include <utility>

namespace http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

// The source is left at -1, so its destructor closes nothing.
RawConnection::RawConnection(RawConnection&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
RawConnection& RawConnection::operator=(RawConnection&& o) noexcept {
  if (this != &o) {
    // The socket this object already holds is closed before it takes the other one.
    close();
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}
RawConnection::~RawConnection() { close(); }

void RawConnection::shutdown_write() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

void RawConnection::close() {
  if (fd_ >= 0) ::close(fd_);
  // Resetting to -1 turns a second `close` and the destructor into no-ops.
  fd_ = -1;
}

base::Result<RawConnection> RawConnection::connect(std::string_view host, uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // The port is passed as a decimal string, so no service-name lookup is done.
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  std::string h(host);
  // An IPv6 literal such as "[::1]" becomes "::1", the form `getaddrinfo` accepts.
  if (!h.empty() && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  int rc = ::getaddrinfo(h.c_str(), std::to_string(port).c_str(), &hints, &res);
  if (rc != 0) return base::fail("cannot resolve " + h + ": " + gai_strerror(rc));
  int err = 0;
  RawConnection c;
  // Addresses are tried in the order `getaddrinfo` returns them, and the first that connects is
  // kept; `err` holds the errno of the last failure for the message.
  for (addrinfo* a = res; a; a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      err = errno;
      continue;
    }
    if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
      // Turns off Nagle's algorithm so small writes go out at once.
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      c.fd_ = fd;
      break;
    }
    err = errno;
    ::close(fd);
  }
  ::freeaddrinfo(res);
  if (c.fd_ < 0) return base::fail("cannot connect to " + h + ":" + std::to_string(port) + ": " + base::os_error_text(err));
  return c;
}

base::Result<void> RawConnection::write(std::string_view bytes) {
  while (!bytes.empty()) {
    // `MSG_NOSIGNAL` makes a write to a closed peer return an error rather than raise SIGPIPE. A
    // short send only drops the bytes already sent, and the loop goes on.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::fail("write failed: " + base::os_error_text(errno));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

base::Result<std::string> RawConnection::read_some(std::chrono::milliseconds timeout) {
  pollfd p{fd_, POLLIN, 0};
  int rc;
  do rc = ::poll(&p, 1, static_cast<int>(timeout.count()));
  while (rc < 0 && errno == EINTR);
  if (rc < 0) return base::fail("poll failed: " + base::os_error_text(errno));
  // A zero return from `poll` means no byte came within `timeout`.
  if (rc == 0) return base::fail("timed out waiting for the server");
  char buf[16384];
  ssize_t n;
  do n = ::recv(fd_, buf, sizeof buf, 0);
  while (n < 0 && errno == EINTR);
  if (n < 0) return base::fail("read failed: " + base::os_error_text(errno));
  // At the peer's end of stream `recv` returns 0, which yields an empty string; `read_to_end`
  // treats that as the end.
  return std::string(buf, static_cast<size_t>(n));
}

base::Result<std::string> RawConnection::read_to_end(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string out;
  for (;;) {
    // The remaining time is worked out again each round, so all reads share one deadline. With a
    // 30 s timeout and 12 s already spent, the next poll gets 18 s.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return base::fail("timed out waiting for the server to close");
    auto piece = read_some(left);
    if (!piece) {
      // A reset after the response is still the end of the exchange.
      if (piece.error().message().find("Connection reset") != std::string::npos) return out;
      return std::unexpected(piece.error());
    }
    if (piece->empty()) return out;
    out += *piece;
  }
}

base::Result<ClientResponse> fetch(std::string_view host, uint16_t port, const ClientRequest& request,
                                   std::chrono::milliseconds timeout) {
  // 11 is Beast's encoding of HTTP/1.1.
  bhttp::request<bhttp::string_body> req{bhttp::string_to_verb(request.method), request.target, 11};
  // A method Beast does not know is still sent as written.
  if (req.method() == bhttp::verb::unknown) req.method_string(request.method);
  req.set(bhttp::field::host, std::string(host) + ":" + std::to_string(port));
  for (const auto& [k, v] : request.headers.entries()) req.insert(k, v);
  req.body() = request.body;
  // Asks the server to close after responding, which is the end `read_to_end` waits for;
  // `prepare_payload` then sets the body length header.
  req.keep_alive(false);
  req.prepare_payload();
  std::ostringstream os;
  os << req;
  std::string wire = std::move(os).str();
  auto conn = RawConnection::connect(host, port);
  if (!conn) return std::unexpected(conn.error());
  if (auto w = conn->write(wire); !w) return std::unexpected(w.error());
  auto raw = conn->read_to_end(timeout);
  if (!raw) return std::unexpected(raw.error());
  bhttp::response_parser<bhttp::string_body> parser;
  // No cap on body size. In eager mode the parser takes body bytes in the same `put` as the
  // header.
  parser.body_limit(boost::none);
  parser.eager(true);
  beast::error_code ec;
  std::string_view rest = *raw;
  // `put` may consume only part of the input, so the loop feeds the rest until the parser is done,
  // fails, or makes no progress. `need_more` only means the input so far is incomplete.
  while (!ec && !rest.empty() && !parser.is_done()) {
    size_t used = parser.put(boost::asio::buffer(rest.data(), rest.size()), ec);
    if (ec == bhttp::error::need_more) ec = {};
    if (used == 0) break;
    rest.remove_prefix(used);
  }
  // Marks the end of input, so a body framed by the close of the connection can finish; a response
  // cut short makes this report an error.
  if (!ec && !parser.is_done()) parser.put_eof(ec);
  if (ec) return base::fail("malformed response: " + ec.message());
  ClientResponse out;
  const auto& res = parser.get();
  out.status = static_cast<uint16_t>(res.result_int());
  // `add` keeps repeated fields in the order they arrived.
  for (const auto& f : res) out.headers.add(std::string(f.name_string()), std::string(f.value()));
  out.body = res.body();
  return out;
}

}  // namespace http

