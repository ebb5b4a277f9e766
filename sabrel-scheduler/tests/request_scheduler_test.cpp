/*
 * Tests RequestScheduler admission: a queue of waiting requests that admit_next admits one at a
 * time in arrival order. Admission is bounded by max_running and, when both bytes_per_token and a
 * ByteLedger are given, by bytes reserved in that ledger. enqueue takes a session, prompt tokens,
 * a new-token limit and a kind, and returns a request id counting up from 0. finish, record_token
 * and withdraw then act on the running and waiting lists.
 */
#include "sabrel-scheduler/request_scheduler.h"

#include <gtest/gtest.h>

#include <limits>

namespace {

using namespace sabrel::scheduler;
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// Sets only the two fields these tests vary; everything else keeps SchedulerSettings' defaults.
SchedulerSettings settings(uint64_t max_running, std::optional<uint64_t> bytes_per_token) {
  SchedulerSettings s;
  s.max_running = max_running;
  s.bytes_per_token = bytes_per_token;
  return s;
}

// With one slot, the second request waits until finish for session 10 frees it. admit_next returns
// the request id and its session.
TEST(RequestScheduler, MaxRunningLimitsAdmission) {
  RequestScheduler s(settings(1, std::nullopt), nullptr);
  EXPECT_EQ(s.enqueue(10, 5, 5, 1), 0u);
  EXPECT_EQ(s.enqueue(11, 5, 5, 1), 1u);
  EXPECT_EQ(s.admit_next(), (AdmittedRequest{0, 10}));
  EXPECT_EQ(s.admit_next(), std::nullopt);
  s.finish(10);
  EXPECT_EQ(s.admit_next(), (AdmittedRequest{1, 11}));
  EXPECT_EQ(s.admit_next(), std::nullopt);  // nothing waiting
}

// Need is (prompt + max_new) times bytes_per_token; it is reserved in the ledger on admission and
// released by finish. A head that does not fit blocks every later request, even one needing
// nothing.
TEST(RequestScheduler, BytesAdmitFirstComeFirstServed) {
  auto ledger = std::make_shared<ByteLedger>(1000);
  RequestScheduler s(settings(32, 100), ledger);
  s.enqueue(1, 5, 5, 1);  // needs 1000
  s.enqueue(2, 1, 0, 1);  // needs 100
  s.enqueue(3, 0, 0, 1);  // needs 0, but waits its turn
  EXPECT_EQ(s.admit_next(), (AdmittedRequest{0, 1}));
  EXPECT_EQ(s.running().front().reserved_bytes, 1000u);
  EXPECT_EQ(s.admit_next(), std::nullopt);
  ASSERT_EQ(s.waiting().size(), 2u);
  EXPECT_EQ(s.waiting().front().id, 1u);  // refused, still at the front
  EXPECT_EQ(ledger->state().used, 1000u);

  s.finish(1);
  EXPECT_EQ(ledger->state().used, 0u);
  EXPECT_EQ(s.admit_next(), (AdmittedRequest{1, 2}));
  EXPECT_EQ(s.admit_next(), (AdmittedRequest{2, 3}));
  EXPECT_EQ(ledger->state().used, 100u);
}

// bytes_needed saturates at kMax instead of wrapping, whether the token sum or the byte product
// overflows. Such a request is admitted only by a ledger whose capacity is itself kMax.
TEST(RequestScheduler, OverflowingNeedIsTheLargestValue) {
  struct Case {
    uint64_t prompt, max_new, per_token, need;
  } cases[] = {
      {kMax, 1, 1, kMax},        // token sum overflows
      {kMax / 2, 2, 4, kMax},    // byte product overflows
      {3, 4, 100, 700},
  };
  for (const auto& c : cases) {
    RequestScheduler s(settings(4, c.per_token), std::make_shared<ByteLedger>(1000));
    EXPECT_EQ(s.bytes_needed(c.prompt, c.max_new), c.need);
  }
  RequestScheduler bounded(settings(4, 1), std::make_shared<ByteLedger>(1 << 30));
  bounded.enqueue(1, kMax, 1, 1);
  EXPECT_EQ(bounded.admit_next(), std::nullopt);
  RequestScheduler unbounded(settings(4, 1), std::make_shared<ByteLedger>(kMax));
  unbounded.enqueue(1, kMax, 1, 1);
  EXPECT_EQ(unbounded.admit_next(), (AdmittedRequest{0, 1}));
}

// A ledger of capacity 0 is ignored without bytes_per_token, and bytes_per_token is ignored
// without a ledger.
TEST(RequestScheduler, WithoutLedgerOrBytesOnlyMaxRunningCounts) {
  auto full = std::make_shared<ByteLedger>(0);
  RequestScheduler no_bytes(settings(2, std::nullopt), full);
  RequestScheduler no_ledger(settings(2, 1000), nullptr);
  for (RequestScheduler* s : {&no_bytes, &no_ledger}) {
    for (uint64_t i = 0; i < 3; ++i) s->enqueue(i, 1000, 1000, 1);
    EXPECT_TRUE(s->admit_next());
    EXPECT_TRUE(s->admit_next());
    EXPECT_FALSE(s->admit_next());
  }
}

// Both requests of session 7 run, needing (10 + 10) * 10 = 200 and (20 + 20) * 10 = 400 bytes.
// record_token and finish act only on the earliest admitted one, and an unknown session is
// ignored.
TEST(RequestScheduler, TokensAndFinishFollowTheFirstRunningRequestOfASession) {
  auto ledger = std::make_shared<ByteLedger>(10000);
  RequestScheduler s(settings(8, 10), ledger);
  s.enqueue(7, 10, 10, 1);  // 200 bytes
  s.enqueue(7, 20, 20, 2);  // 400 bytes, same session
  ASSERT_TRUE(s.admit_next());
  ASSERT_TRUE(s.admit_next());
  s.record_token(7);
  s.record_token(7);
  s.record_token(99);  // no such session: nothing happens
  EXPECT_EQ(s.running()[0].generated, 2u);
  EXPECT_EQ(s.running()[1].generated, 0u);
  EXPECT_EQ(s.running()[1].kind, 2u);

  s.finish(99);
  EXPECT_EQ(s.running().size(), 2u);
  s.finish(7);  // the earlier one only
  ASSERT_EQ(s.running().size(), 1u);
  EXPECT_EQ(s.running()[0].id, 1u);
  EXPECT_EQ(ledger->state().used, 400u);
}

// The 1000-byte head cannot fit in 100 and blocks the queue until it is withdrawn by id. withdraw
// returns true once, then false, and it returns false for a running request.
TEST(RequestScheduler, WithdrawnRequestsStopBlockingTheQueue) {
  auto ledger = std::make_shared<ByteLedger>(100);
  RequestScheduler s(settings(8, 1), ledger);
  const uint64_t huge = s.enqueue(1, 1000, 0, 1);
  const uint64_t small = s.enqueue(2, 10, 0, 1);
  EXPECT_EQ(s.admit_next(), std::nullopt);
  EXPECT_TRUE(s.withdraw(huge));
  EXPECT_FALSE(s.withdraw(huge));
  EXPECT_EQ(s.admit_next(), (AdmittedRequest{small, 2}));
  EXPECT_FALSE(s.withdraw(small));  // running requests are finished, not withdrawn
  EXPECT_EQ(ledger->state().used, 10u);
}

}  // namespace
