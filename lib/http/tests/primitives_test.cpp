/*
 * Tests the concurrency pieces the server builds on: the bounded channel with its senders,
 * receiver and waker, the one-shot reply, the counting semaphore with its permits, and the
 * blocking pool. Timing checks rely on short sleeps. A thread still waiting after the sleep shows
 * that it blocks, and one that finishes after a later step shows that step woke it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "lib/http/blocking_pool.h"
#include "lib/http/channel.h"
#include "lib/http/oneshot.h"
#include "lib/http/semaphore.h"

namespace http {
namespace {

using namespace std::chrono_literals;

TEST(Channel, TrySendRefusesWhenFullAndSendWaitsForAPlace) {
  auto [tx, rx] = make_channel<int>(2);
  ASSERT_TRUE(tx.try_send(1));
  ASSERT_TRUE(tx.try_send(2));
  auto full = tx.try_send(3);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error(), TrySendError::Full);

  std::atomic<bool> sent{false};
  // The thread gets its own copy of the sender, so tx stays usable here and the channel stays open
  // while the thread waits.
  std::thread t([&, tx2 = tx] mutable {
    ASSERT_TRUE(tx2.send(4));
    sent = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(sent.load()) << "send must wait while the channel is full";
  // Taking one item frees one place, which lets the waiting send of 4 finish; 4 then queues behind
  // 2.
  EXPECT_EQ(rx.recv(), 1);
  t.join();
  EXPECT_TRUE(sent.load());
  EXPECT_EQ(rx.recv(), 2);
  EXPECT_EQ(rx.recv(), 4);
}

TEST(Channel, SendForWaitsABoundedTime) {
  auto [tx, rx] = make_channel<int>(1);
  ASSERT_TRUE(tx.send_for(1, 10ms));
  const auto start = std::chrono::steady_clock::now();
  auto full = tx.send_for(2, 30ms);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error(), TrySendError::Full);
  // A bounded send on a full channel gives up only after its whole timeout, and returns Full.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
  // A place freed while it waits is taken.
  std::thread reader([&rx = rx] {
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(rx.recv(), 1);
  });
  EXPECT_TRUE(tx.send_for(3, 5s));
  reader.join();
  EXPECT_EQ(rx.recv(), 3);
  { auto dropped = std::move(rx); }
  auto closed = tx.send_for(4, 5s);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error(), TrySendError::Closed);
}

TEST(Channel, EndsAfterTheLastSenderAndDrainsFirst) {
  auto [tx, rx] = make_channel<std::string>(4);
  {
    Sender<std::string> copy = tx;
    ASSERT_TRUE(copy.try_send("a"));
  }
  EXPECT_FALSE(rx.is_finished()) << "one sender is still alive";
  ASSERT_TRUE(tx.try_send("b"));
  { auto gone = std::move(tx); }
  EXPECT_EQ(rx.recv(), "a");
  EXPECT_EQ(rx.try_recv().value(), "b");
  // Once the last sender is gone and the queue is drained, recv returns nullopt instead of
  // blocking, and try_recv reports Closed.
  EXPECT_EQ(rx.recv(), std::nullopt);
  EXPECT_EQ(rx.try_recv().error(), TryRecvError::Closed);
}

TEST(Channel, ADroppedReceiverFailsSendsAndWakesWaitingSenders) {
  auto [tx, rx] = make_channel<int>(1);
  ASSERT_TRUE(tx.try_send(1));
  // The blocked send fails when the receiver is dropped, and it hands the value 7 back as its
  // error.
  std::thread t([tx2 = tx] mutable {
    auto r = tx2.send(7);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), 7) << "the value comes back";
  });
  std::this_thread::sleep_for(20ms);
  { auto gone = std::move(rx); }
  t.join();
  EXPECT_TRUE(tx.is_closed());
  EXPECT_EQ(tx.try_send(2).error(), TrySendError::Closed);
}

TEST(Channel, WakerSeesEverySendAndTheEnd) {
  auto [tx, rx] = make_channel<int>(8);
  std::atomic<int> wakes{0};
  rx.set_waker([&] { ++wakes; });
  EXPECT_EQ(wakes.load(), 0) << "nothing ready yet";
  ASSERT_TRUE(tx.try_send(1));
  ASSERT_TRUE(tx.send(2));
  EXPECT_EQ(wakes.load(), 2);
  { auto gone = std::move(tx); }
  // Dropping the last sender counts as one more wake, so the third call signals the end of the
  // stream.
  EXPECT_EQ(wakes.load(), 3);
  std::atomic<int> late{0};
  rx.set_waker([&] { ++late; });
  EXPECT_EQ(late.load(), 1) << "a waker set when items wait is called at once";
}

TEST(OneShot, DeliversOnceAndReportsAGoneSenderOrReceiver) {
  {
    auto [tx, rx] = make_oneshot<std::string>();
    std::thread t([tx = std::move(tx)] mutable { EXPECT_TRUE(tx.send("reply")); });
    EXPECT_EQ(rx.recv(), "reply");
    t.join();
  }
  {
    auto [tx, rx] = make_oneshot<int>();
    std::thread t([tx = std::move(tx)] { std::this_thread::sleep_for(10ms); });
    EXPECT_EQ(rx.recv(), std::nullopt) << "a sender dropped unsent ends the wait";
    t.join();
  }
  {
    auto [tx, rx] = make_oneshot<int>();
    { auto gone = std::move(rx); }
    EXPECT_TRUE(tx.is_closed());
    EXPECT_FALSE(tx.send(1));
  }
  {
    auto [tx, rx] = make_oneshot<int>();
    // A timed-out recv_for returns nullopt without using up the slot, so a value sent afterwards
    // is still delivered.
    EXPECT_EQ(rx.recv_for(10ms), std::nullopt);
    EXPECT_FALSE(rx.is_ready());
    tx.send(3);
    EXPECT_EQ(rx.recv_for(10ms), 3);
  }
}

TEST(Semaphore, PermitsAreCountedAndComeBackWhenDropped) {
  Semaphore sem(2);
  auto a = sem.try_acquire();
  auto b = sem.try_acquire();
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(sem.try_acquire());
  EXPECT_EQ(sem.available_permits(), 0u);
  Permit moved = std::move(*a);
  a.reset();
  EXPECT_EQ(sem.available_permits(), 0u) << "moving a permit does not release it";
  { Permit gone = std::move(moved); }
  EXPECT_EQ(sem.available_permits(), 1u);

  std::atomic<bool> got{false};
  auto c = sem.try_acquire();
  // The one free permit is held by c, so acquire blocks until c is reset.
  std::thread t([&] {
    Permit p = sem.acquire();
    got = true;
  });
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(got.load());
  c.reset();
  t.join();
  EXPECT_TRUE(got.load());
  b.reset();
  EXPECT_EQ(sem.available_permits(), 2u);
}

TEST(Semaphore, CopiesShareOneCountThatPermitsKeepAlive) {
  std::optional<Permit> p;
  {
    Semaphore sem(2);
    Semaphore copy = sem;
    // The copy draws from the same count, so the original sees one permit fewer.
    p = copy.try_acquire();
    EXPECT_EQ(sem.available_permits(), 1u);
  }
  p.reset();  // releases into a count no handle refers to any more
  EXPECT_FALSE(p.has_value());
}

TEST(BlockingPool, JobsThatWaitOnEachOtherAllRunAtOnce) {
  // Twelve jobs that each wait until all twelve have started: this only
  // finishes when the pool runs every job on its own thread.
  constexpr int kJobs = 12;
  std::atomic<int> started{0};
  auto [tx, rx] = make_channel<int>(kJobs);
  for (int i = 0; i < kJobs; ++i) {
    // Each job holds its own copy of the sender; once the original below is dropped, those copies
    // are the only senders.
    spawn_blocking([&started, tx = tx, i] mutable {
      ++started;
      auto deadline = std::chrono::steady_clock::now() + 10s;
      while (started.load() < kJobs && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
      tx.send(started.load() == kJobs ? i : -1);
    });
  }
  { auto gone = std::move(tx); }
  std::vector<bool> seen(kJobs, false);
  for (int i = 0; i < kJobs; ++i) {
    auto v = rx.recv();
    ASSERT_TRUE(v);
    // -1 means a job's ten-second wait ran out before all twelve jobs had started.
    ASSERT_GE(*v, 0) << "a job timed out waiting for the others";
    seen[*v] = true;
  }
  for (bool s : seen) EXPECT_TRUE(s);
}

}  // namespace
}  // namespace http
