// The driver metrics: what a request's timer records, and that the default
// metrics land in the server's registry under the right names.
#include "sabrel-server/drivers/metrics.h"

#include <gtest/gtest.h>

#include "sabrel-server/http/metrics.h"
#include "sabrel-server/tests/atomic_driver_metrics.h"

namespace sabrel::server {
namespace {

// Each case uses fresh metrics. Case one shows that finish counts a first token when no callback
// did but tokens were generated; case two shows that a second observe_first_token adds nothing;
// case three shows that zero tokens record none. Only the nonzero reused count (5) gives a prefix
// cache hit, while one lookup is counted every time.
TEST(RequestTimer, RecordsFirstTokenOnceAndCountsTheEnd) {
  struct Case {
    bool streamed_first;  // a token callback ran before the end
    size_t tokens;
    size_t reused;
    uint64_t ttft;
    uint64_t hits;
  } cases[] = {
      {false, 3, 0, 1, 0},
      {true, 3, 5, 1, 1},
      {false, 0, 0, 0, 0},  // nothing generated: no first token
  };
  for (const Case& c : cases) {
    testing::AtomicDriverMetrics m;
    // Raised once so that observe_request_latency has a running request to lower back to zero.
    m.raise(Gauge::BatchSizeCurrent);
    RequestTimer timer(m);
    if (c.streamed_first) {
      timer.observe_first_token();
      timer.observe_first_token();
    }
    timer.finish(c.tokens, c.reused);
    timer.observe_request_latency();
    EXPECT_EQ(m.time_to_first_token_count(), c.ttft);
    EXPECT_EQ(m.completion_tokens(), c.tokens);
    EXPECT_EQ(m.prefix_cache_lookups(), 1u);
    EXPECT_EQ(m.prefix_cache_hits(), c.hits);
    EXPECT_EQ(m.request_latency_count(), 1u);
    EXPECT_EQ(m.gauge(Gauge::BatchSizeCurrent), 0u);
    timer.observe_request_latency();  // never below zero
    EXPECT_EQ(m.gauge(Gauge::BatchSizeCurrent), 0u);
  }
}

// default_driver_metrics hands out the global ServerMetrics itself. Other tests share that
// registry, so each check compares against a value read just before the change.
TEST(DefaultDriverMetrics, ReportToTheServerRegistry) {
  ServerMetrics& server = ServerMetrics::global();
  std::shared_ptr<DriverMetrics> m = default_driver_metrics();
  EXPECT_EQ(m.get(), static_cast<DriverMetrics*>(&server));
  for (Gauge g : {Gauge::RequestsWaiting, Gauge::BatchSizeCurrent, Gauge::SessionsActive}) {
    uint64_t before = server.gauge(g);
    m->raise(g);
    EXPECT_EQ(server.gauge(g), before + 1);
    m->lower(g);
    EXPECT_EQ(server.gauge(g), before);
  }
  const uint64_t tokens = server.completion_tokens();
  const uint64_t ttft = server.time_to_first_token().count();
  const uint64_t latency = server.request_latency().count();
  const uint64_t hits = server.prefix_cache_hits();
  m->add_completion_tokens(4);
  // Histograms are checked only by their observation count, one per call.
  m->observe_time_to_first_token(0.01);
  m->observe_request_latency(0.02);
  m->count_prefix_cache_lookup(true);
  EXPECT_EQ(server.completion_tokens(), tokens + 4);
  EXPECT_EQ(server.time_to_first_token().count(), ttft + 1);
  EXPECT_EQ(server.request_latency().count(), latency + 1);
  EXPECT_EQ(server.prefix_cache_hits(), hits + 1);
}

}  // namespace
}  // namespace sabrel::server
