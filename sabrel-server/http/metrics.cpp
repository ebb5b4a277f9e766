/*
 * Holds the server's counters, gauges and latency histograms as relaxed atomics and writes them
 * out as Prometheus exposition text. A request path is folded into a route class, and that class
 * together with the status picks a cell in one flat counter array. Histograms become cumulative at
 * the moment a value is observed, so rendering only copies values out. Shared helpers write the
 * HELP and TYPE headers and the value lines, both for render() and for render_resource_gauges,
 * which formats a governor snapshot the caller passes in.
 */
#include "sabrel-server/http/metrics.h"

#include <cmath>
#include <limits>

#include "lib/base/display.h"

namespace sabrel::server {

namespace {

// Index order matters: route_class returns these positions, index 3 is matched by prefix, and the
// last entry is the class of every unlisted path. The strings are also the endpoint label values.
constexpr std::array<std::string_view, kRouteClasses> kRouteLabels = {
    "/health",          "/v1/models",         "/v1/sessions",   "/v1/sessions/{id}",
    "/v1/completions",  "/v1/chat/completions", "/v1/status",   "/metrics",
    "/v1/debug/config", "/v1/debug/sessions", "/v1/debug/kv",   "/v1/debug/trace",
    "/v1/debug/trace/perfetto", "unknown"};

// Seconds forms of LatencyHistogram::kBoundsNanos, position for position: 5'000'000 ns is written
// as 0.005.
constexpr std::array<std::string_view, LatencyHistogram::kBuckets> kBoundLabels = {
    "0.005", "0.01", "0.025", "0.05", "0.075", "0.1", "0.15", "0.2", "0.3", "0.5", "0.75", "1", "2.5", "5"};

void header(std::string& out, std::string_view name, std::string_view help, std::string_view type) {
  out += "# HELP ";
  out += name;
  out += ' ';
  out += help;
  out += "\n# TYPE ";
  out += name;
  out += ' ';
  out += type;
  out += '\n';
}

void value_line(std::string& out, std::string_view name, std::string_view value) {
  out += name;
  out += ' ';
  out += value;
  out += '\n';
}

void scalar(std::string& out, std::string_view name, std::string_view help, std::string_view type, uint64_t v) {
  header(out, name, help, type);
  value_line(out, name, std::to_string(v));
}

void histogram(std::string& out, std::string_view name, std::string_view help, const LatencyHistogram& h) {
  header(out, name, help, "histogram");
  for (size_t i = 0; i < LatencyHistogram::kBuckets; ++i) {
    out += name;
    out += "_bucket{le=\"";
    out += kBoundLabels[i];
    out += "\"} ";
    out += std::to_string(h.bucket(i));
    out += '\n';
  }
  // One count load serves both the +Inf bucket and _count, so those two lines always agree; the
  // sum is kept in nanoseconds and converted to seconds below.
  uint64_t count = h.count();
  out += name;
  out += "_bucket{le=\"+Inf\"} ";
  out += std::to_string(count);
  out += '\n';
  out += name;
  out += "_sum ";
  out += base::float_display(static_cast<double>(h.sum_nanos()) / 1e9);
  out += '\n';
  out += name;
  out += "_count ";
  out += std::to_string(count);
  out += '\n';
}

// Unsigned addition wraps, so a result below a means overflow: a = 2^64-1 and b = 1 give s = 0,
// and the maximum is returned instead.
uint64_t saturating_add(uint64_t a, uint64_t b) {
  uint64_t s = a + b;
  return s < a ? std::numeric_limits<uint64_t>::max() : s;
}

}  // namespace

// Every bucket whose bound is at least nanos is raised, which makes the buckets cumulative:
// 60'000'000 ns raises buckets 4 to 13 (75 ms up to 5 s). A value above 5 s grows only count_,
// which is the +Inf bucket.
void LatencyHistogram::observe_nanos(uint64_t nanos) {
  count_.fetch_add(1, std::memory_order_relaxed);
  sum_.fetch_add(nanos, std::memory_order_relaxed);
  for (size_t i = 0; i < kBuckets; ++i)
    if (nanos <= kBoundsNanos[i]) buckets_[i].fetch_add(1, std::memory_order_relaxed);
}

void LatencyHistogram::observe(std::chrono::nanoseconds elapsed) {
  // Negative durations clamp to zero, which then counts in every bucket.
  observe_nanos(elapsed.count() < 0 ? 0 : static_cast<uint64_t>(elapsed.count()));
}

void LatencyHistogram::observe_seconds(double seconds) {
  double nanos = seconds * 1e9;
  // Zero and negative seconds give 0. Values at or above 2^64 ns saturate, since converting such a
  // double to uint64_t is undefined. The rest round to the nearest nanosecond: 0.25 s gives
  // 250'000'000.
  uint64_t n;
  if (!(nanos > 0)) n = 0;  // also NaN
  else if (nanos >= 18446744073709551615.0) n = std::numeric_limits<uint64_t>::max();
  else n = static_cast<uint64_t>(std::nearbyint(nanos));
  observe_nanos(n);
}

// Labels are tried in order with exact comparison, except index 3, which takes any path starting
// with /v1/sessions/. So /v1/sessions gives 2, /v1/sessions/abc gives 3, and an unlisted path
// gives the last class.
size_t route_class(std::string_view path) {
  for (size_t i = 0; i + 1 < kRouteClasses; ++i) {
    if (i == 3) {
      if (path.starts_with("/v1/sessions/")) return 3;
      continue;
    }
    if (path == kRouteLabels[i]) return i;
  }
  return kRouteClasses - 1;
}

std::string_view route_class_label(size_t c) { return kRouteLabels[c < kRouteClasses ? c : kRouteClasses - 1]; }

ServerMetrics& ServerMetrics::global() {
  static ServerMetrics metrics;
  return metrics;
}

// The aliasing constructor with an empty owner gives the copies no control block: use_count() is 0
// and nothing is ever deleted through them.
std::shared_ptr<DriverMetrics> ServerMetrics::global_handle() {
  // Shares the static instance without owning it.
  static const std::shared_ptr<DriverMetrics> handle(std::shared_ptr<void>(), &global());
  return handle;
}

void ServerMetrics::record_request(std::string_view path, uint16_t status) {
  size_t c = route_class(path);
  if (status >= kStatusCodes) return;
  // Row-major cell class * 600 + status: /v1/models with 200 is 1 * 600 + 200 = 800. Statuses
  // above 599 return earlier, so they touch neither counter.
  requests_[c * kStatusCodes + status].fetch_add(1, std::memory_order_relaxed);
  if (status == 429) rejections_.fetch_add(1, std::memory_order_relaxed);
}

void ServerMetrics::count_prefix_cache_lookup(bool hit) {
  lookups_.fetch_add(1, std::memory_order_relaxed);
  if (hit) hits_.fetch_add(1, std::memory_order_relaxed);
}

void ServerMetrics::lower(Gauge g) {
  std::atomic<uint64_t>& a = gauge_ref(g);
  uint64_t v = a.load(std::memory_order_relaxed);
  // Compare-and-swap rather than fetch_sub, so zero stays zero instead of wrapping; a failed
  // exchange, spurious or not, reloads v and the step is retried.
  while (!a.compare_exchange_weak(v, v > 0 ? v - 1 : 0, std::memory_order_relaxed)) {
  }
}

std::string ServerMetrics::render() const {
  std::string out;
  out.reserve(4096);
  header(out, "sabrel_requests_total", "Total HTTP requests.", "counter");
  for (size_t c = 0; c < kRouteClasses; ++c) {
    for (size_t s = 0; s < kStatusCodes; ++s) {
      uint64_t n = requests_[c * kStatusCodes + s].load(std::memory_order_relaxed);
      // Cells never hit are skipped, so only the route and status pairs actually seen appear.
      if (n == 0) continue;
      out += "sabrel_requests_total{endpoint=\"";
      out += kRouteLabels[c];
      out += "\",status=\"";
      out += std::to_string(s);
      out += "\"} ";
      out += std::to_string(n);
      out += '\n';
    }
  }
  // Each token total is loaded once, so the combined line is the saturated sum of exactly the two
  // values written above it.
  uint64_t prompt = prompt_tokens(), completion = completion_tokens();
  scalar(out, "sabrel_prompt_tokens_total", "Prompt tokens processed.", "counter", prompt);
  scalar(out, "sabrel_completion_tokens_total", "Completion tokens generated.", "counter", completion);
  scalar(out, "sabrel_tokens_generated_total", "Total prompt and completion tokens processed.", "counter",
         saturating_add(prompt, completion));
  histogram(out, "sabrel_time_to_first_token_seconds", "Time to first generated token.", ttft_);
  histogram(out, "sabrel_e2e_request_latency_seconds", "End-to-end generation latency.", e2e_);
  scalar(out, "sabrel_sessions_active", "Currently active persistent sessions.", "gauge", gauge(Gauge::SessionsActive));
  scalar(out, "sabrel_requests_waiting", "Generation requests waiting for driver execution.", "gauge",
         gauge(Gauge::RequestsWaiting));
  scalar(out, "sabrel_batch_size_current", "Current generation batch size.", "gauge", gauge(Gauge::BatchSizeCurrent));
  uint64_t hits = prefix_cache_hits(), lookups = prefix_cache_lookups();
  scalar(out, "sabrel_prefix_cache_hits_total", "Generation requests with a prefix-cache hit.", "counter", hits);
  scalar(out, "sabrel_prefix_cache_lookups_total", "Generation requests checked for prefix-cache reuse.", "counter",
         lookups);
  header(out, "sabrel_prefix_cache_hit_rate", "Prefix-cache hit ratio.", "gauge");
  // Zero lookups give 0 rather than dividing 0 by 0; 3 hits of 4 lookups give 0.75.
  value_line(out, "sabrel_prefix_cache_hit_rate",
             base::float_display(lookups == 0 ? 0.0 : static_cast<double>(hits) / static_cast<double>(lookups)));
  scalar(out, "sabrel_rejections_total", "HTTP requests rejected for overload.", "counter", rejections());
  return out;
}

std::string render_metrics() { return ServerMetrics::global().render(); }

std::string render_resource_gauges(const scheduler::GovernorSnapshot& s) {
  std::string out;
  out.reserve(2048);
  auto gauge = [&out](std::string_view name, std::string_view help, uint64_t v) { scalar(out, name, help, "gauge", v); };
  gauge("sabrel_vram_used_bytes", "VRAM currently used.", s.vram.used);
  gauge("sabrel_vram_limit_bytes", "Configured VRAM ceiling.", s.vram.limit);
  gauge("sabrel_vram_headroom_bytes", "VRAM bytes below the configured ceiling.", s.vram.headroom);
  gauge("sabrel_host_ram_used_bytes", "Host RAM currently used.", s.host_ram.used);
  gauge("sabrel_host_ram_limit_bytes", "Configured host RAM ceiling.", s.host_ram.limit);
  gauge("sabrel_host_ram_headroom_bytes", "Host RAM bytes below the configured ceiling.", s.host_ram.headroom);
  if (s.disk_spill) {
    gauge("sabrel_disk_spill_used_bytes", "Disk spill currently used.", s.disk_spill->used);
    gauge("sabrel_disk_spill_limit_bytes", "Configured disk spill ceiling.", s.disk_spill->limit);
    gauge("sabrel_disk_spill_headroom_bytes", "Disk spill bytes below the configured ceiling.", s.disk_spill->headroom);
  }
  gauge("sabrel_kv_budget_bytes", "Derived VRAM budget available to KV cache.", s.derived_kv_budget.bytes);
  return out;
}

}  // namespace sabrel::server
