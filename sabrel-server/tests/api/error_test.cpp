/*
 * Tests that API errors become JSON HTTP responses with the right status, content type and
 * optional retry-after header. The body must hold only the message and a fixed type, and wrapping
 * must keep only the outermost error message.
 */
#include "sabrel-server/api/error.h"

#include <gtest/gtest.h>

#include <vector>

#include "lib/json/reader.h"

namespace sabrel::server {
namespace {

TEST(ApiErrorResponse, StatusBodyAndRetryAfter) {
  struct Case {
    ApiError error;
    const char* retry_after;  // nullptr: no header
  };
  const std::vector<Case> cases = {
      {ApiError{std::nullopt, "model 'x' not found", 404}, nullptr},
      {ApiError::bad_request("messages must not be empty"), nullptr},
      {ApiError{1, "generation capacity exceeded; retry after the server finishes queued work", 429}, "1"},
      {ApiError::internal("a \"quoted\"\nline"), nullptr},
  };
  for (const auto& c : cases) {
    const ApiError original = c.error;
    // into_response runs on a copy, so the case's original stays available for the comparisons
    // below.
    http::Response r = ApiError(c.error).into_response();
    EXPECT_EQ(r.status, original.status);
    ASSERT_NE(r.headers.find("content-type"), nullptr);
    EXPECT_EQ(*r.headers.find("content-type"), "application/json");
    const std::string* retry = r.headers.find("retry-after");
    // Only the 429 case, built with 1 in its first field, sends retry-after.
    EXPECT_EQ(retry != nullptr, c.retry_after != nullptr);
    if (retry && c.retry_after) {
      EXPECT_EQ(*retry, c.retry_after);
    }
    auto body = json::parse(r.body);
    ASSERT_TRUE(body) << r.body;
    const json::JsonValue* error = body->as_object().find("error");
    ASSERT_TRUE(error && body->as_object().size() == 1);
    EXPECT_EQ(error->as_object().find("message")->as_string(), original.message);
    EXPECT_EQ(error->as_object().find("type")->as_string(), "server_error");
    EXPECT_EQ(error->as_object().size(), 2u);
  }
}

TEST(ApiErrorResponse, WrapKeepsOnlyTheOutermostMessage) {
  auto e = ApiError::wrap("prompt tokenization failed: ", base::Error("inner").context("Tokenizer error: bad"));
  // The prefix is joined only to the outer context text, and the inner message "inner" is dropped.
  EXPECT_EQ(e, ApiError::internal("prompt tokenization failed: Tokenizer error: bad"));
  // into_http turns a success response into a plain HTTP response with status 200 and a JSON body.
  http::Response r = into_http(SessionCreated{"sess-1"}.into_response());
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(*r.headers.find("content-type"), "application/json");
  EXPECT_EQ(r.body, R"({"id":"sess-1","object":"session"})");
}

}  // namespace
}  // namespace sabrel::server
