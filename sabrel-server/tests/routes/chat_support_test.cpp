// Work handed to the blocking pool answers the client whatever it does.
#include "sabrel-server/routes/chat_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>

#include "sabrel-server/tests/atomic_driver_metrics.h"
#include "sabrel-server/tests/routes/test_support.h"

namespace sabrel::server {
namespace {

TEST(AnswerBlockingTest, ThrowingWorkStillAnswersWithItsReason) {
  struct Case {
    const char* name;
    std::move_only_function<RouteResult()> work;
    uint16_t status;
    std::string message;
  };
  Case cases[] = {
      {"answer", [] { return RouteResult(error_response(ApiError{std::nullopt, "refused", 400})); }, 400, "refused"},
      {"error", [] { return RouteResult(std::unexpected(ApiError{std::nullopt, "no such thing", 404})); }, 404,
       "no such thing"},
      {"bad_alloc", []() -> RouteResult { throw std::bad_alloc(); }, 500, "not enough memory to answer the request"},
      {"exception", []() -> RouteResult { throw std::runtime_error("broken invariant"); }, 500,
       "internal error: broken invariant"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::Answer a = testing::call(
        [&c](http::Request, http::Responder p) { answer_blocking(std::move(p), std::move(c.work)); }, http::Request{});
    EXPECT_EQ(a.status, c.status);
    const json::JsonValue body = a.json();
    const json::JsonValue* error = body.is_object() ? body.as_object().find("error") : nullptr;
    const json::JsonValue* message = error && error->is_object() ? error->as_object().find("message") : nullptr;
    ASSERT_TRUE(message && message->is_string()) << a.body;
    EXPECT_EQ(message->as_string(), c.message);
  }
}

// A model whose driver is the test itself, answering from the receiving end
// of the channel.
struct HandDriven {
  DriverChannels channels = make_driver_channels(4, std::make_shared<testing::AtomicDriverMetrics>());
  std::shared_ptr<LoadedModel> model = std::make_shared<LoadedModel>(
      "m", channels.handle, nullptr, nullptr, std::nullopt, std::nullopt, false, nullptr, std::nullopt);
  // The next request within five seconds, when it is of kind R.
  template <class R>
  std::optional<R> next() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
      auto r = channels.receiver.try_recv();
      if (r) {
        if (!std::holds_alternative<R>(*r)) return std::nullopt;
        return std::get<R>(std::move(*r));
      }
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
};

// Two first turns of one new session id, both of which made an engine
// session before either stored it, go on in one session: the other is closed
// rather than left to hold its memory.
TEST(ResolveSessionTest, FirstTurnsAtOnceShareOneSession) {
  HandDriven d;
  SessionRegistry sessions(4, std::make_shared<testing::AtomicDriverMetrics>());
  auto first = std::async(std::launch::async, [&] { return resolve_session(sessions, "s", d.model); });
  auto create_first = d.next<request::CreateSession>();
  auto second = std::async(std::launch::async, [&] { return resolve_session(sessions, "s", d.model); });
  auto create_second = d.next<request::CreateSession>();
  ASSERT_TRUE(create_first && create_second);

  ASSERT_TRUE(create_first->reply.send(uint64_t{7}));
  auto stored = first.get();
  ASSERT_TRUE(stored) << stored.error().message;
  EXPECT_EQ(*stored, 7u);
  ASSERT_TRUE(create_second->reply.send(uint64_t{8}));
  auto close = d.next<request::CloseSession>();
  ASSERT_TRUE(close);
  EXPECT_EQ(close->session, 8u);
  ASSERT_TRUE(close->reply.send(base::Result<void>()));
  auto joined = second.get();
  ASSERT_TRUE(joined) << joined.error().message;
  EXPECT_EQ(*joined, 7u);
  auto kept = sessions.touch("s");
  ASSERT_TRUE(kept && *kept);
  EXPECT_EQ((*kept)->engine_session, 7u);
}

}  // namespace
}  // namespace sabrel::server
