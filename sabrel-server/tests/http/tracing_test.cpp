/*
 * Checks the request-tracing middleware on a router. Every answer, including the router's own 405
 * and 404, is counted in the global ServerMetrics under the route class of the path without its
 * query. Each request also logs one trace-level "http.request" span, numbered from the shared
 * trace id counter.
 */
#include <gtest/gtest.h>

#include "lib/base/log.h"
#include "sabrel-server/http/metrics.h"
#include "sabrel-server/http/tracing.h"

namespace sabrel::server {
namespace {

http::Response route(const http::Router& r, std::string method, std::string target) {
  http::Request req;
  req.method = std::move(method);
  req.target = std::move(target);
  std::optional<http::Response> out;
  r.handle(std::move(req), http::Responder([&](http::Response resp) { out = std::move(resp); }));
  // Returns an empty status-0 response when the handler never calls the responder.
  return out ? std::move(*out) : http::Response::empty(0);
}

TEST(RequestTracing, CountsEveryAnswerByPathWithoutQueryAndNumbersRequests) {
  http::Router r;
  r.route_sync("GET", "/health", [](http::Request&) { return http::Response::text(200, "ok"); });
  r.route_sync("POST", "/v1/chat/completions", [](http::Request&) { return http::Response::empty(200); });
  r.layer(request_tracing_middleware());

  ServerMetrics& m = ServerMetrics::global();
  size_t health = route_class("/health"), chat = route_class("/v1/chat/completions"), unknown = route_class("/x");
  // The global metrics are shared with other tests, so baselines are taken here and only the
  // increments are checked.
  uint64_t h200 = m.requests(health, 200), c405 = m.requests(chat, 405), u404 = m.requests(unknown, 404);

  base::log::CaptureLog log;
  // Trace ids are taken from this counter in order, so the three requests get first, first + 1 and
  // first + 2.
  uint64_t first = next_trace_id().load();
  // The query is dropped before classifying, so the request counts under "/health".
  http::Response ok = route(r, "GET", "/health?probe=1");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "ok");
  EXPECT_EQ(ok.headers.entries().size(), 1u) << "no header is added";
  // The path exists but not for GET, so the router answers 405 and the answer still counts under
  // the chat class.
  EXPECT_EQ(route(r, "GET", "/v1/chat/completions").status, 405);
  EXPECT_EQ(route(r, "GET", "/v1/admin/models").status, 404);

  EXPECT_EQ(m.requests(health, 200), h200 + 1);
  EXPECT_EQ(m.requests(chat, 405), c405 + 1);
  EXPECT_EQ(m.requests(unknown, 404), u404 + 1);

  auto spans = log.matching("http.request");
  ASSERT_EQ(spans.size(), 3u);
  EXPECT_EQ(spans[0].level, base::log::Level::Trace);
  EXPECT_EQ(spans[0].target, "sabrel_server");
  EXPECT_EQ(spans[0].field("trace_id")->value, std::to_string(first));
  EXPECT_EQ(spans[1].field("trace_id")->value, std::to_string(first + 1));
  EXPECT_EQ(spans[2].field("trace_id")->value, std::to_string(first + 2));
  EXPECT_EQ(spans[0].field("path")->value, "/health");
  EXPECT_EQ(spans[0].field("method")->value, "GET");
  EXPECT_EQ(spans[1].field("status")->value, "405");
  // latency_ms is only checked for presence, because its value depends on timing.
  EXPECT_NE(spans[2].field("latency_ms"), nullptr);
}

}  // namespace
}  // namespace sabrel::server
