// The server metrics that model drivers and the session store update: three
// gauges, two latency histograms and the completion-token and prefix-cache
// counters, reached through `DriverMetrics` so that the server's metrics
// registry can receive them and tests can watch them.
//
// Gauges never go below zero: lowering one at zero leaves it at zero.
// Implementations are called from driver threads and request handlers at the
// same time and must be thread-safe. `default_driver_metrics()` reports to the
// server's process-wide metrics registry (http/metrics.h); it is used wherever a
// caller supplies no metrics of its own.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace sabrel::server {

enum class Gauge : uint8_t {
  RequestsWaiting,   // sabrel_requests_waiting: submitted, not yet running (in a channel, a backlog or a batch's queue)
  BatchSizeCurrent,  // sabrel_batch_size_current: generations running on drivers (batch rows, single generations)
  SessionsActive,    // sabrel_sessions_active: stored chat sessions
};

class DriverMetrics {
 public:
  virtual ~DriverMetrics() = default;
  virtual void raise(Gauge gauge) = 0;
  // Saturating: a gauge at zero stays there.
  virtual void lower(Gauge gauge) = 0;
  // sabrel_time_to_first_token_seconds
  virtual void observe_time_to_first_token(double seconds) = 0;
  // sabrel_e2e_request_latency_seconds
  virtual void observe_request_latency(double seconds) = 0;
  // sabrel_completion_tokens_total
  virtual void add_completion_tokens(uint64_t count) = 0;
  // sabrel_prefix_cache_lookups_total, and sabrel_prefix_cache_hits_total on a hit.
  virtual void count_prefix_cache_lookup(bool hit) = 0;
};

// The server's metrics registry behind this interface.
std::shared_ptr<DriverMetrics> default_driver_metrics();

// The metrics state of one generation: when it started, and whether its time
// to first token was recorded. Owned by the thread running the generation.
class RequestTimer {
 public:
  explicit RequestTimer(DriverMetrics& metrics) : metrics_(&metrics), start_(std::chrono::steady_clock::now()) {}

  // Records the time to first token, the first time only.
  void observe_first_token();
  // At the end of a successful generation: the time to first token when not
  // yet recorded and tokens were generated, the completion tokens, and one
  // prefix-cache lookup (a hit when a prefix was reused).
  void finish(size_t token_count, size_t reused_prefix_tokens);
  // When the generation is released: its end-to-end latency, and one
  // generation less in the gauge that counts it (running, unless it never
  // left a batch's queue).
  void observe_request_latency(Gauge counted_in = Gauge::BatchSizeCurrent);

 private:
  double elapsed_seconds() const;
  DriverMetrics* metrics_;
  std::chrono::steady_clock::time_point start_;
  bool first_token_recorded_ = false;
};

}  // namespace sabrel::server
