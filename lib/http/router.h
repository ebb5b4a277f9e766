// Routes requests to handlers by method and path pattern.
//
// A pattern is a path whose segments are literal or a parameter "{name}",
// which matches one non-empty segment; the handler reads it, percent-decoded,
// from `Request::param`. Matching is byte-exact and case-sensitive; a trailing
// slash makes a different path; the query never takes part. A path that
// matches no route answers 404 with an empty body; a path that matches only
// under other methods answers 405 with an `allow` header.
//
// Each route has a request-body limit (2 MiB unless set); the server reads
// bodies within the limit of the route the request will reach, and a body
// over it answers 413 without running the handler.
//
// Middleware layers wrap everything, the 404/405 answers included; the last
// layer added runs first. Build the router completely, then hand it to the
// server: it is immutable while serving and `handle` may run on many threads
// at once. Handlers run on the server's event-loop threads and must not
// block: work that waits goes to `spawn_blocking` and answers from there.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/http/message.h"

namespace http {

using Handler = std::function<void(Request, Responder)>;
// A handler that answers at once.
using SyncHandler = std::function<Response(Request&)>;
using Middleware = std::function<void(Request, Responder, const Handler& next)>;

inline constexpr size_t kDefaultBodyLimit = 2 * 1024 * 1024;

// "Failed to buffer the request body: length limit exceeded", 413.
Response body_too_large_response();

class Router {
 public:
  Router();

  Router& route(std::string method, std::string_view pattern, Handler handler, size_t body_limit = kDefaultBodyLimit);
  Router& route_sync(std::string method, std::string_view pattern, SyncHandler handler,
                     size_t body_limit = kDefaultBodyLimit);
  Router& layer(Middleware middleware);

  // The body limit of the route `method` and `path` reach (the default for
  // paths no route takes).
  size_t body_limit(std::string_view method, std::string_view path) const;

  // Routes one request through the layers. `body_too_large` tells that the
  // server stopped reading the body at the route's limit.
  void handle(Request request, Responder responder, bool body_too_large = false) const;

 struct Table;  // internal

 private:
  std::shared_ptr<Table> table_;
};

// Percent-decoding of a path segment; none on a malformed escape.
std::optional<std::string> percent_decode(std::string_view s);

}  // namespace http
