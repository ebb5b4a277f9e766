// Driver metrics kept in atomics of their own, so that a test sees only the
// gauges and counters of the drivers and sessions it made.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

#include "sabrel-server/drivers/metrics.h"

namespace sabrel::server::testing {

// Implements DriverMetrics with atomic counters. The two timing observations keep only a count of
// calls and drop the seconds, so a test can check how many were reported without depending on
// measured values.
class AtomicDriverMetrics final : public DriverMetrics {
 public:
  void raise(Gauge gauge) override {
    const size_t i = static_cast<size_t>(gauge);
    // The gauge is raised first, and then its peak is lifted with a compare-exchange loop. A
    // failed exchange reloads seen, and the loop stops once the stored peak is at least now. For
    // example, with a peak of 2, a raise to 3 stores 3, and a concurrent raise that finds 3
    // already there leaves it.
    const uint64_t now = gauges_[i].fetch_add(1, std::memory_order_relaxed) + 1;
    uint64_t seen = peaks_[i].load(std::memory_order_relaxed);
    while (now > seen && !peaks_[i].compare_exchange_weak(seen, now, std::memory_order_relaxed)) {
    }
  }
  void lower(Gauge gauge) override {
    std::atomic<uint64_t>& g = gauges_[static_cast<size_t>(gauge)];
    uint64_t current = g.load(std::memory_order_relaxed);
    // Lowering stops at zero, so a lower with no matching raise leaves 0 instead of wrapping the
    // unsigned value. The peak is never lowered.
    while (current > 0 && !g.compare_exchange_weak(current, current - 1, std::memory_order_relaxed)) {
    }
  }
  void observe_time_to_first_token(double) override { ttft_count_.fetch_add(1, std::memory_order_relaxed); }
  void observe_request_latency(double) override { latency_count_.fetch_add(1, std::memory_order_relaxed); }
  void add_completion_tokens(uint64_t count) override {
    completion_tokens_.fetch_add(count, std::memory_order_relaxed);
  }
  void count_prefix_cache_lookup(bool hit) override {
    lookups_.fetch_add(1, std::memory_order_relaxed);
    if (hit) hits_.fetch_add(1, std::memory_order_relaxed);
  }

  uint64_t gauge(Gauge gauge) const { return gauges_[static_cast<size_t>(gauge)].load(std::memory_order_relaxed); }
  // The highest value the gauge reached.
  uint64_t peak(Gauge gauge) const { return peaks_[static_cast<size_t>(gauge)].load(std::memory_order_relaxed); }
  uint64_t time_to_first_token_count() const { return ttft_count_.load(std::memory_order_relaxed); }
  uint64_t request_latency_count() const { return latency_count_.load(std::memory_order_relaxed); }
  uint64_t completion_tokens() const { return completion_tokens_.load(std::memory_order_relaxed); }
  uint64_t prefix_cache_lookups() const { return lookups_.load(std::memory_order_relaxed); }
  uint64_t prefix_cache_hits() const { return hits_.load(std::memory_order_relaxed); }

 private:
  // Each Gauge is used directly as an index, so every Gauge value must be below 3. Gauges and
  // peaks start at zero through value-initialisation.
  std::array<std::atomic<uint64_t>, 3> gauges_{};
  std::array<std::atomic<uint64_t>, 3> peaks_{};
  std::atomic<uint64_t> ttft_count_{0};
  std::atomic<uint64_t> latency_count_{0};
  std::atomic<uint64_t> completion_tokens_{0};
  std::atomic<uint64_t> lookups_{0};
  std::atomic<uint64_t> hits_{0};
};

}  // namespace sabrel::server::testing
