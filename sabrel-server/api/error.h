// A route's error: the HTTP status, the message shown to the client, and the
// seconds a client should wait before retrying (admission refusals only).
//
// The message is complete as it stands: a route that wraps a lower error puts
// its own prefix and only the lower error's outermost message in it (`wrap`).
// `into_response` is the one place where such an error becomes an answer: its
// status, the JSON body {"error":{"message":...,"type":"server_error"}}
// whatever the status, and a "retry-after" header when one is set. Requests
// the HTTP layer cannot read never get here: the framework refuses them with
// its own plain-text answers before a handler runs. A plain value, owned by
// the request task.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "lib/base/error.h"
#include "lib/http/message.h"
#include "sabrel-server/api/info_responses.h"
#include "sabrel-server/api/record_response.h"

namespace sabrel::server {

struct ApiError {
  std::optional<uint64_t> retry_after;
  std::string message;
  uint16_t status = 500;

  static ApiError bad_request(std::string message) { return ApiError{std::nullopt, std::move(message), 400}; }
  static ApiError internal(std::string message) { return ApiError{std::nullopt, std::move(message), 500}; }
  // `prefix` followed by the error's outermost message, status 500.
  static ApiError wrap(std::string_view prefix, const base::Error& error);

  // The JSON body of the error answer.
  std::string body() const { return error_response_json(message); }
  http::Response into_response() &&;

  friend bool operator==(const ApiError&, const ApiError&) = default;
};

// A written record as the HTTP layer's answer.
http::Response into_http(RecordResponse record);

}  // namespace sabrel::server
