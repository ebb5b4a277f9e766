#include "sabrel-server/driver_metrics.h"

namespace sabrel::server {

void AtomicDriverMetrics::raise(Gauge gauge) {
  gauges_[static_cast<size_t>(gauge)].fetch_add(1, std::memory_order_relaxed);
}

void AtomicDriverMetrics::lower(Gauge gauge) {
  std::atomic<uint64_t>& g = gauges_[static_cast<size_t>(gauge)];
  uint64_t current = g.load(std::memory_order_relaxed);
  while (current > 0 && !g.compare_exchange_weak(current, current - 1, std::memory_order_relaxed)) {
  }
}

void AtomicDriverMetrics::observe_time_to_first_token(double) { ttft_count_.fetch_add(1, std::memory_order_relaxed); }

void AtomicDriverMetrics::observe_request_latency(double) { latency_count_.fetch_add(1, std::memory_order_relaxed); }

void AtomicDriverMetrics::add_completion_tokens(uint64_t count) {
  completion_tokens_.fetch_add(count, std::memory_order_relaxed);
}

void AtomicDriverMetrics::count_prefix_cache_lookup(bool hit) {
  lookups_.fetch_add(1, std::memory_order_relaxed);
  if (hit) hits_.fetch_add(1, std::memory_order_relaxed);
}

std::shared_ptr<DriverMetrics> default_driver_metrics() {
  static const std::shared_ptr<DriverMetrics> instance = std::make_shared<AtomicDriverMetrics>();
  return instance;
}

double RequestTimer::elapsed_seconds() const {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
}

void RequestTimer::observe_first_token() {
  if (first_token_recorded_) return;
  metrics_->observe_time_to_first_token(elapsed_seconds());
  first_token_recorded_ = true;
}

void RequestTimer::finish(size_t token_count, size_t reused_prefix_tokens) {
  if (token_count > 0) observe_first_token();
  metrics_->add_completion_tokens(token_count);
  metrics_->count_prefix_cache_lookup(reused_prefix_tokens > 0);
}

void RequestTimer::observe_request_latency() {
  metrics_->observe_request_latency(elapsed_seconds());
  metrics_->lower(Gauge::BatchSizeCurrent);
}

}  // namespace sabrel::server
