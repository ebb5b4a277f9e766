// The process-wide server metrics: HTTP responses by route class and status,
// prompt and completion tokens, three gauges, the prefix-cache counters, the
// overload rejections and two latency histograms; and their rendering in the
// Prometheus text exposition format (0.0.4).
//
// Every value is an independent unsigned 64-bit atomic: updates are lock-free,
// constant time and allocation-free, from any thread (request handlers, the
// session store, driver threads). Gauges never go below zero: lowering one at
// zero leaves it at zero, even when a decrement races ahead of its increment.
// Rendering reads each value with its own load, so a scrape is not a
// consistent snapshot. Values are never reset.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "sabrel-scheduler/governor.h"
#include "sabrel-server/drivers/metrics.h"

namespace sabrel::server {

// Cumulative buckets with upper bounds from 5 ms to 5 s; the +Inf bucket is `count`.
class LatencyHistogram {
 public:
  static constexpr size_t kBuckets = 14;
  static constexpr std::array<uint64_t, kBuckets> kBoundsNanos = {
      5'000'000,   10'000'000,  25'000'000,  50'000'000,    75'000'000,    100'000'000,   150'000'000,
      200'000'000, 300'000'000, 500'000'000, 750'000'000, 1'000'000'000, 2'500'000'000, 5'000'000'000};

  void observe_nanos(uint64_t nanos);
  void observe(std::chrono::nanoseconds elapsed);
  // Seconds, as the driver interface reports them; saturates at the largest count.
  void observe_seconds(double seconds);

  uint64_t bucket(size_t i) const { return buckets_[i].load(std::memory_order_relaxed); }
  uint64_t count() const { return count_.load(std::memory_order_relaxed); }
  uint64_t sum_nanos() const { return sum_.load(std::memory_order_relaxed); }

 private:
  std::array<std::atomic<uint64_t>, kBuckets> buckets_{};
  std::atomic<uint64_t> count_{0};
  std::atomic<uint64_t> sum_{0};
};

// The route classes that label `sabrel_requests_total`.
inline constexpr size_t kRouteClasses = 14;
inline constexpr size_t kStatusCodes = 600;
// The class of a request path (without its query): byte-exact, case-sensitive.
size_t route_class(std::string_view path);
std::string_view route_class_label(size_t route_class);

// The drivers and the session store report through the `DriverMetrics`
// interface; this is the implementation the server gives them.
class ServerMetrics final : public DriverMetrics {
 public:
  // The one instance the server uses.
  static ServerMetrics& global();
  // The same instance as a shared handle, for the registry, the drivers and the session store.
  static std::shared_ptr<DriverMetrics> global_handle();

  // One response of the HTTP API; statuses above 599 are not counted. A 429
  // also counts as a rejection.
  void record_request(std::string_view path, uint16_t status);

  void add_prompt_tokens(uint64_t n) { prompt_tokens_.fetch_add(n, std::memory_order_relaxed); }
  void add_completion_tokens(uint64_t n) override { completion_tokens_.fetch_add(n, std::memory_order_relaxed); }
  void count_prefix_cache_lookup(bool hit) override;
  void observe_time_to_first_token(double seconds) override { ttft_.observe_seconds(seconds); }
  void observe_request_latency(double seconds) override { e2e_.observe_seconds(seconds); }

  void raise(Gauge g) override { gauge_ref(g).fetch_add(1, std::memory_order_relaxed); }
  void lower(Gauge g) override;
  uint64_t gauge(Gauge g) const { return gauges_[static_cast<size_t>(g)].load(std::memory_order_relaxed); }

  LatencyHistogram& time_to_first_token() { return ttft_; }
  LatencyHistogram& request_latency() { return e2e_; }

  uint64_t requests(size_t route_class, uint16_t status) const {
    return requests_[route_class * kStatusCodes + status].load(std::memory_order_relaxed);
  }
  uint64_t prompt_tokens() const { return prompt_tokens_.load(std::memory_order_relaxed); }
  uint64_t completion_tokens() const { return completion_tokens_.load(std::memory_order_relaxed); }
  uint64_t prefix_cache_hits() const { return hits_.load(std::memory_order_relaxed); }
  uint64_t prefix_cache_lookups() const { return lookups_.load(std::memory_order_relaxed); }
  uint64_t rejections() const { return rejections_.load(std::memory_order_relaxed); }

  // The exposition text of everything above.
  std::string render() const;

 private:
  std::atomic<uint64_t>& gauge_ref(Gauge g) { return gauges_[static_cast<size_t>(g)]; }

  std::array<std::atomic<uint64_t>, kRouteClasses * kStatusCodes> requests_{};
  LatencyHistogram ttft_;
  LatencyHistogram e2e_;
  std::atomic<uint64_t> prompt_tokens_{0};
  std::atomic<uint64_t> completion_tokens_{0};
  std::array<std::atomic<uint64_t>, 3> gauges_{};
  std::atomic<uint64_t> hits_{0};
  std::atomic<uint64_t> lookups_{0};
  std::atomic<uint64_t> rejections_{0};
};

// The exposition text of the global metrics.
std::string render_metrics();
// Gauges of a resource governor's state, in bytes; the disk-spill gauges only
// when the snapshot has that tier.
std::string render_resource_gauges(const scheduler::GovernorSnapshot& snapshot);

// The content type of the exposition text.
inline constexpr std::string_view kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace sabrel::server
