// Read-only operator routes under "/v1/debug/" (mounted only with
// `--enable-debug-endpoints`): the default model's effective configuration,
// the stored sessions (redacted), the admission and prefix-cache counters,
// the request tracing, and the Chrome Trace Event export of the timing spans.
// They change nothing; none waits on a driver thread.
#pragma once

#include "lib/http/message.h"
#include "sabrel-server/server_state.h"

namespace sabrel::server {

void debug_config(const AppState& state, http::Request request, http::Responder responder);
void debug_sessions(const AppState& state, http::Request request, http::Responder responder);
void debug_kv(const AppState& state, http::Request request, http::Responder responder);
void debug_trace(const AppState& state, http::Request request, http::Responder responder);
// Builds the document under the recorder's lock, so it runs on the blocking pool.
void debug_trace_perfetto(const AppState& state, http::Request request, http::Responder responder);

}  // namespace sabrel::server
