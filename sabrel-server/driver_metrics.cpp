/*
 * Sends the driver's metric calls to the process-wide ServerMetrics and times each request.
 * GlobalMetrics maps each driver gauge to its server gauge and forwards observations and counters.
 * default_driver_metrics hands out one shared instance.
 */
#include "sabrel-server/driver_metrics.h"

#include "sabrel-server/metrics.h"

namespace sabrel::server {

namespace {

ServerMetrics::Gauge server_gauge(Gauge gauge) {
  switch (gauge) {
    case Gauge::RequestsWaiting: return ServerMetrics::Gauge::RequestsWaiting;
    case Gauge::BatchSizeCurrent: return ServerMetrics::Gauge::BatchSizeCurrent;
    // SessionsActive breaks out and is mapped after the switch, as is any value outside the enum.
    case Gauge::SessionsActive: break;
  }
  return ServerMetrics::Gauge::SessionsActive;
}

class GlobalMetrics final : public DriverMetrics {
 public:
  void raise(Gauge gauge) override { ServerMetrics::global().raise(server_gauge(gauge)); }
  void lower(Gauge gauge) override { ServerMetrics::global().lower(server_gauge(gauge)); }
  void observe_time_to_first_token(double seconds) override {
    ServerMetrics::global().time_to_first_token().observe_seconds(seconds);
  }
  void observe_request_latency(double seconds) override {
    ServerMetrics::global().request_latency().observe_seconds(seconds);
  }
  void add_completion_tokens(uint64_t count) override { ServerMetrics::global().add_completion_tokens(count); }
  void count_prefix_cache_lookup(bool hit) override { ServerMetrics::global().count_prefix_cache_lookup(hit); }
};

}  // namespace

std::shared_ptr<DriverMetrics> default_driver_metrics() {
  // Built once, on the first call; every caller shares this instance.
  static const std::shared_ptr<DriverMetrics> instance = std::make_shared<GlobalMetrics>();
  return instance;
}

double RequestTimer::elapsed_seconds() const {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
}

void RequestTimer::observe_first_token() {
  // The flag limits time to first token to one observation per timer.
  if (first_token_recorded_) return;
  metrics_->observe_time_to_first_token(elapsed_seconds());
  first_token_recorded_ = true;
}

void RequestTimer::finish(size_t token_count, size_t reused_prefix_tokens) {
  // A request with no tokens records no first-token time; any reused prefix token counts the
  // lookup as a hit.
  if (token_count > 0) observe_first_token();
  metrics_->add_completion_tokens(token_count);
  metrics_->count_prefix_cache_lookup(reused_prefix_tokens > 0);
}

void RequestTimer::observe_request_latency() {
  metrics_->observe_request_latency(elapsed_seconds());
  // Each call lowers the batch-size gauge once more.
  metrics_->lower(Gauge::BatchSizeCurrent);
}

}  // namespace sabrel::server
