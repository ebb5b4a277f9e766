/*
 * Implements the per-generation timer on top of whichever DriverMetrics it was given; the default
 * metrics are the process-wide server registry's handle.
 */
#include "sabrel-server/drivers/metrics.h"

#include "sabrel-server/http/metrics.h"

namespace sabrel::server {

std::shared_ptr<DriverMetrics> default_driver_metrics() { return ServerMetrics::global_handle(); }

double RequestTimer::elapsed_seconds() const {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
}

void RequestTimer::observe_first_token() {
  if (first_token_recorded_) return;
  metrics_->observe_time_to_first_token(elapsed_seconds());
  first_token_recorded_ = true;
}

void RequestTimer::finish(size_t token_count, size_t reused_prefix_tokens) {
  // A generation that produced tokens without one being observed earlier still gets its time to
  // first token, measured here at finish.
  if (token_count > 0) observe_first_token();
  metrics_->add_completion_tokens(token_count);
  metrics_->count_prefix_cache_lookup(reused_prefix_tokens > 0);
}

void RequestTimer::observe_request_latency(Gauge counted_in) {
  metrics_->observe_request_latency(elapsed_seconds());
  metrics_->lower(counted_in);
}

}  // namespace sabrel::server
