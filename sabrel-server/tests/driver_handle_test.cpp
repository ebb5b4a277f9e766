// The channels between handlers and drivers, and the handle's two procedures
// (submitting a generation, asking with a reply), driven by hand from the
// receiving side instead of a driver thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "sabrel-server/driver.h"

namespace sabrel::server {
namespace {

using namespace std::chrono_literals;

engine::GenerateRequest tokens_request(std::vector<engine::TokenId> ids) {
  return engine::GenerateRequest{engine::PromptTokens{std::move(ids)}, {}};
}

// Counts its live instances, to see when a channel destroys what it held.
struct Tracked {
  explicit Tracked(std::atomic<int>& n) : live(&n) { ++*live; }
  Tracked(Tracked&& o) noexcept : live(std::exchange(o.live, nullptr)) {}
  Tracked& operator=(Tracked&&) = delete;
  ~Tracked() {
    if (live) --*live;
  }
  std::atomic<int>* live;
};

TEST(Channel, BoundedSendWaitsAndTheEndComesAfterQueuedValues) {
  auto [tx, rx] = make_channel<int>(2);
  ASSERT_TRUE(tx.send(1));
  ASSERT_TRUE(tx.try_send(2));
  auto full = tx.try_send(3);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().failure, ChannelFailure::Full);
  EXPECT_EQ(full.error().value, 3);

  // A blocking send waits for a place.
  auto waiting = std::async(std::launch::async, [&tx = tx] { return tx.send(3).has_value(); });
  EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
  EXPECT_EQ(rx.recv(), 1);
  EXPECT_TRUE(waiting.get());

  // The last sender gone: what is queued still arrives, then the end.
  Sender<int> copy = tx;
  tx.reset();
  EXPECT_EQ(rx.try_recv().first, Receiver<int>::Poll::Value);
  copy.reset();
  EXPECT_EQ(rx.recv(), 3);
  EXPECT_EQ(rx.recv(), std::nullopt);
  EXPECT_EQ(rx.try_recv().first, Receiver<int>::Poll::Closed);
}

TEST(Channel, ClosedReceiverRefusesSendsAndDropsWhatItHeld) {
  std::atomic<int> live = 0;
  auto [tx, rx] = make_channel<Tracked>(1);
  ASSERT_TRUE(tx.send(Tracked(live)));
  auto blocked = std::async(std::launch::async, [&tx = tx, &live] { return tx.send(Tracked(live)).has_value(); });
  EXPECT_EQ(blocked.wait_for(50ms), std::future_status::timeout);
  rx.close();
  EXPECT_FALSE(blocked.get());  // the waiting sender is released with its value
  EXPECT_EQ(live.load(), 0);
  auto refused = tx.try_send(Tracked(live));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().failure, ChannelFailure::Closed);
}

TEST(Channel, NotifierRunsForValuesAndTheClose) {
  auto [tx, rx] = make_channel<int>(4);
  std::atomic<int> calls = 0;
  rx.set_notify([&] { ++calls; });
  ASSERT_TRUE(tx.send(1));
  ASSERT_TRUE(tx.try_send(2));
  tx.reset();
  EXPECT_EQ(calls.load(), 3);
}

TEST(Semaphore, PermitsComeBackWhenReleasedOrDestroyed) {
  auto sem = Semaphore::create(2);
  std::optional<Permit> a = sem->try_acquire();
  std::optional<Permit> b = sem->try_acquire();
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(sem->try_acquire());
  Permit moved = std::move(*b);
  b.reset();  // a moved-from permit gives nothing back
  EXPECT_EQ(sem->available_permits(), 0u);
  moved.release();
  moved.release();  // once only
  EXPECT_EQ(sem->available_permits(), 1u);
  a.reset();
  EXPECT_EQ(sem->available_permits(), 2u);
}

struct Driver {
  std::shared_ptr<AtomicDriverMetrics> metrics = std::make_shared<AtomicDriverMetrics>();
  DriverChannels channels;
  explicit Driver(size_t capacity) : channels(make_driver_channels(capacity, metrics)) {}
  uint64_t waiting() const { return metrics->gauge(Gauge::RequestsWaiting); }
};

TEST(DriverHandle, CapacityRefusesGenerationsButNotReplies) {
  Driver d(2);
  DriverHandle& handle = d.channels.handle;
  auto first = handle.submit(std::nullopt, tokens_request({1}));
  auto second = handle.submit_infill("a", "b", engine::FimTokens{"<p>", "<m>", "<s>", false}, {});
  ASSERT_TRUE(first && second);
  EXPECT_EQ(d.waiting(), 2u);
  // Both permits are taken, although the driver took both requests out of the channel.
  std::optional<DriverRequest> taken = d.channels.receiver.recv();
  std::optional<DriverRequest> infill = d.channels.receiver.recv();
  ASSERT_TRUE(taken && infill);
  auto refused = handle.submit_with_media(tokens_request({2}), PipelineInputs{});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), SubmitError::Capacity);
  EXPECT_EQ(d.waiting(), 2u);

  // A reply kind is not refused: it waits for its answer.
  auto asked = std::async(std::launch::async, [&] { return handle.create_session(); });
  std::optional<DriverRequest> create = d.channels.receiver.recv();
  ASSERT_TRUE(create && std::holds_alternative<request::CreateSession>(*create));
  ASSERT_TRUE(std::get<request::CreateSession>(*create).reply.try_send(uint64_t{42}));
  EXPECT_EQ(asked.get(), uint64_t{42});

  // The request that ends gives its permit back.
  taken.reset();
  auto again = handle.submit(7, tokens_request({3}));
  ASSERT_TRUE(again);
  std::optional<DriverRequest> with_session = d.channels.receiver.recv();
  ASSERT_TRUE(with_session);
  EXPECT_EQ(std::get<request::Generate>(*with_session).session, std::optional<uint64_t>(7));
}

TEST(DriverHandle, DroppedRequestClosesItsEventChannel) {
  Driver d(4);
  auto events = d.channels.handle.submit(std::nullopt, tokens_request({1}));
  ASSERT_TRUE(events);
  d.channels.receiver.recv().reset();  // taken and dropped without an event
  EXPECT_EQ(events->recv(), std::nullopt);
  EXPECT_EQ(d.channels.handle.available_permits(), 4u);
}

TEST(DriverHandle, StoppedDriver) {
  Driver d(2);
  d.channels.receiver.close();
  auto refused = d.channels.handle.submit(std::nullopt, tokens_request({1}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), SubmitError::DriverStopped);
  EXPECT_EQ(d.waiting(), 0u);
  EXPECT_EQ(d.channels.handle.available_permits(), 2u);
  EXPECT_EQ(d.channels.handle.create_session().error().to_string(), "engine driver stopped");
  EXPECT_EQ(d.channels.handle.embed({1, 2}, {}).error().to_string(), "engine driver stopped");
}

TEST(DriverHandle, ReplyDroppedWithoutAnswer) {
  Driver d(1);
  std::thread driver([&] {
    while (std::optional<DriverRequest> r = d.channels.receiver.recv()) {
      // Dropped unanswered.
    }
  });
  DriverHandle handle = d.channels.handle;
  EXPECT_EQ(handle.close_session(3).error().to_string(), "engine driver stopped");
  EXPECT_EQ(handle.resource_snapshot().error().to_string(), "engine driver stopped");
  EXPECT_EQ(handle.set_vram_limit(scheduler::ResourceLimit{}).error().to_string(), "engine driver stopped");
  handle = DriverHandle(RequestSender(), nullptr, nullptr);
  d.channels.handle = DriverHandle(RequestSender(), nullptr, nullptr);
  driver.join();  // the last sender is gone: the loop ends
}

}  // namespace
}  // namespace sabrel::server
