/*
 * Keeps routes and middleware in one shared Table, filled by `route` and `layer` while the router
 * is built. `handle` runs each request through the layers, last added first, down to `dispatch`.
 * `dispatch` matches the path and either answers 404, 405, 413 or 400 itself or passes the
 * request, with its decoded parameters, to the route's handler. `body_limit` uses the same
 * matching, so the server learns a request's limit before reading its body.
 */
#include "lib/http/router.h"

#include <exception>
#include <vector>

#include "lib/base/log.h"
#include "lib/base/utf8.h"

namespace http {

namespace {

struct Segment {
  std::string text;
  bool param = false;
};

struct Route {
  std::string method;
  std::vector<Segment> segments;
  Handler handler;
  size_t body_limit;
};

// Drops one leading '/' and keeps empty segments: "/" gives one empty segment and "/a/" gives "a"
// and an empty one, so a trailing slash changes the count.
std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> out;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  for (;;) {
    size_t slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Every %XX pair is decoded whatever byte it yields, '/' and NUL included; '+' stays as it is.
std::optional<std::string> percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // A '%' needs two more characters: for "%4", i + 2 is 2, not below the size 2, so it fails.
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

Response body_too_large_response() {
  return Response::text(413, "Failed to buffer the request body: length limit exceeded");
}

struct Router::Table {
  std::vector<Route> routes;
  std::vector<Middleware> layers;

  // The route for the method and path, or why there is none (404, 405 with the allowed methods).
  const Route* match(std::string_view method, std::string_view path, std::vector<std::string_view>* parts,
                     std::string* allow) const {
    std::vector<std::string_view> segs = split_path(path);
    const Route* found = nullptr;
    // Routes are tried in the order added; the first matching both path and method wins.
    for (const Route& r : routes) {
      if (r.segments.size() != segs.size()) continue;
      bool ok = true;
      for (size_t i = 0; i < segs.size() && ok; ++i)
        ok = r.segments[i].param ? !segs[i].empty() : r.segments[i].text == segs[i];
      if (!ok) continue;
      if (r.method == method) {
        found = &r;
        break;
      }
      // Methods of path-matching routes met before the hit are joined with commas for the allow
      // header.
      if (allow) {
        if (!allow->empty()) *allow += ",";
        *allow += r.method;
      }
    }
    if (parts) *parts = std::move(segs);
    return found;
  }

  void dispatch(Request req, Responder resp, bool too_large) const {
    std::vector<std::string_view> segs;
    std::string allow;
    const Route* r = match(req.method, req.path(), &segs, &allow);
    if (!r) {
      // No route matched the path under any method.
      if (allow.empty()) return std::move(resp).send(Response::empty(404));
      Response m = Response::empty(405);
      m.headers.set("allow", allow);
      return std::move(resp).send(std::move(m));
    }
    // The limit is checked only after a route is found, so 404 and 405 take precedence over 413.
    if (too_large) return std::move(resp).send(body_too_large_response());
    for (size_t i = 0; i < segs.size(); ++i) {
      if (!r->segments[i].param) continue;
      // Only parameter segments are decoded; the error text shows the raw segment.
      std::optional<std::string> v = percent_decode(segs[i]);
      if (!v || !base::is_valid_utf8(*v))
        return std::move(resp).send(Response::text(400, "Invalid URL: Cannot parse `" + std::string(segs[i]) +
                                                          "` to a UTF-8 string"));
      // Parameters are added in pattern order, before the request is moved to the handler.
      req.params.emplace_back(r->segments[i].text, std::move(*v));
    }
    r->handler(std::move(req), std::move(resp));
  }
};

Router::Router() : table_(std::make_shared<Table>()) {}

Router& Router::route(std::string method, std::string_view pattern, Handler handler, size_t body_limit) {
  Route r;
  r.method = std::move(method);
  for (std::string_view s : split_path(pattern)) {
    Segment seg;
    // "{}" becomes a parameter with an empty name; a segment with only one brace stays literal.
    if (s.size() >= 2 && s.front() == '{' && s.back() == '}') {
      seg.param = true;
      seg.text = std::string(s.substr(1, s.size() - 2));
    } else {
      seg.text = std::string(s);
    }
    r.segments.push_back(std::move(seg));
  }
  r.handler = std::move(handler);
  r.body_limit = body_limit;
  table_->routes.push_back(std::move(r));
  return *this;
}

Router& Router::route_sync(std::string method, std::string_view pattern, SyncHandler handler, size_t body_limit) {
  // The response is sent as soon as the handler returns; the handler sees the request by
  // reference.
  return route(
      std::move(method), pattern,
      [h = std::move(handler)](Request req, Responder resp) { std::move(resp).send(h(req)); }, body_limit);
}

Router& Router::layer(Middleware middleware) {
  table_->layers.push_back(std::move(middleware));
  return *this;
}

// Uses the same match as `dispatch`, so a path that would answer 404 or 405 gets
// kDefaultBodyLimit.
size_t Router::body_limit(std::string_view method, std::string_view path) const {
  const Route* r = table_->match(method, path, nullptr, nullptr);
  return r ? r->body_limit : kDefaultBodyLimit;
}

namespace {

// `depth` counts layers not yet run; layers[depth - 1] runs with a next that continues at depth -
// 1, and depth 0 dispatches. With layers A then B added, B runs first, its next runs A, and A's
// next dispatches.
void run_chain(const std::shared_ptr<const Router::Table>& t, size_t depth, bool too_large, Request req,
               Responder resp) {
  if (depth == 0) return t->dispatch(std::move(req), std::move(resp), too_large);
  // `next` holds the shared table, so a layer may keep it and call it later.
  Handler next = [t, depth, too_large](Request r, Responder p) { run_chain(t, depth - 1, too_large, std::move(r), std::move(p)); };
  t->layers[depth - 1](std::move(req), std::move(resp), next);
}

}  // namespace

void Router::handle(Request request, Responder responder, bool body_too_large) const {
  try {
    run_chain(table_, table_->layers.size(), body_too_large, std::move(request), std::move(responder));
  } catch (const std::exception& e) {
    // The responder, if the handler still held it, answered 500 as it went out of scope.
    base::log::error("http::router", "handler failed", {{"error", e.what()}});
  } catch (...) {
    // Exceptions of other types are logged without details.
    base::log::error("http::router", "handler failed");
  }
}

}  // namespace http
