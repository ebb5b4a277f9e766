/*
 * Answers read-only operator requests about the default model, the session store, admission and
 * prefix-cache counters, and request tracing. The data comes from the registry, the session store,
 * the global ServerMetrics, the trace-id counter and the trace recorder; the handlers keep no
 * state of their own. Most handlers answer directly on the calling thread, while the trace export
 * runs on the blocking pool.
 */
#include "sabrel-server/routes/debug.h"

#include <utility>

#include "lib/http/blocking_pool.h"
#include "lib/json/writer.h"
#include "sabrel-ort/binding/profile.h"
#include "sabrel-server/api/info_responses.h"
#include "sabrel-server/http/metrics.h"
#include "sabrel-server/http/tracing.h"
#include "sabrel-server/routes/chat_support.h"

namespace sabrel::server {

namespace {
// While the default model is not loaded (an eager-false default before its
// first use) these routes have nothing to describe: the route-error answer
// that the session and resource routes give for the same state.
ApiError no_model_loaded() { return ApiError::internal("no model loaded"); }
}  // namespace

void debug_config(const AppState& state, http::Request, http::Responder responder) {
  // The empty id asks for the default model only if it is already loaded; unlike resolve_model, it
  // never starts a load.
  std::shared_ptr<LoadedModel> model = state.registry.get_loaded("");
  if (!model) return std::move(responder).send(error_response(no_model_loaded()));
  DebugConfigResponse r;
  r.model_id = model->id;
  r.pipeline = model->is_pipeline;
  r.max_output_tokens = state.config.max_output_tokens;
  r.max_sessions = state.config.max_sessions;
  r.max_queue_depth = state.config.max_queue_depth;
  // Without a context limit the field keeps its default value.
  if (model->context_limit) r.model_max_context = *model->context_limit;
  std::move(responder).send(into_http(std::move(r).into_response()));
}

void debug_sessions(const AppState& state, http::Request, http::Responder responder) {
  auto ids = state.sessions.redacted_ids();
  if (!ids)
    return std::move(responder).send(
        error_response(ApiError::internal("session registry failed: " + ids.error().message())));
  DebugSessionsResponse r;
  // The active count comes from the metrics gauge, not from the length of the id list read above.
  r.active_sessions = ServerMetrics::global().gauge(Gauge::SessionsActive);
  r.max_sessions = state.config.max_sessions;
  r.sessions = std::move(*ids);
  std::move(responder).send(into_http(std::move(r).into_response()));
}

void debug_kv(const AppState& state, http::Request, http::Responder responder) {
  std::shared_ptr<LoadedModel> model = state.registry.get_loaded("");
  if (!model) return std::move(responder).send(error_response(no_model_loaded()));
  const ServerMetrics& m = ServerMetrics::global();
  DebugKvResponse r;
  r.prefix_cache_hits = m.prefix_cache_hits();
  r.prefix_cache_lookups = m.prefix_cache_lookups();
  // The rate is computed from the two counters just copied, so it matches the hits and lookups
  // returned in the same answer.
  r.prefix_cache_hit_rate = DebugKvResponse::hit_rate(r.prefix_cache_hits, r.prefix_cache_lookups);
  r.active_batch_size = m.gauge(Gauge::BatchSizeCurrent);
  r.pending_queue_depth = m.gauge(Gauge::RequestsWaiting);
  // Admission permits are read from the default model's driver only.
  r.available_admission_slots = model->driver.available_permits();
  r.rejected_requests = m.rejections();
  std::move(responder).send(into_http(std::move(r).into_response()));
}

void debug_trace(const AppState&, http::Request, http::Responder responder) {
  DebugTraceResponse r;
  const uint64_t next = next_trace_id().load(std::memory_order_relaxed);
  // The counter holds the next id to hand out, so the latest id is one less; 0 means no trace id
  // has been issued. Example: next 5 gives latest 4.
  r.latest_trace_id = next == 0 ? 0 : next - 1;
  r.recorded_events = ort::trace_event_count();
  r.collecting = ort::trace_enabled();
  std::move(responder).send(into_http(std::move(r).into_response()));
}

void debug_trace_perfetto(const AppState&, http::Request, http::Responder responder) {
  http::spawn_blocking([responder = std::move(responder)]() mutable {
    http::Response r = http::Response::json(200, json::write(ort::trace_document()));
    // The attachment disposition makes a browser save the document as sabrel-trace.json instead of
    // showing it.
    r.headers.set("content-disposition", "attachment; filename=\"sabrel-trace.json\"");
    std::move(responder).send(std::move(r));
  });
}

}  // namespace sabrel::server
