/*
 * Tests the router's matching, path parameters, body limits, layers and error answers. route()
 * builds a bare request, passes a Responder that stores whatever it receives, returns that answer,
 * and fails the test when none arrives. sample_router registers handlers that echo their name and
 * captured parameters, so each body shows which route matched and what it decoded.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/http/router.h"

namespace http {
namespace {

// Routes one request synchronously and returns the answer.
Response route(const Router& r, std::string method, std::string target, bool too_large = false) {
  Request req;
  req.method = std::move(method);
  req.target = std::move(target);
  std::optional<Response> out;
  r.handle(std::move(req), Responder([&](Response resp) { out = std::move(resp); }), too_large);
  EXPECT_TRUE(out.has_value());
  return out ? std::move(*out) : Response::empty(0);
}

Router sample_router() {
  Router r;
  auto echo = [](std::string name) {
    return [name](Request& req) {
      std::string body = name;
      for (const auto& [k, v] : req.params) body += " " + k + "=" + v;
      return Response::text(200, body);
    };
  };
  r.route_sync("GET", "/health", echo("health"));
  r.route_sync("POST", "/v1/sessions", echo("create"));
  r.route_sync("DELETE", "/v1/sessions/{id}", echo("delete"));
  r.route_sync("POST", "/v1/admin/models/{id}/load", echo("load"));
  // Only this route gets a 25 MiB body limit; the others keep kDefaultBodyLimit.
  r.route_sync("POST", "/v1/audio/transcriptions", echo("audio"), 25 * 1024 * 1024);
  return r;
}

TEST(Router, MatchesMethodAndPatternAndAnswers404Or405Otherwise) {
  Router r = sample_router();
  struct Case {
    const char* method;
    const char* target;
    uint16_t status;
    const char* body;
  };
  // Matching is exact and case-sensitive, a trailing slash makes a different path, and the query
  // is ignored. Parameters are percent-decoded and span one segment only. A known path with the
  // wrong method gives 405.
  const Case cases[] = {
      {"GET", "/health", 200, "health"},
      {"GET", "/health?verbose=1", 200, "health"},
      {"GET", "/Health", 404, ""},
      {"GET", "/health/", 404, ""},
      {"POST", "/health", 405, ""},
      {"DELETE", "/v1/sessions/sess-1", 200, "delete id=sess-1"},
      {"DELETE", "/v1/sessions/a%20b", 200, "delete id=a b"},
      {"DELETE", "/v1/sessions/", 404, ""},  // a parameter never matches an empty segment
      {"DELETE", "/v1/sessions/a/b", 404, ""},
      {"GET", "/v1/sessions", 405, ""},
      {"POST", "/v1/admin/models/m%2F1/load", 200, "load id=m/1"},
      {"GET", "/", 404, ""},
      {"GET", "", 404, ""},
  };
  for (const Case& c : cases) {
    Response resp = route(r, c.method, c.target);
    EXPECT_EQ(resp.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(resp.body, c.body) << c.method << " " << c.target;
  }
  Response m = route(r, "GET", "/v1/sessions");
  // A 405 answer lists the allowed methods in an allow header.
  ASSERT_NE(m.headers.find("allow"), nullptr);
  EXPECT_EQ(*m.headers.find("allow"), "POST");
}

TEST(Router, MalformedParameterEscapesAreRefused) {
  Router r = sample_router();
  // Each target gives 400: a non-hex escape, a cut-off escape, and %ff, whose digits are both hex.
  for (const char* target : {"/v1/sessions/%zz", "/v1/sessions/%4", "/v1/sessions/%ff"}) {
    Response resp = route(r, "DELETE", target);
    EXPECT_EQ(resp.status, 400) << target;
    EXPECT_NE(resp.body.find("Invalid URL"), std::string::npos) << target;
  }
}

TEST(Router, BodyLimitsPerRouteAnd413OnlyWhereARouteMatches) {
  Router r = sample_router();
  EXPECT_EQ(r.body_limit("POST", "/v1/audio/transcriptions"), 25u * 1024 * 1024);
  EXPECT_EQ(r.body_limit("POST", "/v1/sessions"), kDefaultBodyLimit);
  EXPECT_EQ(r.body_limit("POST", "/nowhere"), kDefaultBodyLimit);
  Response big = route(r, "POST", "/v1/sessions", /*too_large=*/true);
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(big.body, "Failed to buffer the request body: length limit exceeded");
  // too_large leads to 413 only when a route matches; an unmatched path still answers 404.
  EXPECT_EQ(route(r, "POST", "/nowhere", true).status, 404);
}

TEST(Router, LayersWrapEveryAnswerOutermostLast) {
  Router r = sample_router();
  std::vector<std::string> order;
  auto tag = [&order](std::string name) {
    return [&order, name](Request req, Responder resp, const Handler& next) {
      order.push_back(name + ">");
      // then() runs its callback as the answer travels back out, so each layer sees the answer
      // after the layers inside it have seen it.
      next(std::move(req), std::move(resp).then([&order, name](Response& out) {
        order.push_back("<" + name);
        out.headers.add("x-seen", name);
      }));
    };
  };
  r.layer(tag("inner"));
  // The layer added last is outermost: it runs first going in and last coming out.
  r.layer(tag("outer"));
  for (const char* target : {"/health", "/missing"}) {
    order.clear();
    Response resp = route(r, "GET", target);
    EXPECT_EQ(order, (std::vector<std::string>{"outer>", "inner>", "<inner", "<outer"})) << target;
    // The /health answer carries one header of its own plus the two x-seen headers, and the 404
    // carries only the two x-seen headers, which shows layers wrap unmatched paths too.
    ASSERT_EQ(resp.headers.entries().size(), target == std::string("/health") ? 3u : 2u);
  }
}

TEST(Router, AHandlerThatThrowsOrForgetsToAnswerGives500) {
  Router r;
  r.route("GET", "/throw", [](Request, Responder) { throw std::runtime_error("boom"); });
  r.route("GET", "/forget", [](Request, Responder) {});
  // A thrown exception and a Responder dropped without an answer both become 500.
  EXPECT_EQ(route(r, "GET", "/throw").status, 500);
  EXPECT_EQ(route(r, "GET", "/forget").status, 500);
}

TEST(PercentDecode, Cases) {
  EXPECT_EQ(percent_decode("abc"), "abc");
  EXPECT_EQ(percent_decode("a%2Fb%20"), "a/b ");
  EXPECT_EQ(percent_decode("%"), std::nullopt);
  EXPECT_EQ(percent_decode("%2"), std::nullopt);
  EXPECT_EQ(percent_decode("%g0"), std::nullopt);
}

}  // namespace
}  // namespace http
