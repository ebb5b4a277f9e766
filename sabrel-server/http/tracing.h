// The middleware that wraps every request of the HTTP API: it numbers the
// request, keeps its method and path, and when the response head is ready
// counts it in the metrics and closes the request's "http.request" span with
// its status and latency. It never alters a response and never fails one;
// for a streamed answer the span ends when the head is returned, not when
// the stream ends.
//
// The span has no log line of its own: it is recorded as one trace-level
// event "http.request" (target `sabrel_server`) with the fields `trace_id`,
// `method`, `path`, `status` and `latency_ms`, visible only when the log
// filter asks for trace.
#pragma once

#include <atomic>
#include <cstdint>

#include "lib/http/router.h"

namespace sabrel::server {

// The process-wide request counter: the next request's trace id. Starts at 1
// and only grows.
std::atomic<uint64_t>& next_trace_id();

// The middleware; counts into ServerMetrics::global().
http::Middleware request_tracing_middleware();

}  // namespace sabrel::server
