/*
 * Numbers each request from a shared counter and copies its method and path before the request is
 * handed on. It then attaches a callback to the responder that runs once the response head exists.
 * That callback records the path and status in the global metrics and, only when trace logging is
 * enabled for `sabrel_server`, computes the elapsed milliseconds and emits the event.
 */
#include "sabrel-server/http/tracing.h"

#include <chrono>
#include <string>

#include "lib/base/log.h"
#include "sabrel-server/http/metrics.h"

namespace sabrel::server {

std::atomic<uint64_t>& next_trace_id() {
  static std::atomic<uint64_t> counter{1};
  return counter;
}

http::Middleware request_tracing_middleware() {
  return [](http::Request req, http::Responder resp, const http::Handler& next) {
    // Relaxed ordering is enough because the counter only has to hand out distinct ids; it orders
    // no other memory.
    uint64_t trace_id = next_trace_id().fetch_add(1, std::memory_order_relaxed);
    // Method and path are copied here because `req` is moved into `next` below and the callback
    // can no longer read it.
    std::string method = req.method;
    std::string path(req.path());
    // Taken before the inner handler runs, so the latency covers all downstream handling up to the
    // response head.
    auto start = std::chrono::steady_clock::now();
    next(std::move(req), std::move(resp).then([trace_id, method = std::move(method), path = std::move(path),
                                                 start](http::Response& out) {
      ServerMetrics::global().record_request(path, out.status);
      if (base::log::enabled(base::log::Level::Trace, "sabrel_server")) {
        auto elapsed = std::chrono::steady_clock::now() - start;
        uint64_t latency_ms =
            static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
        base::log::trace("sabrel_server", "http.request",
                         {{"trace_id", trace_id},
                          {"method", method},
                          {"path", path},
                          {"status", static_cast<unsigned>(out.status)},
                          {"latency_ms", latency_ms}});
      }
    }));
  };
}

}  // namespace sabrel::server
