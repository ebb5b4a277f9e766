#include "lib/http/server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "lib/base/log.h"

namespace http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::awaitable;
using asio::ip::tcp;
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

struct Server::Impl {
  // The request-body bytes held at once by all connections together.
  struct BodyBudget {
    std::atomic<size_t> used{0};
    size_t limit = 0;
  };

  // Before the io_context: sessions left in it when it is destroyed still
  // count themselves out and give their body shares back.
  std::atomic<size_t> open_connections{0};
  BodyBudget bodies;
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::string log_target;
  ConnectionLimits limits;
  std::mutex mu;
  bool stopped = false;
};

namespace {

constexpr uint32_t kHeaderLimit = 64 * 1024;

// One request's share of the body budget, given back when it is released or
// destroyed.
class BodyShare {
 public:
  explicit BodyShare(Server::Impl::BodyBudget* budget) : budget_(budget) {}
  BodyShare(const BodyShare&) = delete;
  BodyShare& operator=(const BodyShare&) = delete;
  ~BodyShare() { release(); }

  // Grows the share to `bytes`; false, and the share unchanged, when the
  // budget cannot take that much more.
  bool grow_to(size_t bytes) {
    if (bytes <= held_) return true;
    const size_t more = bytes - held_;
    size_t used = budget_->used.load();
    do {
      if (more > budget_->limit || used > budget_->limit - more) return false;
    } while (!budget_->used.compare_exchange_weak(used, used + more));
    held_ = bytes;
    return true;
  }
  void release() {
    if (held_ > 0) budget_->used.fetch_sub(held_);
    held_ = 0;
  }

 private:
  Server::Impl::BodyBudget* budget_;
  size_t held_ = 0;
};

// Wakes a connection's coroutine from another thread: the coroutine waits on
// a timer that never expires, and a wake-up cancels it on the connection's
// strand. Because the coroutine checks its condition and starts the wait
// without yielding in between, and a wake-up runs on the same strand, none is lost.
struct Wakeup {
  explicit Wakeup(const asio::any_io_executor& ex) : exec(ex), timer(ex, asio::steady_timer::time_point::max()) {}
  void wake() {
    asio::post(exec, [self = weak_from_this_ptr()] {
      if (auto s = self.lock()) s->timer.cancel();
    });
  }
  std::weak_ptr<Wakeup> weak_from_this_ptr() { return self_weak; }
  asio::any_io_executor exec;
  asio::steady_timer timer;
  std::weak_ptr<Wakeup> self_weak;
};

std::shared_ptr<Wakeup> make_wakeup(const asio::any_io_executor& ex) {
  auto w = std::make_shared<Wakeup>(ex);
  w->self_weak = w;
  return w;
}

bool is_connection_error(const boost::system::error_code& ec) {
  return ec == asio::error::connection_refused || ec == asio::error::connection_aborted ||
         ec == asio::error::connection_reset;
}

std::string error_text(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category())
    return base::os_error_text(ec.value());
  return ec.message();
}

template <class Body>
void copy_headers(const Response& r, bhttp::response<Body>& out) {
  for (const auto& [k, v] : r.headers.entries()) out.insert(k, v);
}

// Watches a streaming connection for its client's end while the stream has
// nothing to send: without it a client that hangs up would go unnoticed
// until the next piece, and a producer that sends nothing for a long time
// would work on for nobody. The end of the client's side (or an error)
// sets `closed` and wakes the stream's coroutine; bytes of a next request
// end the watch. Everything runs on the connection's strand, and the
// handler leaves the socket alone once the stream is `over`.
struct CloseWatch {
  bool closed = false;
  bool over = false;
};

void watch_for_close(tcp::socket& socket, const std::shared_ptr<Wakeup>& wake, std::shared_ptr<CloseWatch> watch) {
  socket.async_wait(tcp::socket::wait_read,
                    [&socket, w = std::weak_ptr<Wakeup>(wake), watch](boost::system::error_code ec) {
                      if (watch->over || ec == asio::error::operation_aborted) return;
                      if (!ec) {
                        char byte;
                        const ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
                        if (n > 0) return;  // a pipelined request: the client is there
                        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
                          if (auto s = w.lock()) watch_for_close(socket, s, watch);
                          return;
                        }
                      }
                      watch->closed = true;
                      if (auto s = w.lock()) s->wake();
                    });
}

awaitable<bool> write_stream(beast::tcp_stream& stream, Response& resp, unsigned version, bool keep_alive) {
  auto ex = co_await asio::this_coro::executor;
  bhttp::response<bhttp::empty_body> head{static_cast<bhttp::status>(resp.status), version};
  copy_headers(resp, head);
  bool chunked = version >= 11;
  if (chunked) head.chunked(true);
  head.keep_alive(chunked && keep_alive);
  bhttp::response_serializer<bhttp::empty_body> sr{head};
  auto [ec, n] = co_await bhttp::async_write_header(stream, sr, tuple_awaitable);
  if (ec) co_return false;

  std::shared_ptr<Receiver<std::string>> pieces = std::move(resp.stream);
  auto wake = make_wakeup(ex);
  pieces->set_waker([w = std::weak_ptr<Wakeup>(wake)] {
    if (auto s = w.lock()) s->wake();
  });
  auto watch = std::make_shared<CloseWatch>();
  watch_for_close(stream.socket(), wake, watch);
  // Ends the watch, whichever way the stream ends; the socket's only
  // pending operation then is the watch's wait.
  struct EndWatch {
    CloseWatch& watch;
    tcp::socket& socket;
    ~EndWatch() {
      watch.over = true;
      boost::system::error_code ignored;
      socket.cancel(ignored);
    }
  } end_watch{*watch, stream.socket()};
  for (;;) {
    auto item = pieces->try_recv();
    if (item) {
      if (item->empty()) continue;  // an empty chunk would end the body
      boost::system::error_code wec;
      if (chunked) {
        std::tie(wec, n) = co_await asio::async_write(stream, bhttp::make_chunk(asio::buffer(*item)), tuple_awaitable);
      } else {
        std::tie(wec, n) = co_await asio::async_write(stream, asio::buffer(*item), tuple_awaitable);
      }
      if (wec) co_return false;  // the client is gone: dropping the receiver tells the producer
      continue;
    }
    if (item.error() == TryRecvError::Closed) break;
    if (watch->closed) co_return false;  // the same, noticed while nothing was sent
    co_await wake->timer.async_wait(tuple_awaitable);
  }
  pieces.reset();
  if (chunked) {
    auto [lec, ln] = co_await asio::async_write(stream, bhttp::make_chunk_last(), tuple_awaitable);
    if (lec) co_return false;
    co_return keep_alive;
  }
  co_return false;
}

awaitable<bool> write_response(beast::tcp_stream& stream, Response resp, unsigned version, bool keep_alive) {
  if (resp.stream) co_return co_await write_stream(stream, resp, version, keep_alive);
  bhttp::response<bhttp::string_body> out{static_cast<bhttp::status>(resp.status), version};
  copy_headers(resp, out);
  out.body() = std::move(resp.body);
  out.keep_alive(keep_alive);
  out.prepare_payload();
  auto [ec, n] = co_await bhttp::async_write(stream, out, tuple_awaitable);
  co_return !ec && keep_alive;
}

awaitable<Response> dispatch(std::shared_ptr<const Router> router, Request req, bool too_large) {
  auto ex = co_await asio::this_coro::executor;
  struct Slot {
    std::mutex mu;
    std::optional<Response> response;
  };
  auto slot = std::make_shared<Slot>();
  auto wake = make_wakeup(ex);
  router->handle(std::move(req),
                 Responder([slot, w = std::weak_ptr<Wakeup>(wake)](Response r) {
                   {
                     std::lock_guard l(slot->mu);
                     slot->response.emplace(std::move(r));
                   }
                   if (auto s = w.lock()) s->wake();
                 }),
                 too_large);
  for (;;) {
    {
      std::lock_guard l(slot->mu);
      if (slot->response) co_return std::move(*slot->response);
    }
    co_await wake->timer.async_wait(tuple_awaitable);
  }
}

// A fault in what the client sent, as opposed to the connection failing or
// simply ending.
bool is_framing_error(const boost::system::error_code& ec) {
  return ec.category() == bhttp::make_error_code(bhttp::error::end_of_stream).category() &&
         ec != bhttp::error::end_of_stream;
}

std::string_view received_text(const beast::flat_buffer& buffer) {
  auto data = buffer.data();
  return {static_cast<const char*>(data.data()), data.size()};
}

// Whether the request line `line` (its CR kept) ends in a well-formed
// "HTTP/d.d" that is neither of the versions we serve.
bool names_other_http_version(std::string_view line) {
  if (line.empty() || line.back() != '\r') return false;
  line.remove_suffix(1);
  size_t space = line.rfind(' ');
  if (space == std::string_view::npos) return false;
  std::string_view v = line.substr(space + 1);
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  return v.size() == 8 && v.substr(0, 5) == "HTTP/" && digit(v[5]) && v[6] == '.' && digit(v[7]) &&
         v != "HTTP/1.0" && v != "HTTP/1.1";
}

// The answer to a request whose framing cannot be read: the status and what
// was wrong, so that a client can tell its own fault apart from ours.
// `unread` is what the parser left unconsumed; `line_read` whether the
// request line was complete.
Response framing_rejection(const boost::system::error_code& ec, std::string_view unread, bool line_read) {
  size_t eol = unread.find('\n');
  std::string_view line = unread.substr(0, eol);
  if (!line_read && eol != std::string_view::npos && (line.empty() || line.back() != '\r'))
    return Response::text(400, "malformed request: bad line ending (lines end with CRLF)");
  if (ec == bhttp::error::header_limit) {
    if (!line_read)
      return Response::text(414, "request line too long: the request head is limited to " +
                                     std::to_string(kHeaderLimit) + " bytes");
    return Response::text(431, "request header fields too large: the request head is limited to " +
                                   std::to_string(kHeaderLimit) + " bytes");
  }
  if (ec == bhttp::error::bad_version && names_other_http_version(line))
    return Response::text(505, "HTTP version not supported: only HTTP/1.0 and HTTP/1.1 are served");
  std::string what;
  if (ec == bhttp::error::bad_line_ending) what = "bad line ending (lines end with CRLF)";
  else if (ec == bhttp::error::bad_method) what = "invalid method in the request line";
  else if (ec == bhttp::error::bad_target) what = "invalid target in the request line";
  else if (ec == bhttp::error::bad_version) what = "invalid HTTP version in the request line";
  else if (ec == bhttp::error::bad_field) what = "invalid header field name";
  else if (ec == bhttp::error::bad_value) what = "invalid header field value";
  else if (ec == bhttp::error::bad_obs_fold) what = "invalid folded header line";
  else if (ec == bhttp::error::bad_content_length)
    what = "invalid Content-Length, or Content-Length together with Transfer-Encoding";
  else if (ec == bhttp::error::multiple_content_length) what = "conflicting Content-Length values";
  else if (ec == bhttp::error::bad_transfer_encoding)
    what = "invalid Transfer-Encoding, or Transfer-Encoding together with Content-Length";
  else if (ec == bhttp::error::bad_chunk) what = "invalid chunk in the request body";
  else if (ec == bhttp::error::bad_chunk_extension) what = "invalid chunk extension in the request body";
  else if (ec == bhttp::error::partial_message || ec == bhttp::error::short_read)
    what = "the request body ended before it was complete";
  else what = ec.message();
  return Response::text(400, "malformed request: " + what);
}

// A request whose transfer codings we cannot undo, or whose body length they
// leave unknown; nullopt when its framing is sound. Only chunked is ever
// decoded: without it last, the body's end is unknown, and reading the bytes
// after the head as a new request would let a client smuggle one past a
// proxy that frames the message otherwise.
std::optional<Response> transfer_coding_rejection(const Request& req, bool chunked) {
  bool any = false;
  for (const auto& [name, value] : req.headers.entries()) {
    if (!iequals_ascii(name, "transfer-encoding")) continue;
    any = true;
    std::string_view rest = value;
    while (!rest.empty()) {
      size_t comma = rest.find(',');
      std::string_view coding = trim_ows(rest.substr(0, comma));
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      if (chunked && !coding.empty() && !iequals_ascii(coding, "chunked"))
        return Response::text(501, "unsupported transfer coding `" + std::string(coding) +
                                       "`: only chunked is accepted");
    }
  }
  if (any && !chunked)
    return Response::text(
        400, "malformed request: Transfer-Encoding must end with chunked, or the body's length is unknown");
  return std::nullopt;
}

// After refusing a body unread, closing at once would reset the connection
// and could destroy the refusal before the client reads it: end our side,
// then discard what the client still sends, for at most a second.
awaitable<void> drain_unread(beast::tcp_stream& stream) {
  boost::system::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  stream.expires_after(std::chrono::seconds(1));
  static thread_local char sink[16384];
  for (;;) {
    auto [rec, n] = co_await stream.async_read_some(asio::buffer(sink), tuple_awaitable);
    if (rec) break;
  }
  stream.expires_never();
}

// Counts a connection as open for as long as its session runs.
struct OpenConnection {
  std::atomic<size_t>* count;
  explicit OpenConnection(std::atomic<size_t>* c) : count(c) {}
  OpenConnection(const OpenConnection&) = delete;
  OpenConnection& operator=(const OpenConnection&) = delete;
  ~OpenConnection() { count->fetch_sub(1); }
};

// A deadline for one read of a request: when it passes first, the read is
// cancelled and `finish` says so. Shared with the timer's handler, which may
// run after the read has ended and then does nothing; restarting it for the
// next read leaves an old handler with nothing to do either.
struct ReadDeadline {
  explicit ReadDeadline(const asio::any_io_executor& ex) : timer(ex) {}
  void start(beast::tcp_stream& stream, std::chrono::milliseconds after) {
    active = true;
    expired = false;
    uint64_t round = ++rounds;
    timer.expires_after(after);
    timer.async_wait([self = weak_self(), socket = &stream.socket(), round](boost::system::error_code ec) {
      auto s = self.lock();
      if (ec || !s || !s->active || s->rounds != round) return;
      s->expired = true;
      boost::system::error_code ignored;
      socket->cancel(ignored);
    });
  }
  // Ends the deadline; whether it had passed.
  bool finish() {
    active = false;
    timer.cancel();
    return expired;
  }
  std::weak_ptr<ReadDeadline> weak_self() { return self; }

  asio::steady_timer timer;
  std::weak_ptr<ReadDeadline> self;
  uint64_t rounds = 0;
  bool active = false;
  bool expired = false;
};

std::shared_ptr<ReadDeadline> make_read_deadline(const asio::any_io_executor& ex) {
  auto d = std::make_shared<ReadDeadline>(ex);
  d->self = d;
  return d;
}

// Waits, for at most `patience`, for the first byte of the connection's next
// request; false when none comes.
awaitable<bool> await_next_request(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                   std::chrono::milliseconds patience) {
  if (buffer.size() > 0) co_return true;
  stream.expires_after(patience);
  auto [ec, n] = co_await stream.async_read_some(buffer.prepare(4096), tuple_awaitable);
  if (ec) co_return false;
  stream.expires_never();
  buffer.commit(n);
  co_return true;
}

// The answer to a request whose body the budget cannot take now.
Response bodies_busy(size_t limit) {
  Response r = Response::text(503, "too many request bodies being read (at most " + std::to_string(limit) +
                                       " bytes at once); try again later");
  r.headers.add("Retry-After", "1");
  return r;
}

awaitable<void> session(tcp::socket socket, std::shared_ptr<const Router> router, ConnectionLimits limits,
                        Server::Impl::BodyBudget* bodies, [[maybe_unused]] std::unique_ptr<OpenConnection> open) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  for (bool first = true;; first = false) {
    // A connection that says nothing is closed without an answer.
    if (!co_await await_next_request(stream, buffer, first ? limits.header_timeout : limits.idle_timeout)) break;
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(boost::none);  // the route's limit applies once the head is known
    // The whole head within one deadline, however slowly its bytes trickle in.
    // The stream's own timeout would close the socket; cancelling the read
    // keeps it open for the 408.
    auto late = make_read_deadline(stream.get_executor());
    late->start(stream, limits.header_timeout);
    auto [hec, hn] = co_await bhttp::async_read_header(stream, buffer, parser, tuple_awaitable);
    // A head completed just as the deadline passed still counts.
    if (late->finish() && hec) {
      // Part of a head arrived: say why the connection ends.
      stream.expires_after(std::chrono::seconds(1));
      co_await write_response(stream, Response::text(408, std::string(reason_phrase(408))), 11, false);
      break;
    }
    if (hec) {
      if (is_framing_error(hec) && hec != bhttp::error::partial_message) {
        // A malformed request head: answer and close, as the connection cannot be trusted.
        co_await write_response(stream, framing_rejection(hec, received_text(buffer), !parser.get().target().empty()),
                                 11, false);
      }
      break;
    }
    Request req;
    {
      const auto& h = parser.get();
      req.method = std::string(h.method_string());
      req.target = std::string(h.target());
      req.version = h.version();
      for (const auto& f : h) req.headers.add(std::string(f.name_string()), std::string(f.value()));
    }
    if (auto refused = transfer_coding_rejection(req, parser.chunked())) {
      co_await write_response(stream, std::move(*refused), 11, false);
      co_await drain_unread(stream);
      break;
    }
    size_t limit = router->body_limit(req.method, req.path());
    // A declared length is checked here; a chunked body is checked piece by
    // piece by the parser as it reads.
    bool too_large = parser.content_length() && *parser.content_length() > limit;
    parser.body_limit(limit);
    // The body's share of the server's budget: a declared length before any
    // of it is read (the parser reserves it whole), a chunked body's bytes as
    // they arrive; held until the handler's answer is ready.
    BodyShare share(bodies);
    bool busy = !too_large && parser.content_length() && !share.grow_to(*parser.content_length());
    if (!too_large && !busy && !parser.is_done()) {
      if (const std::string* expect = req.headers.find("expect"); expect && iequals_ascii(*expect, "100-continue")) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        auto [cec, cn] = co_await asio::async_write(stream, asio::buffer(kContinue), tuple_awaitable);
        if (cec) break;
      }
      // The body may take long in all, but each wait for its next bytes is
      // bounded: a client that stops sending would hold the connection forever.
      boost::system::error_code bec;
      bool stalled = false;
      while (!parser.is_done()) {
        late->start(stream, limits.header_timeout);
        auto [rec, rn] = co_await bhttp::async_read_some(stream, buffer, parser, tuple_awaitable);
        stalled = late->finish() && rec;
        bec = rec;
        if (rec) break;
        if (parser.chunked() && !share.grow_to(parser.get().body().size())) {
          busy = true;
          break;
        }
      }
      if (stalled) {
        share.release();
        stream.expires_after(std::chrono::seconds(1));
        co_await write_response(stream,
                                Response::text(408, "request body not received in time: nothing arrived for " +
                                                        std::to_string(limits.header_timeout.count()) + " ms"),
                                req.version, false);
        break;
      }
      if (busy) {
        // Checked first: the read stopped without an error.
      } else if (bec == bhttp::error::body_limit) {
        too_large = true;
      } else if (bec) {
        // A body that breaks its framing leaves the connection unreadable:
        // say what was wrong, then close.
        if (is_framing_error(bec)) {
          share.release();
          co_await write_response(stream, framing_rejection(bec, {}, true), req.version, false);
          co_await drain_unread(stream);
        }
        break;
      }
    }
    if (busy) {
      // The rest of the body stays unread: answer, then close. The share goes
      // back first: draining waits on the client, which may already be
      // sending its next request on another connection.
      share.release();
      co_await write_response(stream, bodies_busy(bodies->limit), req.version, false);
      co_await drain_unread(stream);
      break;
    }
    // A chunked body from an HTTP/1.0 client may have passed an intermediary
    // that framed it otherwise: answer it, but read nothing more.
    bool keep_alive = parser.get().keep_alive() && !too_large && !(req.version < 11 && parser.chunked());
    if (!too_large) req.body = std::move(parser.get().body());
    unsigned version = req.version;
    Response resp = co_await dispatch(router, std::move(req), too_large);
    share.release();
    bool again = co_await write_response(stream, std::move(resp), version, keep_alive);
    if (!again) {
      if (too_large) co_await drain_unread(stream);
      break;
    }
  }
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

// `impl` owns the io_context that owns this coroutine, so it outlives it; a
// shared handle here would keep both alive forever once the loop is stopped.
// The answer to a connection over the cap: the reason, then the close,
// without reading a request. Bounded in time so that refusals cost little.
awaitable<void> refuse(tcp::socket socket, size_t limit) {
  beast::tcp_stream stream(std::move(socket));
  stream.expires_after(std::chrono::seconds(1));
  Response r = Response::text(503, "too many open connections (at most " + std::to_string(limit) +
                                       "); try again later");
  r.headers.add("Retry-After", "1");
  co_await write_response(stream, std::move(r), 11, false);
  co_await drain_unread(stream);
}

awaitable<void> accept_loop(Server::Impl* impl, std::shared_ptr<const Router> router) {
  for (;;) {
    auto [ec, socket] = co_await impl->acceptor.async_accept(asio::make_strand(impl->ioc), tuple_awaitable);
    if (ec) {
      if (ec == asio::error::operation_aborted || !impl->acceptor.is_open()) co_return;
      if (is_connection_error(ec)) continue;
      base::log::error(impl->log_target, "accept error: " + error_text(ec));
      asio::steady_timer pause(impl->ioc, std::chrono::seconds(1));
      co_await pause.async_wait(tuple_awaitable);
      continue;
    }
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    auto ex = socket.get_executor();
    const ConnectionLimits& limits = impl->limits;
    if (impl->open_connections.fetch_add(1) >= limits.max_connections) {
      impl->open_connections.fetch_sub(1);
      asio::co_spawn(ex, refuse(std::move(socket), limits.max_connections), asio::detached);
      continue;
    }
    auto open = std::make_unique<OpenConnection>(&impl->open_connections);
    asio::co_spawn(ex, session(std::move(socket), router, limits, &impl->bodies, std::move(open)), asio::detached);
  }
}

}  // namespace

Server::Server(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
Server::Server(Server&&) noexcept = default;
Server& Server::operator=(Server&&) noexcept = default;
Server::~Server() = default;

base::Result<Server> Server::bind(std::string_view ip, uint16_t port, uint32_t scope_id) {
  boost::system::error_code ec;
  asio::ip::address address = asio::ip::make_address(std::string(ip), ec);
  if (ec) return base::fail("invalid IP address " + std::string(ip));
  if (address.is_v6() && scope_id != 0) {
    auto v6 = address.to_v6();
    v6.scope_id(scope_id);
    address = v6;
  }
  auto impl = std::make_shared<Impl>();
  tcp::endpoint endpoint(address, port);
  impl->acceptor.open(endpoint.protocol(), ec);
  if (ec) return base::fail(error_text(ec));
  impl->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (address.is_v6()) impl->acceptor.set_option(asio::ip::v6_only(true), ec);
  impl->acceptor.bind(endpoint, ec);
  if (ec) return base::fail(error_text(ec));
  impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return base::fail(error_text(ec));
  return Server(std::move(impl));
}

uint16_t Server::port() const {
  boost::system::error_code ec;
  auto ep = impl_->acceptor.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

void Server::serve(Router router, size_t threads, std::string log_target, ConnectionLimits limits) {
  {
    std::lock_guard l(impl_->mu);
    if (impl_->stopped) return;
  }
  impl_->log_target = std::move(log_target);
  impl_->limits = limits;
  impl_->bodies.limit = limits.max_body_bytes;
  if (threads == 0) threads = std::max<size_t>(1, std::thread::hardware_concurrency());
  auto shared_router = std::make_shared<const Router>(std::move(router));
  asio::co_spawn(impl_->ioc, accept_loop(impl_.get(), std::move(shared_router)), asio::detached);
  std::vector<std::thread> pool;
  pool.reserve(threads - 1);
  auto run = [impl = impl_] {
    for (;;) {
      try {
        impl->ioc.run();
        return;
      } catch (const std::exception& e) {
        base::log::error(impl->log_target, "event loop failure", {{"error", e.what()}});
      }
    }
  };
  for (size_t i = 1; i < threads; ++i) pool.emplace_back(run);
  run();
  for (auto& t : pool) t.join();
}

void Server::stop() {
  {
    std::lock_guard l(impl_->mu);
    impl_->stopped = true;
  }
  // Not a shared handle: a handler left queued by the stop must not keep the
  // server (and through its router, the application) alive.
  asio::post(impl_->ioc, [impl = impl_.get()] {
    boost::system::error_code ignored;
    impl->acceptor.close(ignored);
  });
  impl_->ioc.stop();
}

}  // namespace http
