// Work handed to the blocking pool answers the client whatever it does.
#include "sabrel-server/routes/chat_support.h"

#include <gtest/gtest.h>

#include <new>
#include <stdexcept>
#include <string>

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

}  // namespace
}  // namespace sabrel::server
