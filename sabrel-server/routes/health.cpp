/*
 * Answers the read-only report routes. Health, the model list and node status are built at once
 * from the registry, the session store and the process-wide metrics. Resources and metrics ask the
 * default model's driver for a governor snapshot, and that call runs on the blocking pool. Each of
 * these two handlers gets the default model with get_loaded(""), and a null result means no model
 * is loaded. resources_response and resource_limit_text turn a snapshot into the answer record:
 * numbers are copied unchanged and each configured limit is rendered as text.
 */
#include "sabrel-server/routes/health.h"

#include <chrono>

#include "lib/base/display.h"
#include "lib/http/blocking_pool.h"
#include "sabrel-server/api/error.h"
#include "sabrel-server/http/metrics.h"

namespace sabrel::server {

namespace {

// A clock set before 1970 gives a negative count, which is clamped to 0 so it cannot wrap to a
// huge unsigned value.
uint64_t unix_seconds_now() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return secs < 0 ? 0 : static_cast<uint64_t>(secs);
}

TierUsageView usage_view(const scheduler::ResourceUsage& u) { return TierUsageView{u.used, u.limit, u.headroom}; }

}  // namespace

// Bytes render as the integer, for example "8589934592", and a fraction goes through
// float_display. Auto breaks out of the switch to the shared return, so a kind outside the three
// cases also yields "auto".
std::string resource_limit_text(const scheduler::ResourceLimit& limit) {
  switch (limit.kind) {
    case scheduler::ResourceLimit::Kind::Bytes: return std::to_string(limit.bytes);
    case scheduler::ResourceLimit::Kind::Fraction: return base::float_display(limit.fraction);
    case scheduler::ResourceLimit::Kind::Auto: break;
  }
  return "auto";
}

ResourcesResponse resources_response(const scheduler::GovernorSnapshot& s) {
  ResourcesResponse r;
  r.configured_limits.vram = resource_limit_text(s.configured_limits.vram_limit);
  r.configured_limits.host_ram = resource_limit_text(s.configured_limits.host_ram_limit);
  // The disk spill limit is optional; when the snapshot has none, the answer's field stays unset.
  if (s.configured_limits.disk_spill_limit)
    r.configured_limits.disk_spill = resource_limit_text(*s.configured_limits.disk_spill_limit);
  r.resolved_limits.vram_bytes = s.resolved_limits.vram_bytes;
  r.resolved_limits.host_ram_bytes = s.resolved_limits.host_ram_bytes;
  r.resolved_limits.disk_spill_bytes = s.resolved_limits.disk_spill_bytes;
  r.derived_kv_budget = KvBudgetView{s.derived_kv_budget.bytes, s.derived_kv_budget.total_pages,
                                     s.derived_kv_budget.max_total_tokens, s.derived_kv_budget.reserved_bytes};
  r.vram = usage_view(s.vram);
  r.host_ram = usage_view(s.host_ram);
  if (s.disk_spill) r.disk_spill = usage_view(*s.disk_spill);
  return r;
}

void health(const AppState& state, http::Request, http::Responder responder) {
  // Answers whether or not a model is loaded; with no default model id the field is the empty
  // string.
  HealthResponse r{state.registry.default_model_id().value_or("")};
  std::move(responder).send(into_http(std::move(r).into_response()));
}

void list_models(const AppState& state, http::Request, http::Responder responder) {
  ModelList list;
  // Every model the server can serve: one loaded on first use is listed too.
  for (std::string& id : state.registry.declared_ids()) list.data.push_back(ModelObject{std::move(id), unix_seconds_now()});
  std::move(responder).send(into_http(std::move(list).into_response()));
}

void node_status(const AppState& state, http::Request, http::Responder responder) {
  const ServerMetrics& m = ServerMetrics::global();
  StatusResponse r;
  r.node_id = state.config.node_id;
  // Healthy only means a default model id exists; the driver is not asked.
  r.healthy = state.registry.default_model_id().has_value();
  r.queue_depth = cap_u32(m.gauge(Gauge::RequestsWaiting));
  r.active_sessions = cap_u32(m.gauge(Gauge::SessionsActive));
  // When redacted_ids has no value, the session list stays empty while active_sessions still comes
  // from the gauge.
  if (auto ids = state.sessions.redacted_ids())
    for (std::string& id : *ids) r.sessions.push_back(SessionStatus{std::move(id)});
  std::move(responder).send(into_http(std::move(r).into_response()));
}

void resources(const AppState& state, http::Request, http::Responder responder) {
  std::shared_ptr<LoadedModel> model = state.registry.get_loaded("");
  // With no loaded default model this answers 500 at once, without going to the pool.
  if (!model) return std::move(responder).send(ApiError::internal("no model loaded").into_response());
  // The snapshot waits on the driver's queue, so it runs on the blocking pool. The task owns the
  // model pointer, which keeps the model alive until the answer is sent.
  http::spawn_blocking([model = std::move(model), responder = std::move(responder)]() mutable {
    DriverHandle driver = model->driver;  // the model's handle is read-only; a copy shares the driver
    auto snapshot = driver.resource_snapshot();
    // A failed snapshot becomes an error answer whose message begins "resource snapshot failed: ".
    if (!snapshot)
      return std::move(responder).send(
          ApiError::wrap("resource snapshot failed: ", snapshot.error()).into_response());
    std::move(responder).send(into_http(resources_response(*snapshot).into_response()));
  });
}

void metrics(const AppState& state, http::Request, http::Responder responder) {
  // The process metrics are rendered first, on the event loop, so every scrape has them whatever
  // happens with the driver.
  std::string text = render_metrics();
  std::shared_ptr<LoadedModel> model = state.registry.get_loaded("");
  // Copied into the pool task, so both paths send the same content type.
  auto answer = [](std::string text) {
    http::Response r;
    r.headers.set("content-type", std::string(kMetricsContentType));
    r.body = std::move(text);
    return r;
  };
  // With no loaded model the plain metrics go out at once, without a pool task.
  if (!model) return std::move(responder).send(answer(std::move(text)));
  http::spawn_blocking(
      [model = std::move(model), text = std::move(text), responder = std::move(responder), answer]() mutable {
        // A driver without a governor (a pipeline) or a stopped one only leaves the gauges out.
        DriverHandle driver = model->driver;
        // The resource gauges are appended after the process metrics in one body.
        if (auto snapshot = driver.resource_snapshot()) text += render_resource_gauges(*snapshot);
        std::move(responder).send(answer(std::move(text)));
      });
}

}  // namespace sabrel::server
