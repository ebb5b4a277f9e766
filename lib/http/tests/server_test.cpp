/*
 * Tests the HTTP server end to end over loopback sockets. LiveServer binds port 0, runs serve on a
 * background thread, and stops and joins it when destroyed. Tests reach it through fetch, which
 * reads one whole response, or through RawConnection, which sends hand-written bytes so framing,
 * pipelining, timeouts and half-closed sockets can be checked. test_router adds routes that answer
 * later from another thread or stream events, and StreamProbe lets a streaming producer report
 * back whether its sends failed or it saw the client close.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "lib/http/blocking_pool.h"
#include "lib/http/client.h"
#include "lib/http/json_body.h"
#include "lib/http/oneshot.h"
#include "lib/http/server.h"
#include "lib/http/sse.h"

namespace http {
namespace {

using namespace std::chrono_literals;

// A server on 127.0.0.1 and a system-chosen port, serving on a background thread.
class LiveServer {
 public:
  // Port 0 lets the system pick a free port; port() reads the chosen one before serving starts, so
  // tests can connect at once.
  explicit LiveServer(Router router, ConnectionLimits limits = {}) {
    auto s = Server::bind("127.0.0.1", 0);
    EXPECT_TRUE(s) << (s ? "" : s.error().to_string());
    server_ = std::make_unique<Server>(std::move(*s));
    port_ = server_->port();
    thread_ = std::thread(
        [this, r = std::move(router), limits]() mutable { server_->serve(std::move(r), 2, "http::server", limits); });
  }
  // stop() must come before join, or the join would wait on a serve that never returns.
  ~LiveServer() {
    server_->stop();
    thread_.join();
  }
  uint16_t port() const { return port_; }
  ClientResponse get(std::string method, std::string target, std::string body = {}, Headers headers = {}) {
    ClientRequest req{std::move(method), std::move(target), std::move(headers), std::move(body)};
    auto r = fetch("127.0.0.1", port_, req, 10s);
    EXPECT_TRUE(r) << (r ? "" : r.error().to_string());
    // A failure has already been recorded by the expectation above; returning an empty
    // ClientResponse lets the test go on to its next checks.
    return r ? std::move(*r) : ClientResponse{};
  }

 private:
  std::unique_ptr<Server> server_;
  uint16_t port_ = 0;
  std::thread thread_;
};

// Shared between a test and a streaming producer thread. failure is written before send_failed is
// set, so a reader that sees the flag also sees the text.
struct StreamProbe {
  std::atomic<bool> send_failed{false};
  std::string failure;
  std::atomic<bool> saw_close{false};
};

Router test_router(std::shared_ptr<StreamProbe> probe) {
  Router r;
  r.route_sync("GET", "/hello", [](Request& req) {
    // Echoes the raw query, so the tests can tell which of two pipelined requests an answer
    // belongs to.
    return Response::json(200, "{\"q\":\"" + std::string(req.query()) + "\"}");
  });
  r.route_sync("POST", "/echo", [](Request& req) {
    // reject_non_json gives a 415 answer when the content type is not JSON; otherwise the body is
    // echoed back.
    if (auto reject = reject_non_json(req)) return std::move(*reject);
    return Response::json(200, req.body);
  });
  r.route_sync("POST", "/upload", [](Request& req) { return Response::text(200, std::to_string(req.body.size())); },
               25 * 1024 * 1024);
  // Answers from another thread after a while, as a handler that waits on a driver does.
  r.route("GET", "/later", [](Request, Responder resp) {
    // The Responder moves to a pool thread and is answered there, after this handler has already
    // returned.
    spawn_blocking([resp = std::move(resp)]() mutable {
      std::this_thread::sleep_for(50ms);
      std::move(resp).send(Response::text(202, "late"));
    });
  });
  // Three events, each only after the client could have read the previous one.
  r.route("GET", "/events", [](Request, Responder resp) {
    auto [response, events] = sse_response(16);
    // The streaming response goes out first, so the headers reach the client while the producer is
    // still writing events.
    std::move(resp).send(std::move(response));
    spawn_blocking([events = std::move(events)]() mutable {
      for (int i = 0; i < 3; ++i) {
        // A failed send means the client is gone, so the producer stops.
        if (!events.send_data("{\"n\":" + std::to_string(i) + "}")) return;
        std::this_thread::sleep_for(10ms);
      }
      (void)events.send_event("error", "bad\nthing");
      (void)events.send_data("[DONE]");
    });
  });
  // Sends until the client is gone, then records the failure.
  r.route("GET", "/forever", [probe](Request, Responder resp) {
    // With room for only two events, the producer soon waits on the client, so its send fails once
    // the client leaves rather than the loop running to its end.
    auto [response, events] = sse_response(2);
    std::move(resp).send(std::move(response));
    spawn_blocking([events = std::move(events), probe]() mutable {
      for (int i = 0; i < 100000; ++i) {
        auto sent = events.send_data(std::string(1024, 'x'));
        if (!sent) {
          probe->failure = sent.error().to_string();
          probe->send_failed = true;
          return;
        }
      }
    });
  });
  // One event, then nothing until the client is gone, as a producer whose
  // work streams nothing (a nested audio synthesis) waits.
  r.route("GET", "/silent", [probe](Request, Responder resp) {
    auto [response, events] = sse_response(2);
    std::move(resp).send(std::move(response));
    spawn_blocking([events = std::move(events), probe]() mutable {
      (void)events.send_data("{}");
      // Polls is_closed for up to ten seconds (2000 × 5 ms), because a producer that sends nothing
      // has no failed send to tell it the client left.
      for (int i = 0; i < 2000 && !events.is_closed(); ++i) std::this_thread::sleep_for(5ms);
      probe->saw_close = events.is_closed();
    });
  });
  return r;
}

TEST(Server, AnswersRequestsOverARealSocket) {
  auto probe = std::make_shared<StreamProbe>();
  LiveServer s(test_router(probe));

  // The handler sees the query without its leading '?'.
  ClientResponse hello = s.get("GET", "/hello?x=1");
  EXPECT_EQ(hello.status, 200);
  EXPECT_EQ(hello.body, "{\"q\":\"x=1\"}");
  ASSERT_NE(hello.headers.find("content-type"), nullptr);
  EXPECT_EQ(*hello.headers.find("content-type"), "application/json");

  Headers json;
  json.add("Content-Type", "application/json; charset=utf-8");
  EXPECT_EQ(s.get("POST", "/echo", "{\"a\":[1,2]}", json).body, "{\"a\":[1,2]}");
  // Without a JSON content type, the echo route refuses with 415 and gives the reason.
  ClientResponse plain = s.get("POST", "/echo", "{}");
  EXPECT_EQ(plain.status, 415);
  EXPECT_EQ(plain.body, "Expected request with `Content-Type: application/json`");

  ClientResponse later = s.get("GET", "/later");
  EXPECT_EQ(later.status, 202);
  EXPECT_EQ(later.body, "late");

  EXPECT_EQ(s.get("GET", "/nope").status, 404);
  EXPECT_EQ(s.get("GET", "/nope").body, "");
  EXPECT_EQ(s.get("DELETE", "/hello").status, 405);
}

TEST(Server, BodyLimitsFollowTheRoute) {
  auto probe = std::make_shared<StreamProbe>();
  LiveServer s(test_router(probe));
  // 3 MiB fits the 25 MiB limit of /upload but is over the default limit that /echo keeps.
  std::string three_mib(3 * 1024 * 1024, 'a');
  ClientResponse up = s.get("POST", "/upload", three_mib);
  EXPECT_EQ(up.status, 200);
  EXPECT_EQ(up.body.substr(0, 20), std::to_string(three_mib.size()));

  Headers json;
  json.add("content-type", "application/json");
  ClientResponse big = s.get("POST", "/echo", three_mib, json);
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(big.body.substr(0, 80), "Failed to buffer the request body: length limit exceeded");
  // A chunked body is held to the same limit.
  auto c = RawConnection::connect("127.0.0.1", s.port());
  ASSERT_TRUE(c);
  std::string chunked = "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
  // Three chunks of 0x100000 bytes (1 MiB each) make 3 MiB in all, over /echo's limit, with no
  // Content-Length to warn the server in advance.
  for (int i = 0; i < 3; ++i) chunked += "100000\r\n" + std::string(0x100000, ' ') + "\r\n";
  chunked += "0\r\n\r\n";
  (void)c->write(chunked);  // the server may close before reading it all
  auto reply = c->read_to_end(std::chrono::seconds(10));
  ASSERT_TRUE(reply) << reply.error().to_string();
  EXPECT_EQ(reply->substr(0, 12), "HTTP/1.1 413");
  // Exactly at the limit is fine.
  EXPECT_EQ(s.get("POST", "/echo", std::string(kDefaultBodyLimit, ' '), json).status, 200);
}

TEST(Server, KeepsAConnectionAliveAndAnswersContinue) {
  auto probe = std::make_shared<StreamProbe>();
  LiveServer s(test_router(probe));
  auto c = RawConnection::connect("127.0.0.1", s.port());
  ASSERT_TRUE(c);
  // Sends two pipelined requests in one write and reads until the second answer appears; the first
  // answer must be there too.
  ASSERT_TRUE(c->write("GET /hello?a HTTP/1.1\r\nHost: x\r\n\r\nGET /hello?b HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::string got;
  while (got.find("\"q\":\"b\"") == std::string::npos) {
    auto piece = c->read_some(5s);
    ASSERT_TRUE(piece) << piece.error().to_string();
    ASSERT_FALSE(piece->empty()) << got;
    got += *piece;
  }
  EXPECT_NE(got.find("\"q\":\"a\""), std::string::npos);

  auto e = RawConnection::connect("127.0.0.1", s.port());
  ASSERT_TRUE(e);
  ASSERT_TRUE(e->write("POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n"));
  auto interim = e->read_some(5s);
  ASSERT_TRUE(interim);
  // With Expect: 100-continue, the server sends the interim 100 answer before it reads the body.
  EXPECT_EQ(*interim, "HTTP/1.1 100 Continue\r\n\r\n");
  // The 3 body bytes and the next request arrive in one write. The server must take exactly three
  // bytes as the body, so /upload answers 3 and the rest is read as a GET.
  ASSERT_TRUE(e->write("abcGET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  auto rest = e->read_to_end(5s);
  ASSERT_TRUE(rest);
  EXPECT_NE(rest->find("\r\n\r\n3"), std::string::npos) << *rest;
  EXPECT_NE(rest->find("{\"q\":\"\"}"), std::string::npos) << *rest;
}

TEST(Server, BadlyFramedRequestsAreRefusedWithTheReasonAndNothingAfterThemRuns) {
  auto probe = std::make_shared<StreamProbe>();
  LiveServer s(test_router(probe));
  const std::string post_echo = "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n";
  struct Case {
    std::string request;
    bool half_close;  // the client ends its side after the request
    std::string status_line;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"NOT HTTP\r\n\r\n", false, "HTTP/1.1 400", "malformed request: invalid target in the request line"},
      {"GET / HTTP/1.1\r\nBad Header\r\n\r\n", false, "HTTP/1.1 400", "malformed request: invalid header field name"},
      {"GET / HTTP/1.1\nHost: x\n\n", false, "HTTP/1.1 400",
       "malformed request: bad line ending (lines end with CRLF)"},
      {"POST /echo HTTP/1.1\r\nContent-Length: zz\r\n\r\n", false, "HTTP/1.1 400",
       "malformed request: invalid Content-Length, or Content-Length together with Transfer-Encoding"},
      {post_echo + "Content-Length: 2\r\nContent-Length: 3\r\n\r\n{}", false, "HTTP/1.1 400",
       "malformed request: conflicting Content-Length values"},
      {post_echo + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", false, "HTTP/1.1 400",
       "malformed request: invalid Transfer-Encoding, or Transfer-Encoding together with Content-Length"},
      // Codings that leave the body's end unknown: the bytes after the head
      // must not be read as a request of their own.
      {post_echo + "Transfer-Encoding: gzip\r\n\r\n", false, "HTTP/1.1 400",
       "malformed request: Transfer-Encoding must end with chunked, or the body's length is unknown"},
      {post_echo + "Transfer-Encoding: chunked, identity\r\n\r\n", false, "HTTP/1.1 400",
       "malformed request: Transfer-Encoding must end with chunked, or the body's length is unknown"},
      {post_echo + "Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", false, "HTTP/1.1 501",
       "unsupported transfer coding `gzip`: only chunked is accepted"},
      // Broken chunked bodies.
      {post_echo + "Transfer-Encoding: chunked\r\n\r\nzz\r\n{}\r\n0\r\n\r\n", false, "HTTP/1.1 400",
       "malformed request: invalid chunk in the request body"},
      {post_echo + "Transfer-Encoding: chunked\r\n\r\n10000000000000002\r\n{}\r\n0\r\n\r\n", false, "HTTP/1.1 400",
       "malformed request: invalid chunk in the request body"},
      {post_echo + "Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n", true, "HTTP/1.1 400",
       "malformed request: the request body ended before it was complete"},
      {post_echo + "Content-Length: 10\r\n\r\n{}", true, "HTTP/1.1 400",
       "malformed request: the request body ended before it was complete"},
      {"POST /echo HTTP/1.0\r\nContent-Type: application/json\r\nConnection: keep-alive\r\n"
       "Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n",
       false, "HTTP/1.0 200", "{}"},
      // Versions and sizes.
      {"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", false, "HTTP/1.1 505",
       "HTTP version not supported: only HTTP/1.0 and HTTP/1.1 are served"},
      {"GET /hello HTTP/1.2\r\nHost: x\r\n\r\n", false, "HTTP/1.1 505",
       "HTTP version not supported: only HTTP/1.0 and HTTP/1.1 are served"},
      {"GET /" + std::string(70000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n", false, "HTTP/1.1 414",
       "request line too long: the request head is limited to 65536 bytes"},
      {"GET /hello HTTP/1.1\r\nHost: x\r\nX: " + std::string(70000, 'a') + "\r\n\r\n", false, "HTTP/1.1 431",
       "request header fields too large: the request head is limited to 65536 bytes"},
  };
  for (const Case& c : cases) {
    auto conn = RawConnection::connect("127.0.0.1", s.port());
    ASSERT_TRUE(conn);
    // A request behind the bad one: the connection ends before it is read.
    std::string bytes = c.request;
    // Each bad request is followed by a valid one. "smuggled" must never appear in the reply,
    // which shows the connection closed after the refusal instead of reading on.
    if (!c.half_close) bytes += "GET /hello?smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_TRUE(conn->write(bytes));
    // For the truncated bodies the client closes its writing side, so the server sees the body end
    // early rather than waiting for more.
    if (c.half_close) conn->shutdown_write();
    auto reply = conn->read_to_end(5s);
    ASSERT_TRUE(reply) << reply.error().to_string();
    std::string_view shown = std::string_view(c.request).substr(0, 80);
    EXPECT_EQ(reply->substr(0, c.status_line.size()), c.status_line) << shown << " -> " << *reply;
    size_t body = reply->find("\r\n\r\n");
    ASSERT_NE(body, std::string::npos) << shown << " -> " << *reply;
    EXPECT_EQ(reply->substr(body + 4), c.body) << shown;
    // An HTTP/1.1 reply must say Connection: close. For the HTTP/1.0 case the empty string always
    // matches, and no reply may offer keep-alive.
    std::string_view closing = reply->starts_with("HTTP/1.1") ? "Connection: close" : "";
    EXPECT_NE(reply->find(closing), std::string::npos) << shown << " -> " << *reply;
    EXPECT_EQ(reply->find("keep-alive"), std::string::npos) << shown << " -> " << *reply;
    EXPECT_EQ(reply->find("smuggled"), std::string::npos) << shown << " -> " << *reply;
  }
  // The server still serves normally after all the refused connections.
  EXPECT_EQ(s.get("GET", "/hello").status, 200);
}

TEST(Server, SlowHeadsStalledBodiesAndIdleConnectionsAreClosed) {
  auto probe = std::make_shared<StreamProbe>();
  ConnectionLimits limits;
  // Short timeouts keep each case well under the three-second bound the loop checks.
  limits.header_timeout = 200ms;
  limits.idle_timeout = 300ms;
  LiveServer s(test_router(probe), limits);
  struct Case {
    const char* what;
    std::string sent;
    std::string reply_start;  // "" for a close without an answer
  };
  // A stalled head or body gets a 408. An idle connection is closed either before any request,
  // with no answer at all, or after an answer, with only the 200.
  const Case cases[] = {
      {"a head that never ends", "GET /hello HTTP/1.1\r\nHost: x\r\n", "HTTP/1.1 408 Request Timeout"},
      {"nothing at all", "", ""},
      {"a kept-alive connection left idle", "GET /hello?k HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK"},
      {"a body that stops coming", "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc",
       "HTTP/1.1 408 Request Timeout"},
      {"a chunked body that stops coming",
       "POST /upload HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nab",
       "HTTP/1.1 408 Request Timeout"},
  };
  for (const Case& c : cases) {
    auto conn = RawConnection::connect("127.0.0.1", s.port());
    ASSERT_TRUE(conn) << c.what;
    if (!c.sent.empty()) {
      ASSERT_TRUE(conn->write(c.sent)) << c.what;
    }
    const auto start = std::chrono::steady_clock::now();
    auto reply = conn->read_to_end(5s);
    ASSERT_TRUE(reply) << c.what << ": " << reply.error().to_string();
    // Closing within three seconds shows that the server's timeouts ended the connection, not the
    // five-second read limit.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s) << c.what;
    EXPECT_EQ(reply->substr(0, c.reply_start.size()), c.reply_start) << c.what << ": " << *reply;
    if (c.reply_start.empty()) {
      EXPECT_EQ(*reply, "") << c.what;
    }
  }
  // A body that keeps coming is read whole, however long it takes in all.
  auto steady = RawConnection::connect("127.0.0.1", s.port());
  ASSERT_TRUE(steady);
  ASSERT_TRUE(steady->write("POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 6\r\nConnection: close\r\n\r\n"));
  // Six bytes sent 100 ms apart take 600 ms in all, longer than either timeout, yet each byte
  // arrives well within them, so the body is read whole.
  for (int i = 0; i < 6; ++i) {
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(steady->write("x"));
  }
  auto whole = steady->read_to_end(5s);
  ASSERT_TRUE(whole) << whole.error().to_string();
  EXPECT_EQ(whole->substr(0, 15), "HTTP/1.1 200 OK") << *whole;
  // The reply ends with the body "6", the number of bytes /upload received.
  EXPECT_EQ(whole->substr(whole->size() - 5), "\r\n\r\n6") << *whole;
  EXPECT_EQ(s.get("GET", "/hello").status, 200);
}

TEST(Server, ConnectionsOverTheCapAreRefusedWithTheReason) {
  auto probe = std::make_shared<StreamProbe>();
  ConnectionLimits limits;
  limits.max_connections = 3;
  LiveServer s(test_router(probe), limits);
  std::vector<RawConnection> held;
  for (int i = 0; i < 3; ++i) {
    auto c = RawConnection::connect("127.0.0.1", s.port());
    ASSERT_TRUE(c);
    held.push_back(std::move(*c));
  }
  // The three are accepted before the fourth arrives: each answers a request.
  for (auto& c : held) {
    ASSERT_TRUE(c.write("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto reply = c.read_some(5s);
    ASSERT_TRUE(reply && reply->starts_with("HTTP/1.1 200")) << (reply ? *reply : reply.error().to_string());
  }
  // The fourth connection is accepted at the socket level, then answered with 503 and closed.
  auto extra = RawConnection::connect("127.0.0.1", s.port());
  ASSERT_TRUE(extra);
  auto refused = extra->read_to_end(5s);
  ASSERT_TRUE(refused) << refused.error().to_string();
  EXPECT_EQ(refused->substr(0, 32), "HTTP/1.1 503 Service Unavailable") << *refused;
  EXPECT_NE(refused->find("too many open connections (at most 3); try again later"), std::string::npos) << *refused;
  // A place freed is a place taken again.
  held.pop_back();
  int status = 0;
  // Retries for up to about a second, since the server may notice the dropped connection only some
  // time after it closes.
  for (int attempt = 0; attempt < 50 && status != 200; ++attempt) {
    status = s.get("GET", "/hello").status;
    if (status != 200) std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(status, 200);
}

TEST(Server, BodiesBeyondTheServersBudgetAreRefusedWithTheReason) {
  ConnectionLimits limits;
  // The budget counts body bytes held at once across all requests, not the size of any one body.
  limits.max_body_bytes = 1000;
  // /hold keeps its body's share until the test opens the gate.
  auto entered = std::make_shared<std::promise<void>>();
  auto gate = std::make_shared<std::promise<void>>();
  std::shared_future<void> opened = gate->get_future().share();
  Router router;
  router.route("POST", "/hold", [entered, opened](Request req, Responder resp) {
    // Tells the test the 600-byte body has been read and is held; the answer then waits on the
    // gate.
    entered->set_value();
    spawn_blocking([opened, size = req.body.size(), resp = std::move(resp)]() mutable {
      opened.wait();
      std::move(resp).send(Response::text(200, std::to_string(size)));
    });
  });
  router.route_sync("POST", "/upload", [](Request& req) { return Response::text(200, std::to_string(req.body.size())); });
  LiveServer s(std::move(router), limits);

  std::thread holder([&] { EXPECT_EQ(s.get("POST", "/hold", std::string(600, 'h')).body, "600"); });
  // Waits until /hold holds its 600 bytes, which leaves 400 of the 1000 for other requests.
  entered->get_future().wait();
  // Sends raw bytes on a connection of its own; the reply to the end.
  auto exchange = [&](const std::string& request) {
    auto c = RawConnection::connect("127.0.0.1", s.port());
    if (!c) return c.error().to_string();
    (void)c->write(request);  // the server may close before reading it all
    auto reply = c->read_to_end(5s);
    return reply ? *reply : reply.error().to_string();
  };
  const std::string reason = "too many request bodies being read (at most 1000 bytes at once); try again later";
  // A declared length that does not fit is refused before its body is read.
  const std::string declared =
      exchange("POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 600\r\n\r\n" + std::string(600, 'x'));
  // 600 declared bytes exceed the 400 left, so the server answers 503 with Retry-After: 1 without
  // reading the body.
  EXPECT_EQ(declared.substr(0, 32), "HTTP/1.1 503 Service Unavailable") << declared;
  EXPECT_NE(declared.find("Retry-After: 1\r\n"), std::string::npos) << declared;
  EXPECT_EQ(declared.substr(declared.size() - reason.size()), reason) << declared;
  // A chunked body is refused once its bytes pass what is left.
  std::string chunked =
      "POST /upload HTTP/1.1\r\nHost: x\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n";
  // Six chunks of 0x64 (100) bytes: four fill the 400 left, so the fifth passes it and the refusal
  // comes partway through the body.
  for (int i = 0; i < 6; ++i) chunked += "64\r\n" + std::string(100, 'c') + "\r\n";
  chunked += "0\r\n\r\n";
  const std::string by_chunks = exchange(chunked);
  EXPECT_EQ(by_chunks.substr(0, 32), "HTTP/1.1 503 Service Unavailable") << by_chunks;
  // What fits beside the held body is served.
  EXPECT_EQ(s.get("POST", "/upload", std::string(400, 'x')).body, "400");

  // The held share comes back with the answer.
  gate->set_value();
  holder.join();
  // With the held share returned, a body of the full 1000 bytes fits.
  EXPECT_EQ(s.get("POST", "/upload", std::string(1000, 'x')).body, "1000");
  const std::string whole = exchange(chunked);
  EXPECT_EQ(whole.substr(0, 15), "HTTP/1.1 200 OK") << whole;
  // The chunked body refused earlier is now served, and all 600 of its bytes are counted.
  EXPECT_EQ(whole.substr(whole.size() - 3), "600") << whole;
}

TEST(Server, StreamsEventsAsTheyAreProduced) {
  auto probe = std::make_shared<StreamProbe>();
  LiveServer s(test_router(probe));
  ClientResponse ev = s.get("GET", "/events");
  EXPECT_EQ(ev.status, 200);
  ASSERT_NE(ev.headers.find("content-type"), nullptr);
  EXPECT_EQ(*ev.headers.find("content-type"), "text/event-stream");
  ASSERT_NE(ev.headers.find("cache-control"), nullptr);
  EXPECT_EQ(*ev.headers.find("cache-control"), "no-cache");
  // A streamed body carries a transfer-encoding header rather than a fixed length.
  ASSERT_NE(ev.headers.find("transfer-encoding"), nullptr);
  EXPECT_EQ(ev.body,
            "data: {\"n\":0}\n\ndata: {\"n\":1}\n\ndata: {\"n\":2}\n\n"
            "event: error\ndata: bad\ndata: thing\n\ndata: [DONE]\n\n");

  // The first event reaches the client before the producer has finished.
  auto c = RawConnection::connect("127.0.0.1", s.port());
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->write("GET /events HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::string got;
  while (got.find("{\"n\":0}") == std::string::npos) {
    auto piece = c->read_some(5s);
    ASSERT_TRUE(piece && !piece->empty());
    got += *piece;
  }
  // [DONE] is sent only after the producer's sleeps, so its absence shows the first event was
  // delivered as soon as it was produced.
  EXPECT_EQ(got.find("[DONE]"), std::string::npos);
}

TEST(Server, AClientThatGoesAwayMakesTheProducersSendFail) {
  auto probe = std::make_shared<StreamProbe>();
  LiveServer s(test_router(probe));
  {
    auto c = RawConnection::connect("127.0.0.1", s.port());
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->write("GET /forever HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto piece = c->read_some(5s);
    // The block ends right after the first piece, which closes the socket while the producer is
    // still sending.
    ASSERT_TRUE(piece && !piece->empty());
  }
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!probe->send_failed && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(probe->send_failed.load());
  // The producer's send fails with the text SseSender gives when the channel's receiver is closed.
  EXPECT_EQ(probe->failure, "stream receiver closed");
  EXPECT_EQ(s.get("GET", "/hello").status, 200);
}

TEST(Server, AClientThatGoesAwayIsNoticedWhileTheStreamIsSilent) {
  auto probe = std::make_shared<StreamProbe>();
  LiveServer s(test_router(probe));
  {
    auto c = RawConnection::connect("127.0.0.1", s.port());
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->write("GET /silent HTTP/1.1\r\nHost: x\r\n\r\n"));
    std::string got;
    while (got.find("data: {}") == std::string::npos) {
      auto piece = c->read_some(5s);
      ASSERT_TRUE(piece && !piece->empty());
      got += *piece;
    }
  }
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!probe->saw_close && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  // saw_close being set means is_closed turned true without any send, so the server noticed the
  // client leaving while the stream was silent.
  EXPECT_TRUE(probe->saw_close.load());

  // A client that stays, and one that sends its next request while the
  // answer streams, get the whole answer.
  EXPECT_NE(s.get("GET", "/events").body.find("data: [DONE]"), std::string::npos);
  auto c = RawConnection::connect("127.0.0.1", s.port());
  ASSERT_TRUE(c);
  // The second request arrives while /events is still streaming; its answer must follow the
  // complete stream.
  ASSERT_TRUE(c->write("GET /events HTTP/1.1\r\nHost: x\r\n\r\nGET /hello?next HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::string both;
  while (both.find("{\"q\":\"next\"}") == std::string::npos) {
    auto piece = c->read_some(5s);
    ASSERT_TRUE(piece && !piece->empty()) << both;
    both += *piece;
  }
  EXPECT_NE(both.find("data: [DONE]"), std::string::npos);
}

TEST(Server, BindingATakenPortFailsWithTheSystemText) {
  auto first = Server::bind("127.0.0.1", 0);
  ASSERT_TRUE(first);
  auto second = Server::bind("127.0.0.1", first->port());
  ASSERT_FALSE(second);
  // The error carries the system's own message and error number.
  EXPECT_EQ(second.error().to_string(), "Address already in use (os error 98)");
}

TEST(Server, StoppingAndDestroyingTheServerReleasesTheRouter) {
  // What handlers capture (the application state) must not outlive the server.
  auto sentinel = std::make_shared<int>(1);
  std::weak_ptr<int> watch = sentinel;
  {
    Router r;
    r.route_sync("GET", "/x", [sentinel](Request&) { return Response::text(200, std::to_string(*sentinel)); });
    // After reset, the route's handler holds the only reference, so the weak pointer expires only
    // once the server has released the router.
    sentinel.reset();
    LiveServer s(std::move(r));
    EXPECT_EQ(s.get("GET", "/x").body, "1");
  }
  EXPECT_TRUE(watch.expired());
}

TEST(Sse, FramingSplitsLinesAndNamesEvents) {
  struct Case {
    const char* data;
    const char* event;
    const char* wire;
  };
  // A "\n" at the end of the data makes a last, empty data line, and empty data still gives one
  // "data: " line.
  const Case cases[] = {
      {"{\"a\":1}", "", "data: {\"a\":1}\n\n"},
      {"[DONE]", "", "data: [DONE]\n\n"},
      {"", "", "data: \n\n"},
      {"a\nb", "", "data: a\ndata: b\n\n"},
      {"a\r\nb\rc", "", "data: a\ndata: b\ndata: c\n\n"},
      {"x\n", "", "data: x\ndata: \n\n"},
      {"{}", "error", "event: error\ndata: {}\n\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(sse_event(c.data, c.event), c.wire) << c.data;
}

}  // namespace
}  // namespace http
