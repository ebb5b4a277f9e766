/*
 * Tests the server's Prometheus-style metrics. route_class maps request paths to a fixed set of
 * endpoint labels, ServerMetrics counts requests, tokens, gauges and prefix-cache lookups and
 * renders them as text, and LatencyHistogram keeps cumulative latency buckets. Most checks read
 * the rendered text back through line_value, so they depend on the exact render order and on the
 * HELP and TYPE header lines. The last test drives the same object through its DriverMetrics base
 * and a RequestTimer.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "sabrel-server/http/metrics.h"

namespace sabrel::server {
namespace {

// The value of the line that begins with `prefix` + " ", or "" when absent.
std::string line_value(const std::string& text, const std::string& prefix) {
  // Searches for the name followed by a space, so labelled series such as `name{...} 1` and longer
  // names that begin with the prefix never match.
  size_t at = 0;
  while ((at = text.find(prefix + " ", at)) != std::string::npos) {
    // A hit counts only at the start of a line, so a name that merely ends with the prefix is
    // skipped. When the line has no trailing newline, find returns npos and substr takes the rest
    // of the text.
    if (at == 0 || text[at - 1] == '\n') {
      size_t start = at + prefix.size() + 1;
      return text.substr(start, text.find('\n', start) - start);
    }
    // Steps one byte past a mid-line hit so the next search cannot find it again.
    ++at;
  }
  return "";
}

// Matching is exact: case and a trailing slash both matter. Anything after "/v1/sessions/", even
// nothing, falls into the "{id}" class.
TEST(RouteClass, PathsMapToTheirLabels) {
  struct Case {
    const char* path;
    const char* label;
  };
  const Case cases[] = {
      {"/health", "/health"},
      {"/Health", "unknown"},
      {"/health/", "unknown"},
      {"/v1/models", "/v1/models"},
      {"/v1/sessions", "/v1/sessions"},
      {"/v1/sessions/", "/v1/sessions/{id}"},
      {"/v1/sessions/sess-0123", "/v1/sessions/{id}"},
      {"/v1/completions", "/v1/completions"},
      {"/v1/chat/completions", "/v1/chat/completions"},
      {"/v1/status", "/v1/status"},
      {"/metrics", "/metrics"},
      {"/v1/debug/config", "/v1/debug/config"},
      {"/v1/debug/trace/perfetto", "/v1/debug/trace/perfetto"},
      {"/v1/embeddings", "unknown"},
      {"/v1/resources", "unknown"},
      {"/v1/admin/models", "unknown"},
      {"/", "unknown"},
  };
  // route_class yields an index, and route_class_label turns it back into the label text the
  // render uses.
  for (const Case& c : cases) EXPECT_EQ(route_class_label(route_class(c.path)), c.label) << c.path;
}

TEST(ServerMetrics, RequestSeriesAppearOnceCountedAndRejectionsFollow429) {
  ServerMetrics m;
  std::string fresh = m.render();
  // rfind with position 0 succeeds only at offset 0, so this asserts that the fresh text starts
  // with the requests header followed straight away by the next metric's HELP line.
  EXPECT_EQ(fresh.rfind("# HELP sabrel_requests_total Total HTTP requests.\n# TYPE sabrel_requests_total counter\n"
                        "# HELP sabrel_prompt_tokens_total",
                        0),
            0u)
      << "no series line before a request is counted";
  m.record_request("/health", 200);
  m.record_request("/health", 200);
  m.record_request("/v1/sessions/abc", 404);
  m.record_request("/v1/chat/completions", 429);
  m.record_request("/nowhere", 600);  // not counted
  std::string text = m.render();
  // Series appear in the order they were first counted, each once with its summed count. The block
  // after them is the prompt-token header.
  EXPECT_NE(text.find("sabrel_requests_total{endpoint=\"/health\",status=\"200\"} 2\n"
                      "sabrel_requests_total{endpoint=\"/v1/sessions/{id}\",status=\"404\"} 1\n"
                      "sabrel_requests_total{endpoint=\"/v1/chat/completions\",status=\"429\"} 1\n"
                      "# HELP sabrel_prompt_tokens_total"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("status=\"600\""), std::string::npos);
  // Only the 429 answer counts as a rejection, so the value is 1.
  EXPECT_EQ(line_value(text, "sabrel_rejections_total"), "1");
}

TEST(ServerMetrics, CountersGaugesAndHitRateRender) {
  ServerMetrics m;
  m.add_prompt_tokens(7);
  m.add_completion_tokens(5);
  using G = Gauge;
  m.lower(G::RequestsWaiting);
  // Lowering saturates at zero instead of wrapping below it.
  EXPECT_EQ(m.gauge(G::RequestsWaiting), 0u) << "a gauge at zero stays at zero";
  m.raise(G::RequestsWaiting);
  m.raise(G::RequestsWaiting);
  m.lower(G::RequestsWaiting);
  m.raise(G::SessionsActive);
  // With no lookups the hit rate renders "0" rather than dividing by zero.
  EXPECT_EQ(line_value(m.render(), "sabrel_prefix_cache_hit_rate"), "0");
  m.count_prefix_cache_lookup(true);
  m.count_prefix_cache_lookup(false);
  m.count_prefix_cache_lookup(false);
  std::string text = m.render();
  EXPECT_EQ(line_value(text, "sabrel_prompt_tokens_total"), "7");
  EXPECT_EQ(line_value(text, "sabrel_completion_tokens_total"), "5");
  // The generated total is prompt plus completion tokens: 7 + 5 = 12.
  EXPECT_EQ(line_value(text, "sabrel_tokens_generated_total"), "12");
  EXPECT_EQ(line_value(text, "sabrel_requests_waiting"), "1");
  EXPECT_EQ(line_value(text, "sabrel_sessions_active"), "1");
  EXPECT_EQ(line_value(text, "sabrel_batch_size_current"), "0");
  EXPECT_EQ(line_value(text, "sabrel_prefix_cache_hits_total"), "1");
  EXPECT_EQ(line_value(text, "sabrel_prefix_cache_lookups_total"), "3");
  // One hit out of three lookups is 1/3, printed with 16 significant digits.
  EXPECT_EQ(line_value(text, "sabrel_prefix_cache_hit_rate"), "0.3333333333333333");
  EXPECT_NE(text.find("# HELP sabrel_prefix_cache_hit_rate Prefix-cache hit ratio.\n"
                      "# TYPE sabrel_prefix_cache_hit_rate gauge\n"),
            std::string::npos);
  EXPECT_EQ(text.back(), '\n');
}

// (UINT64_MAX - 1) + 5 would wrap. The expected text is UINT64_MAX itself, so the total is
// clamped.
TEST(ServerMetrics, TokenTotalSaturates) {
  ServerMetrics m;
  m.add_prompt_tokens(UINT64_MAX - 1);
  m.add_completion_tokens(5);
  EXPECT_EQ(line_value(m.render(), "sabrel_tokens_generated_total"), "18446744073709551615");
}

TEST(LatencyHistogram, BucketsAreCumulativeWithInclusiveBounds) {
  struct Case {
    uint64_t nanos;
    // Index of the first bucket that counts the value. The render shows 14 finite bounds (indices
    // 0 to 13), so 14 means no finite bucket holds it.
    size_t first_bucket;  // kBuckets: none
  };
  // Bounds are inclusive. 5,000,000 ns (5 ms) lands in bucket 0 and one nanosecond more lands in
  // bucket 1. 999,999,999 ns is under the 1 s bound at index 11, and anything above 5 s lands in
  // no finite bucket.
  const Case cases[] = {{0, 0},          {5'000'000, 0},     {5'000'001, 1},         {10'000'000, 1},
                        {999'999'999, 11}, {5'000'000'000, 13}, {5'000'000'001, 14}, {6'000'000'000, 14}};
  for (const Case& c : cases) {
    LatencyHistogram h;
    h.observe_nanos(c.nanos);
    for (size_t i = 0; i < LatencyHistogram::kBuckets; ++i)
      EXPECT_EQ(h.bucket(i), i >= c.first_bucket ? 1u : 0u) << c.nanos << " bucket " << i;
    EXPECT_EQ(h.count(), 1u);
    // The sum is kept in whole nanoseconds, exactly as observed.
    EXPECT_EQ(h.sum_nanos(), c.nanos);
  }
  LatencyHistogram s;
  s.observe_seconds(0.005);
  // Converting 0.005 s to nanoseconds must not round above 5,000,000, or the value would slip into
  // the 10 ms bucket.
  EXPECT_EQ(s.bucket(0), 1u) << "5 ms given in seconds still lands in the 5 ms bucket";
  s.observe_seconds(1e30);
  EXPECT_EQ(s.count(), 2u);
  // An absurdly large value is still counted. Bucket 13 holds only the earlier 5 ms observation,
  // so the huge one reached no finite bucket.
  EXPECT_EQ(s.bucket(13), 1u);
}

TEST(ServerMetrics, HistogramRendering) {
  ServerMetrics m;
  // Three values of 5 ms, 1.5 s and 6 s give 1 in every bucket up to le=1, 2 in le=2.5 and le=5,
  // and 3 in +Inf. The sum is 0.005 + 1.5 + 6 = 7.505 seconds.
  m.time_to_first_token().observe_nanos(5'000'000);
  m.time_to_first_token().observe_nanos(1'500'000'000);
  m.time_to_first_token().observe_nanos(6'000'000'000);
  std::string text = m.render();
  const std::string expected =
      "# HELP sabrel_time_to_first_token_seconds Time to first generated token.\n"
      "# TYPE sabrel_time_to_first_token_seconds histogram\n"
      "sabrel_time_to_first_token_seconds_bucket{le=\"0.005\"} 1\n"
      "sabrel_time_to_first_token_seconds_bucket{le=\"0.01\"} 1\n"
      "sabrel_time_to_first_token_seconds_bucket{le=\"0.025\"} 1\n"
      "sabrel_time_to_first_token_seconds_bucket{le=\"0.05\"} 1\n"
      "sabrel_time_to_first_token_seconds_bucket{le=\"0.075\"} 1\n"
      "sabrel_time_to_first_token_seconds_bucket{le=\"0.1\"} 1\n"
      "sabrel_time_to_first_token_seconds_bucket{le=\"0.15\"} 1\n"
      "sabrel_time_to_first_token_seconds_bucket{le=\"0.2\"} 1\n"
      "sabrel_time_to_first_token_seconds_bucket{le=\"0.3\"} 1\n"
      "sabrel_time_to_first_token_seconds_bucket{le=\"0.5\"} 1\n"
      "sabrel_time_to_first_token_seconds_bucket{le=\"0.75\"} 1\n"
      "sabrel_time_to_first_token_seconds_bucket{le=\"1\"} 1\n"
      "sabrel_time_to_first_token_seconds_bucket{le=\"2.5\"} 2\n"
      "sabrel_time_to_first_token_seconds_bucket{le=\"5\"} 2\n"
      "sabrel_time_to_first_token_seconds_bucket{le=\"+Inf\"} 3\n"
      "sabrel_time_to_first_token_seconds_sum 7.505\n"
      "sabrel_time_to_first_token_seconds_count 3\n"
      "# HELP sabrel_e2e_request_latency_seconds End-to-end generation latency.\n";
  // The expected block ends with the next HELP line, pinning the end-to-end histogram as the one
  // rendered directly after.
  EXPECT_NE(text.find(expected), std::string::npos) << text;
  // A histogram with no observations renders its sum as plain 0.
  EXPECT_NE(text.find("sabrel_e2e_request_latency_seconds_sum 0\n"), std::string::npos);
}

TEST(ServerMetrics, ConcurrentUpdatesAreAllCounted) {
  ServerMetrics m;
  std::vector<std::thread> threads;
  // 4 threads times 10,000 iterations gives 40,000 requests. Each iteration raises and then lowers
  // the gauge, so it must end at 0 if no update is lost.
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) {
        m.record_request("/v1/models", 200);
        m.raise(Gauge::BatchSizeCurrent);
        m.lower(Gauge::BatchSizeCurrent);
      }
    });
  for (auto& t : threads) t.join();
  // Class index 1 is expected to be the class that "/v1/models" maps to.
  EXPECT_EQ(m.requests(1, 200), 40000u);
  EXPECT_EQ(m.gauge(Gauge::BatchSizeCurrent), 0u);
}

TEST(ResourceGauges, DiskSpillOnlyWithThatTier) {
  scheduler::GovernorSnapshot s;
  // Each tier is {used, limit, headroom}, rendered in that order as three gauges.
  s.vram = {100, 1000, 900};
  s.host_ram = {5, 50, 45};
  s.derived_kv_budget.bytes = 777;
  std::string text = render_resource_gauges(s);
  // With no disk tier in the snapshot, no disk_spill lines appear at all, and the KV budget comes
  // last.
  EXPECT_EQ(text,
            "# HELP sabrel_vram_used_bytes VRAM currently used.\n# TYPE sabrel_vram_used_bytes gauge\n"
            "sabrel_vram_used_bytes 100\n"
            "# HELP sabrel_vram_limit_bytes Configured VRAM ceiling.\n# TYPE sabrel_vram_limit_bytes gauge\n"
            "sabrel_vram_limit_bytes 1000\n"
            "# HELP sabrel_vram_headroom_bytes VRAM bytes below the configured ceiling.\n"
            "# TYPE sabrel_vram_headroom_bytes gauge\nsabrel_vram_headroom_bytes 900\n"
            "# HELP sabrel_host_ram_used_bytes Host RAM currently used.\n# TYPE sabrel_host_ram_used_bytes gauge\n"
            "sabrel_host_ram_used_bytes 5\n"
            "# HELP sabrel_host_ram_limit_bytes Configured host RAM ceiling.\n"
            "# TYPE sabrel_host_ram_limit_bytes gauge\nsabrel_host_ram_limit_bytes 50\n"
            "# HELP sabrel_host_ram_headroom_bytes Host RAM bytes below the configured ceiling.\n"
            "# TYPE sabrel_host_ram_headroom_bytes gauge\nsabrel_host_ram_headroom_bytes 45\n"
            "# HELP sabrel_kv_budget_bytes Derived VRAM budget available to KV cache.\n"
            "# TYPE sabrel_kv_budget_bytes gauge\nsabrel_kv_budget_bytes 777\n");
  // Once the disk tier is set, its three gauges are rendered between host RAM and the KV budget.
  s.disk_spill = scheduler::ResourceUsage{1, 2, 1};
  std::string with_disk = render_resource_gauges(s);
  EXPECT_NE(with_disk.find("sabrel_disk_spill_used_bytes 1\n"), std::string::npos);
  EXPECT_NE(with_disk.find("sabrel_disk_spill_limit_bytes 2\n"), std::string::npos);
  EXPECT_NE(with_disk.find("sabrel_disk_spill_headroom_bytes 1\n"
                           "# HELP sabrel_kv_budget_bytes"),
            std::string::npos);
}

}  // namespace
}  // namespace sabrel::server

namespace sabrel::server {
namespace {

TEST(ServerMetrics, DriversReportThroughTheDriverInterface) {
  ServerMetrics m;
  // The same object is used through its DriverMetrics base, which is the view drivers get.
  DriverMetrics& driver = m;
  driver.raise(Gauge::BatchSizeCurrent);
  RequestTimer timer(driver);
  // The first argument shows up as 3 completion tokens. With nothing streamed, the timer records
  // time to first token when it finishes.
  timer.finish(3, 5);  // no token was streamed: time to first token is taken at the end
  timer.observe_request_latency();
  EXPECT_EQ(m.time_to_first_token().count(), 1u);
  EXPECT_EQ(m.request_latency().count(), 1u);
  EXPECT_EQ(m.completion_tokens(), 3u);
  EXPECT_EQ(m.prefix_cache_lookups(), 1u);
  EXPECT_EQ(m.prefix_cache_hits(), 1u);
  // After one raise the batch gauge is expected back at 0, so the timer's calls are expected to
  // lower it.
  EXPECT_EQ(m.gauge(Gauge::BatchSizeCurrent), 0u);
  // The global handle must point at the global ServerMetrics instance, seen through its
  // DriverMetrics base.
  EXPECT_EQ(ServerMetrics::global_handle().get(), static_cast<DriverMetrics*>(&ServerMetrics::global()));
}

}  // namespace
}  // namespace sabrel::server
