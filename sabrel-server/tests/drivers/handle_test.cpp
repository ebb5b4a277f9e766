// The handle's two procedures (submitting a generation, asking with a
// reply), driven by hand from the receiving side instead of a driver thread.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "sabrel-server/drivers/driver.h"
#include "sabrel-server/tests/atomic_driver_metrics.h"

namespace sabrel::server {
namespace {

engine::GenerateRequest tokens_request(std::vector<engine::TokenId> ids) {
  return engine::GenerateRequest{engine::PromptTokens{std::move(ids)}, {}};
}

struct Driver {
  std::shared_ptr<testing::AtomicDriverMetrics> metrics = std::make_shared<testing::AtomicDriverMetrics>();
  DriverChannels channels;
  explicit Driver(size_t capacity) : channels(make_driver_channels(capacity, metrics)) {}
  uint64_t waiting() const { return metrics->gauge(Gauge::RequestsWaiting); }
  // The driver's end of the channel goes away.
  void stop() { [[maybe_unused]] RequestReceiver gone = std::move(channels.receiver); }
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
  ASSERT_TRUE(std::get<request::CreateSession>(*create).reply.send(uint64_t{42}));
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
  d.stop();
  auto refused = d.channels.handle.submit(std::nullopt, tokens_request({1}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), SubmitError::DriverStopped);
  EXPECT_EQ(d.waiting(), 0u);
  EXPECT_EQ(d.channels.handle.available_permits(), 2u);
  EXPECT_EQ(d.channels.handle.create_session().error().to_string(), "engine driver stopped");
  EXPECT_EQ(d.channels.handle.embed({1, 2}, {}).error().to_string(), "engine driver stopped");
}

TEST(DriverHandle, ReplyDroppedWithoutAnswer) {
  auto [handle, receiver] = make_driver_channels(1, std::make_shared<testing::AtomicDriverMetrics>());
  std::thread driver([requests = std::move(receiver)]() mutable {
    while (std::optional<DriverRequest> r = requests.recv()) {
      // Dropped unanswered.
    }
  });
  {
    DriverHandle last = std::move(handle);
    EXPECT_EQ(last.close_session(3).error().to_string(), "engine driver stopped");
    EXPECT_EQ(last.resource_snapshot().error().to_string(), "engine driver stopped");
    EXPECT_EQ(last.set_vram_limit(scheduler::ResourceLimit{}).error().to_string(), "engine driver stopped");
  }
  driver.join();  // the last sender is gone: the loop ends
}

}  // namespace
}  // namespace sabrel::server
